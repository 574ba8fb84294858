#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t port;
    uint16_t pin;
} GpioPin;

bool rova_hal_gpio_read(const GpioPin* gpio);

#ifdef __cplusplus
}
#endif
