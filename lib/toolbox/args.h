/**
 * Command-argument parsing on the rest of a command line. A "word" is the
 * text up to the first space, or all of it. The _and_trim readers remove what
 * they read and trim whitespace (space, LF, CR, TAB) from both ends of the rest.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

size_t args_get_first_word_length(const RovaString* args);
size_t args_length(const RovaString* args);

/* False (nothing changed) when the first word is empty. */
bool args_read_string_and_trim(RovaString* args, RovaString* word);

/* A leading double-quoted text is read whole, spaces included, without its
 * quotes; false when the closing quote is missing. Otherwise one word. */
bool args_read_probably_quoted_string_and_trim(RovaString* args, RovaString* word);

/* The text must start with a decimal int32 (anything may follow it in the word). */
bool args_read_int_and_trim(RovaString* args, int* value);

/* strtof from the start of the text. */
bool args_read_float_and_trim(RovaString* args, float* value);

bool args_char_to_hex(char hi_nibble, char low_nibble, uint8_t* byte);

/* The first word must be exactly 2 * bytes_count hex characters. `args` is not changed. */
bool args_read_hex_bytes(const RovaString* args, uint8_t* bytes, size_t bytes_count);

/* A finite, non-negative decimal number followed by a unit ("ms", "s", "m",
 * "h", any case) or nothing (then `default_unit`, or "ms" when null); the
 * result in milliseconds, rounded, must fit 32 bits. `args` is not changed. */
bool args_read_duration(const RovaString* args, uint32_t* value, const char* default_unit);

#ifdef __cplusplus
}
#endif
