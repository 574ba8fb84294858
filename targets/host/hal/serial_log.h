/**
 * The serial log output of the simulated board: a log handler that writes
 * the system log where the run command says (the log file, else standard
 * output), on the port and at the baud rate stored in the RTC.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hal/rova_hal_rtc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* After rova_log_init: registers the log handler, follows the RTC's log
 * device and baud rate from now on and applies the stored pair at once.
 * Calling it again is harmless. */
void host_serial_log_init(void);

/* Applies a log output setting: None and Reserved silence the serial log.
 * Logs once at Info which device and baud are used when they change. */
void host_serial_log_configure(RovaHalRtcLogDevice device, uint32_t baud);

/* Tests: the log goes to standard error whatever the stored device says. */
void host_serial_log_to_stderr(void);

/* Current setting, as applied. */
RovaHalRtcLogDevice host_serial_log_get_device(void);
uint32_t host_serial_log_get_baud(void);

/* Before a reset: pending output reaches its destination. Never blocks on a lock. */
void host_serial_log_flush(void);

#ifdef __cplusplus
}
#endif
