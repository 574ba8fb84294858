/*
 * Converts between calendar fields and Unix seconds, and checks that fields form a date the clock
 * can hold. Both directions share one closed-form day count per year and one month table, so they
 * stay inverse to each other for valid dates. Validation is a separate step: the conversion to
 * seconds checks only the month, so callers with untrusted fields validate first.
 */
#include "lib/datetime/datetime.h"

#include "rova/core/check.h"

namespace {

constexpr uint32_t kSecondsPerMinute = 60;
constexpr uint32_t kSecondsPerHour = 60 * kSecondsPerMinute;
constexpr uint32_t kSecondsPerDay = 24 * kSecondsPerHour;
constexpr uint16_t kEpochYear = 1970;
// 1970-01-01 was a Thursday (weekday 4).
constexpr uint32_t kEpochWeekdayOffset = 3;

// Days from 1970-01-01 to 1 January of `year`, counted without walking the
// years: every conversion of the clock's time passes here.
constexpr uint32_t days_before_year(uint32_t year) {
    // Keeps the unsigned subtraction below from wrapping; years before 1970 give 0, like 1970
    // itself.
    if(year <= kEpochYear) return 0;
    const auto leap_days_through = [](uint32_t y) { return y / 4 - y / 100 + y / 400; };
    // For 2000: 365 * 30 = 10950, plus 484 leap days through 1999 minus 477 through 1969, gives
    // 10957.
    return 365U * (year - kEpochYear) + leap_days_through(year - 1) - leap_days_through(kEpochYear - 1);
}
static_assert(days_before_year(1971) == 365);
static_assert(days_before_year(2000) == 10957);
static_assert(days_before_year(2100) == 47482);

constexpr uint8_t kDaysPerMonth[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

} // namespace

bool datetime_is_leap_year(uint16_t year) {
    return ((year % 4 == 0) && (year % 100 != 0)) || (year % 400 == 0);
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    return datetime_is_leap_year(year) ? 366 : 365;
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    rova_check(month >= 1 && month <= 12, "Invalid month");
    return kDaysPerMonth[leap_year ? 1 : 0][month - 1];
}

bool datetime_validate_datetime(const DateTime* datetime) {
    rova_check(datetime);
    if(datetime->weekday < 1 || datetime->weekday > 7) return false;
    // Must precede the month length lookup below, which fails a check on a bad month instead of
    // returning false.
    if(datetime->month < 1 || datetime->month > 12) return false;
    if(datetime->year < DATETIME_YEAR_MIN || datetime->year > DATETIME_YEAR_MAX) return false;
    if(datetime->hour > 23 || datetime->minute > 59 || datetime->second > 59) return false;
    // A day past the end of its month would be stored by the clock and then
    // roll over into nonsense, so it is rejected along with day 0.
    const uint8_t month_days =
        datetime_get_days_per_month(datetime_is_leap_year(datetime->year), datetime->month);
    return datetime->day >= 1 && datetime->day <= month_days;
}

uint32_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    rova_check(datetime);
    uint32_t days = days_before_year(datetime->year);
    const bool leap = datetime_is_leap_year(datetime->year);
    // The loop below would not catch a bad month: 0 would skip it and 13 would add a whole year.
    rova_check(datetime->month >= 1 && datetime->month <= 12, "Invalid month");
    for(uint8_t month = 1; month < datetime->month; month++) {
        days += datetime_get_days_per_month(leap, month);
    }
    days += static_cast<uint32_t>(datetime->day) - 1U;

    return days * kSecondsPerDay + datetime->hour * kSecondsPerHour +
           datetime->minute * kSecondsPerMinute + datetime->second;
}

void datetime_timestamp_to_datetime(uint32_t timestamp, DateTime* datetime) {
    rova_check(datetime);
    uint32_t days = timestamp / kSecondsPerDay;
    uint32_t seconds_in_day = timestamp % kSecondsPerDay;

    // Day 0 gives (0 + 3) % 7 + 1 = 4, Thursday.
    datetime->weekday = static_cast<uint8_t>(((days + kEpochWeekdayOffset) % 7) + 1);

    // A year has at most 366 days, so this is the year or one before it.
    uint32_t year = kEpochYear + days / 366;
    // Day 10957 starts at 1970 + 29 = 1999; 2000 begins on exactly that day, so the year steps
    // once to 2000.
    while(days_before_year(year + 1) <= days)
        year++;
    days -= days_before_year(year);
    datetime->year = static_cast<uint16_t>(year);

    const bool leap = datetime_is_leap_year(static_cast<uint16_t>(year));
    uint8_t month = 1;
    // The remaining days are fewer than the year has, so the month cannot pass 12. In a leap year
    // day 59 leaves 28 after January, which is 29 February.
    while(days >= datetime_get_days_per_month(leap, month)) {
        days -= datetime_get_days_per_month(leap, month);
        month++;
    }
    datetime->month = month;
    datetime->day = static_cast<uint8_t>(days + 1);

    datetime->hour = static_cast<uint8_t>(seconds_in_day / kSecondsPerHour);
    seconds_in_day %= kSecondsPerHour;
    datetime->minute = static_cast<uint8_t>(seconds_in_day / kSecondsPerMinute);
    datetime->second = static_cast<uint8_t>(seconds_in_day % kSecondsPerMinute);
}
