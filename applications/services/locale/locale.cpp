// The locale keeps no state of its own: every preference is an RTC field.
#include "applications/services/locale/locale.h"

#include "hal/rova_hal_rtc.h"
#include "rova/core/check.h"

extern "C" {

LocaleMeasurementUnits locale_get_measurement_unit(void) {
    // The cast carries the number over unchanged, so both enums have to number their values alike.
    // The other getters and setters depend on the same match.
    return static_cast<LocaleMeasurementUnits>(rova_hal_rtc_get_locale_units());
}

void locale_set_measurement_unit(LocaleMeasurementUnits format) {
    rova_hal_rtc_set_locale_units(static_cast<RovaHalRtcLocaleUnits>(format));
}

LocaleTimeFormat locale_get_time_format(void) {
    return static_cast<LocaleTimeFormat>(rova_hal_rtc_get_locale_timeformat());
}

void locale_set_time_format(LocaleTimeFormat format) {
    rova_hal_rtc_set_locale_timeformat(static_cast<RovaHalRtcLocaleTimeFormat>(format));
}

LocaleDateFormat locale_get_date_format(void) {
    return static_cast<LocaleDateFormat>(rova_hal_rtc_get_locale_dateformat());
}

void locale_set_date_format(LocaleDateFormat format) {
    rova_hal_rtc_set_locale_dateformat(static_cast<RovaHalRtcLocaleDateFormat>(format));
}

float locale_fahrenheit_to_celsius(float temp_f) {
    // 212 gives 180 / 1.8, which is 100.
    return (temp_f - 32.0f) / 1.8f;
}

float locale_celsius_to_fahrenheit(float temp_c) {
    // 37 gives 66.6 + 32, which is 98.6. Float rounding means that a value converted there and
    // back may differ slightly.
    return temp_c * 1.8f + 32.0f;
}

void locale_format_time(RovaString* out_str, const DateTime* datetime, LocaleTimeFormat format, bool show_seconds) {
    rova_check(out_str && datetime);
    unsigned hour = datetime->hour;
    const char* suffix = nullptr;
    if(format == LocaleTimeFormat12h) {
        // Noon starts the PM half: 12:30 is "12:30 PM", midnight "12:00 AM".
        suffix = hour >= 12 ? "PM" : "AM";
        // The suffix has to be chosen from the 24-hour value before this line folds it. 13 becomes
        // 1, while 0 and 12 both become 0 and are then written as 12.
        hour %= 12;
        if(hour == 0) hour = 12;
    }
    if(show_seconds) {
        rova_string_printf(out_str, "%02u:%02u:%02u", hour, (unsigned)datetime->minute, (unsigned)datetime->second);
    } else {
        rova_string_printf(out_str, "%02u:%02u", hour, (unsigned)datetime->minute);
    }
    // Added last so that it follows the seconds when they are shown, and left out entirely for
    // 24-hour time.
    if(suffix) rova_string_cat_printf(out_str, " %s", suffix);
}

void locale_format_date(RovaString* out_str, const DateTime* datetime, LocaleDateFormat format, const char* separator) {
    rova_check(out_str && datetime && separator);
    const unsigned day = datetime->day, month = datetime->month, year = datetime->year;
    switch(format) {
    case LocaleDateFormatMDY:
        // The separator is passed as an argument and not built into the format, so even a percent
        // sign in it is printed as it stands.
        rova_string_printf(out_str, "%02u%s%02u%s%04u", month, separator, day, separator, year);
        break;
    case LocaleDateFormatYMD:
        rova_string_printf(out_str, "%04u%s%02u%s%02u", year, separator, month, separator, day);
        break;
    case LocaleDateFormatDMY:
    // An unknown format value is written day first, so out_str is filled in every case.
    default:
        rova_string_printf(out_str, "%02u%s%02u%s%04u", day, separator, month, separator, year);
        break;
    }
}

// Nothing to set up: the preferences live in the RTC block.
void locale_on_system_start(void) {
}

} // extern "C"
