/**
 * The "power" command (off, reboot, reboot2dfu, 5v, and 3v3 in debug mode),
 * registered with the command line at start.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void power_on_system_start(void);

#ifdef __cplusplus
}
#endif
