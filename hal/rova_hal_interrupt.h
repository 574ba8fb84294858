#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Total time spent in interrupt handlers, in run-time counter units. */
uint32_t rova_hal_interrupt_get_time_in_isr_total(void);
/* Name of an exception number, or null when it has none. */
const char* rova_hal_interrupt_get_name(uint8_t exception_number);

#ifdef __cplusplus
}
#endif
