/*
 * Draws shared interface elements on a canvas: progress bars, scrollbars, frames, edge buttons,
 * speech bubbles and text that is wrapped, cut or scrolled. The functions keep no state between
 * calls; they work from the position and size given and measure text with the canvas's current
 * font. Larger elements build on smaller ones: framed text measures its extent, clears a box, then
 * draws the lines and the frame. Several leave the canvas colour or font changed, so callers have
 * to set what they need afterwards.
 */
#include "applications/services/gui/elements.h"

#include <math.h>
#include <string.h>

#include "assets_icons.h"
#include "rova/core/check.h"

namespace {

// The bevel lines in the button functions spell out their row offsets for this height; change them
// together.
constexpr int32_t kButtonHeight = 12;
constexpr const char* kDots = "...";

int32_t frame_width(const Canvas* canvas) {
    return static_cast<int32_t>(canvas_width(canvas));
}

int32_t frame_height(const Canvas* canvas) {
    return static_cast<int32_t>(canvas_height(canvas));
}

// Width of the first `length` bytes of text.
uint32_t span_width(Canvas* canvas, const char* text, size_t length) {
    RovaString* part = rova_string_alloc();
    rova_string_set_strn(part, text, length);
    uint32_t width = canvas_string_width(canvas, rova_string_get_cstr(part));
    rova_string_free(part);
    return width;
}

void draw_span(Canvas* canvas, int32_t x, int32_t y, Align horizontal, Align vertical, const char* text,
               size_t length, const char* suffix) {
    RovaString* part = rova_string_alloc();
    rova_string_set_strn(part, text, length);
    rova_string_cat_str(part, suffix);
    canvas_draw_str_aligned(canvas, x, y, horizontal, vertical, rova_string_get_cstr(part));
    rova_string_free(part);
}

bool utf8_continuation(char c) {
    return (static_cast<uint8_t>(c) & 0xC0) == 0x80;
}

// Drops the last character (a whole UTF-8 sequence) of a non-empty string.
void pop_char(RovaString* string) {
    // Steps back over continuation bytes to the lead byte and cuts there: for the bytes 61 C3 A9
    // ("aé") size goes from 3 to 2, and 1 byte is kept.
    const char* s = rova_string_get_cstr(string);
    size_t size = rova_string_size(string);
    while(size > 1 && utf8_continuation(s[size - 1])) size--;
    rova_string_left(string, size - 1);
}

// Vertical bevel from y0 to y1 (either order).
void vline(Canvas* canvas, int32_t x, int32_t y0, int32_t y1) {
    canvas_draw_line(canvas, x, y0, x, y1);
}

// Inverts the colour to write on the filled button box, then inverts it back so that the caller's
// colour is kept.
void button_content(Canvas* canvas, const Icon* icon, int32_t icon_x, int32_t icon_y, int32_t text_x, int32_t text_y,
                    const char* str) {
    canvas_invert_color(canvas);
    canvas_draw_icon(canvas, icon_x, icon_y, icon);
    canvas_draw_str(canvas, text_x, text_y, str);
    canvas_invert_color(canvas);
}

// Widest line of text and its number of lines.
void text_extent(Canvas* canvas, const char* text, uint32_t* width, size_t* lines) {
    *width = 0;
    *lines = 1;
    // An empty text counts as one line of width 0, and a newline at the end adds an empty line.
    const char* start = text;
    while(true) {
        const char* end = strchr(start, '\n');
        size_t length = end ? static_cast<size_t>(end - start) : strlen(start);
        uint32_t w = span_width(canvas, start, length);
        if(w > *width) *width = w;
        if(!end) break;
        (*lines)++;
        start = end + 1;
    }
}

void progress_bar(Canvas* canvas, int32_t x, int32_t y, size_t width, float progress, size_t inner) {
    rova_check(canvas);
    rova_check(progress >= 0.0f && progress <= 1.0f, "Progress out of 0..1");
    // width - 2 is unsigned and would wrap for a narrower bar.
    rova_check(width >= 2);
    // Rounds to the nearest column: at width 102 and progress 0.25 the fill is 25 of 100 columns.
    size_t fill = static_cast<size_t>(lroundf(progress * static_cast<float>(width - 2)));
    canvas_set_color(canvas, ColorWhite);
    canvas_draw_box(canvas, x + 1, y + 1, width - 2, inner);
    canvas_set_color(canvas, ColorBlack);
    canvas_draw_rframe(canvas, x, y, width, inner + 2, 3);
    canvas_draw_box(canvas, x + 1, y + 1, fill, inner);
}

} // namespace

extern "C" {

void elements_progress_bar(Canvas* canvas, int32_t x, int32_t y, size_t width, float progress) {
    progress_bar(canvas, x, y, width, progress, 7);
}

void elements_progress_bar_with_text(Canvas* canvas, int32_t x, int32_t y, size_t width, float progress,
                                     const char* text) {
    rova_check(text);
    progress_bar(canvas, x, y, width, progress, 9);
    // XOR keeps the text readable on both the filled and the empty part. The colour and
    // FontSecondary stay set after the return.
    canvas_set_color(canvas, ColorXOR);
    canvas_set_font(canvas, FontSecondary);
    canvas_draw_str_aligned(canvas, x + static_cast<int32_t>(width / 2), y + 2, AlignCenter, AlignTop, text);
}

// Draws in three columns, x - 3 to x - 1, so x is the first column right of the bar. pos counts
// from 0 and must stay below total, or the thumb leaves the track.
void elements_scrollbar_pos(Canvas* canvas, int32_t x, int32_t y, size_t height, size_t pos, size_t total) {
    rova_check(canvas);
    canvas_set_color(canvas, ColorWhite);
    canvas_draw_box(canvas, x - 3, y, 3, height);
    canvas_set_color(canvas, ColorBlack);
    const int32_t bottom = y + static_cast<int32_t>(height);
    for(int32_t dot = y; dot < bottom; dot += 2) canvas_draw_dot(canvas, x - 2, dot);
    // With no entries the dotted track stands alone, and the division below is avoided.
    if(total == 0) return;
    // Height 64 and 8 entries give a step and a thumb of 8 rows, so pos 3 starts 24 rows down.
    // With 128 entries the step is 0.5, and the thumb is held at one row.
    const float step = static_cast<float>(height) / static_cast<float>(total);
    const size_t thumb = static_cast<size_t>(step < 1.0f ? 1.0f : step);
    const int32_t top = y + static_cast<int32_t>(static_cast<float>(pos) * step);
    canvas_draw_box(canvas, x - 3, top, 3, thumb);
}

void elements_scrollbar(Canvas* canvas, size_t pos, size_t total) {
    rova_check(canvas);
    elements_scrollbar_pos(canvas, frame_width(canvas), 0, canvas_height(canvas), pos, total);
}

// The frame reaches column x + w and row y + h, one pixel more than the size says. The right and
// bottom edges are two pixels thick, like a shadow.
void elements_frame(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height) {
    rova_check(canvas);
    const int32_t w = static_cast<int32_t>(width);
    const int32_t h = static_cast<int32_t>(height);
    canvas_draw_line(canvas, x + 2, y, x + w - 2, y);
    canvas_draw_line(canvas, x + 1, y + h - 1, x + w, y + h - 1);
    canvas_draw_line(canvas, x + 2, y + h, x + w - 1, y + h);
    canvas_draw_line(canvas, x, y + 2, x, y + h - 2);
    canvas_draw_line(canvas, x + w - 1, y + 1, x + w - 1, y + h - 2);
    canvas_draw_line(canvas, x + w, y + 2, x + w, y + h - 2);
    canvas_draw_dot(canvas, x + 1, y + 1);
}

// The 9 extra columns are three gaps of 3: before the icon, between icon and text, and after the
// text. A 4 pixel icon and 20 pixels of text make a box 33 wide.
void elements_button_left(Canvas* canvas, const char* str) {
    rova_check(canvas && str);
    const Icon* icon = &I_ButtonLeft_4x7;
    const int32_t h = frame_height(canvas);
    const int32_t iw = icon_get_width(icon), ih = icon_get_height(icon);
    const int32_t bw = canvas_string_width(canvas, str) + iw + 9;
    canvas_draw_box(canvas, 0, h - kButtonHeight, static_cast<size_t>(bw), kButtonHeight);
    // Three lines, each one row shorter than the last, round off the corner beside the box.
    vline(canvas, bw, h, h - 12);
    vline(canvas, bw + 1, h, h - 11);
    vline(canvas, bw + 2, h, h - 10);
    button_content(canvas, icon, 3, h - ih - 3, iw + 6, h - 3, str);
}

// Mirror of the left button, measured from the right edge: the text comes first, the icon ends 3
// pixels from the edge, and the bevel goes left from x0.
void elements_button_right(Canvas* canvas, const char* str) {
    rova_check(canvas && str);
    const Icon* icon = &I_ButtonRight_4x7;
    const int32_t h = frame_height(canvas), w = frame_width(canvas);
    const int32_t iw = icon_get_width(icon), ih = icon_get_height(icon);
    const int32_t bw = canvas_string_width(canvas, str) + iw + 9;
    const int32_t x0 = w - bw;
    canvas_draw_box(canvas, x0, h - kButtonHeight, static_cast<size_t>(bw), kButtonHeight);
    vline(canvas, x0 - 1, h, h - 12);
    vline(canvas, x0 - 2, h, h - 11);
    vline(canvas, x0 - 3, h, h - 10);
    button_content(canvas, icon, w - iw - 3, h - ih - 3, x0 + 3, h - 3, str);
}

// Needs 5 extra columns, not 9, as the bevels on both sides widen the margins: 1 before the icon,
// 3 after it and 1 after the text.
void elements_button_center(Canvas* canvas, const char* str) {
    rova_check(canvas && str);
    const Icon* icon = &I_ButtonCenter_7x7;
    const int32_t h = frame_height(canvas), w = frame_width(canvas);
    const int32_t iw = icon_get_width(icon), ih = icon_get_height(icon);
    const int32_t bw = canvas_string_width(canvas, str) + iw + 5;
    const int32_t x0 = (w - bw) / 2;
    canvas_draw_box(canvas, x0, h - kButtonHeight, static_cast<size_t>(bw), kButtonHeight);
    vline(canvas, x0 - 1, h, h - 12);
    vline(canvas, x0 - 2, h, h - 11);
    vline(canvas, x0 - 3, h, h - 10);
    vline(canvas, x0 + bw, h, h - 12);
    vline(canvas, x0 + bw + 1, h, h - 11);
    vline(canvas, x0 + bw + 2, h, h - 10);
    button_content(canvas, icon, x0 + 1, h - ih - 3, x0 + iw + 4, h - 3, str);
}

// Hangs from the top left corner, so the bevel lines start at row 0 and shorten at the bottom.
void elements_button_up(Canvas* canvas, const char* str) {
    rova_check(canvas && str);
    const Icon* icon = &I_ButtonUp_7x4;
    const int32_t iw = icon_get_width(icon), ih = icon_get_height(icon);
    const int32_t bw = canvas_string_width(canvas, str) + iw + 9;
    canvas_draw_box(canvas, 0, 0, static_cast<size_t>(bw), kButtonHeight);
    vline(canvas, bw, 0, 11);
    vline(canvas, bw + 1, 0, 10);
    vline(canvas, bw + 2, 0, 9);
    button_content(canvas, icon, 3, 9 - ih, iw + 6, 9, str);
}

void elements_button_down(Canvas* canvas, const char* str) {
    rova_check(canvas && str);
    const Icon* icon = &I_ButtonDown_7x4;
    const int32_t w = frame_width(canvas);
    const int32_t iw = icon_get_width(icon), ih = icon_get_height(icon);
    const int32_t bw = canvas_string_width(canvas, str) + iw + 9;
    const int32_t x0 = w - bw;
    canvas_draw_box(canvas, x0, 0, static_cast<size_t>(bw), kButtonHeight);
    vline(canvas, x0 - 1, 0, 11);
    vline(canvas, x0 - 2, 0, 10);
    vline(canvas, x0 - 3, 0, 9);
    button_content(canvas, icon, w - iw - 3, 8 - ih, x0 + 3, 9, str);
}

// Returns a count of bytes, not characters, that ends at the newline at the latest. When the line
// is too wide, the cut is estimated from the average width per byte instead of measuring every
// prefix.
size_t elements_get_max_chars_to_fit(Canvas* canvas, Align horizontal, const char* text, int32_t x) {
    rova_check(canvas && text);
    const char* end = strchr(text, '\n');
    const size_t n = end ? static_cast<size_t>(end - text) : strlen(text);
    const int32_t w = frame_width(canvas);
    int32_t available = 0;
    switch(horizontal) {
    case AlignLeft:
        available = w - x;
        break;
    case AlignRight:
        available = x;
        break;
    case AlignCenter:
        // Centred text can grow on both sides by the distance to the nearer edge: at width 128, x
        // = 40 gives 80 and x = 100 gives 56.
        available = x <= w / 2 ? 2 * x : 2 * (w - x);
        break;
    default:
        rova_crash("Unknown horizontal alignment");
    }
    const uint32_t tw = span_width(canvas, text, n);
    // An empty line must leave here, since n is the divisor below. The 64-bit compare keeps a
    // negative available negative.
    if(n == 0 || static_cast<int64_t>(tw) <= available) return n;
    const float average = static_cast<float>(tw) / static_cast<float>(n);
    const int64_t k = static_cast<int64_t>(ceilf((static_cast<float>(tw) - static_cast<float>(available)) / average));
    if(k <= 0) return n;
    // Drops the bytes that stick out, at least 5, and one more. With 30 bytes 180 wide and 128
    // available, the average is 6, k is ceil(52 / 6) = 9 and the cut falls at 20.
    const int64_t cut = static_cast<int64_t>(n) - 1 - (k > 5 ? k : 5);
    // A line always keeps one character, so wrapping makes progress on narrow frames.
    size_t result = cut < 1 ? 1 : static_cast<size_t>(cut);
    // Never split a UTF-8 sequence.
    while(result > 1 && utf8_continuation(text[result])) result--;
    return result;
}

void elements_multiline_text_aligned(Canvas* canvas, int32_t x, int32_t y, Align horizontal, Align vertical,
                                     const char* text) {
    rova_check(canvas && text);
    const int32_t fh = static_cast<int32_t>(canvas_current_font_height(canvas));
    int32_t lines = 0;
    // First pass: counts the lines so that y can be moved before anything is drawn. Skipping the
    // newline also makes an empty line advance p, without which the loop would not end.
    for(const char* p = text; *p;) {
        p += elements_get_max_chars_to_fit(canvas, horizontal, p, x);
        if(*p == '\n') p++;
        lines++;
    }
    // y refers to the whole block: with 3 lines of height 10, bottom alignment moves the first
    // line up by 20 and centre alignment by 10.
    if(lines > 1) {
        if(vertical == AlignBottom) y -= fh * (lines - 1);
        if(vertical == AlignCenter) y -= (fh * (lines - 1)) / 2;
    }
    const int32_t h = frame_height(canvas);
    for(const char* p = text; *p;) {
        const size_t n = elements_get_max_chars_to_fit(canvas, horizontal, p, x);
        if(p[n] == '\n' || p[n] == '\0') {
            draw_span(canvas, x, y, horizontal, vertical, p, n, "");
            p += n;
            if(*p == '\n') p++;
        } else if(h >= y + fh) {
            // The cut character starts the next line; a lone character moves on whole.
            size_t keep = n > 1 ? n - 1 : n;
            while(keep > 1 && utf8_continuation(p[keep])) keep--;
            // The hyphen takes the place of the character held back: with n = 20 one-byte
            // characters, 19 are drawn and the twentieth opens the next line.
            draw_span(canvas, x, y, horizontal, vertical, p, keep, "-");
            p += keep;
        } else {
            draw_span(canvas, x, y, horizontal, vertical, p, n, kDots);
            break;
        }
        y += fh;
        if(y > h) break;
    }
}

// Breaks at newlines and does not wrap. y is the bottom of the first line, and drawing stops once
// the next line's y reaches the canvas height.
void elements_multiline_text(Canvas* canvas, int32_t x, int32_t y, const char* text) {
    rova_check(canvas && text);
    const int32_t fh = static_cast<int32_t>(canvas_current_font_height(canvas));
    const int32_t h = frame_height(canvas);
    const char* start = text;
    while(y < h) {
        const char* end = strchr(start, '\n');
        const size_t length = end ? static_cast<size_t>(end - start) : strlen(start);
        draw_span(canvas, x, y, AlignLeft, AlignBottom, start, length, "");
        if(!end) break;
        start = end + 1;
        y += fh;
    }
}

// y is the bottom of the first text line, so the box starts about one font height above it. Two
// lines of height 10, the wider 40, give a box of 48 by 24.
void elements_multiline_text_framed(Canvas* canvas, int32_t x, int32_t y, const char* text) {
    rova_check(canvas && text);
    const int32_t fh = static_cast<int32_t>(canvas_current_font_height(canvas));
    uint32_t tw = 0;
    size_t lines = 0;
    text_extent(canvas, text, &tw, &lines);
    const size_t box_w = tw + 8, box_h = lines * static_cast<size_t>(fh) + 4;
    canvas_set_color(canvas, ColorWhite);
    canvas_draw_box(canvas, x, y - fh, box_w, box_h);
    canvas_set_color(canvas, ColorBlack);
    elements_multiline_text(canvas, x + 4, y - 1, text);
    elements_frame(canvas, x, y - fh, box_w, box_h);
}

void elements_slightly_rounded_frame(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height) {
    rova_check(canvas);
    canvas_draw_rframe(canvas, x, y, width, height, 1);
}

void elements_slightly_rounded_box(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height) {
    rova_check(canvas);
    canvas_draw_rbox(canvas, x, y, width, height, 1);
}

// Draws a border two pixels thick that reaches x + w and y + h. Both sizes must be at least 3,
// since width - 3 and height - 3 are unsigned.
void elements_bold_rounded_frame(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height) {
    rova_check(canvas);
    const int32_t w = static_cast<int32_t>(width);
    const int32_t h = static_cast<int32_t>(height);
    canvas_set_color(canvas, ColorWhite);
    canvas_draw_box(canvas, x + 2, y + 2, width - 3, height - 3);
    canvas_set_color(canvas, ColorBlack);
    canvas_draw_line(canvas, x + 3, y, x + w - 3, y);
    canvas_draw_line(canvas, x + 2, y + 1, x + w - 2, y + 1);
    canvas_draw_line(canvas, x, y + 3, x, y + h - 3);
    canvas_draw_line(canvas, x + 1, y + 2, x + 1, y + h - 2);
    canvas_draw_line(canvas, x + w, y + 3, x + w, y + h - 3);
    canvas_draw_line(canvas, x + w - 1, y + 2, x + w - 1, y + h - 2);
    canvas_draw_line(canvas, x + 3, y + h, x + w - 3, y + h);
    canvas_draw_line(canvas, x + 2, y + h - 1, x + w - 2, y + h - 1);
    const int32_t dots[][2] = {
        {2, 2}, {3, 2}, {2, 3}, {w - 2, 2}, {w - 3, 2}, {w - 2, 3},
        {2, h - 2}, {3, h - 2}, {2, h - 3}, {w - 2, h - 2}, {w - 3, h - 2}, {w - 2, h - 3},
    };
    for(const auto& d : dots) canvas_draw_dot(canvas, x + d[0], y + d[1]);
}

// The frame is shifted right by 4 to make room for the tail, so the bubble takes width + 4
// columns. The tip sits two thirds down: height 30 puts it at y + 20.
void elements_bubble(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height) {
    rova_check(canvas);
    canvas_draw_rframe(canvas, x + 4, y, width, height, 3);
    const int32_t t = y + static_cast<int32_t>((2 * height) / 3);
    canvas_draw_line(canvas, x, t, x + 4, t - 4);
    canvas_draw_line(canvas, x, t, x + 4, t + 4);
    canvas_set_color(canvas, ColorWhite);
    canvas_draw_line(canvas, x + 4, t - 3, x + 4, t + 3);
    canvas_set_color(canvas, ColorBlack);
}

void elements_bubble_str(Canvas* canvas, int32_t x, int32_t y, const char* text, Align horizontal, Align vertical) {
    rova_check(canvas && text);
    const int32_t fh = static_cast<int32_t>(canvas_current_font_height(canvas));
    uint32_t width = 0;
    size_t count = 0;
    text_extent(canvas, text, &width, &count);
    const int32_t tw = static_cast<int32_t>(width), n = static_cast<int32_t>(count);
    const int32_t body = n * fh + 4;
    canvas_set_color(canvas, ColorWhite);
    canvas_draw_box(canvas, x + 1, y + 1, static_cast<size_t>(tw + 6), static_cast<size_t>(n * fh + 2));
    canvas_set_color(canvas, ColorBlack);
    canvas_draw_rframe(canvas, x, y, static_cast<size_t>(tw + 8), static_cast<size_t>(body), 1);
    elements_multiline_text(canvas, x + 4, y + fh - 1, text);

    const int32_t r = x + tw + 8, m = y + (n * fh + 3) / 2, bt = y + body, c = x + (tw + 7) / 2;
    // One pointer shape: the box, with a dot nearer the tip for the middle positions, clears its
    // inside; a to b is the stretch of frame to open, and t is the tip.
    struct Pointer {
        int32_t box_x, box_y, box_w, box_h;
        bool dot;
        int32_t dot_x, dot_y, ax, ay, bx, by, tx, ty;
    };
    Pointer p{};
    if(horizontal == AlignLeft && vertical == AlignTop) {
        p = {x - 2, y + 1, 2, 2, false, 0, 0, x, y + 4, x, y, x - 4, y};
    } else if(horizontal == AlignLeft && vertical == AlignCenter) {
        p = {x - 2, m - 2, 2, 5, true, x - 3, m, x, m + 4, x, m - 4, x - 4, m};
    } else if(horizontal == AlignLeft && vertical == AlignBottom) {
        p = {x - 2, bt - 3, 2, 2, false, 0, 0, x, bt - 1, x, bt - 5, x - 4, bt - 1};
    } else if(horizontal == AlignRight && vertical == AlignTop) {
        p = {r, y + 1, 2, 2, false, 0, 0, r - 1, y + 4, r - 1, y, r + 3, y};
    } else if(horizontal == AlignRight && vertical == AlignCenter) {
        p = {r, m - 2, 2, 5, true, r + 2, m, r - 1, m + 4, r - 1, m - 4, r + 3, m};
    } else if(horizontal == AlignRight && vertical == AlignBottom) {
        p = {r, bt - 3, 2, 2, false, 0, 0, r - 1, bt - 1, r - 1, bt - 5, r + 3, bt - 1};
    } else if(horizontal == AlignCenter && vertical == AlignTop) {
        p = {c - 2, y - 2, 5, 2, true, c, y - 3, c + 4, y, c - 4, y, c, y - 4};
    } else if(horizontal == AlignCenter && vertical == AlignBottom) {
        p = {c - 2, bt, 5, 2, true, c, bt + 2, c + 4, bt - 1, c - 4, bt - 1, c, bt + 3};
    } else {
        return;
    }
    canvas_set_color(canvas, ColorWhite);
    canvas_draw_box(canvas, p.box_x, p.box_y, static_cast<size_t>(p.box_w), static_cast<size_t>(p.box_h));
    if(p.dot) canvas_draw_dot(canvas, p.dot_x, p.dot_y);
    // Opens the frame edge in white first; the two black lines then restore its end points, which
    // they share.
    canvas_draw_line(canvas, p.ax, p.ay, p.bx, p.by);
    canvas_set_color(canvas, ColorBlack);
    canvas_draw_line(canvas, p.bx, p.by, p.tx, p.ty);
    canvas_draw_line(canvas, p.tx, p.ty, p.ax, p.ay);
}

// Changes the string in place. Room for the dots is taken off first: width 50 with dots 6 wide
// leaves 44. When width is below that of the dots, the text is cut away and the dots are added all
// the same.
void elements_string_fit_width(Canvas* canvas, RovaString* string, size_t width) {
    rova_check(canvas && string);
    if(canvas_string_width(canvas, rova_string_get_cstr(string)) <= width) return;
    const size_t dots = canvas_string_width(canvas, kDots);
    const size_t room = width > dots ? width - dots : 0;
    while(rova_string_size(string) > 0 && canvas_string_width(canvas, rova_string_get_cstr(string)) > room) {
        pop_char(string);
    }
    rova_string_cat_str(string, kDots);
}

void elements_scrollable_text_line(Canvas* canvas, int32_t x, int32_t y, size_t width, RovaString* string,
                                   size_t scroll, bool ellipsis) {
    rova_check(canvas && string);
    // Works on a copy, so the caller's string keeps its full text for the next scroll position.
    RovaString* line = rova_string_alloc_set(string);
    if(canvas_string_width(canvas, rova_string_get_cstr(line)) > width) {
        if(ellipsis) {
            const size_t dots = canvas_string_width(canvas, kDots);
            width = width > dots ? width - dots : 0;
        }
        // The widest tail that fits sets how far the line can scroll.
        const char* s = rova_string_get_cstr(line);
        const size_t length = rova_string_size(line);
        size_t sum = 0;
        for(size_t i = length; i >= 1; i--) {
            if(i < length) sum += canvas_glyph_width(canvas, static_cast<uint8_t>(s[i]));
            if(sum > width) {
                // The tail from i + 1 still fits, so the drop runs from 0 to i + 2 and starts
                // over. Ten glyphs 6 wide in a width of 30 stop at i = 4: the drop goes up to 6,
                // and scroll 7 shows the start again.
                size_t drop = scroll % (i + 3);
                if(drop > length) drop = length;
                // s points into line, so the tail is built before line is replaced.
                RovaString* tail = rova_string_alloc_set_str(s + drop);
                rova_string_move(line, tail);
                break;
            }
        }
        while(rova_string_size(line) > 0 && canvas_string_width(canvas, rova_string_get_cstr(line)) > width) {
            pop_char(line);
        }
        if(ellipsis) rova_string_cat_str(line, kDots);
    }
    canvas_draw_str(canvas, x, y, rova_string_get_cstr(line));
    rova_string_free(line);
}

} // extern "C"
