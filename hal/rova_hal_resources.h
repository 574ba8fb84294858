#pragma once

#include "hal/rova_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Buttons read low while pressed. */
extern const GpioPin gpio_button_up;
extern const GpioPin gpio_button_down;
extern const GpioPin gpio_button_right;
extern const GpioPin gpio_button_left;
extern const GpioPin gpio_button_ok;
extern const GpioPin gpio_button_back;

#ifdef __cplusplus
}
#endif
