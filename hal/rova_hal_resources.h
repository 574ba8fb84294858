#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hal/rova_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Buttons read low while pressed, except Ok, which reads high. */
extern const GpioPin gpio_button_up;
extern const GpioPin gpio_button_down;
extern const GpioPin gpio_button_right;
extern const GpioPin gpio_button_left;
extern const GpioPin gpio_button_ok;
extern const GpioPin gpio_button_back;

/* One-byte enumerations where the layout of a message depends on it. */
#ifdef __cplusplus
#define ROVA_ENUM_U8 : uint8_t
#else
/* One byte in C too: packages written in C share these layouts. */
#define ROVA_ENUM_U8 __attribute__((packed))
#endif

typedef enum ROVA_ENUM_U8 {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyMAX = 6,
} InputKey;

typedef struct {
    const GpioPin* gpio;
    InputKey key;
    bool inverted; /* reads low while pressed */
    const char* name;
} InputPin;

/* The buttons, in scan order. */
extern const InputPin input_pins[];
extern const size_t input_pins_count;

/* Pins of the expansion header. */
extern const GpioPin gpio_ext_pc0;
extern const GpioPin gpio_ext_pc1;
extern const GpioPin gpio_ext_pc3;
extern const GpioPin gpio_ext_pb2;
extern const GpioPin gpio_ext_pb3;
extern const GpioPin gpio_ext_pa4;
extern const GpioPin gpio_ext_pa6;
extern const GpioPin gpio_ext_pa7;

/* Named pins of the board for host tools; `number` is the header pin, 0 for
 * none. A debug pin carries the debugger or a board function and may only be
 * touched while the debug flag is set. */
typedef struct {
    const GpioPin* pin;
    const char* name;
    uint8_t number;
    bool debug;
} GpioPinRecord;

/* Searched in order, so a repeated name always finds its first row. */
extern const GpioPinRecord gpio_pins[];
extern const size_t gpio_pins_count;

#ifdef __cplusplus
}
#endif
