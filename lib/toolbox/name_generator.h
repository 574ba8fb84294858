/**
 * Generated file names: two random words, or a prefix with the date and time.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NAME_GENERATOR_LEFT_COUNT 20U
#define NAME_GENERATOR_RIGHT_COUNT 12U

extern const char* const name_generator_left[NAME_GENERATOR_LEFT_COUNT];
extern const char* const name_generator_right[NAME_GENERATOR_RIGHT_COUNT];

/* "Left_right" from rand(), truncated to the buffer (always terminated when
 * max_name_size > 0). */
void name_generator_make_random(char* name, size_t max_name_size);

/* "<prefix>-YYYY_MM_DD-HH_MM" from the RTC; threads only. */
void name_generator_make_detailed(char* name, size_t max_name_size, const char* prefix);

/* Detailed when the RTC flag RovaHalRtcFlagDetailedFilename is set, else random. */
void name_generator_make_auto(char* name, size_t max_name_size, const char* prefix);

#ifdef __cplusplus
}
#endif
