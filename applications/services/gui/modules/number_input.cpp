/*
 * Draws a two-row on-screen keyboard and edits a signed integer with it. Each handled key event
 * enters through input, which locks the view model, moves the selection or runs one of the type_
 * functions, and commits for a redraw. The text buffer and current_number hold the same value in
 * two forms, and the type_ functions keep them in step; an empty text or a lone "-" goes with the
 * number 0. A Save whose text is within the range copies the number and callback out of the model,
 * and the callback runs after the commit.
 */
#include "applications/services/gui/modules/number_input.h"

#include <stdlib.h>

#include "applications/services/gui/elements.h"
#include "assets_icons.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/string.h"

namespace {

// Markers compared by draw_key and input to choose an icon or an action; they are not appended to
// the text the way digits are.
constexpr char kBackspace = 8;
constexpr char kSave = 13;
constexpr char kSign = '-';
// Position of the sign key in the second row; draw and move_sideways skip this column when the
// sign is hidden.
constexpr uint8_t kSignColumn = 5;

struct NumberInputKey {
    char text;
    uint8_t x;
    uint8_t y;
};

// Backspace must stay at column 5, above Save at column 6: the Up and Down handling in input maps
// these two onto each other by number.
constexpr NumberInputKey kRow0[] = {{'0', 0, 12},  {'1', 11, 12}, {'2', 22, 12},
                                    {'3', 33, 12}, {'4', 44, 12}, {kBackspace, 103, 4}};
constexpr NumberInputKey kRow1[] = {{'5', 0, 26},  {'6', 11, 26}, {'7', 22, 26},    {'8', 33, 26},
                                    {'9', 44, 26}, {kSign, 55, 17}, {kSave, 95, 17}};
struct Row {
    const NumberInputKey* keys;
    uint8_t size;
};
constexpr Row kKeyboard[] = {{kRow0, 6}, {kRow1, 7}};
// Stops the build if kRow1 is reordered without moving kSignColumn, since the wrong key would then
// be hidden.
static_assert(kRow1[kSignColumn].text == kSign);

struct NumberInputModel {
    RovaString* header;
    RovaString* text_buffer;
    // Last accepted value; show_current restores the text from it when an edit is refused.
    int32_t current_number;
    int32_t max_value;
    int32_t min_value;
    NumberInputCallback callback;
    void* callback_context;
    uint8_t selected_row;
    uint8_t selected_column;
};

bool has_sign(const NumberInputModel* m) {
    return m->min_value < 0 && m->max_value >= 0;
}

// The text as a number; false for an empty text, a lone sign or one out of int32.
bool parse(const RovaString* text, int32_t* value) {
    const char* s = rova_string_get_cstr(text);
    if(s[0] == '\0' || (s[0] == '-' && s[1] == '\0')) return false;
    char* end = nullptr;
    // A refused digit is taken back, so the text stays short enough for long long to hold values
    // just past int32, such as 2147483648, and the range test can reject them.
    const long long v = strtoll(s, &end, 10);
    if(*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

// Judges the text and not current_number, so an empty text or a lone "-" is out of range even when
// 0 would be allowed.
bool in_range(const NumberInputModel* m) {
    int32_t v = 0;
    return parse(m->text_buffer, &v) && v >= m->min_value && v <= m->max_value;
}

void show_current(NumberInputModel* m) {
    rova_string_printf(m->text_buffer, "%ld", static_cast<long>(m->current_number));
}

// Appends first and judges the whole text afterwards. With a range of 0 to 50, "5" followed by 7
// reads as 57, so the text goes back to "5".
void type_digit(NumberInputModel* m, char digit) {
    rova_string_push_back(m->text_buffer, digit);
    int32_t v = 0;
    // Partial numbers that only reach the range with more digits are kept.
    const bool ok = parse(m->text_buffer, &v) && (m->max_value < 0 || v <= m->max_value) &&
                    (m->min_value >= 0 || v >= m->min_value);
    if(!ok) {
        show_current(m);
        return;
    }
    m->current_number = v;
    // Dropping the zero keeps the next digit from following it: 0 then 7 gives "7", not "07".
    if(v == 0) rova_string_reset(m->text_buffer);
}

void type_sign(NumberInputModel* m) {
    // With nothing to negate yet, the sign is stored as text only, and the next digit typed makes
    // the number negative.
    if(m->current_number == 0 && !rova_string_equal_str(m->text_buffer, "-")) {
        rova_string_set_str(m->text_buffer, "-");
        return;
    }
    // Widened because negating INT32_MIN does not fit in int32.
    const int64_t negated = -static_cast<int64_t>(m->current_number);
    // With a range of -10 to 50, 20 would become -20, so it stays 20.
    if(negated < m->min_value || negated > m->max_value) {
        show_current(m);
        return;
    }
    m->current_number = static_cast<int32_t>(negated);
    show_current(m);
    // Reached from a lone "-": 0 negates to 0 and the text is emptied, so a second press takes the
    // sign back.
    if(m->current_number == 0) rova_string_reset(m->text_buffer);
}

void type_backspace(NumberInputModel* m) {
    const size_t size = rova_string_size(m->text_buffer);
    // A single character goes only if it is a digit above 0. A lone "-" therefore stays, which
    // matters when the whole range is negative and there is no sign key to type it again.
    if(size == 0 || (size == 1 && m->current_number < 1)) return;
    rova_string_left(m->text_buffer, size - 1);
    int32_t v = 0;
    // What is left may be empty or a lone "-", which does not parse and counts as 0.
    m->current_number = parse(m->text_buffer, &v) ? v : 0;
}

void draw_key(Canvas* canvas, const NumberInputModel* m, const NumberInputKey& key, bool selected) {
    const int32_t x = key.x, y = key.y;
    if(key.text == kBackspace) {
        canvas_draw_icon(canvas, x + 7, y + 31, selected ? &I_KeyBackspaceSelected_16x9 : &I_KeyBackspace_16x9);
    } else if(key.text == kSave) {
        // Worked out again on each draw, so the Save icon follows the text as it is typed.
        const bool blocked = !in_range(m);
        const Icon* icon = blocked ? (selected ? &I_KeySaveBlockedSelected_24x11 : &I_KeySaveBlocked_24x11)
                                   : (selected ? &I_KeySaveSelected_24x11 : &I_KeySave_24x11);
        canvas_draw_icon(canvas, x + 7, y + 31, icon);
    } else if(key.text == kSign) {
        canvas_draw_icon(canvas, x + 7, y + 31, selected ? &I_KeySignSelected_21x11 : &I_KeySign_21x11);
    } else {
        if(selected) {
            canvas_draw_box(canvas, x + 4, y + 21, 11, 13);
            canvas_set_color(canvas, ColorWhite);
        }
        canvas_draw_glyph(canvas, x + 7, y + 31, static_cast<uint8_t>(key.text));
        // Back to black, or the keys drawn after a selected digit would come out white.
        canvas_set_color(canvas, ColorBlack);
    }
}

void draw(Canvas* canvas, void* data) {
    NumberInputModel* m = static_cast<NumberInputModel*>(data);
    canvas_clear(canvas);
    canvas_set_color(canvas, ColorBlack);
    canvas_set_font(canvas, FontSecondary);
    if(!rova_string_empty(m->header)) canvas_draw_str(canvas, 2, 9, rova_string_get_cstr(m->header));
    elements_slightly_rounded_frame(canvas, 6, 14, 116, 15);
    canvas_draw_str(canvas, 8, 25, rova_string_get_cstr(m->text_buffer));
    canvas_set_font(canvas, FontKeyboard);
    for(uint8_t row = 0; row < 2; row++) {
        for(uint8_t column = 0; column < kKeyboard[row].size; column++) {
            // The same test as in move_sideways; the two must agree, or the selection could rest
            // on a key that is not drawn.
            if(row == 1 && column == kSignColumn && !has_sign(m)) continue;
            draw_key(canvas, m, kKeyboard[row].keys[column],
                     row == m->selected_row && column == m->selected_column);
        }
    }
}

// Wraps at both ends of the row and steps once more over a hidden sign key: right from column 4
// lands on 6, and left from 6 lands on 4.
void move_sideways(NumberInputModel* m, bool right) {
    const uint8_t size = kKeyboard[m->selected_row].size;
    do {
        // Adding size before subtracting keeps the left operand from going negative at column 0:
        // (0 + 7 - 1) % 7 = 6.
        m->selected_column = static_cast<uint8_t>(right ? (m->selected_column + 1) % size
                                                        : (m->selected_column + size - 1) % size);
    } while(m->selected_row == 1 && m->selected_column == kSignColumn && !has_sign(m));
}

} // namespace

struct NumberInput {
    View* view;
};

namespace {

// Each call must be matched by a view_commit_model on the same view, on every path.
NumberInputModel* lock(NumberInput* n) {
    return static_cast<NumberInputModel*>(view_get_model(n->view));
}

bool input(InputEvent* event, void* context) {
    NumberInput* n = static_cast<NumberInput*>(context);
    const bool handled_type = event->type == InputTypeShort || event->type == InputTypeLong ||
                              event->type == InputTypeRepeat;
    // Back is left unhandled, so it is reported as not consumed along with the other event types.
    if(!handled_type || event->key == InputKeyBack) return false;
    NumberInputModel* m = lock(n);
    NumberInputCallback done = nullptr;
    void* done_context = nullptr;
    int32_t number = 0;
    switch(event->key) {
    case InputKeyUp:
        if(m->selected_row == 1) {
            m->selected_row = 0;
            if(m->selected_column > 5) m->selected_column = 5;
        }
        break;
    case InputKeyDown:
        if(m->selected_row == 0) {
            m->selected_row = 1;
            // From Backspace at column 5 the selection goes to Save and passes over the sign key,
            // which may be hidden.
            if(m->selected_column > 4) m->selected_column = 6;
        }
        break;
    case InputKeyLeft:
    case InputKeyRight:
        move_sideways(m, event->key == InputKeyRight);
        break;
    default: { // Ok
        const char key = kKeyboard[m->selected_row].keys[m->selected_column].text;
        if(key == kBackspace) {
            type_backspace(m);
        } else if(key == kSign) {
            type_sign(m);
        } else if(key == kSave) {
            if(in_range(m) && parse(m->text_buffer, &number)) {
                m->current_number = number;
                done = m->callback;
                done_context = m->callback_context;
            }
        } else {
            type_digit(m, key);
        }
    }
    }
    // Committed before the callback runs, so the callback can call back into this module without
    // meeting a model that is still locked.
    view_commit_model(n->view, true);
    if(done) done(done_context, number);
    return true;
}

} // namespace

extern "C" {

NumberInput* number_input_alloc(void) {
    NumberInput* n = static_cast<NumberInput*>(rova_calloc(1, sizeof(NumberInput)));
    n->view = view_alloc();
    view_set_context(n->view, n);
    view_allocate_model(n->view, ViewModelTypeLocking, sizeof(NumberInputModel));
    view_set_draw_callback(n->view, draw);
    view_set_input_callback(n->view, input);
    NumberInputModel* m = lock(n);
    m->header = rova_string_alloc();
    m->text_buffer = rova_string_alloc();
    view_commit_model(n->view, false);
    return n;
}

void number_input_free(NumberInput* n) {
    rova_check(n);
    // The strings hang off the model, so they are freed while the view that holds it still exists.
    NumberInputModel* m = lock(n);
    rova_string_free(m->header);
    rova_string_free(m->text_buffer);
    view_commit_model(n->view, false);
    view_free(n->view);
    rova_free(n);
}

View* number_input_get_view(NumberInput* n) {
    rova_check(n);
    return n->view;
}

void number_input_set_result_callback(NumberInput* n, NumberInputCallback callback, void* context,
                                      int32_t current_number, int32_t min_value, int32_t max_value) {
    rova_check(n);
    rova_check(callback, "Number input needs a callback");
    rova_check(min_value <= max_value, "Number input range is empty");
    NumberInputModel* m = lock(n);
    m->callback = callback;
    m->callback_context = context;
    m->min_value = min_value;
    m->max_value = max_value;
    m->current_number = current_number < min_value ? min_value : current_number > max_value ? max_value : current_number;
    show_current(m);
    // Back to the "0" key, because the new range may hide the sign key that was selected.
    m->selected_row = 0;
    m->selected_column = 0;
    view_commit_model(n->view, true);
}

void number_input_set_header_text(NumberInput* n, const char* text) {
    rova_check(n);
    // A null text becomes an empty header, which draw leaves out.
    rova_string_set_str(lock(n)->header, text ? text : "");
    view_commit_model(n->view, true);
}

} // extern "C"
