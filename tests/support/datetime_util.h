/**
 * Test support: a DateTime from its parts in the order a date is written.
 */
#pragma once

#include "lib/datetime/datetime.h"

namespace datetime_test {

inline DateTime make(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                     uint8_t weekday) {
    return DateTime{
        .hour = hour, .minute = minute, .second = second, .day = day, .month = month, .year = year, .weekday = weekday};
}

} // namespace datetime_test
