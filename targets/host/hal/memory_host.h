/**
 * The simulated pool banks: host-side controls. Only targets/host and tests include this.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of each simulated bank of the second RAM area. */
#define HOST_MEMORY_BANK_SIZE (32U * 1024U)

/* Option bytes: KiB at the start of each bank left to the application core
 * (the radio core takes the rest). Read by the next rova_hal_memory_init. */
void host_memory_set_option_bytes(uint32_t sbrsa, uint32_t snbrsa);

/* Forgets the pool set-up, as a restart would. For tests, while nothing lives in the pool. */
void host_memory_reset(void);

#ifdef __cplusplus
}
#endif
