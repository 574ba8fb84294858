/**
 * Real-time clock: calendar, daily alarm and the battery-backed register
 * block that survives every reset (boot mode, log settings, flags, locale,
 * crash reference, PIN state, update folder index).
 *
 * Field accessors change only their own bits of the system register and are
 * atomic (each runs in a critical section), so they may be called from any
 * thread and from interrupts. Calendar and alarm setters are for threads.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "lib/datetime/datetime.h"
#include "rova/core/log.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RovaHalRtcFlagDebug = (1 << 0),
    RovaHalRtcFlagStorageFormatInternal = (1 << 1),
    RovaHalRtcFlagLock = (1 << 2),
    RovaHalRtcFlagC2Update = (1 << 3),
    RovaHalRtcFlagHandOrient = (1 << 4),
    RovaHalRtcFlagLegacySleep = (1 << 5),
    RovaHalRtcFlagStealthMode = (1 << 6),
    RovaHalRtcFlagDetailedFilename = (1 << 7),
} RovaHalRtcFlag;

typedef enum {
    RovaHalRtcBootModeNormal = 0,
    RovaHalRtcBootModeDfu = 1,
    RovaHalRtcBootModePreUpdate = 2,
    RovaHalRtcBootModeUpdate = 3,
    RovaHalRtcBootModePostUpdate = 4,
} RovaHalRtcBootMode;

typedef enum {
    RovaHalRtcHeapTrackModeNone = 0,
    RovaHalRtcHeapTrackModeMain = 1,
    RovaHalRtcHeapTrackModeTree = 2,
    RovaHalRtcHeapTrackModeAll = 3,
} RovaHalRtcHeapTrackMode;

typedef enum {
    RovaHalRtcRegisterHeader = 0,
    RovaHalRtcRegisterSystem = 1,
    RovaHalRtcRegisterVersion = 2,
    RovaHalRtcRegisterLfsFingerprint = 3,
    RovaHalRtcRegisterFaultData = 4,
    RovaHalRtcRegisterPinFails = 5,
    RovaHalRtcRegisterUpdateFolderFSIndex = 6,
    RovaHalRtcRegisterPinValue = 7,
    RovaHalRtcRegisterMAX = 8,
} RovaHalRtcRegister;

/* Backup registers of the hardware; a register reset clears all of them. */
#define ROVA_HAL_RTC_BACKUP_REGISTER_COUNT 20U

#define ROVA_HAL_RTC_HEADER_MAGIC 0x10F1U
#define ROVA_HAL_RTC_HEADER_VERSION 0U

typedef enum {
    RovaHalRtcLocaleUnitsMetric = 0,
    RovaHalRtcLocaleUnitsImperial = 1,
} RovaHalRtcLocaleUnits;

typedef enum {
    RovaHalRtcLocaleTimeFormat24h = 0,
    RovaHalRtcLocaleTimeFormat12h = 1,
} RovaHalRtcLocaleTimeFormat;

typedef enum {
    RovaHalRtcLocaleDateFormatDMY = 0,
    RovaHalRtcLocaleDateFormatMDY = 1,
    RovaHalRtcLocaleDateFormatYMD = 2,
} RovaHalRtcLocaleDateFormat;

typedef enum {
    RovaHalRtcLogDeviceUsart = 0,
    RovaHalRtcLogDeviceLpuart = 1,
    RovaHalRtcLogDeviceReserved = 2,
    RovaHalRtcLogDeviceNone = 3,
} RovaHalRtcLogDevice;

typedef enum {
    RovaHalRtcLogBaudRate230400 = 0,
    RovaHalRtcLogBaudRate9600 = 1,
    RovaHalRtcLogBaudRate38400 = 2,
    RovaHalRtcLogBaudRate57600 = 3,
    RovaHalRtcLogBaudRate115200 = 4,
    RovaHalRtcLogBaudRate460800 = 5,
    RovaHalRtcLogBaudRate921600 = 6,
    RovaHalRtcLogBaudRate1843200 = 7,
} RovaHalRtcLogBaudRate;

/* Register 0. */
typedef struct {
    uint16_t magic;
    uint8_t version;
    uint8_t unused;
} RovaHalRtcHeader;

/* Bit layout of register 1, from the least significant bit. */
#define ROVA_HAL_RTC_SYSTEM_LOG_LEVEL_SHIFT 0U
#define ROVA_HAL_RTC_SYSTEM_LOG_LEVEL_MASK 0xFU
#define ROVA_HAL_RTC_SYSTEM_FLAGS_SHIFT 8U
#define ROVA_HAL_RTC_SYSTEM_FLAGS_MASK 0xFFU
#define ROVA_HAL_RTC_SYSTEM_BOOT_MODE_SHIFT 16U
#define ROVA_HAL_RTC_SYSTEM_BOOT_MODE_MASK 0xFU
#define ROVA_HAL_RTC_SYSTEM_HEAP_TRACK_MODE_SHIFT 20U
#define ROVA_HAL_RTC_SYSTEM_HEAP_TRACK_MODE_MASK 0x3U
#define ROVA_HAL_RTC_SYSTEM_LOCALE_UNITS_SHIFT 22U
#define ROVA_HAL_RTC_SYSTEM_LOCALE_UNITS_MASK 0x1U
#define ROVA_HAL_RTC_SYSTEM_LOCALE_TIMEFORMAT_SHIFT 23U
#define ROVA_HAL_RTC_SYSTEM_LOCALE_TIMEFORMAT_MASK 0x1U
#define ROVA_HAL_RTC_SYSTEM_LOCALE_DATEFORMAT_SHIFT 24U
#define ROVA_HAL_RTC_SYSTEM_LOCALE_DATEFORMAT_MASK 0x3U
#define ROVA_HAL_RTC_SYSTEM_LOG_DEVICE_SHIFT 26U
#define ROVA_HAL_RTC_SYSTEM_LOG_DEVICE_MASK 0x3U
#define ROVA_HAL_RTC_SYSTEM_LOG_BAUD_RATE_SHIFT 28U
#define ROVA_HAL_RTC_SYSTEM_LOG_BAUD_RATE_MASK 0x7U

/* Called in interrupt context when the daily alarm fires. */
typedef void (*RovaHalRtcAlarmCallback)(void* context);

/* ---- Start-up ------------------------------------------------------------ */

/* Before the kernel runs: starts the clock, validates the header (a bad one
 * clears every register), applies the debug flag. */
void rova_hal_rtc_init_early(void);
void rova_hal_rtc_deinit_early(void);
/* In InitSrv: 1 Hz calendar, stored log level and serial log output, alarm pin off. */
void rova_hal_rtc_init(void);
/* Power-off path: the alarm pin carries the alarm so that it can wake the device. */
void rova_hal_rtc_prepare_for_shutdown(void);

/* ---- Whole registers ------------------------------------------------------ */

/* `reg` must be below RovaHalRtcRegisterMAX. */
uint32_t rova_hal_rtc_get_register(RovaHalRtcRegister reg);
void rova_hal_rtc_set_register(RovaHalRtcRegister reg, uint32_t value);
/* Clears all backup registers, then writes a valid header. */
void rova_hal_rtc_reset_registers(void);

/* ---- Fields of the system register --------------------------------------- */

/* Also applies the level to the log. Levels above RovaLogLevelTrace are a failed check. */
void rova_hal_rtc_set_log_level(uint8_t level);
uint8_t rova_hal_rtc_get_log_level(void);

/* Both store, then reconfigure the serial log output at once. */
void rova_hal_rtc_set_log_device(RovaHalRtcLogDevice device);
RovaHalRtcLogDevice rova_hal_rtc_get_log_device(void);
void rova_hal_rtc_set_log_baud_rate(RovaHalRtcLogBaudRate baud_rate);
RovaHalRtcLogBaudRate rova_hal_rtc_get_log_baud_rate(void);
/* Baud of a stored rate value (0-7). */
uint32_t rova_hal_rtc_log_baud_rate_to_baud(RovaHalRtcLogBaudRate baud_rate);

/* Setting or resetting RovaHalRtcFlagDebug switches processor debug access too. */
void rova_hal_rtc_set_flag(RovaHalRtcFlag flag);
void rova_hal_rtc_reset_flag(RovaHalRtcFlag flag);
/* True if any bit of `flag` is set. */
bool rova_hal_rtc_is_flag_set(RovaHalRtcFlag flag);

void rova_hal_rtc_set_boot_mode(RovaHalRtcBootMode mode);
RovaHalRtcBootMode rova_hal_rtc_get_boot_mode(void);

void rova_hal_rtc_set_heap_track_mode(RovaHalRtcHeapTrackMode mode);
RovaHalRtcHeapTrackMode rova_hal_rtc_get_heap_track_mode(void);

void rova_hal_rtc_set_locale_units(RovaHalRtcLocaleUnits value);
RovaHalRtcLocaleUnits rova_hal_rtc_get_locale_units(void);
void rova_hal_rtc_set_locale_timeformat(RovaHalRtcLocaleTimeFormat value);
RovaHalRtcLocaleTimeFormat rova_hal_rtc_get_locale_timeformat(void);
void rova_hal_rtc_set_locale_dateformat(RovaHalRtcLocaleDateFormat value);
RovaHalRtcLocaleDateFormat rova_hal_rtc_get_locale_dateformat(void);

/* ---- Other registers ------------------------------------------------------ */

/* Crash reference; 0 = no fault pending. Writing 0 also drops the fault text. */
void rova_hal_rtc_set_fault_data(uint32_t value);
uint32_t rova_hal_rtc_get_fault_data(void);

/* Host build: a crash keeps its message text instead of an address into the
 * image. Setting stores a copy of the text (at most
 * ROVA_HAL_RTC_FAULT_TEXT_MAX bytes) beside the register block and marks the
 * fault register pending; null clears both. The text is returned while the
 * fault register still holds the mark of that text, otherwise null. Safe on
 * the crash path: takes no lock and allocates nothing. The returned text stays
 * valid until the next set. */
#define ROVA_HAL_RTC_FAULT_TEXT_MAX 256U
void rova_hal_rtc_set_fault_text(const char* text);
const char* rova_hal_rtc_get_fault_text(void);

void rova_hal_rtc_set_pin_fails(uint32_t value);
uint32_t rova_hal_rtc_get_pin_fails(void);
void rova_hal_rtc_set_pin_value(uint32_t value);
uint32_t rova_hal_rtc_get_pin_value(void);

void rova_hal_rtc_set_update_folder_fs_index(uint32_t index);
uint32_t rova_hal_rtc_get_update_folder_fs_index(void);

/* ---- Calendar --------------------------------------------------------------- */

/* Threads only, non-null. Stored as given: validate with datetime_validate_datetime first. */
void rova_hal_rtc_set_datetime(const DateTime* datetime);
/* Threads only, non-null. Time and date are read together. */
void rova_hal_rtc_get_datetime(DateTime* datetime);
/* Waits until the calendar reads back the last value written. */
void rova_hal_rtc_sync_shadow(void);
/* Current date and time as Unix seconds (local time). */
uint32_t rova_hal_rtc_get_timestamp(void);

/* ---- Daily alarm ------------------------------------------------------------ */

/* Threads only. Takes hour, minute and second from `datetime` when it is not
 * null (the date is ignored), then enables or disables the alarm. */
void rova_hal_rtc_set_alarm(const DateTime* datetime, bool enabled);
/* Fills hour, minute and second; returns whether the alarm is enabled. */
bool rova_hal_rtc_get_alarm(DateTime* datetime);
/* Installs the callback (interrupt context) and at once handles an alarm that
 * is already pending; null removes it. Installing over an installed one, or
 * removing when none is installed, is a failed check. */
void rova_hal_rtc_set_alarm_callback(RovaHalRtcAlarmCallback callback, void* context);

#ifdef __cplusplus
}
#endif
