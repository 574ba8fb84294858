/**
 * Special boot paths; each returns when done and the device then resets.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void nimbal_boot_dfu_exec(void);
void nimbal_boot_update_exec(void);
void nimbal_boot_recovery_exec(void);

/* The firmware's reset entry: called by the board's program entry. Never returns. */
void nimbal_firmware_main(void);

#ifdef __cplusplus
}
#endif
