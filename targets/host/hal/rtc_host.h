/**
 * The simulated RTC: host-side controls. Only targets/host and tests include this.
 *
 * The register block, the calendar and the alarm live in "rtc.bin" in the
 * state folder; a pending crash text in "rtc_fault.txt" beside it. Both are
 * replaced atomically (mode 0600) on every write. The calendar counts whole
 * seconds from the value last written, like the hardware; while the simulator
 * is not running it keeps counting by the host's real time, and a first boot
 * (or an unreadable file) seeds it from the host's local time.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "hal/rova_hal_rtc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_RTC_FILE_NAME "rtc.bin"
#define HOST_RTC_FILE_SIZE 116
#define HOST_RTC_FAULT_FILE_NAME "rtc_fault.txt"
/* Exception number of the alarm interrupt (RTC alarm line 41 + 16). */
#define HOST_RTC_ALARM_EXCEPTION_NUMBER 57U

/* Time sources of the simulated crystal; nanoseconds. */
typedef struct {
    int64_t (*running_ns)(void); /* monotonic, counts while the host sleeps */
    int64_t (*wall_ns)(void); /* Unix time, for the time the simulator was off */
} HostRtcClock;

/* What "rtc.bin" holds. */
typedef struct {
    uint32_t regs[ROVA_HAL_RTC_BACKUP_REGISTER_COUNT];
    DateTime calendar;
    int64_t calendar_ref_wall_ns; /* Unix time at which the calendar read `calendar` */
    DateTime alarm; /* hour, minute and second only */
    bool alarm_enabled;
    bool alarm_pending;
} HostRtcImage;

void host_rtc_image_encode(const HostRtcImage* image, uint8_t out[HOST_RTC_FILE_SIZE]);
/* Null when `data` is a sound file, else what is wrong with it. Fills
 * `image` only when sound; alarm fields come back in range. */
const char* host_rtc_image_decode(const uint8_t* data, size_t size, HostRtcImage* image);

/* Null restores the host clocks. For tests. */
void host_rtc_set_clock(const HostRtcClock* clock);
/* Tells the alarm thread that a test clock moved. */
void host_rtc_clock_changed(void);

/* Forgets everything held in memory, as a restart of the simulator would:
 * the next access reads the state folder again and the alarm callback is gone. */
void host_rtc_forget(void);

/* Receives the serial log output (device and baud) whenever it is configured. */
typedef void (*HostRtcLogOutputHandler)(RovaHalRtcLogDevice device, uint32_t baud, void* context);
void host_rtc_set_log_output_handler(HostRtcLogOutputHandler handler, void* context);

#ifdef __cplusplus
}
#endif
