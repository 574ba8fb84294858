/*
 * Draws a fixed three-row keyboard and edits the caller's buffer in place with the selected key.
 * input takes the model lock, then closes a refusal message, moves the selection, erases, or calls
 * type_key, which changes the buffer or handles the save key. There the validator may refuse the
 * text, which shows its message and starts a timer whose hide_message clears it; otherwise the
 * result callback is handed back and input runs it after releasing the model.
 * text_input_set_result_callback has to supply a buffer first, since without one the keys type
 * nothing.
 */
#include "applications/services/gui/modules/text_input.h"

#include <ctype.h>
#include <string.h>

#include "applications/services/gui/elements.h"
#include "assets_icons.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/core/timer.h"

namespace {

constexpr char kBackspace = 8;
constexpr char kEnter = 13;
constexpr size_t kRows = 3;
constexpr size_t kEnterRow = 2, kEnterColumn = 8;
constexpr uint32_t kMessageSeconds = 4;

// x and y are the base of a key; draw_keys adds 29 to y for glyphs and icons and 21 for the
// highlight. Icons hang from their top edge while letters stand on their baseline, so kBackspace
// has y 12 in a row of 20.
struct TextInputKey {
    char text;
    uint8_t x;
    uint8_t y;
};

constexpr TextInputKey kRow0[] = {{'q', 1, 8},   {'w', 10, 8},  {'e', 19, 8},  {'r', 28, 8},  {'t', 37, 8},
                                  {'y', 46, 8},  {'u', 55, 8},  {'i', 64, 8},  {'o', 73, 8},  {'p', 82, 8},
                                  {'0', 91, 8},  {'1', 100, 8}, {'2', 110, 8}, {'3', 120, 8}};
constexpr TextInputKey kRow1[] = {{'a', 1, 20},  {'s', 10, 20}, {'d', 19, 20},         {'f', 28, 20},
                                  {'g', 37, 20}, {'h', 46, 20}, {'j', 55, 20},         {'k', 64, 20},
                                  {'l', 73, 20}, {kBackspace, 82, 12}, {'4', 100, 20}, {'5', 110, 20},
                                  {'6', 120, 20}};
constexpr TextInputKey kRow2[] = {{'z', 1, 32},  {'x', 10, 32}, {'c', 19, 32},     {'v', 28, 32},
                                  {'b', 37, 32}, {'n', 46, 32}, {'m', 55, 32},     {'_', 64, 32},
                                  {kEnter, 74, 23}, {'7', 100, 32}, {'8', 110, 32}, {'9', 120, 32}};

struct Row {
    const TextInputKey* keys;
    size_t size;
};
constexpr Row kKeyboard[kRows] = {{kRow0, 14}, {kRow1, 13}, {kRow2, 12}};
// The sizes in kKeyboard are written by hand; this check stops a build in which a row and its size
// differ. The next one ties kEnterColumn to the save key that text_input_set_result_callback
// selects.
static_assert(sizeof(kRow0) / sizeof(kRow0[0]) == 14 && sizeof(kRow1) / sizeof(kRow1[0]) == 13 &&
              sizeof(kRow2) / sizeof(kRow2[0]) == 12);
static_assert(kRow2[kEnterColumn].text == kEnter);

struct TextInputModel {
    const char* header;
    char* text_buffer;
    size_t text_buffer_size;
    size_t minimum_length;
    // While set, the whole text is shown selected. Typing replaces it and erasing empties it, but
    // the save key keeps the text and only ends the selection.
    bool clear_default_text;
    TextInputCallback callback;
    void* callback_context;
    uint8_t selected_row;
    uint8_t selected_column;
    TextInputValidatorCallback validator_callback;
    void* validator_callback_context;
    RovaString* validator_text;
    bool validator_message_visible;
};

char upper(char c) {
    // The cast keeps toupper defined for negative char values; a space counts as the upper case of
    // '_'.
    return c == '_' ? ' ' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

void draw_text_line(Canvas* canvas, const TextInputModel* m) {
    canvas_set_font(canvas, FontSecondary);
    const char* text = m->text_buffer ? m->text_buffer : "";
    const int32_t frame = static_cast<int32_t>(canvas_width(canvas));
    int32_t x = 4;
    const char* shown = text;
    // On a canvas 128 pixels wide, text up to 120 is shown whole. Wider text loses leading
    // characters until at most 112 remain, which leaves room for the dots and keeps the end being
    // edited visible.
    if(canvas_string_width(canvas, text) > frame - 8) {
        canvas_draw_str(canvas, 4, 22, "...");
        // The longest tail that fits behind the dots.
        while(*shown && canvas_string_width(canvas, shown) > frame - 16) shown++;
        x = 10;
    }
    const int32_t width = canvas_string_width(canvas, shown);
    if(m->clear_default_text) {
        elements_slightly_rounded_box(canvas, x - 1, 14, static_cast<size_t>(width + 2), 10);
        canvas_set_color(canvas, ColorWhite);
        canvas_draw_str(canvas, x, 22, shown);
        canvas_set_color(canvas, ColorBlack);
    } else {
        canvas_draw_str(canvas, x, 22, shown);
        canvas_draw_str(canvas, x + width + 1, 22, "|");
        canvas_draw_str(canvas, x + width + 2, 22, "|");
    }
}

void draw_keys(Canvas* canvas, const TextInputModel* m) {
    canvas_set_font(canvas, FontKeyboard);
    // Matches first in type_key, so the letters show the case that a short Ok would type.
    const bool capitals = m->clear_default_text || !m->text_buffer || m->text_buffer[0] == '\0';
    for(size_t row = 0; row < kRows; row++) {
        for(size_t column = 0; column < kKeyboard[row].size; column++) {
            const TextInputKey& key = kKeyboard[row].keys[column];
            const bool selected = row == m->selected_row && column == m->selected_column;
            if(key.text == kBackspace || key.text == kEnter) {
                const Icon* icon = key.text == kEnter ? (selected ? &I_KeySaveSelected_24x11 : &I_KeySave_24x11)
                                                      : (selected ? &I_KeyBackspaceSelected_16x9 : &I_KeyBackspace_16x9);
                canvas_draw_icon(canvas, key.x + 1, key.y + 29, icon);
                continue;
            }
            if(selected) {
                canvas_draw_box(canvas, key.x, key.y + 21, 7, 10);
                canvas_set_color(canvas, ColorWhite);
            }
            char glyph = key.text;
            if(capitals) glyph = m->clear_default_text ? upper(glyph) : static_cast<char>(toupper(glyph));
            canvas_draw_glyph(canvas, key.x + 1, key.y + 29, static_cast<uint8_t>(glyph));
            canvas_set_color(canvas, ColorBlack);
        }
    }
}

void draw(Canvas* canvas, void* data) {
    TextInputModel* m = static_cast<TextInputModel*>(data);
    canvas_clear(canvas);
    canvas_set_color(canvas, ColorBlack);
    if(m->header) {
        canvas_set_font(canvas, FontPrimary);
        canvas_draw_str(canvas, 2, 8, m->header);
    }
    elements_slightly_rounded_frame(canvas, 1, 12, 126, 15);
    draw_text_line(canvas, m);
    draw_keys(canvas, m);
    if(m->validator_message_visible) {
        canvas_set_font(canvas, FontSecondary);
        canvas_set_color(canvas, ColorWhite);
        canvas_draw_box(canvas, 8, 10, 110, 48);
        canvas_set_color(canvas, ColorBlack);
        canvas_draw_icon(canvas, 10, 14, &I_WarningMurlo_45x42);
        canvas_draw_rframe(canvas, 8, 8, 112, 50, 3);
        canvas_draw_rframe(canvas, 9, 9, 110, 48, 2);
        elements_multiline_text(canvas, 62, 20, rova_string_get_cstr(m->validator_text));
    }
}

void move_up(TextInputModel* m) {
    if(m->selected_row == 0) return;
    m->selected_row--;
    const size_t size = kKeyboard[m->selected_row].size;
    // Rows hold 14, 13 and 12 keys and the wide icon keys shift the columns to their right, so the
    // index is adjusted to stay near the same x. Going up from '7' (row 2, column 9) gives 9 >= 13
    // - 5, hence column 10, which is '4'; both are at x 100. A change to a row's length needs
    // these offsets checked.
    if(m->selected_column >= size - 5) m->selected_column++;
    if(m->selected_column >= size) m->selected_column = static_cast<uint8_t>(size - 1);
}

void move_down(TextInputModel* m) {
    if(static_cast<size_t>(m->selected_row) + 1 >= kRows) return;
    m->selected_row++;
    const size_t size = kKeyboard[m->selected_row].size;
    // The reverse of move_up: from '1' (row 0, column 11) into the row of 13, 11 >= 10 gives
    // column 10, '4'. The test against 0 keeps the unsigned index from wrapping.
    if(m->selected_column >= size - 3 && m->selected_column > 0) m->selected_column--;
    if(m->selected_column >= size) m->selected_column = static_cast<uint8_t>(size - 1);
}

void move_sideways(TextInputModel* m, bool right) {
    const size_t size = kKeyboard[m->selected_row].size;
    // Wraps within the row. Size is added before 1 is taken off, so column 0 of 14 gives 13 % 14 =
    // 13 instead of an unsigned underflow.
    m->selected_column = static_cast<uint8_t>(right ? (m->selected_column + 1) % size
                                                    : (m->selected_column + size - 1) % size);
}

} // namespace

struct TextInput {
    View* view;
    RovaTimer* timer;
};

namespace {

TextInputModel* lock(TextInput* t) {
    return static_cast<TextInputModel*>(view_get_model(t->view));
}

void hide_message(void* context) {
    TextInput* t = static_cast<TextInput*>(context);
    lock(t)->validator_message_visible = false;
    view_commit_model(t->view, true);
}

// Types the selected key; returns the callback to run once the model is released.
TextInputCallback type_key(TextInput* t, TextInputModel* m, bool shift, void** context) {
    const TextInputKey& key = kKeyboard[m->selected_row].keys[m->selected_column];
    TextInputCallback done = nullptr;
    if(!m->text_buffer || m->text_buffer_size == 0) return nullptr;
    const size_t n = strlen(m->text_buffer);
    const bool first = n == 0 || m->clear_default_text;
    if(key.text == kEnter) {
        // The validator is asked before the length is checked, and it runs while the model is
        // held. On refusal the message stays for 4 seconds, which is 4000 ticks at 1000 ticks per
        // second. Text that passes but is shorter than minimum_length is ignored without a
        // message.
        if(m->validator_callback && !m->validator_callback(m->text_buffer, m->validator_text,
                                                           m->validator_callback_context)) {
            m->validator_message_visible = true;
            rova_timer_start(t->timer, kMessageSeconds * rova_kernel_get_tick_frequency());
        } else if(m->callback && n >= m->minimum_length) {
            done = m->callback;
            *context = m->callback_context;
        }
    } else if(key.text == kBackspace) {
        if(m->clear_default_text) {
            m->text_buffer[0] = '\0';
        } else if(n > 0) {
            m->text_buffer[n - 1] = '\0';
        }
    } else {
        // A long press flips the case: the first character is upper case on a short Ok and lower
        // case on a long one, later characters the other way round. A long press on '_' after "ab"
        // adds a space.
        const char c = (first != shift) ? upper(key.text) : key.text;
        const size_t at = m->clear_default_text ? 0 : n;
        // Leaves room for the terminator: with a size of 4 and "abc" stored, 3 + 1 < 4 fails and
        // the key is dropped.
        if(at + 1 < m->text_buffer_size) {
            m->text_buffer[at] = c;
            m->text_buffer[at + 1] = '\0';
        }
    }
    // Reached by save and backspace too, so after any of these keys the next character is appended
    // instead of replacing the text.
    m->clear_default_text = false;
    return done;
}

bool input(InputEvent* event, void* context) {
    TextInput* t = static_cast<TextInput*>(context);
    // Press and release surround the short, long and repeat events that do the work; acting on
    // them as well would handle one push more than once.
    if(event->type == InputTypePress || event->type == InputTypeRelease) return false;
    TextInputModel* m = lock(t);
    bool consumed = true;
    TextInputCallback done = nullptr;
    void* done_context = nullptr;
    // While a message is up, the event only closes it and is swallowed, Back included.
    if(m->validator_message_visible) {
        m->validator_message_visible = false;
    } else {
        switch(event->key) {
        case InputKeyUp:
            move_up(m);
            break;
        case InputKeyDown:
            move_down(m);
            break;
        case InputKeyLeft:
        case InputKeyRight:
            move_sideways(m, event->key == InputKeyRight);
            break;
        case InputKeyOk:
            if(event->type == InputTypeShort || event->type == InputTypeLong) {
                done = type_key(t, m, event->type == InputTypeLong, &done_context);
            } else {
                consumed = false;
            }
            break;
        case InputKeyBack:
            // Holding Back erases whichever key is selected; a short Back is left unconsumed.
            if(event->type == InputTypeLong || event->type == InputTypeRepeat) {
                if(m->text_buffer && m->text_buffer_size > 0) {
                    const size_t n = strlen(m->text_buffer);
                    if(m->clear_default_text) {
                        m->text_buffer[0] = '\0';
                    } else if(n > 0) {
                        m->text_buffer[n - 1] = '\0';
                    }
                    m->clear_default_text = false;
                }
            } else {
                consumed = false;
            }
            break;
        default:
            consumed = false;
        }
    }
    view_commit_model(t->view, consumed);
    // Run after the commit so that the callback may use the setters, which take the model again; t
    // is not touched afterwards.
    if(done) done(done_context);
    return consumed;
}

void clear(TextInputModel* m) {
    // The string is carried over the struct assignment, which would otherwise lose the only
    // pointer to it. The caller holds the lock and commits.
    RovaString* message = m->validator_text;
    rova_string_reset(message);
    *m = TextInputModel{};
    m->validator_text = message;
    m->minimum_length = 1;
}

} // namespace

extern "C" {

TextInput* text_input_alloc(void) {
    TextInput* t = static_cast<TextInput*>(rova_calloc(1, sizeof(TextInput)));
    t->view = view_alloc();
    t->timer = rova_timer_alloc(hide_message, RovaTimerTypeOnce, t);
    view_set_context(t->view, t);
    view_allocate_model(t->view, ViewModelTypeLocking, sizeof(TextInputModel));
    view_set_draw_callback(t->view, draw);
    view_set_input_callback(t->view, input);
    TextInputModel* m = lock(t);
    m->validator_text = rova_string_alloc();
    m->minimum_length = 1;
    view_commit_model(t->view, false);
    return t;
}

void text_input_free(TextInput* t) {
    rova_check(t);
    // The timer goes first, because hide_message uses t and its view.
    rova_timer_free(t->timer);
    rova_string_free(lock(t)->validator_text);
    view_commit_model(t->view, false);
    view_free(t->view);
    rova_free(t);
}

void text_input_reset(TextInput* t) {
    rova_check(t);
    // Stopped so that an expiry left from an earlier message cannot close one shown after the
    // reset.
    rova_timer_stop(t->timer);
    clear(lock(t));
    view_commit_model(t->view, true);
}

View* text_input_get_view(TextInput* t) {
    rova_check(t);
    return t->view;
}

void text_input_set_result_callback(TextInput* t, TextInputCallback callback, void* callback_context,
                                    char* text_buffer, size_t text_buffer_size, bool clear_default_text) {
    rova_check(t);
    rova_check(text_buffer || text_buffer_size == 0);
    TextInputModel* m = lock(t);
    m->callback = callback;
    m->callback_context = callback_context;
    m->text_buffer = text_buffer;
    m->text_buffer_size = text_buffer_size;
    m->clear_default_text = clear_default_text;
    // A buffer never grows past its size, even when the caller left it unterminated.
    if(text_buffer && text_buffer_size > 0) text_buffer[strnlen(text_buffer, text_buffer_size - 1)] = '\0';
    // Existing text puts the selection on the save key, so a single Ok can accept it; with an
    // empty buffer the selection stays where it was.
    if(text_buffer && text_buffer[0] != '\0') {
        m->selected_row = kEnterRow;
        m->selected_column = kEnterColumn;
    }
    view_commit_model(t->view, true);
}

void text_input_set_minimum_length(TextInput* t, size_t minimum_length) {
    rova_check(t);
    // A length of 0 lets the save key accept an empty text.
    lock(t)->minimum_length = minimum_length;
    view_commit_model(t->view, true);
}

void text_input_set_validator(TextInput* t, TextInputValidatorCallback callback, void* callback_context) {
    rova_check(t);
    TextInputModel* m = lock(t);
    m->validator_callback = callback;
    m->validator_callback_context = callback_context;
    view_commit_model(t->view, true);
}

TextInputValidatorCallback text_input_get_validator_callback(TextInput* t) {
    rova_check(t);
    TextInputValidatorCallback callback = lock(t)->validator_callback;
    view_commit_model(t->view, false);
    return callback;
}

void* text_input_get_validator_callback_context(TextInput* t) {
    rova_check(t);
    void* context = lock(t)->validator_callback_context;
    view_commit_model(t->view, false);
    return context;
}

void text_input_set_header_text(TextInput* t, const char* text) {
    rova_check(t);
    lock(t)->header = text;
    view_commit_model(t->view, true);
}

} // extern "C"
