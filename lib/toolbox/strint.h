/**
 * Strict integer parsing: sign, base prefix and range of the target type are
 * all checked, unlike strtol, which wraps or clamps silently.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

/* Leading whitespace and one sign are allowed. Base 0 infers the base from
 * the prefix ("0x" 16, "0b" 2, "0" 8, else 10). With a base of 2 to 36 a
 * prefix is skipped only when its letter is not a digit of that base, so
 * "0b1" in base 16 is 0xB1 while "0x1F" in base 16 is 0x1F. `end` and `out`
 * may be null and are written only on success. */
StrintParseError strint_to_uint64(const char* str, char** end, uint64_t* out, uint8_t base);
StrintParseError strint_to_int64(const char* str, char** end, int64_t* out, uint8_t base);
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base);
StrintParseError strint_to_int16(const char* str, char** end, int16_t* out, uint8_t base);

#ifdef __cplusplus
}
#endif
