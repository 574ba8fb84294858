// The rich text box: lay the text out in lines with their font metrics, place
// them vertically, then draw glyph by glyph with the escapes applied.
#include <string.h>

#include "applications/services/gui/elements.h"
#include "rova/core/check.h"

namespace {

// layout_line fills the byte range, the metrics and the width; layout turns the width into a left
// edge, and place_vertically sets the final baseline.
struct Line {
    size_t begin; // byte offsets into the text, end exclusive
    size_t end;
    int32_t x;
    // Counted from the top of the box until place_vertically adds the box's y.
    int32_t y;
    CanvasFontParameters metrics;
    bool last_of_text;
};

// Running style, passed by reference from line to line, so an escape holds across line breaks
// until it is toggled. Layout and drawing each start from a fresh Style and replay the same
// escapes; measured and drawn widths agree only while both do.
struct Style {
    Font font = FontSecondary;
    bool inverse = false;

    // Applies an escaped character; false when it is a plain glyph instead.
    bool apply(char c) {
        switch(c) {
        case '#':
            // Switching a font off leads to FontSecondary, not to the font before it: '#', '*',
            // '*' gives primary, keyboard, secondary.
            font = font == FontPrimary ? FontSecondary : FontPrimary;
            return true;
        case '*':
            font = font == FontKeyboard ? FontSecondary : FontKeyboard;
            return true;
        case '!':
            inverse = !inverse;
            return true;
        default:
            return false;
        }
    }
};

// Next code point at text[*at], moving *at past it; never reads past the NUL.
uint16_t next_glyph(const char* text, size_t* at) {
    const uint8_t lead = static_cast<uint8_t>(text[*at]);
    (*at)++;
    if(lead < 0x80) return lead;
    // The lead byte tells how many continuation bytes follow, and the mask keeps its payload bits.
    // For E2 82 AC, more is 2 and value starts at 2, then becomes 0x82 and finally 0x20AC.
    int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    uint32_t value = lead & (0x3F >> more);
    for(; more > 0; more--) {
        const uint8_t c = static_cast<uint8_t>(text[*at]);
        // The offending byte, which may be the NUL, stays unread for the next call; the broken
        // sequence counts as one replacement character.
        if((c & 0xC0) != 0x80) return 0xFFFD;
        value = (value << 6) | (c & 0x3F);
        (*at)++;
    }
    return value > 0xFFFF ? 0xFFFD : static_cast<uint16_t>(value);
}

// Works field by field, so a line with mixed fonts can take its height from one font and its
// descender from another.
void take_max(CanvasFontParameters& into, const CanvasFontParameters& from) {
    if(from.leading_default > into.leading_default) into.leading_default = from.leading_default;
    if(from.leading_min > into.leading_min) into.leading_min = from.leading_min;
    if(from.height > into.height) into.height = from.height;
    if(from.descender > into.descender) into.descender = from.descender;
}

struct Layout {
    Line lines[ELEMENTS_TEXT_BOX_LINES_MAX];
    // Only the first count entries of lines are filled in.
    size_t count = 0;
    // Equals the last kept baseline before vertical placement.
    uint32_t sum_min = 0;
    uint32_t sum_default = 0;
    bool truncated = false; // text remains after the last laid-out line
};

// Lays out one line from *at; its x holds the line's width until placed.
void layout_line(Canvas* canvas, const char* text, size_t* at, Style& style, int32_t width, Line& line,
                 bool& has_inverse) {
    line.begin = *at;
    // The style carried over from the previous line sets the starting metrics, even if the line
    // switches font at once.
    line.metrics = *canvas_get_font_params(canvas, style.font);
    has_inverse = false;
    int32_t line_width = 0;
    while(text[*at] && text[*at] != '\n') {
        size_t next = *at;
        if(text[next] == ELEMENTS_ESCAPE) {
            next++;
            // An escape at the very end of the text has no character to act on: it is consumed
            // without width, and draw_line stops at it too.
            if(text[next] == '\0') {
                *at = next;
                break;
            }
            if(style.apply(text[next])) {
                if(text[next] == '!') has_inverse = true;
                // Widths are measured in the canvas's current font, so it has to follow the style
                // before the next glyph.
                canvas_set_font(canvas, style.font);
                take_max(line.metrics, *canvas_get_font_params(canvas, style.font));
                *at = next + 1;
                continue;
            }
        }
        const uint16_t glyph = next_glyph(text, &next);
        const int32_t glyph_width = static_cast<int32_t>(canvas_glyph_width(canvas, glyph));
        // The first glyph is taken even when it is wider than the box; otherwise *at would not
        // move and the same line would repeat. On a break *at stays before the glyph, and before
        // its escape if it has one.
        if(line_width + glyph_width > width && line_width > 0) break;
        line_width += glyph_width;
        *at = next;
    }
    line.end = *at;
    line.last_of_text = text[*at] == '\0';
    // The line break is skipped but lies outside begin..end. A text ending in one therefore still
    // gets an empty last line.
    if(text[*at] == '\n') (*at)++;
    line.x = line_width;
}

Layout layout(Canvas* canvas, const char* text, int32_t x, int32_t width, int32_t height, Align horizontal) {
    Layout result;
    Style style;
    canvas_set_font(canvas, FontSecondary);
    size_t at = 0;
    int32_t baseline = 0;
    while(result.count < ELEMENTS_TEXT_BOX_LINES_MAX) {
        Line line{};
        bool has_inverse = false;
        layout_line(canvas, text, &at, style, width, line, has_inverse);
        if(has_inverse) {
            // Inverse boxes reach a row above the glyph height, so such a line gets one row more.
            line.metrics.leading_min++;
            line.metrics.leading_default++;
        }
        baseline += line.metrics.leading_min;
        // Tests the packed baseline: with leading_min 9 and height 30, baselines 9, 18 and 27 are
        // kept and 36 ends the layout.
        if(baseline > height) {
            result.truncated = true;
            return result;
        }
        const int32_t line_width = line.x;
        line.x = horizontal == AlignRight    ? x + width - line_width
                 : horizontal == AlignCenter ? x + (width - line_width) / 2
                                             : x;
        line.y = baseline;
        result.sum_min += line.metrics.leading_min;
        result.sum_default += line.metrics.leading_default;
        result.lines[result.count++] = line;
        if(line.last_of_text) return result;
    }
    result.truncated = true;
    return result;
}

void place_vertically(Layout& l, int32_t y, int32_t height, Align vertical) {
    if(l.count == 0) return;
    // Roomy case: default leading fits. With height 40, two lines of leading 11 and glyph height
    // 8, 18 rows are free; centred, the shift is 9 and the baselines are y + 17 and y + 28.
    if(l.sum_default < static_cast<uint32_t>(height)) {
        const int32_t free_rows = height - static_cast<int32_t>(l.sum_default);
        const int32_t shift = vertical == AlignCenter ? free_rows / 2 : vertical == AlignBottom ? free_rows : 0;
        l.lines[0].y = y + l.lines[0].metrics.height + shift;
        for(size_t i = 1; i < l.count; i++) l.lines[i].y = l.lines[i - 1].y + l.lines[i - 1].metrics.leading_default;
        return;
    }
    // Tight: keep the packed baselines and spread the spare rows evenly over the gaps.
    const int32_t spare = height - static_cast<int32_t>(l.sum_min);
    const int32_t gaps = static_cast<int32_t>(l.count) - 1;
    for(size_t i = 0; i < l.count; i++) {
        // Multiplying before dividing spreads the rounding: 5 spare rows over 3 gaps give extras
        // of 0, 1, 3 and 5. The last baseline lands on the bottom edge; a single line gets no
        // extra.
        const int32_t extra = gaps > 0 ? (spare * static_cast<int32_t>(i)) / gaps : 0;
        l.lines[i].y = y + l.lines[i].y + extra;
    }
}

void draw_line(Canvas* canvas, const char* text, const Line& line, Style& style, int32_t right_edge, bool dots) {
    int32_t gx = line.x;
    for(size_t at = line.begin; at < line.end;) {
        if(text[at] == ELEMENTS_ESCAPE) {
            if(at + 1 >= line.end) break;
            if(style.apply(text[at + 1])) {
                canvas_set_font(canvas, style.font);
                at += 2;
                continue;
            }
            at++;
        }
        const uint16_t glyph = next_glyph(text, &at);
        const int32_t glyph_width = static_cast<int32_t>(canvas_glyph_width(canvas, glyph));
        // Each glyph must leave room for the dots after it. With right_edge 128, dots 6 wide and
        // glyphs 5 wide, a glyph at 117 is drawn, while at 122 the dots take its place.
        if(dots && gx + glyph_width + static_cast<int32_t>(canvas_string_width(canvas, "...")) > right_edge) {
            canvas_draw_str(canvas, gx, line.y, "...");
            return;
        }
        if(style.inverse) {
            // The box spans from one row above the glyph height down to the descender and starts
            // one pixel left of the glyph, so neighbouring inverse glyphs join up.
            const int32_t top = line.y - line.metrics.height - 1;
            canvas_draw_box(canvas, gx - 1, top, static_cast<size_t>(glyph_width + 1),
                            static_cast<size_t>(line.metrics.height + line.metrics.descender + 2));
            // The second inversion restores the colour for the next box or plain glyph.
            canvas_invert_color(canvas);
            canvas_draw_glyph(canvas, gx, line.y, glyph);
            canvas_invert_color(canvas);
        } else {
            canvas_draw_glyph(canvas, gx, line.y, glyph);
        }
        gx += glyph_width;
    }
}

} // namespace

extern "C" void elements_text_box(Canvas* canvas, int32_t x, int32_t y, size_t width, size_t height,
                                  Align horizontal, Align vertical, const char* text, bool strip_to_dots) {
    rova_check(canvas && text);
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    Layout l = layout(canvas, text, x, w, h, horizontal);
    place_vertically(l, y, h, vertical);
    Style style;
    // Layout leaves the canvas in the font of the last escape, so it is set back to match the
    // fresh Style.
    canvas_set_font(canvas, FontSecondary);
    for(size_t i = 0; i < l.count; i++) {
        // Dots only where text was really left out.
        const bool dots = strip_to_dots && l.truncated && i + 1 == l.count;
        draw_line(canvas, text, l.lines[i], style, x + w, dots);
    }
    canvas_set_font(canvas, FontSecondary);
}
