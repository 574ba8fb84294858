#pragma once

#include "hal/rova_hal_light.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Current level of one channel (tests). */
uint8_t host_light_get(Light light);
const char* host_light_channel_name(Light light);

#ifdef __cplusplus
}
#endif
