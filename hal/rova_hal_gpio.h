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

/* ---- Pin configuration and output ----------------------------------------- */

typedef enum {
    GpioModeInput,
    GpioModeOutputPushPull,
    GpioModeOutputOpenDrain,
    GpioModeAltFunctionPushPull,
    GpioModeAltFunctionOpenDrain,
    GpioModeAnalog,
    GpioModeInterruptRise,
    GpioModeInterruptFall,
    GpioModeInterruptRiseFall,
    GpioModeEventRise,
    GpioModeEventFall,
    GpioModeEventRiseFall,
} GpioMode;

typedef enum {
    GpioPullNo,
    GpioPullUp,
    GpioPullDown,
} GpioPull;

typedef enum {
    GpioSpeedLow,
    GpioSpeedMedium,
    GpioSpeedHigh,
    GpioSpeedVeryHigh,
} GpioSpeed;

void rova_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
/* Mode only: no pull, low speed. */
void rova_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);
/* Sets the output latch; the pin follows it while it is an output. */
void rova_hal_gpio_write(const GpioPin* gpio, bool state);
GpioMode rova_hal_gpio_get_mode(const GpioPin* gpio);
/* Output modes drive the pin from the latch. */
bool rova_hal_gpio_mode_is_output(GpioMode mode);
/* Input, interrupt and event modes read the level. */
bool rova_hal_gpio_mode_is_input(GpioMode mode);

#ifdef __cplusplus
}
#endif
