/**
 * Drawing elements: stateless helpers over the canvas that give every screen
 * the same soft keys, frames, bubbles, bars and text fitting. Coordinates are
 * relative to the current canvas frame. The canvas must not be null, nor the
 * text of the elements that take text (fatal check otherwise).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "applications/services/gui/canvas.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lines the rich text box lays out at most. */
#define ELEMENTS_TEXT_BOX_LINES_MAX 7
/* Escape byte of the rich text box and of scrolling widget text. */
#define ELEMENTS_ESCAPE '\x1B'

/* progress in 0..1 (fatal otherwise); a 9-pixel bar. */
void elements_progress_bar(Canvas* canvas, int32_t x, int32_t y, size_t width, float progress);
/* An 11-pixel bar with the text centred on it in XOR; leaves XOR and FontSecondary set. */
void elements_progress_bar_with_text(Canvas* canvas, int32_t x, int32_t y, size_t width, float progress,
                                     const char* text);

/* A dotted 3-pixel track left of x with a thumb for pos of total (total 0: no thumb). */
void elements_scrollbar_pos(Canvas* canvas, int32_t x, int32_t y, size_t height, size_t pos, size_t total);
/* The same along the right edge of the frame. */
void elements_scrollbar(Canvas* canvas, size_t pos, size_t total);

/* A frame with a shadow at its right and bottom. */
void elements_frame(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height);

/* Soft keys: a 12-pixel tab at the bottom (left, right, centre) or top (up, down) edge. */
void elements_button_left(Canvas* canvas, const char* str);
void elements_button_right(Canvas* canvas, const char* str);
void elements_button_center(Canvas* canvas, const char* str);
void elements_button_up(Canvas* canvas, const char* str);
void elements_button_down(Canvas* canvas, const char* str);

/* Characters of text's first line that fit from x with that alignment (at least one of a line that has any). */
size_t elements_get_max_chars_to_fit(Canvas* canvas, Align horizontal, const char* text, int32_t x);

/* Text wrapped to the frame: cut lines end in "-", the last visible one in "...". */
void elements_multiline_text_aligned(Canvas* canvas, int32_t x, int32_t y, Align horizontal, Align vertical,
                                     const char* text);
/* Lines split at line breaks only, baselines from y down. */
void elements_multiline_text(Canvas* canvas, int32_t x, int32_t y, const char* text);
/* Multi-line text in a white box with a shadowed frame; y is the first baseline. */
void elements_multiline_text_framed(Canvas* canvas, int32_t x, int32_t y, const char* text);

void elements_slightly_rounded_frame(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height);
void elements_slightly_rounded_box(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height);
void elements_bold_rounded_frame(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height);

/* A rounded frame with a pointer on its left side. */
void elements_bubble(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height);
/* A text bubble whose pointer sits at the given side and end. */
void elements_bubble_str(Canvas* canvas, int32_t x, int32_t y, const char* text, Align horizontal, Align vertical);

/* Shortens string to width, ending it in "..."; a string that fits is left as it is. */
void elements_string_fit_width(Canvas* canvas, RovaString* string, size_t width);

/* One line that scrolls by `scroll` characters when it does not fit (string itself is left alone). */
void elements_scrollable_text_line(Canvas* canvas, int32_t x, int32_t y, size_t width, RovaString* string,
                                   size_t scroll, bool ellipsis);

/* Rich text of up to 7 lines: ESC '#' bold, ESC '*' monospace, ESC '!' inverse. */
void elements_text_box(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height, Align horizontal,
                       Align vertical, const char* text, bool strip_to_dots);

#ifdef __cplusplus
}
#endif
