/**
 * The welcome text of the USB serial shell.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Banner, welcome lines and, when known, the firmware version. The context is unused. */
void cli_main_motd(void* context);

#ifdef __cplusplus
}
#endif
