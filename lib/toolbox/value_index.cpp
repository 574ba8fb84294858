/*
 * Linear searches that return the first matching index, by equality for integers and booleans and
 * by relative tolerance for floats; an answer of 0 means either a match at the front or no match.
 */
#include "lib/toolbox/value_index.h"

#include <math.h>

#include "rova/core/check.h"

namespace {

template <typename T>
size_t first_equal(T value, const T values[], size_t values_count) {
    rova_check(values || values_count == 0);
    for(size_t i = 0; i < values_count; i++) {
        if(values[i] == value) return i;
    }
    return 0;
}

} // namespace

extern "C" {

size_t value_index_int32(int32_t value, const int32_t values[], size_t values_count) {
    return first_equal(value, values, values_count);
}

size_t value_index_uint32(uint32_t value, const uint32_t values[], size_t values_count) {
    return first_equal(value, values, values_count);
}

size_t value_index_bool(bool value, const bool values[], size_t values_count) {
    return first_equal(value, values, values_count);
}

size_t value_index_float(float value, const float values[], size_t values_count) {
    rova_check(values || values_count == 0);
    for(size_t i = 0; i < values_count; i++) {
        // The tolerance scales with the element: 100 accepts 99.5 but not 98, and an element of 0
        // matches only 0.
        if(fabsf(values[i] - value) <= fabsf(values[i] * 0.01f)) return i;
    }
    return 0;
}

} // extern "C"
