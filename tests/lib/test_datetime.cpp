/*
 * Checks the conversion between timestamps and calendar fields, the leap year and month length
 * helpers, and the validation of dates. A few fixed instants and tables are written out here,
 * while the bulk of the expected values comes from a Python script whose output load_oracle
 * parses. Conversions are compared through text(), which turns a DateTime into one string, so a
 * single comparison covers the seven fields and also gives a readable failure message.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/datetime/datetime.h"
#include "tests/support/datetime_util.h"

#ifndef DATETIME_ORACLE_SCRIPT
#error "DATETIME_ORACLE_SCRIPT must name the reference script"
#endif

namespace {

using datetime_test::make;

struct OracleCase {
    uint32_t timestamp;
    DateTime datetime;
};

// Each line holds a timestamp and seven calendar fields, weekday last. Reading stops at the first
// line that does not give eight numbers, and a failing script discards what was read, so the size
// check in the caller catches both a missing and a broken run.
std::vector<OracleCase> load_oracle() {
    std::vector<OracleCase> cases;
    const std::string command = std::string("/usr/bin/python3 ") + DATETIME_ORACLE_SCRIPT;
    FILE* pipe = popen(command.c_str(), "r");
    if(!pipe) return cases;
    unsigned long ts;
    unsigned year, month, day, hour, minute, second, weekday;
    while(fscanf(pipe, "%lu %u %u %u %u %u %u %u", &ts, &year, &month, &day, &hour, &minute, &second, &weekday) == 8) {
        cases.push_back(
            {static_cast<uint32_t>(ts),
             make(static_cast<uint16_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day),
                  static_cast<uint8_t>(hour), static_cast<uint8_t>(minute), static_cast<uint8_t>(second),
                  static_cast<uint8_t>(weekday))});
    }
    if(pclose(pipe) != 0) cases.clear();
    return cases;
}

std::string text(const DateTime& dt) {
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%04u-%02u-%02u %02u:%02u:%02u wd%u", dt.year, dt.month, dt.day, dt.hour,
             dt.minute, dt.second, dt.weekday);
    return buffer;
}

} // namespace

TEST(Datetime, KnownInstants) {
    // The last argument is the weekday, with Monday as 1 and Sunday as 7: this day is a Saturday.
    // The timestamp is 10957 days of 86400 seconds.
    const DateTime y2k = make(2000, 1, 1, 0, 0, 0, 6);
    EXPECT_EQ(datetime_datetime_to_timestamp(&y2k), 946684800U);
    const DateTime leap_noon = make(2024, 2, 29, 12, 0, 0, 4);
    EXPECT_EQ(datetime_datetime_to_timestamp(&leap_noon), 1709208000U);

    DateTime epoch;
    datetime_timestamp_to_datetime(0, &epoch);
    EXPECT_EQ(text(epoch), text(make(1970, 1, 1, 0, 0, 0, 4)));
}

TEST(Datetime, MatchesReferenceCalendar) {
    const std::vector<OracleCase> cases = load_oracle();
    ASSERT_GT(cases.size(), 40000U) << "reference script did not run";
    size_t failures = 0;
    for(const OracleCase& c : cases) {
        DateTime got;
        datetime_timestamp_to_datetime(c.timestamp, &got);
        const uint32_t back = datetime_datetime_to_timestamp(&c.datetime);
        // Validation accepts the years 2000 to 2099 only, but the conversions must be right for
        // the reference dates outside that range too.
        const bool in_century = c.datetime.year >= 2000 && c.datetime.year <= 2099;
        if(text(got) != text(c.datetime) || back != c.timestamp ||
           datetime_validate_datetime(&c.datetime) != in_century) {
            ADD_FAILURE() << c.timestamp << ": expected " << text(c.datetime) << ", got " << text(got)
                          << ", back " << back;
            // The loop ends at the eleventh mismatch, so one systematic error does not print
            // thousands of messages.
            if(++failures > 10) break;
        }
    }
}

TEST(Datetime, LeapYearsAndMonthLengths) {
    struct YearCase {
        uint16_t year;
        bool leap;
    };
    // 1900 and 2100 divide by 100 but not by 400, so they are common years; 2000 and 2400 divide
    // by 400 and are leap years.
    for(const YearCase& c : {YearCase{1900, false}, {1970, false}, {2000, true}, {2023, false}, {2024, true},
                             {2096, true}, {2100, false}, {2400, true}}) {
        EXPECT_EQ(datetime_is_leap_year(c.year), c.leap) << c.year;
        EXPECT_EQ(datetime_get_days_per_year(c.year), c.leap ? 366 : 365) << c.year;
    }
    const uint8_t common[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for(uint8_t month = 1; month <= 12; month++) {
        EXPECT_EQ(datetime_get_days_per_month(false, month), common[month - 1]) << int(month);
        // Only February changes in a leap year. Months count from 1, hence the shift by one into
        // the table.
        EXPECT_EQ(datetime_get_days_per_month(true, month), month == 2 ? 29 : common[month - 1]) << int(month);
    }
}

TEST(Datetime, Validation) {
    struct ValidationCase {
        DateTime datetime;
        bool valid;
    };
    // The weekday is checked for the range 1 to 7 and not against the date: 2000-01-01 passes here
    // with weekday 1, although it was a Saturday. The invalid rows break one field each and keep
    // the others legal, so a failure points to a single rule.
    const ValidationCase cases[] = {
        {make(2000, 1, 1, 0, 0, 0, 1), true},
        {make(2099, 12, 31, 23, 59, 59, 7), true},
        {make(2024, 2, 29, 12, 0, 0, 4), true},
        {make(2000, 2, 29, 0, 0, 0, 2), true}, // divisible by 400
        {make(2024, 4, 30, 0, 0, 0, 2), true},
        // Days past the month's end.
        {make(2024, 2, 31, 0, 0, 0, 1), false},
        {make(2024, 2, 30, 0, 0, 0, 1), false},
        {make(2023, 2, 29, 0, 0, 0, 1), false},
        {make(2023, 2, 30, 0, 0, 0, 1), false},
        {make(2024, 4, 31, 0, 0, 0, 1), false},
        {make(2024, 1, 32, 0, 0, 0, 1), false},
        {make(2024, 1, 0, 0, 0, 0, 1), false},
        // Field ranges.
        {make(2100, 1, 1, 0, 0, 0, 1), false},
        {make(1999, 12, 31, 0, 0, 0, 1), false},
        {make(2024, 0, 1, 0, 0, 0, 1), false},
        {make(2024, 13, 1, 0, 0, 0, 1), false},
        {make(2024, 1, 1, 0, 0, 0, 0), false},
        {make(2024, 1, 1, 0, 0, 0, 8), false},
        {make(2024, 1, 1, 24, 0, 0, 1), false},
        {make(2024, 1, 1, 0, 60, 0, 1), false},
        {make(2024, 1, 1, 0, 0, 60, 1), false},
    };
    for(const ValidationCase& c : cases) {
        EXPECT_EQ(datetime_validate_datetime(&c.datetime), c.valid) << text(c.datetime);
    }
}
