/**
 * Index of a value in a settings list; 0 (the first entry) when none matches.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

size_t value_index_int32(int32_t value, const int32_t values[], size_t values_count);
size_t value_index_uint32(uint32_t value, const uint32_t values[], size_t values_count);
size_t value_index_bool(bool value, const bool values[], size_t values_count);
/* The first element within 1 % of itself: |element - value| <= |element * 0.01|. */
size_t value_index_float(float value, const float values[], size_t values_count);

#ifdef __cplusplus
}
#endif
