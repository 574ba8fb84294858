#pragma once

#include "hal/rova_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Drives an input pin from outside, as a wire would. */
void host_gpio_set_input_level(const GpioPin* gpio, bool level);

#ifdef __cplusplus
}
#endif
