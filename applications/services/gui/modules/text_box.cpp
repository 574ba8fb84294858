/*
 * Shows a borrowed text wrapped to the pixel width of the frame and lets Up and Down scroll it by
 * lines. Setters and input only change the model under its lock; the wrapping is done in draw,
 * because glyph widths need a canvas. The first draw after a new text runs format, which counts
 * the lines and picks the starting one. Later draws run follow_scroll, which moves the text offset
 * until it matches the scroll position set by input. Both use fill_screen to rebuild the string
 * that is drawn.
 */
#include "applications/services/gui/modules/text_box.h"

#include "applications/services/gui/elements.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/string.h"

namespace {

constexpr uint32_t kLineWidth = 120;
constexpr size_t kTextHeight = 56;
constexpr size_t kRing = 10;

struct TextBoxModel {
    TextBoxFont font;
    TextBoxFocus focus;
    const char* text;
    // The wanted top line, set by input. line_offset is the top line that text_offset and
    // text_on_screen stand for, so the two may differ between an input and the next draw.
    size_t scroll_pos;
    // Number of scroll positions, so the last is scroll_num - 1; 0 when the text has fewer lines
    // than the screen holds.
    size_t scroll_num;
    size_t lines_on_screen;
    size_t line_offset;
    size_t text_offset;
    RovaString* text_on_screen;
    bool formatted;
};

// Offset of the line after the one at `offset`; a line break is consumed.
size_t seek_next_line(Canvas* canvas, const char* text, size_t offset) {
    uint32_t width = 0;
    while(text[offset]) {
        const char c = text[offset];
        if(c == '\n') return offset + 1;
        const uint32_t w = static_cast<uint32_t>(canvas_glyph_width(canvas, static_cast<uint8_t>(c)));
        // The width > 0 test lets a line take one glyph even if it is wider than kLineWidth;
        // without it the offset would not advance and the loop in format would not end.
        if(width + w > kLineWidth && width > 0) return offset;
        width += w;
        offset++;
    }
    return offset;
}

// Start of the line before the one at `offset` (which is a line start above 0).
size_t previous_line_start(Canvas* canvas, const char* text, size_t offset) {
    size_t p = offset;
    if(p > 0 && text[p - 1] == '\n') p--;
    while(p > 0 && text[p - 1] != '\n') p--;
    // Wraps can only be found from the start of a paragraph, so lines are measured forward from p
    // until one reaches offset. In "ab\ncd" with offset 3, p goes back to 0, the line from 0 ends
    // at 3, and 0 is returned.
    size_t last = p;
    for(size_t line = p; line < offset;) {
        last = line;
        const size_t next = seek_next_line(canvas, text, line);
        if(next == line) break;
        line = next;
    }
    return last;
}

void fill_screen(Canvas* canvas, TextBoxModel* m) {
    rova_string_reset(m->text_on_screen);
    size_t offset = m->text_offset;
    for(size_t i = 0; i < m->lines_on_screen && m->text[offset]; i++) {
        const size_t next = seek_next_line(canvas, m->text, offset);
        size_t end = next;
        // The break is cut off here and one is added to every row below, so wrapped and broken
        // lines end alike in text_on_screen.
        if(end > offset && m->text[end - 1] == '\n') end--;
        RovaString* line = rova_string_alloc();
        rova_string_set_strn(line, m->text + offset, end - offset);
        rova_string_cat_str(m->text_on_screen, rova_string_get_cstr(line));
        rova_string_free(line);
        rova_string_push_back(m->text_on_screen, '\n');
        offset = next;
    }
}

void format(Canvas* canvas, TextBoxModel* m) {
    m->scroll_pos = m->scroll_num = m->text_offset = m->line_offset = 0;
    // Needs the font already set on the canvas, as draw does. A height of 11 gives 56 / 11 = 5
    // lines. The limits below keep the count between 1 and kRing, since it serves as divisor and
    // as ring length.
    m->lines_on_screen = kTextHeight / canvas_current_font_height(canvas);
    if(m->lines_on_screen > kRing) m->lines_on_screen = kRing;
    if(m->lines_on_screen == 0) m->lines_on_screen = 1;
    size_t ring[kRing] = {};
    size_t lines = 0;
    for(size_t offset = 0; m->text[offset]; lines++) {
        ring[lines % m->lines_on_screen] = offset;
        offset = seek_next_line(canvas, m->text, offset);
    }
    if(lines >= m->lines_on_screen) {
        m->scroll_num = lines - m->lines_on_screen + 1;
        if(m->focus == TextBoxFocusEnd) {
            m->text_offset = ring[(lines - m->lines_on_screen) % m->lines_on_screen];
            m->scroll_pos = m->scroll_num - 1;
        }
    }
    fill_screen(canvas, m);
    m->line_offset = m->scroll_pos;
    m->formatted = true;
}

void follow_scroll(Canvas* canvas, TextBoxModel* m) {
    if(m->scroll_pos == m->line_offset) return;
    while(m->line_offset < m->scroll_pos) {
        m->text_offset = seek_next_line(canvas, m->text, m->text_offset);
        m->line_offset++;
    }
    while(m->line_offset > m->scroll_pos && m->text_offset > 0) {
        m->text_offset = previous_line_start(canvas, m->text, m->text_offset);
        m->line_offset--;
    }
    m->line_offset = m->scroll_pos;
    fill_screen(canvas, m);
}

void draw(Canvas* canvas, void* data) {
    TextBoxModel* m = static_cast<TextBoxModel*>(data);
    canvas_clear(canvas);
    canvas_set_color(canvas, ColorBlack);
    canvas_set_font(canvas, m->font == TextBoxFontHex ? FontKeyboard : FontSecondary);
    if(!m->text) return;
    if(!m->formatted) format(canvas, m);
    elements_slightly_rounded_frame(canvas, 0, 0, 124, 64);
    elements_scrollbar(canvas, m->scroll_pos, m->scroll_num);
    follow_scroll(canvas, m);
    elements_multiline_text(canvas, 3, 11, rova_string_get_cstr(m->text_on_screen));
}

// Lines per step while a key is held: faster after six events, every second event.
size_t scroll_step(uint16_t held) {
    if(held < 6) return 1;
    // The zero on odd counts halves the rate: 6 and 8 give 3 lines, 7 gives none, and from 10 on
    // each even count gives 5.
    if(held % 2) return 0;
    return held < 10 ? 3 : 5;
}

} // namespace

struct TextBox {
    View* view;
    uint16_t button_held_for_ticks;
};

namespace {

TextBoxModel* lock(TextBox* t) {
    return static_cast<TextBoxModel*>(view_get_model(t->view));
}

bool input(InputEvent* event, void* context) {
    TextBox* t = static_cast<TextBox*>(context);
    if(event->type == InputTypeRelease) {
        t->button_held_for_ticks = 0;
        return true;
    }
    const bool scroll = (event->type == InputTypeShort || event->type == InputTypeRepeat) &&
                        (event->key == InputKeyUp || event->key == InputKeyDown);
    if(!scroll) {
        // Other events count as held time too, the initial press among them, until a release sets
        // the count back to 0.
        t->button_held_for_ticks++;
        return false;
    }
    const size_t step = scroll_step(t->button_held_for_ticks);
    TextBoxModel* m = lock(t);
    if(event->key == InputKeyDown) {
        if(m->scroll_pos + step < m->scroll_num) {
            m->scroll_pos += step;
        } else if(m->scroll_num > 0) {
            m->scroll_pos = m->scroll_num - 1;
        }
    } else {
        m->scroll_pos = m->scroll_pos > step ? m->scroll_pos - step : 0;
    }
    view_commit_model(t->view, true);
    t->button_held_for_ticks++;
    return true;
}

} // namespace

extern "C" {

TextBox* text_box_alloc(void) {
    TextBox* t = static_cast<TextBox*>(rova_calloc(1, sizeof(TextBox)));
    t->view = view_alloc();
    view_set_context(t->view, t);
    view_allocate_model(t->view, ViewModelTypeLocking, sizeof(TextBoxModel));
    view_set_draw_callback(t->view, draw);
    view_set_input_callback(t->view, input);
    TextBoxModel* m = lock(t);
    m->text_on_screen = rova_string_alloc();
    view_commit_model(t->view, false);
    return t;
}

void text_box_free(TextBox* t) {
    rova_check(t);
    // The string is reached through the model, so it is freed before view_free.
    rova_string_free(lock(t)->text_on_screen);
    view_commit_model(t->view, false);
    view_free(t->view);
    rova_free(t);
}

View* text_box_get_view(TextBox* t) {
    rova_check(t);
    return t->view;
}

void text_box_reset(TextBox* t) {
    rova_check(t);
    TextBoxModel* m = lock(t);
    // Carried over the struct assignment below, which would otherwise drop the only pointer to the
    // string that fill_screen writes to.
    RovaString* screen = m->text_on_screen;
    rova_string_reset(screen);
    *m = TextBoxModel{};
    m->text_on_screen = screen;
    view_commit_model(t->view, true);
    t->button_held_for_ticks = 0;
}

void text_box_set_text(TextBox* t, const char* text) {
    rova_check(t);
    rova_check(text, "Text box text is null");
    TextBoxModel* m = lock(t);
    m->text = text;
    // Makes the next draw run format, which also puts the scroll position back to the start or end
    // chosen by focus.
    m->formatted = false;
    view_commit_model(t->view, true);
}

void text_box_set_font(TextBox* t, TextBoxFont font) {
    rova_check(t);
    lock(t)->font = font;
    view_commit_model(t->view, true);
}

void text_box_set_focus(TextBox* t, TextBoxFocus focus) {
    rova_check(t);
    lock(t)->focus = focus;
    view_commit_model(t->view, true);
}

} // extern "C"
