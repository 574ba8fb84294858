/** Canvas internals: life cycle and frame control for the GUI service. */
#pragma once

#include "applications/services/gui/canvas.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CANVAS_SCREEN_WIDTH 128
#define CANVAS_SCREEN_HEIGHT 64
#define CANVAS_BUFFER_SIZE 1024

/*
 * Font tables (generated from BDF fonts by tools/bdf2canvas.py): one byte blob.
 *   header, 8 bytes: version (1), glyph count (uint16 LE), max_char_height,
 *     ascent of 'A' (int8), descent of 'g' (int8), lowest row (int8), reserved
 *   index, 10 bytes a glyph, sorted by code: code (uint16 LE), bitmap offset
 *     from the blob start (uint16 LE), width, height, x offset (int8),
 *     y offset of the bottom row above the baseline (int8), advance (int8), 0
 *   bitmaps: rows top-down, ceil(width / 8) bytes a row, bit 0 leftmost.
 */
extern const uint8_t canvas_font_helvB08[];
extern const uint8_t canvas_font_luRS10[];
extern const uint8_t canvas_font_fixed_6x10[];
extern const uint8_t canvas_font_terminus_24b_numbers[];

/* Creates the canvas, powers the display up and shows a blank frame. */
Canvas* canvas_init(void);
void canvas_free(Canvas* canvas);

/* Sets the current drawing frame (the GUI does, before each view port draw). */
void canvas_frame_set(Canvas* canvas, int32_t offset_x, int32_t offset_y, size_t width, size_t height);

#ifdef __cplusplus
}
#endif
