/**
 * The display behind the canvas: a 128x64 monochrome panel fed whole frames
 * in the canvas buffer layout (8 pages of 128 column bytes, bit 0 on top).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ROVA_HAL_DISPLAY_WIDTH 128
#define ROVA_HAL_DISPLAY_HEIGHT 64
#define ROVA_HAL_DISPLAY_BUFFER_SIZE 1024

void rova_hal_display_init(void);
/* Sends one whole frame; `size` is ROVA_HAL_DISPLAY_BUFFER_SIZE. */
void rova_hal_display_send_buffer(const uint8_t* buffer, size_t size);
void rova_hal_display_set_power_save(bool enable);
/* Signed contrast offset from the user's setting; 0 is the panel's default. */
void rova_hal_display_set_contrast(int8_t offset);

#ifdef __cplusplus
}
#endif
