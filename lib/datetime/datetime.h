/**
 * Calendar date and time: validation and conversion to and from Unix seconds.
 *
 * Local time without a time zone or leap seconds, Gregorian leap years.
 * The clock hardware keeps two-digit years, so valid dates run from
 * 2000-01-01 to 2099-12-31, in 24-hour form.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t hour; /* 0-23 */
    uint8_t minute; /* 0-59 */
    uint8_t second; /* 0-59 */
    uint8_t day; /* 1-31 */
    uint8_t month; /* 1-12 */
    uint16_t year; /* full year, 2000-2099 */
    uint8_t weekday; /* 1 = Monday ... 7 = Sunday */
} DateTime;

#define DATETIME_YEAR_MIN 2000U
#define DATETIME_YEAR_MAX 2099U

/* True when every field is in range and the day exists in its month
 * (29 February only in leap years). */
bool datetime_validate_datetime(const DateTime* datetime);

/* Seconds since 1970-01-01 00:00:00 of the given local time. The month must be 1-12. */
uint32_t datetime_datetime_to_timestamp(const DateTime* datetime);

/* Inverse of datetime_datetime_to_timestamp; also fills the weekday. */
void datetime_timestamp_to_datetime(uint32_t timestamp, DateTime* datetime);

bool datetime_is_leap_year(uint16_t year);

/* 365 or 366. */
uint16_t datetime_get_days_per_year(uint16_t year);

/* Days of `month` (1-12; anything else is a failed check). */
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);

#ifdef __cplusplus
}
#endif
