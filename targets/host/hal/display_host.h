#pragma once

#include "hal/rova_hal_display.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Inspection of the simulated panel (tests, front-ends). */
/* Copies the last frame sent (all zero before the first) into `out` (1024 bytes). */
void host_display_get_frame(uint8_t* out);
uint32_t host_display_send_count(void);
uint32_t host_display_init_count(void);
bool host_display_power_save(void);
/* Forgets frames and counters. */
void host_display_reset(void);

#ifdef __cplusplus
}
#endif
