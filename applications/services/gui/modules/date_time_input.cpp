/*
 * Edits a caller's DateTime in place, with the date on one row and the time on the other. Arrows
 * move a cursor over the fields that are marked editable, and Ok switches to editing, where Up and
 * Down change the value. Input alters the shared model and the DateTime under the view's lock,
 * then commits and calls back. The result callback has to be set before anything is shown or
 * accepted, and limits on editable fields must come after it, because setting it makes the six
 * fields editable again.
 */
#include "applications/services/gui/modules/date_time_input.h"

#include <stdio.h>

#include <initializer_list>

#include "applications/services/locale/locale.h"
#include "assets_icons.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

// Derived by state_of() for drawing and not stored in the model.
typedef enum {
    EditStateNone = 0,
    EditStateActive = 1,
    EditStateActiveEditing = 2,
    EditStateDisabled = 3,
} EditState;

constexpr uint16_t kYearMin = 1980, kYearMax = 2099;

struct DateTimeInputModel {
    DateTime* datetime;
    uint8_t row; // 0 date, 1 time
    uint8_t column; // 0..2
    bool editing;
    bool editable[2][3];
    DateTimeChangedCallback changed_callback;
    DateTimeDoneCallback done_callback;
    void* callback_context;
};

// The disabled state is tested first, so a field that cannot be edited is not highlighted even
// with the cursor on it.
EditState state_of(const DateTimeInputModel* m, uint8_t row, uint8_t column) {
    if(!m->editable[row][column]) return EditStateDisabled;
    if(row != m->row || column != m->column) return EditStateNone;
    return m->editing ? EditStateActiveEditing : EditStateActive;
}

// A disabled field gets neither frame nor box, just its text. The colour is black again on return,
// which callers drawing more on top of an active block must allow for.
void draw_block(Canvas* canvas, int32_t x, int32_t y, int32_t width, EditState state, const char* text) {
    canvas_set_color(canvas, ColorBlack);
    if(state == EditStateNone) canvas_draw_rframe(canvas, x, y, static_cast<size_t>(width), 20, 1);
    if(state == EditStateActive || state == EditStateActiveEditing) {
        canvas_draw_rbox(canvas, x, y, static_cast<size_t>(width), 20, 1);
    }
    if(state == EditStateActiveEditing) {
        canvas_draw_icon(canvas, x + width / 2 - 1, y - 4, &I_SmallArrowUp_3x5);
        canvas_draw_icon(canvas, x + width / 2 - 1, y + 21, &I_SmallArrowDown_3x5);
    }
    if(state == EditStateActive || state == EditStateActiveEditing) canvas_set_color(canvas, ColorWhite);
    canvas_set_font(canvas, FontBigNumbers);
    canvas_draw_str_aligned(canvas, x + width / 2, y + 10, AlignCenter, AlignCenter, text);
    canvas_set_color(canvas, ColorBlack);
}

// One letter over each digit of a field whose digits are centred at centre_x:
// a spaced-out label line only lines up in the font it was spaced for.
void draw_labels(Canvas* canvas, int32_t centre_x, int32_t baseline, int32_t digits, const char* letter) {
    // The digit width is measured in the big font before switching to the letters' font. If it
    // were 12, four digits centred at 30 would start at 30 - 24 = 6, with letters at 12, 24, 36
    // and 48.
    canvas_set_font(canvas, FontBigNumbers);
    const int32_t width = static_cast<int32_t>(canvas_glyph_width(canvas, '0'));
    canvas_set_font(canvas, FontSecondary);
    const int32_t start = centre_x - digits * width / 2;
    for(int32_t i = 0; i < digits; i++) {
        canvas_draw_str_aligned(canvas, start + i * width + width / 2, baseline, AlignCenter, AlignBottom, letter);
    }
}

void draw(Canvas* canvas, void* data) {
    DateTimeInputModel* m = static_cast<DateTimeInputModel*>(data);
    canvas_clear(canvas);
    if(!m->datetime) return;
    const DateTime& dt = *m->datetime;
    char text[8];
    draw_labels(canvas, 2 + 56 / 2, 7, 4, "Y");
    draw_labels(canvas, 64 + 28 / 2, 7, 2, "M");
    draw_labels(canvas, 98 + 28 / 2, 7, 2, "D");
    snprintf(text, sizeof(text), "%04u", dt.year);
    draw_block(canvas, 2, 9, 56, state_of(m, 0, 0), text);
    snprintf(text, sizeof(text), "%02u", dt.month);
    draw_block(canvas, 64, 9, 28, state_of(m, 0, 1), text);
    snprintf(text, sizeof(text), "%02u", dt.day);
    draw_block(canvas, 98, 9, 28, state_of(m, 0, 2), text);
    canvas_draw_box(canvas, 59, 19, 4, 2);
    canvas_draw_box(canvas, 93, 19, 4, 2);

    // Read at each draw, so a changed setting shows at the next one. It affects the display alone:
    // the stored hour stays in 0 to 23.
    const bool twelve = locale_get_time_format() == LocaleTimeFormat12h;
    if(twelve) {
        draw_labels(canvas, 23, 38, 2, "H");
        const EditState s = state_of(m, 1, 0);
        // Drawn with empty text because the hour and the AM or PM mark sit side by side, away from
        // the block's centre. The white ink is then chosen again below, since draw_block()
        // returned to black.
        draw_block(canvas, 8, 40, 50, s, "");
        // Hours 0 and 12 both show as 12, and 13 shows as 01.
        const unsigned hour12 = dt.hour % 12 == 0 ? 12 : dt.hour % 12;
        snprintf(text, sizeof(text), "%02u", hour12);
        if(s == EditStateActive || s == EditStateActiveEditing) canvas_set_color(canvas, ColorWhite);
        canvas_set_font(canvas, FontBigNumbers);
        canvas_draw_str_aligned(canvas, 23, 50, AlignCenter, AlignCenter, text);
        canvas_set_font(canvas, FontPrimary);
        canvas_draw_str_aligned(canvas, dt.hour < 12 ? 45 : 46, 50, AlignCenter, AlignCenter,
                                dt.hour < 12 ? "AM" : "PM");
        canvas_set_color(canvas, ColorBlack);
    } else {
        draw_labels(canvas, 30 + 28 / 2, 38, 2, "H");
        snprintf(text, sizeof(text), "%02u", dt.hour);
        draw_block(canvas, 30, 40, 28, state_of(m, 1, 0), text);
    }
    draw_labels(canvas, 64 + 28 / 2, 38, 2, "M");
    draw_labels(canvas, 98 + 28 / 2, 38, 2, "S");
    snprintf(text, sizeof(text), "%02u", dt.minute);
    draw_block(canvas, 64, 40, 28, state_of(m, 1, 1), text);
    snprintf(text, sizeof(text), "%02u", dt.second);
    draw_block(canvas, 98, 40, 28, state_of(m, 1, 2), text);
    for(int32_t x : {60, 94}) {
        canvas_draw_box(canvas, x, 47, 2, 2);
        canvas_draw_box(canvas, x, 53, 2, 2);
    }
}

// Shortens the day when the month or year no longer has it: 31 January moved to February 2023
// becomes the 28th. Moving back does not restore the 31.
void clamp_day(DateTime& dt) {
    const uint8_t days = datetime_get_days_per_month(datetime_is_leap_year(dt.year), dt.month);
    if(dt.day > days) dt.day = days;
}

template <typename T>
T step_limited(T value, int delta, T low, T high) {
    // Computed in int, so stepping below zero cannot wrap an unsigned field. A value already
    // outside the range is pulled to the nearer limit: 1970 stepped up gives 1980.
    const int next = static_cast<int>(value) + delta;
    return static_cast<T>(next < low ? low : next > high ? high : next);
}

template <typename T>
T step_wrapped(T value, int delta, int count) {
    // Adding count keeps the remainder from going negative: 0 minutes stepped down gives (0 - 1 +
    // 60) % 60 = 59. No carry goes to the neighbouring field.
    return static_cast<T>((static_cast<int>(value) + delta + count) % count);
}

// Date fields stop at their limits while time fields wrap. Expects a non-null datetime, which
// input() checks first.
void change_field(DateTimeInputModel* m, int delta) {
    DateTime& dt = *m->datetime;
    switch(m->row * 3 + m->column) {
    case 0:
        dt.year = step_limited<uint16_t>(dt.year, delta, kYearMin, kYearMax);
        break;
    case 1:
        dt.month = step_limited<uint8_t>(dt.month, delta, 1, 12);
        break;
    case 2:
        dt.day = step_limited<uint8_t>(dt.day, delta, 1, 31);
        break;
    case 3:
        dt.hour = step_wrapped<uint8_t>(dt.hour, delta, 24);
        break;
    case 4:
        dt.minute = step_wrapped<uint8_t>(dt.minute, delta, 60);
        break;
    default:
        dt.second = step_wrapped<uint8_t>(dt.second, delta, 60);
    }
    // Covers the day field as well: 30 April stepped up becomes 31 under the general limit and is
    // brought back to 30 here.
    if(m->row == 0) clamp_day(dt);
}

// Passes over fields that are not editable: with month disabled, Right from year lands on day. If
// no editable field lies that way, the cursor stays.
void move_column(DateTimeInputModel* m, int direction) {
    const uint8_t start = m->column;
    int column = m->column + direction;
    if(column < 0 || column > 2) return;
    while(column >= 0 && column <= 2 && !m->editable[m->row][column]) column += direction;
    m->column = column >= 0 && column <= 2 ? static_cast<uint8_t>(column) : start;
}

// Keeps the column and looks no further: if the field directly above or below is disabled, the
// cursor does not move.
void move_row(DateTimeInputModel* m, uint8_t row) {
    if(m->editable[row][m->column]) m->row = row;
}

} // namespace

struct DateTimeInput {
    View* view;
};

namespace {

// Must be paired with view_commit_model() on each path, including early returns.
DateTimeInputModel* lock(DateTimeInput* d) {
    return static_cast<DateTimeInputModel*>(view_get_model(d->view));
}

bool input(InputEvent* event, void* context) {
    DateTimeInput* d = static_cast<DateTimeInput*>(context);
    if(event->type != InputTypeShort && event->type != InputTypeRepeat) return false;
    DateTimeInputModel* m = lock(d);
    if(!m->datetime) {
        view_commit_model(d->view, false);
        return false;
    }
    bool consumed = true;
    bool changed = false;
    DateTimeDoneCallback done = nullptr;
    switch(event->key) {
    case InputKeyUp:
    case InputKeyDown:
        if(m->editing) {
            // Nothing else is moved while editing, so Up and Down cannot leave the row until
            // editing ends.
            change_field(m, event->key == InputKeyUp ? 1 : -1);
            changed = true;
        } else {
            move_row(m, event->key == InputKeyUp ? 0 : 1);
        }
        break;
    case InputKeyLeft:
    case InputKeyRight:
        move_column(m, event->key == InputKeyRight ? 1 : -1);
        // Editing stays on as the cursor moves sideways, and the change is reported although no
        // value was altered by this key.
        changed = m->editing;
        break;
    case InputKeyOk:
        // Read before the toggle, so the report comes when editing ends and not when it begins.
        changed = m->editing;
        m->editing = !m->editing;
        break;
    default: // Back
        // Back first ends editing, keeping the values already written. Otherwise it calls the done
        // callback, and without one the event is left unconsumed.
        if(m->editing) {
            m->editing = false;
            changed = true;
        } else if(m->done_callback) {
            done = m->done_callback;
        } else {
            consumed = false;
        }
    }
    // The callbacks are picked while the model is held and called after the commit, so they may
    // use this module's setters.
    DateTimeChangedCallback on_changed = changed ? m->changed_callback : nullptr;
    void* callback_context = m->callback_context;
    view_commit_model(d->view, true);
    if(on_changed) on_changed(callback_context);
    if(done) done(callback_context);
    return consumed;
}

} // namespace

extern "C" {

// No model field is set here; the code depends on zeroed model memory, where a null datetime makes
// draw() leave a blank screen and input() refuse events.
DateTimeInput* date_time_input_alloc(void) {
    DateTimeInput* d = static_cast<DateTimeInput*>(rova_calloc(1, sizeof(DateTimeInput)));
    d->view = view_alloc();
    view_set_context(d->view, d);
    view_allocate_model(d->view, ViewModelTypeLocking, sizeof(DateTimeInputModel));
    view_set_draw_callback(d->view, draw);
    view_set_input_callback(d->view, input);
    return d;
}

void date_time_input_free(DateTimeInput* d) {
    rova_check(d);
    view_free(d->view);
    rova_free(d);
}

View* date_time_input_get_view(DateTimeInput* d) {
    rova_check(d);
    return d->view;
}

// Starts afresh with the cursor on the year and editing off. The DateTime is not copied and must
// outlive its use by the view.
void date_time_input_set_result_callback(DateTimeInput* d, DateTimeChangedCallback changed_callback,
                                         DateTimeDoneCallback done_callback, void* context, DateTime* datetime) {
    rova_check(d && datetime);
    DateTimeInputModel* m = lock(d);
    *m = DateTimeInputModel{};
    m->datetime = datetime;
    m->changed_callback = changed_callback;
    m->done_callback = done_callback;
    m->callback_context = context;
    for(auto& row : m->editable) {
        for(bool& field : row) field = true;
    }
    view_commit_model(d->view, true);
}

void date_time_input_set_editable_fields(DateTimeInput* d, bool year, bool month, bool day, bool hour, bool minute,
                                         bool second) {
    rova_check(d);
    DateTimeInputModel* m = lock(d);
    const bool fields[2][3] = {{year, month, day}, {hour, minute, second}};
    // The cursor goes to the first editable field in reading order: with just minute and second
    // enabled it lands on row 1, column 1. With none enabled it stays at the year.
    m->row = m->column = 0;
    bool found = false;
    for(uint8_t r = 0; r < 2; r++) {
        for(uint8_t c = 0; c < 3; c++) {
            m->editable[r][c] = fields[r][c];
            if(fields[r][c] && !found) {
                m->row = r;
                m->column = c;
                found = true;
            }
        }
    }
    view_commit_model(d->view, true);
}

} // extern "C"
