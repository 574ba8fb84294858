#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LightRed = (1 << 0),
    LightGreen = (1 << 1),
    LightBlue = (1 << 2),
    LightBacklight = (1 << 3),
} Light;

void rova_hal_light_init(void);
void rova_hal_light_set(Light light, uint8_t value);
/* Hardware blinking of the colours in `light` (LED bits only) at
 * `brightness`, lit `on_time` ms of every `period` ms; stop restores the
 * steady values. */
void rova_hal_light_blink_start(Light light, uint8_t brightness, uint16_t on_time, uint16_t period);
void rova_hal_light_blink_stop(void);
void rova_hal_light_blink_set_color(Light light);
/* "R", "G", "B", "W" switch on, lower case off, "." waits 250 ms, "-" 500 ms. */
void rova_hal_light_sequence(const char* sequence);

#ifdef __cplusplus
}
#endif
