/**
 * Canvas: the one drawing surface, a 128x64 monochrome frame buffer with
 * text, shapes, bitmaps and icons, drawn relative to the current frame.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "applications/services/gui/icon.h"
#include "applications/services/gui/icon_animation.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ColorWhite = 0x00,
    ColorBlack = 0x01,
    ColorXOR = 0x02,
} Color;

typedef enum {
    FontPrimary = 0,
    FontSecondary = 1,
    FontKeyboard = 2,
    FontBigNumbers = 3,
    FontTotalNumber = 4,
} Font;

typedef enum {
    AlignLeft = 0,
    AlignRight = 1,
    AlignTop = 2,
    AlignBottom = 3,
    AlignCenter = 4,
} Align;

typedef enum {
    CanvasOrientationHorizontal = 0,
    CanvasOrientationHorizontalFlip = 1,
    CanvasOrientationVertical = 2,
    CanvasOrientationVerticalFlip = 3,
} CanvasOrientation;

typedef enum {
    CanvasDirectionLeftToRight = 0,
    CanvasDirectionTopToBottom = 1,
    CanvasDirectionRightToLeft = 2,
    CanvasDirectionBottomToTop = 3,
} CanvasDirection;

typedef struct {
    uint8_t leading_default;
    uint8_t leading_min;
    uint8_t height;
    uint8_t descender;
} CanvasFontParameters;

typedef struct Canvas Canvas;

/* Called with every committed frame: (buffer, size in bytes, orientation, context). */
typedef void (*CanvasCommitCallback)(uint8_t* data, size_t size, CanvasOrientation orientation, void* context);

/* Fonts beside the four built-in ones, for canvas_set_custom_u8g2_font. */
extern const uint8_t canvas_font_spleen_5x8[];

void canvas_reset(Canvas* canvas);
void canvas_commit(Canvas* canvas);

uint8_t* canvas_get_buffer(Canvas* canvas);
size_t canvas_get_buffer_size(const Canvas* canvas);

size_t canvas_width(const Canvas* canvas);
size_t canvas_height(const Canvas* canvas);

void canvas_set_orientation(Canvas* canvas, CanvasOrientation orientation);
CanvasOrientation canvas_get_orientation(const Canvas* canvas);

/* Clears the whole buffer, not only the frame. */
void canvas_clear(Canvas* canvas);

void canvas_set_color(Canvas* canvas, Color color);
void canvas_invert_color(Canvas* canvas);

void canvas_set_font(Canvas* canvas, Font font);
/* Any font table in the canvas font format (see canvas_i.h). */
void canvas_set_custom_u8g2_font(Canvas* canvas, const uint8_t* font);
void canvas_set_font_direction(Canvas* canvas, CanvasDirection direction);
size_t canvas_current_font_height(const Canvas* canvas);
const CanvasFontParameters* canvas_get_font_params(const Canvas* canvas, Font font);

/* Text: UTF-8, baseline at y. A null string draws nothing. */
void canvas_draw_str(Canvas* canvas, int32_t x, int32_t y, const char* str);
void canvas_draw_str_aligned(Canvas* canvas, int32_t x, int32_t y, Align horizontal, Align vertical, const char* str);
uint16_t canvas_string_width(Canvas* canvas, const char* str);
size_t canvas_glyph_width(Canvas* canvas, uint16_t symbol);
void canvas_draw_glyph(Canvas* canvas, int32_t x, int32_t y, uint16_t symbol);

void canvas_draw_dot(Canvas* canvas, int32_t x, int32_t y);
void canvas_draw_box(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height);
void canvas_draw_rbox(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height, size_t radius);
void canvas_draw_frame(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height);
void canvas_draw_rframe(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height, size_t radius);
void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void canvas_draw_circle(Canvas* canvas, int32_t x, int32_t y, size_t radius);
void canvas_draw_disc(Canvas* canvas, int32_t x, int32_t y, size_t radius);
void canvas_draw_triangle(Canvas* canvas, int32_t x, int32_t y, size_t base, size_t height, CanvasDirection direction);

/* Raw bitmaps in XBM order (rows top-down, bit 0 leftmost). */
void canvas_draw_xbm(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height, const uint8_t* bitmap);
void canvas_draw_xbm_ex(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height, IconRotation rotation,
                        const uint8_t* bitmap);
/* A frame blob: byte 0 tells raw (0) or compressed. */
void canvas_draw_bitmap(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height, const uint8_t* blob);
void canvas_draw_icon(Canvas* canvas, int32_t x, int32_t y, const Icon* icon);
void canvas_draw_icon_ex(Canvas* canvas, int32_t x, int32_t y, const Icon* icon, IconRotation rotation);
void canvas_draw_icon_animation(Canvas* canvas, int32_t x, int32_t y, IconAnimation* animation);
/* false: 0-bits of bitmaps are painted in the opposite color; true: left alone. */
void canvas_set_bitmap_mode(Canvas* canvas, bool alpha);

void canvas_add_framebuffer_callback(Canvas* canvas, CanvasCommitCallback callback, void* context);
void canvas_remove_framebuffer_callback(Canvas* canvas, CanvasCommitCallback callback, void* context);

#ifdef __cplusplus
}
#endif
