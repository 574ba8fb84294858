/**
 * Regional preferences (units, 12/24-hour time, date order), kept in the RTC
 * backup block so they survive restarts without a file, and the time, date
 * and temperature conversions that follow them.
 */
#pragma once

#include <stdbool.h>

#include "lib/datetime/datetime.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LocaleMeasurementUnitsMetric = 0,
    LocaleMeasurementUnitsImperial = 1,
} LocaleMeasurementUnits;

typedef enum {
    LocaleTimeFormat24h = 0,
    LocaleTimeFormat12h = 1,
} LocaleTimeFormat;

typedef enum {
    LocaleDateFormatDMY = 0,
    LocaleDateFormatMDY = 1,
    LocaleDateFormatYMD = 2,
} LocaleDateFormat;

LocaleMeasurementUnits locale_get_measurement_unit(void);
void locale_set_measurement_unit(LocaleMeasurementUnits format);
LocaleTimeFormat locale_get_time_format(void);
void locale_set_time_format(LocaleTimeFormat format);
LocaleDateFormat locale_get_date_format(void);
void locale_set_date_format(LocaleDateFormat format);

float locale_fahrenheit_to_celsius(float temp_f);
float locale_celsius_to_fahrenheit(float temp_c);

/* "13:05:09" or "01:05:09 PM"; seconds only when `show_seconds`. */
void locale_format_time(RovaString* out_str, const DateTime* datetime, LocaleTimeFormat format, bool show_seconds);
/* "07.03.2024", "03.07.2024" or "2024.03.07" with `separator` ".". */
void locale_format_date(RovaString* out_str, const DateTime* datetime, LocaleDateFormat format, const char* separator);

void locale_on_system_start(void);

#ifdef __cplusplus
}
#endif
