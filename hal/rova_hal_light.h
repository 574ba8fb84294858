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
/* "R", "G", "B", "W" switch on, lower case off, "." waits 250 ms, "-" 500 ms. */
void rova_hal_light_sequence(const char* sequence);

#ifdef __cplusplus
}
#endif
