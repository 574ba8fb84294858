#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void rova_hal_cortex_init_early(void);
/* Busy-waits on the processor cycle counter. */
void rova_hal_cortex_delay_us(uint32_t microseconds);
uint32_t rova_hal_cortex_instructions_per_microsecond(void);
/* True when a debugger is attached to the processor. */
bool rova_hal_debug_is_debugger_attached(void);

#ifdef __cplusplus
}
#endif
