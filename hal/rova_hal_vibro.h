/**
 * The vibration motor.
 */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

void rova_hal_vibro_init(void);
/* The switch takes only a bool: no strength or duration can be passed. */
void rova_hal_vibro_on(bool value);

#ifdef __cplusplus
}
#endif
