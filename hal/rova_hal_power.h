#pragma once

#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Restarts the device: on the host the simulator process starts over on the same state. */
ROVA_NORETURN void rova_hal_power_reset(void);

#ifdef __cplusplus
}
#endif
