#pragma once

#include "hal/rova_hal_gpio.h"
#include "hal/rova_hal_resources.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Drives an input pin from outside, as a wire would. A change of level runs
 * the pin's edge handler in interrupt context (from a host thread of its own
 * when called from a firmware thread). */
void host_gpio_set_input_level(const GpioPin* gpio, bool level);

/* Stops driving the pin from outside: it reads its pull again. */
void host_gpio_release_input(const GpioPin* gpio);

/* Configuration as the firmware left it (tests). */
bool host_gpio_get_latch(const GpioPin* gpio);
GpioPull host_gpio_get_pull(const GpioPin* gpio);

/* Test hook, from a firmware thread: chatters the button for `bounce_ms`
 * (the level flips every millisecond, starting pressed), holds it pressed for
 * `hold_ms`, chatters again and leaves it released. */
void host_gpio_button_hold(InputKey key, uint32_t hold_ms, uint32_t bounce_ms);

#ifdef __cplusplus
}
#endif
