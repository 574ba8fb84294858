// Scrolling text: laid out into styled lines on the first draw, then shown
// from the current line with a scroll bar when it does not fit.
#include "applications/services/gui/elements.h"
#include "applications/services/gui/modules/module_array.h"
#include "widget_element_make.h"
#include "rova/core/check.h"
#include "rova/core/string.h"

using widget_element::make;
using widget_element::model_of;

namespace {

struct TextScrollLine {
    Font font;
    Align horizontal;
    // Owned by the line; free_lines has to free it before the array is cleared.
    RovaString* text;
};

struct TextScrollModel {
    ModuleArray<TextScrollLine> line_array;
    // width is the text width only, already 4 less than the width the caller asked for.
    uint8_t x, y, width, height;
    RovaString* text;
    // Number of scroll positions, at least 1; a value of 1 means no scroll bar and no movement.
    uint16_t scroll_pos_total;
    // Index of the first line drawn, kept below scroll_pos_total by input.
    uint16_t scroll_pos_current;
    // Layout needs glyph widths from a canvas, so it waits for the first draw; this flag stops it
    // from being repeated on each later one.
    bool text_formatted;

    void free_lines() {
        for(TextScrollLine& line : line_array) rova_string_free(line.text);
        line_array.clear();
    }
    void release() {
        free_lines();
        line_array.release();
        rova_string_free(text);
    }
};

// Style escapes at the start of a line; returns the offset past them.
size_t parse_style(const char* text, size_t at, TextScrollLine& line) {
    // Escapes can be stacked: ESC 'c' ESC '#' moves at from 0 to 4 and yields a centred line in
    // the primary font. An unknown escape ends the loop and stays in the text, as does an ESC that
    // is the last character.
    while(text[at] == ELEMENTS_ESCAPE && text[at + 1] != '\0') {
        switch(text[at + 1]) {
        case 'c':
            line.horizontal = AlignCenter;
            break;
        case 'r':
            line.horizontal = AlignRight;
            break;
        case '#':
            line.font = FontPrimary;
            break;
        case '*':
            line.font = FontKeyboard;
            break;
        default:
            return at;
        }
        at += 2;
    }
    return at;
}

// Splits the text at newlines and wherever the next glyph would exceed the width, without regard
// to words. Each line keeps its own font and alignment so that draw need not parse again. Two
// newlines in a row give an empty line, while a single one at the very end adds none.
void format(Canvas* canvas, TextScrollModel* m) {
    m->free_lines();
    m->scroll_pos_total = 1;
    const char* text = rova_string_get_cstr(m->text);
    size_t at = 0;
    uint32_t height = 0;
    bool line_start = true;
    TextScrollLine style{FontSecondary, AlignLeft, nullptr};
    while(text[at] != '\0') {
        // Style is reset and parsed only after a real newline, so wrapped parts of a paragraph
        // keep its style.
        if(line_start) {
            style = {FontSecondary, AlignLeft, nullptr};
            at = parse_style(text, at, style);
        }
        canvas_set_font(canvas, style.font);
        // The reference is used only within this pass, before another push_back can move the
        // storage.
        TextScrollLine& line = m->line_array.push_back();
        line = {style.font, style.horizontal, rova_string_alloc()};
        uint32_t width = 0;
        line_start = false;
        while(text[at] != '\0') {
            if(text[at] == '\n') {
                at++;
                line_start = true;
                break;
            }
            const uint32_t w = static_cast<uint32_t>(canvas_glyph_width(canvas, static_cast<uint8_t>(text[at])));
            // At width 60 with 6-pixel glyphs, ten fit and the eleventh wraps. The width > 0 test
            // accepts one glyph even if it is too wide; otherwise at would not advance and the
            // outer loop would never end.
            if(width + w > m->width && width > 0) break; // the next line keeps the style
            width += w;
            rova_string_push_back(line.text, text[at++]);
        }
        const CanvasFontParameters* p = canvas_get_font_params(canvas, line.font);
        // Each line that ends below the box adds one position. With height 30, font height 8 and
        // leading 10, lines start at 0, 10, 20, 30 and 40; the last two overflow, giving 3
        // positions.
        if(height + p->height > m->height) m->scroll_pos_total++;
        height += p->leading_default;
    }
    m->text_formatted = true;
}

void draw(Canvas* canvas, WidgetElement* e) {
    TextScrollModel* m = model_of<TextScrollModel>(e);
    if(!m->text_formatted) format(canvas, m);
    canvas_set_color(canvas, ColorBlack);
    int32_t y = m->y;
    const int32_t bottom = m->y + m->height;
    for(size_t i = m->scroll_pos_current; i < m->line_array.size(); i++) {
        const TextScrollLine& line = m->line_array[i];
        const CanvasFontParameters* p = canvas_get_font_params(canvas, line.font);
        // Whole lines only, so the last scroll position shows the last line.
        if(y + p->height > bottom) break;
        // The anchor follows the alignment: with x 10 and width 96, right-aligned text is placed
        // at 106, centred at 58 and left-aligned at 10.
        const int32_t x = line.horizontal == AlignRight    ? m->x + m->width
                          : line.horizontal == AlignCenter ? m->x + m->width / 2
                                                           : m->x;
        canvas_set_font(canvas, line.font);
        canvas_draw_str_aligned(canvas, x, y, line.horizontal, AlignTop, rova_string_get_cstr(line.text));
        y += p->leading_default;
    }
    if(m->scroll_pos_total > 1) {
        elements_scrollbar_pos(canvas, m->x + m->width + 4, m->y, m->height, m->scroll_pos_current,
                               m->scroll_pos_total);
    }
}

// Moves one line per short press or repeat. Up and Down are consumed even at the ends of the text,
// while other keys are left for other elements. Before the first draw the total is 1, so Down has
// no effect.
bool input(InputEvent* event, WidgetElement* e) {
    TextScrollModel* m = model_of<TextScrollModel>(e);
    if(event->type != InputTypeShort && event->type != InputTypeRepeat) return false;
    if(event->key == InputKeyUp) {
        if(m->scroll_pos_current > 0) m->scroll_pos_current--;
        return true;
    }
    if(event->key == InputKeyDown) {
        if(m->scroll_pos_current + 1 < m->scroll_pos_total) m->scroll_pos_current++;
        return true;
    }
    return false;
}

} // namespace

extern "C" WidgetElement* widget_element_text_scroll_create(uint8_t x, uint8_t y, uint8_t width, uint8_t height,
                                                            const char* text) {
    rova_check(text);
    // Keeps the reduced width stored below at 1 or more, so the subtraction cannot wrap around.
    rova_check(width > 4, "Scrolling text too narrow");
    TextScrollModel* m = nullptr;
    WidgetElement* e = make(draw, input, &m);
    m->x = x;
    m->y = y;
    m->width = static_cast<uint8_t>(width - 4);
    m->height = height;
    m->text = rova_string_alloc_set_str(text);
    m->scroll_pos_total = 1;
    return e;
}
