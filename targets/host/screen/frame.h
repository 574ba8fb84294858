/**
 * Pictures of a display frame (the 1024-byte page layout: 8 pages of 128
 * column bytes, bit 0 on top, a set bit is a dark pixel) for people to look
 * at: half-block text rows for a terminal and scaled PNG files.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_FRAME_WIDTH 128
#define HOST_FRAME_HEIGHT 64
#define HOST_FRAME_SIZE 1024
/* A terminal cell shows two pixel rows. */
#define HOST_FRAME_TEXT_ROWS (HOST_FRAME_HEIGHT / 2)
/* Longest text row: 128 cells of at most 3 UTF-8 bytes each. */
#define HOST_FRAME_TEXT_ROW_MAX (HOST_FRAME_WIDTH * 3)

/* The LCD's look: dark pixels on an orange background. */
#define HOST_FRAME_RGB_ON 0x1C1008U
#define HOST_FRAME_RGB_OFF 0xFF8C1AU

bool host_frame_pixel(const uint8_t* frame, unsigned x, unsigned y);
bool host_frame_is_blank(const uint8_t* frame);

/* Text row `row` (0..31) as half blocks: a dark upper pixel is the upper half
 * block, and so on; no colour codes. Returns the bytes written, no NUL. */
size_t host_frame_text_row(const uint8_t* frame, unsigned row, char out[HOST_FRAME_TEXT_ROW_MAX]);

/* Writes the frame as an RGB PNG, each pixel `scale` x `scale`. The file
 * appears whole (written beside it, then renamed). False on any failure. */
bool host_frame_write_png(const uint8_t* frame, unsigned scale, const char* path);

#ifdef __cplusplus
}
#endif
