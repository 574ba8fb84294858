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

/* Edge interrupt handler; runs in interrupt context. */
typedef void (*GpioExtiCallback)(void* context);

/* One handler per pin number (the edge lines are shared across ports). Adding
 * to a line that has one is a failed check. The handler starts enabled; the
 * pin must be configured for edge interrupts by the board set-up. */
void rova_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context);
void rova_hal_gpio_enable_int_callback(const GpioPin* gpio);
void rova_hal_gpio_disable_int_callback(const GpioPin* gpio);
void rova_hal_gpio_remove_int_callback(const GpioPin* gpio);

#ifdef __cplusplus
}
#endif
