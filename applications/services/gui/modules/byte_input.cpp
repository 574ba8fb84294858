/*
 * Edits a caller's byte buffer in hexadecimal, nibble by nibble, through an on-screen keyboard or
 * by stepping digits up and down. A single model holds the buffer pointer, the cursor (byte and
 * nibble), the selected row and the first byte of an eight-byte window. Key events pass from
 * input() to handle(), which changes the model and the buffer and reports in an Outcome what the
 * caller must be told. The callbacks run after the model is committed. Until a non-empty buffer is
 * set, events are ignored and just the keyboard and header are drawn.
 */
#include "applications/services/gui/modules/byte_input.h"

#include <stdio.h>

#include "applications/services/gui/elements.h"
#include "assets_icons.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

// These two key values mark actions, not digits. press_ok() tests for them before nibble_value(),
// which would turn them into meaningless numbers.
constexpr char kBackspace = 8;
constexpr char kSave = 13;
constexpr uint8_t kColumns = 9;
constexpr uint8_t kWindow = 8;

// Rows of selection: the direct editor, the byte row, then the keyboard.
constexpr int8_t kRowDirect = -2;
constexpr int8_t kRowBytes = -1;

struct ByteInputKey {
    char value;
    uint8_t x;
    uint8_t y;
};

// Indexed by selected_row and selected_column, so both rows need the same length. The coordinates
// are relative; draw_key() adds its own offsets to them.
constexpr ByteInputKey kKeyboard[2][kColumns] = {
    {{'0', 0, 12}, {'1', 11, 12}, {'2', 22, 12}, {'3', 33, 12}, {'4', 44, 12}, {'5', 55, 12}, {'6', 66, 12},
     {'7', 77, 12}, {kBackspace, 103, 4}},
    {{'8', 0, 26}, {'9', 11, 26}, {'A', 22, 26}, {'B', 33, 26}, {'C', 44, 26}, {'D', 55, 26}, {'E', 66, 26},
     {'F', 77, 26}, {kSave, 95, 17}},
};

// The header, the buffer and the callback context belong to the caller and are not freed here.
struct ByteInputModel {
    const char* header;
    uint8_t* bytes;
    uint8_t bytes_count;
    ByteInputCallback input_callback;
    ByteChangedCallback changed_callback;
    void* callback_context;
    bool selected_high_nibble;
    uint8_t selected_byte;
    // Runs from kRowDirect to 1. Rows 0 and 1 index kKeyboard, so the negative rows must be dealt
    // with before a lookup.
    int8_t selected_row;
    // Kept while the byte row or the direct editor is selected, so coming back to the keyboard
    // lands in the same column.
    uint8_t selected_column;
    // With more than kWindow bytes it stays between 0 and bytes_count - kWindow; otherwise it
    // stays 0.
    uint8_t first_visible_byte;
};

// The mask lets callers pass a whole byte to get its low digit.
char hex_digit(uint8_t value) {
    return "0123456789ABCDEF"[value & 0x0F];
}

// Expects '0' to '9' or capital 'A' to 'F': 'B' gives 11.
uint8_t nibble_value(char key) {
    return static_cast<uint8_t>(key <= '9' ? key - '0' : key - 'A' + 10);
}

// ---- selection ---------------------------------------------------------------------------------

void next_byte(ByteInputModel* m) {
    if(m->selected_byte + 1 < m->bytes_count) m->selected_byte++;
    if(m->bytes_count > kWindow && m->selected_byte - m->first_visible_byte > kWindow - 2 &&
       m->first_visible_byte < m->bytes_count - kWindow) {
        m->first_visible_byte++;
    }
}

// Mirrors next_byte(): the cursor stays out of the first cell while bytes are hidden to the left.
// With 10 bytes and the window at 2, stepping back to byte 2 moves the window to 1, and stepping
// to byte 1 moves it to 0.
void previous_byte(ByteInputModel* m) {
    if(m->selected_byte > 0) m->selected_byte--;
    if(m->bytes_count > kWindow && m->first_visible_byte >= m->selected_byte && m->first_visible_byte > 0) {
        m->first_visible_byte--;
    }
}

// Adds delta to the selected nibble, wrapping within its four bits.
void step_nibble(ByteInputModel* m, int delta) {
    // Masking keeps a carry or borrow out of the other nibble: 0xF3 with the high nibble raised
    // becomes 0x03, and 0x30 with the low nibble lowered becomes 0x3F.
    uint8_t& byte = m->bytes[m->selected_byte];
    if(m->selected_high_nibble) {
        byte = static_cast<uint8_t>((((byte >> 4) + delta) & 0x0F) << 4 | (byte & 0x0F));
    } else {
        byte = static_cast<uint8_t>((byte & 0xF0) | ((byte + delta) & 0x0F));
    }
}

// Typing fills the high nibble first and then the low one: A and F typed over 0x37 give 0xA7, then
// 0xAF, and the cursor goes on to the next byte. On the last byte it returns to the high nibble,
// so further digits overwrite that byte. The value must be below 16, since it is not masked.
void set_nibble(ByteInputModel* m, uint8_t value) {
    uint8_t& byte = m->bytes[m->selected_byte];
    if(m->selected_high_nibble) {
        byte = static_cast<uint8_t>(value << 4 | (byte & 0x0F));
        m->selected_high_nibble = false;
    } else {
        byte = static_cast<uint8_t>((byte & 0xF0) | value);
        m->selected_high_nibble = true;
        next_byte(m);
    }
}

// Clears both nibbles whichever is selected, then steps back, so repeated calls erase towards the
// start. At byte 0 the cursor stays.
void clear_selected(ByteInputModel* m) {
    m->bytes[m->selected_byte] = 0;
    m->selected_high_nibble = true;
    previous_byte(m);
}

// ---- drawing --------------------------------------------------------------------------------------

// A digit of the byte row in ink; the nibble under the cursor inverted.
void draw_digit(Canvas* canvas, int32_t x, char digit, bool inverted, Color ink) {
    canvas_set_color(canvas, ink);
    if(inverted) {
        canvas_draw_box(canvas, x - 1, 17, 7, 9);
        canvas_set_color(canvas, ink == ColorBlack ? ColorWhite : ColorBlack);
    }
    canvas_draw_glyph(canvas, x, 25, static_cast<uint8_t>(digit));
    canvas_set_color(canvas, ink);
}

// Expects black as the current colour and leaves it black. When the byte row is selected, it is
// painted as a black band with white ink and its digits shift one pixel left.
void draw_bytes(Canvas* canvas, const ByteInputModel* m) {
    const bool row = m->selected_row == kRowBytes;
    const int32_t shift = row ? 1 : 0;
    if(row) {
        canvas_draw_box(canvas, 0, 12, 127, 19);
        canvas_set_color(canvas, ColorWhite);
    }
    elements_slightly_rounded_frame(canvas, 6, 14, row ? 115 : 116, 15);
    canvas_draw_icon(canvas, 2, 19, &I_ButtonLeftSmall_3x5);
    canvas_draw_icon(canvas, 123 - shift, 19, &I_ButtonRightSmall_3x5);
    const Color ink = row ? ColorWhite : ColorBlack;
    for(uint8_t k = 0; k < kWindow && m->first_visible_byte + k < m->bytes_count; k++) {
        const uint8_t index = static_cast<uint8_t>(m->first_visible_byte + k);
        const int32_t x0 = 14 * k;
        const bool selected = index == m->selected_byte;
        canvas_set_color(canvas, ink);
        // On the black band the selected byte becomes a white box with black digits; otherwise it
        // gets a frame, and the nibble under the cursor is inverted.
        if(selected && row) {
            canvas_draw_box(canvas, x0 + 8, 16, 13, 11);
            canvas_set_color(canvas, ColorBlack);
        } else if(selected) {
            canvas_draw_frame(canvas, x0 + 8, 16, 15, 11);
        }
        const Color digits = selected && row ? ColorBlack : ink;
        const int32_t high_x = x0 + 10 - shift;
        const int32_t low_x = x0 + 16 - shift;
        // Just one digit of an edge cell gives way to the placeholder: the high one on the left,
        // the low one on the right.
        const bool hidden_left = k == 0 && m->first_visible_byte > 0;
        const bool hidden_right = k == kWindow - 1 && m->bytes_count - m->first_visible_byte > kWindow;
        // On the byte row, Left and Right move by whole bytes, so no single nibble is marked
        // there.
        const bool cursor = selected && !row;
        canvas_set_color(canvas, digits);
        if(hidden_left) {
            canvas_draw_icon(canvas, high_x, 18, &I_More_data_placeholder_5x7);
        } else {
            draw_digit(canvas, high_x, hex_digit(m->bytes[index] >> 4), cursor && m->selected_high_nibble, digits);
        }
        if(hidden_right) {
            canvas_draw_icon(canvas, low_x, 18, &I_More_data_placeholder_5x7);
        } else {
            draw_digit(canvas, low_x, hex_digit(m->bytes[index]), cursor && !m->selected_high_nibble, digits);
        }
    }
    canvas_set_color(canvas, ColorBlack);
}

void draw_direct(Canvas* canvas, const ByteInputModel* m) {
    // The cell is counted from the window start, so byte 9 in a window starting at 2 is cell 7, at
    // x 98.
    const int32_t x0 = 14 * (m->selected_byte - m->first_visible_byte);
    const int32_t arrow_x = x0 + (m->selected_high_nibble ? 11 : 17);
    canvas_draw_icon(canvas, arrow_x, 11, &I_arrow_up_3x2);
    canvas_draw_icon(canvas, arrow_x, 29, &I_arrow_down_3x2);
    canvas_draw_icon(canvas, 3, 1, &I_Pin_back_arrow_10x8);
    canvas_set_font(canvas, FontSecondary);
    canvas_draw_str(canvas, 16, 9, "back to keyboard");
    elements_button_center(canvas, "Save");
    const uint8_t shown = m->bytes_count < kColumns ? m->bytes_count : kColumns;
    char text[8];
    // Two-digit positions fit under the cells up to 99. With a long buffer and the window at 91,
    // 91 + 9 = 100 passes and the labels run from 92 to 99; at 92 the test fails and just the
    // selected position is written.
    if(m->first_visible_byte + shown <= 100) {
        canvas_draw_icon(canvas, 1, 33, &I_Hashmark_7x7);
        canvas_set_font(canvas, FontKeyboard);
        for(uint8_t k = 0; k < kWindow && m->first_visible_byte + k < m->bytes_count; k++) {
            snprintf(text, sizeof(text), "%02u", static_cast<unsigned>(m->first_visible_byte + k + 1));
            canvas_draw_str(canvas, 14 * k + 10, 40, text);
        }
    } else {
        canvas_draw_str(canvas, 8, 40, "Selected index");
        canvas_set_font(canvas, FontPrimary);
        snprintf(text, sizeof(text), "%u", static_cast<unsigned>(m->selected_byte + 1));
        canvas_draw_str(canvas, 83, 40, text);
    }
}

void draw_key(Canvas* canvas, const ByteInputKey& key, bool selected, bool remembered) {
    const int32_t x = key.x, y = key.y;
    if(key.value == kBackspace) {
        canvas_draw_icon(canvas, x + 7, y + 31, selected ? &I_KeyBackspaceSelected_16x9 : &I_KeyBackspace_16x9);
    } else if(key.value == kSave) {
        canvas_draw_icon(canvas, x + 7, y + 31, selected ? &I_KeySaveSelected_24x11 : &I_KeySave_24x11);
    } else {
        if(selected) {
            canvas_draw_box(canvas, x + 4, y + 21, 11, 13);
            canvas_set_color(canvas, ColorWhite);
        } else if(remembered) {
            canvas_draw_frame(canvas, x + 4, y + 21, 11, 13);
        }
        canvas_draw_glyph(canvas, x + 7, y + 31, static_cast<uint8_t>(key.value));
        canvas_set_color(canvas, ColorBlack);
    }
}

void draw(Canvas* canvas, void* data) {
    ByteInputModel* m = static_cast<ByteInputModel*>(data);
    canvas_clear(canvas);
    canvas_set_color(canvas, ColorBlack);
    canvas_set_font(canvas, FontKeyboard);
    // The buffer may be null when the count is 0, so neither byte-drawing function may run then.
    if(m->bytes_count > 0) draw_bytes(canvas, m);
    if(m->selected_row == kRowDirect) {
        if(m->bytes_count > 0) draw_direct(canvas, m);
        return;
    }
    canvas_set_font(canvas, FontSecondary);
    if(m->selected_row == kRowBytes) {
        canvas_draw_icon(canvas, 3, 4, &I_SmallArrowUp_3x5);
        canvas_draw_str(canvas, 10, 9, "Move up for alternate input");
    } else {
        canvas_draw_str(canvas, 2, 9, m->header);
    }
    canvas_set_font(canvas, FontKeyboard);
    for(int8_t row = 0; row < 2; row++) {
        for(uint8_t column = 0; column < kColumns; column++) {
            const bool selected = row == m->selected_row && column == m->selected_column;
            // Frames the digit key in the top row that Down or Ok will return to from the byte
            // row.
            const bool remembered = m->selected_row == kRowBytes && row == 0 && column == m->selected_column;
            draw_key(canvas, kKeyboard[row][column], selected, remembered);
        }
    }
}

// ---- input --------------------------------------------------------------------------------------

// What an event asks of the callbacks, called after the model is released.
struct Outcome {
    bool consumed = false;
    bool changed = false;
    bool save = false;
};

// From the keyboard, Up climbs through the byte row into the direct editor, where it changes the
// digit instead. The row therefore cannot fall below kRowDirect, and Back is the way out.
void press_up(ByteInputModel* m, Outcome& out) {
    if(m->selected_row == kRowDirect) {
        step_nibble(m, 1);
        out.changed = true;
    } else {
        m->selected_row--;
    }
}

// Leaving the byte row for the keyboard puts the cursor on the high nibble, so typing starts with
// a whole byte. On the bottom keyboard row Down does nothing.
void press_down(ByteInputModel* m, Outcome& out) {
    if(m->selected_row == kRowDirect) {
        step_nibble(m, -1);
        out.changed = true;
    } else if(m->selected_row == kRowBytes) {
        m->selected_row = 0;
        m->selected_high_nibble = true;
    } else if(m->selected_row == 0) {
        m->selected_row = 1;
    }
}

// Keyboard columns wrap from 8 to 0, whereas the cursor in the buffer stops at its end. In the
// direct editor it goes from high nibble to low, then to the next byte's high nibble.
void press_right(ByteInputModel* m) {
    if(m->selected_row >= 0) {
        m->selected_column = static_cast<uint8_t>((m->selected_column + 1) % kColumns);
    } else if(m->selected_row == kRowBytes) {
        next_byte(m);
    } else if(m->selected_high_nibble) {
        m->selected_high_nibble = false;
    } else if(m->selected_byte + 1 < m->bytes_count) {
        m->selected_high_nibble = true;
        next_byte(m);
    }
}

void press_left(ByteInputModel* m) {
    if(m->selected_row >= 0) {
        // Adding kColumns first keeps the remainder from going negative: from column 0, (0 + 9 -
        // 1) % 9 gives 8.
        m->selected_column = static_cast<uint8_t>((m->selected_column + kColumns - 1) % kColumns);
    } else if(m->selected_row == kRowBytes) {
        previous_byte(m);
    } else if(!m->selected_high_nibble) {
        m->selected_high_nibble = true;
    } else if(m->selected_byte > 0) {
        m->selected_high_nibble = false;
        previous_byte(m);
    }
}

// On the byte row Ok just returns to the keyboard; in the direct editor it saves. The early
// returns also keep a negative row from indexing kKeyboard.
void press_ok(ByteInputModel* m, Outcome& out) {
    if(m->selected_row == kRowBytes) {
        m->selected_row = 0;
        m->selected_high_nibble = true;
        return;
    }
    if(m->selected_row == kRowDirect) {
        out.save = true;
        return;
    }
    const char key = kKeyboard[m->selected_row][m->selected_column].value;
    if(key == kSave) {
        out.save = true;
    } else if(key == kBackspace) {
        clear_selected(m);
        out.changed = true;
    } else {
        set_nibble(m, nibble_value(key));
        // Reported even if the typed digit equals the old one.
        out.changed = true;
    }
}

Outcome handle(ByteInputModel* m, const InputEvent* event) {
    Outcome out;
    if(m->bytes_count == 0 || !m->bytes) return out;
    if(event->key == InputKeyBack) {
        // A short Back leaves the direct editor; in the other rows it is not consumed, so the
        // view's owner can act on it. Holding Back erases bytes in whichever row is selected.
        if(event->type == InputTypeShort && m->selected_row == kRowDirect) {
            m->selected_row = kRowBytes;
            out.consumed = true;
        } else if(event->type == InputTypeLong || event->type == InputTypeRepeat) {
            clear_selected(m);
            out.changed = true;
            out.consumed = true;
        }
        return out;
    }
    if(event->type != InputTypeShort && event->type != InputTypeRepeat) return out;
    out.consumed = true;
    switch(event->key) {
    case InputKeyUp:
        press_up(m, out);
        break;
    case InputKeyDown:
        press_down(m, out);
        break;
    case InputKeyRight:
        press_right(m);
        break;
    case InputKeyLeft:
        press_left(m);
        break;
    case InputKeyOk:
        press_ok(m, out);
        break;
    default:
        out.consumed = false;
        break;
    }
    return out;
}

} // namespace

struct ByteInput {
    View* view;
};

namespace {

// The callbacks and their context are copied while the model is held and called after the commit,
// so they may call this module's setters, which take the model again.
bool input(InputEvent* event, void* context) {
    ByteInput* byte_input = static_cast<ByteInput*>(context);
    ByteInputModel* m = static_cast<ByteInputModel*>(view_get_model(byte_input->view));
    const Outcome out = handle(m, event);
    const ByteInputCallback save = m->input_callback;
    const ByteChangedCallback changed = m->changed_callback;
    void* callback_context = m->callback_context;
    view_commit_model(byte_input->view, out.consumed);
    if(out.changed && changed) changed(callback_context);
    if(out.save && save) save(callback_context);
    return out.consumed;
}

} // namespace

extern "C" {

ByteInput* byte_input_alloc(void) {
    ByteInput* byte_input = static_cast<ByteInput*>(rova_calloc(1, sizeof(ByteInput)));
    byte_input->view = view_alloc();
    view_set_context(byte_input->view, byte_input);
    view_allocate_model(byte_input->view, ViewModelTypeLocking, sizeof(ByteInputModel));
    view_set_draw_callback(byte_input->view, draw);
    view_set_input_callback(byte_input->view, input);
    ByteInputModel* m = static_cast<ByteInputModel*>(view_get_model(byte_input->view));
    // draw() passes the header straight to the canvas, so it starts as an empty string, not null.
    m->header = "";
    m->selected_high_nibble = true;
    view_commit_model(byte_input->view, false);
    return byte_input;
}

void byte_input_free(ByteInput* byte_input) {
    rova_check(byte_input);
    view_free(byte_input->view);
    rova_free(byte_input);
}

View* byte_input_get_view(ByteInput* byte_input) {
    rova_check(byte_input);
    return byte_input->view;
}

// Puts the cursor and the window back to the start but keeps the header. The buffer is written in
// place and read on drawing, so it must live as long as it is set; a null buffer with count 0
// detaches it.
void byte_input_set_result_callback(ByteInput* byte_input, ByteInputCallback input_callback,
                                    ByteChangedCallback changed_callback, void* callback_context, uint8_t* bytes,
                                    uint8_t bytes_count) {
    rova_check(byte_input);
    rova_check(bytes || bytes_count == 0);
    ByteInputModel* m = static_cast<ByteInputModel*>(view_get_model(byte_input->view));
    m->input_callback = input_callback;
    m->changed_callback = changed_callback;
    m->callback_context = callback_context;
    m->bytes = bytes;
    m->bytes_count = bytes_count;
    m->selected_row = 0;
    m->selected_column = 0;
    m->selected_byte = 0;
    m->selected_high_nibble = true;
    m->first_visible_byte = 0;
    view_commit_model(byte_input->view, true);
}

void byte_input_set_header_text(ByteInput* byte_input, const char* text) {
    rova_check(byte_input);
    ByteInputModel* m = static_cast<ByteInputModel*>(view_get_model(byte_input->view));
    m->header = text ? text : "";
    view_commit_model(byte_input->view, true);
}

} // extern "C"
