// Locale: formats and conversions as a table; preferences through the RTC block.
#include <gtest/gtest.h>

#include <string>

#include "applications/services/locale/locale.h"
#include "hal/rova_hal_rtc.h"
#include "tests/support/kernel_test_util.h"

namespace {

// The result is copied into a std::string before the RovaString is freed. The date is fixed
// because it plays no part in the time text.
std::string time_text(uint8_t hour, uint8_t minute, uint8_t second, LocaleTimeFormat format, bool seconds) {
    DateTime dt = {hour, minute, second, 1, 1, 2024, 1};
    RovaString* out = rova_string_alloc();
    locale_format_time(out, &dt, format, seconds);
    std::string text = rova_string_get_cstr(out);
    rova_string_free(out);
    return text;
}

// The counterpart of time_text for dates. The separator goes through unchanged, so the table can
// try an empty one and one of several characters.
std::string date_text(uint8_t day, uint8_t month, uint16_t year, LocaleDateFormat format, const char* separator) {
    DateTime dt = {0, 0, 0, day, month, year, 1};
    RovaString* out = rova_string_alloc();
    locale_format_date(out, &dt, format, separator);
    std::string text = rova_string_get_cstr(out);
    rova_string_free(out);
    return text;
}

class LocaleTest : public testing::Test {
protected:
    // Most tests here do their work inside ktest::run, which needs the kernel booted first.
    static void SetUpTestSuite() {
        ktest::boot({});
    }
};

TEST_F(LocaleTest, TimesInBothFormats) {
    struct {
        uint8_t hour, minute, second;
        LocaleTimeFormat format;
        bool seconds;
        // The rows sit around the points where the 12-hour clock turns over: hour 0 gives 12 AM,
        // 12 stays 12 PM, 13 becomes 01 PM. The hour keeps two digits in both formats.
        const char* expected;
    } cases[] = {
        {13, 5, 9, LocaleTimeFormat12h, true, "01:05:09 PM"},
        {13, 5, 9, LocaleTimeFormat24h, true, "13:05:09"},
        {13, 5, 9, LocaleTimeFormat24h, false, "13:05"},
        {0, 15, 0, LocaleTimeFormat12h, false, "12:15 AM"},
        {0, 15, 0, LocaleTimeFormat24h, false, "00:15"},
        // Noon is PM: the half-day after midday starts at 12:00.
        {12, 30, 0, LocaleTimeFormat12h, false, "12:30 PM"},
        {12, 0, 0, LocaleTimeFormat12h, true, "12:00:00 PM"},
        {11, 59, 59, LocaleTimeFormat12h, true, "11:59:59 AM"},
        {23, 59, 59, LocaleTimeFormat12h, true, "11:59:59 PM"},
        {23, 59, 59, LocaleTimeFormat24h, false, "23:59"},
        {1, 0, 0, LocaleTimeFormat12h, false, "01:00 AM"},
    };
    ktest::run([&] {
        for(const auto& c : cases) {
            // The expected text doubles as the label, so a failure names its row.
            EXPECT_EQ(time_text(c.hour, c.minute, c.second, c.format, c.seconds), c.expected) << c.expected;
        }
    });
}

TEST_F(LocaleTest, DatesInEveryOrder) {
    struct {
        uint8_t day, month;
        uint16_t year;
        LocaleDateFormat format;
        const char* separator;
        // Day and month are padded to two digits, so 7 March gives 07.03.2024 in DMY and
        // 03.07.2024 in MDY. Unequal values make a swapped order visible.
        const char* expected;
    } cases[] = {
        {7, 3, 2024, LocaleDateFormatDMY, ".", "07.03.2024"},
        {7, 3, 2024, LocaleDateFormatMDY, ".", "03.07.2024"},
        {7, 3, 2024, LocaleDateFormatYMD, ".", "2024.03.07"},
        {31, 12, 2099, LocaleDateFormatDMY, "/", "31/12/2099"},
        {31, 12, 2099, LocaleDateFormatMDY, "-", "12-31-2099"},
        {1, 1, 2000, LocaleDateFormatYMD, "", "20000101"},
        {1, 1, 2000, LocaleDateFormatDMY, " / ", "01 / 01 / 2000"},
    };
    ktest::run([&] {
        for(const auto& c : cases) {
            EXPECT_EQ(date_text(c.day, c.month, c.year, c.format, c.separator), c.expected) << c.expected;
        }
    });
}

TEST_F(LocaleTest, Temperatures) {
    struct {
        // Every pair is checked in both directions: 100 * 9 / 5 + 32 = 212 and back. At -40 the
        // two scales meet. 98.6 has no exact float value, hence the tolerance.
        float celsius, fahrenheit;
    } cases[] = {{100, 212}, {0, 32}, {-40, -40}, {37, 98.6f}};
    for(const auto& c : cases) {
        EXPECT_NEAR(locale_celsius_to_fahrenheit(c.celsius), c.fahrenheit, 1e-4) << c.celsius;
        EXPECT_NEAR(locale_fahrenheit_to_celsius(c.fahrenheit), c.celsius, 1e-4) << c.fahrenheit;
    }
}

TEST_F(LocaleTest, PreferencesLiveInTheRtcBlock) {
    ktest::run([] {
        // Each setting is written and then read twice, through the locale call and from the RTC.
        // Going through several values means a getter that returns a constant cannot pass.
        for(LocaleMeasurementUnits units : {LocaleMeasurementUnitsImperial, LocaleMeasurementUnitsMetric}) {
            locale_set_measurement_unit(units);
            EXPECT_EQ(locale_get_measurement_unit(), units);
            // The locale and RTC enums are separate types compared as integers, so their numbers
            // have to stay in step. Reordering one of them breaks this check.
            EXPECT_EQ(static_cast<int>(rova_hal_rtc_get_locale_units()), static_cast<int>(units));
        }
        for(LocaleTimeFormat format : {LocaleTimeFormat12h, LocaleTimeFormat24h}) {
            locale_set_time_format(format);
            EXPECT_EQ(locale_get_time_format(), format);
            EXPECT_EQ(static_cast<int>(rova_hal_rtc_get_locale_timeformat()), static_cast<int>(format));
        }
        // The loops end on metric, 24h and DMY, so these are the preferences left in the RTC block
        // after the test.
        for(LocaleDateFormat format : {LocaleDateFormatYMD, LocaleDateFormatMDY, LocaleDateFormatDMY}) {
            locale_set_date_format(format);
            EXPECT_EQ(locale_get_date_format(), format);
            EXPECT_EQ(static_cast<int>(rova_hal_rtc_get_locale_dateformat()), static_cast<int>(format));
        }
    });
}

} // namespace
