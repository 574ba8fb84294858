/**
 * Hexadecimal text to and from bytes.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* '0'-'9', 'A'-'F', 'a'-'f'; `nibble` is written only on success. */
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);

/* Two hex characters, high nibble first. */
bool hex_char_to_uint8(char hi, char lo, uint8_t* value);

/* Converts pairs of characters into consecutive bytes of `value` until a
 * pair holds a NUL or fails to convert; answers the last conversion's result
 * (false for an empty text). Writes at most `value_size` bytes: a text with
 * more complete pairs than that answers false. */
bool hex_chars_to_uint8_bounded(const char* value_str, uint8_t* value, size_t value_size);

/* Unbounded form kept for package compatibility only: the caller must size
 * `value` for the whole text. Firmware code uses hex_chars_to_uint8_bounded. */
bool hex_chars_to_uint8(const char* value_str, uint8_t* value);

/* Exactly 16 hex characters (then the end of the text), most significant first. */
bool hex_chars_to_uint64(const char* value_str, uint64_t* value);

/* Writes `length` upper-case hex digits of `src`, high nibble of each byte
 * first; no terminator. */
void uint8_to_hex_chars(const uint8_t* src, uint8_t* target, int length);

#ifdef __cplusplus
}
#endif
