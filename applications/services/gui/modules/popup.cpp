/*
 * Shows a message screen and ends it through a single callback, reached either from a short key
 * press in input or from the timer that on_enter starts. What is drawn sits in the view model and
 * changes under its lock, while the callback, its context and the timer settings sit in Popup
 * outside that lock. The timer settings are read when the view is entered, so they must be set
 * before then.
 */
#include "applications/services/gui/modules/popup.h"

#include "applications/services/gui/elements.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/core/timer.h"

namespace {

struct TextElement {
    // Borrowed pointer, read again on each draw; null leaves the element out.
    const char* text;
    uint8_t x, y;
    Align horizontal, vertical;
};

struct PopupModel {
    TextElement header;
    TextElement text;
    int8_t icon_x, icon_y;
    const Icon* icon;
};

constexpr uint32_t kDefaultTimeoutMs = 1000;

void draw_text(Canvas* canvas, const TextElement& e, Font font) {
    if(!e.text) return;
    canvas_set_font(canvas, font);
    elements_multiline_text_aligned(canvas, e.x, e.y, e.horizontal, e.vertical, e.text);
}

void draw(Canvas* canvas, void* data) {
    PopupModel* model = static_cast<PopupModel*>(data);
    canvas_clear(canvas);
    canvas_set_color(canvas, ColorBlack);
    if(model->icon) canvas_draw_icon(canvas, model->icon_x, model->icon_y, model->icon);
    draw_text(canvas, model->header, FontPrimary);
    draw_text(canvas, model->text, FontSecondary);
}

} // namespace

struct Popup {
    View* view;
    void* context;
    PopupCallback callback;
    RovaTimer* timer;
    uint32_t timer_period_in_ms;
    bool timer_enabled;
};

namespace {

// The callback is looked up when the timer runs out, so one set or cleared while the popup is
// shown counts.
void on_timer(void* context) {
    Popup* popup = static_cast<Popup*>(context);
    if(popup->callback) popup->callback(popup->context);
}

bool input(InputEvent* event, void* context) {
    Popup* popup = static_cast<Popup*>(context);
    // Without a callback the key is not consumed. With one, a short press of any key is, Back
    // included.
    if(!popup->callback || event->type != InputTypeShort) return false;
    popup->callback(popup->context);
    return true;
}

void on_enter(void* context) {
    Popup* popup = static_cast<Popup*>(context);
    if(!popup->timer_enabled) return;
    uint32_t ticks = rova_ms_to_ticks(popup->timer_period_in_ms);
    // A period of 0, as popup_reset leaves it, or one too short for a tick still gives a timer
    // that runs out, one tick after entry.
    if(ticks == 0) ticks = 1;
    rova_check(rova_timer_start(popup->timer, ticks) == RovaStatusOk, "Popup timer did not start");
}

// Stops the countdown when the popup is left early, for example by a key press; otherwise the
// callback could still run while another view is shown.
void on_exit(void* context) {
    rova_timer_stop(static_cast<Popup*>(context)->timer);
}

// The member pointer picks the header or the text, so both setters share one locked update.
void set_element(Popup* popup, TextElement PopupModel::*which, const char* text, uint8_t x, uint8_t y,
                 Align horizontal, Align vertical) {
    rova_check(popup);
    PopupModel* model = static_cast<PopupModel*>(view_get_model(popup->view));
    model->*which = {text, x, y, horizontal, vertical};
    view_commit_model(popup->view, true);
}

} // namespace

extern "C" {

Popup* popup_alloc(void) {
    Popup* popup = static_cast<Popup*>(rova_calloc(1, sizeof(Popup)));
    // One-shot, so each entry into the view has to start it again.
    popup->timer = rova_timer_alloc(on_timer, RovaTimerTypeOnce, popup);
    // Has no effect until popup_enable_timeout is called, as the zeroed record starts with the
    // timer disabled.
    popup->timer_period_in_ms = kDefaultTimeoutMs;
    popup->view = view_alloc();
    view_set_context(popup->view, popup);
    view_allocate_model(popup->view, ViewModelTypeLocking, sizeof(PopupModel));
    view_set_draw_callback(popup->view, draw);
    view_set_input_callback(popup->view, input);
    view_set_enter_callback(popup->view, on_enter);
    view_set_exit_callback(popup->view, on_exit);
    PopupModel* model = static_cast<PopupModel*>(view_get_model(popup->view));
    model->header = {nullptr, 0, 0, AlignLeft, AlignBottom};
    model->text = {nullptr, 0, 0, AlignLeft, AlignBottom};
    view_commit_model(popup->view, false);
    return popup;
}

void popup_free(Popup* popup) {
    rova_check(popup);
    // The timer goes first because its callback holds a pointer to this popup.
    rova_timer_free(popup->timer);
    view_free(popup->view);
    rova_free(popup);
}

View* popup_get_view(Popup* popup) {
    rova_check(popup);
    return popup->view;
}

void popup_set_callback(Popup* popup, PopupCallback callback) {
    rova_check(popup);
    popup->callback = callback;
}

void popup_set_context(Popup* popup, void* context) {
    rova_check(popup);
    popup->context = context;
}

void popup_set_header(Popup* popup, const char* text, uint8_t x, uint8_t y, Align horizontal, Align vertical) {
    set_element(popup, &PopupModel::header, text, x, y, horizontal, vertical);
}

void popup_set_text(Popup* popup, const char* text, uint8_t x, uint8_t y, Align horizontal, Align vertical) {
    set_element(popup, &PopupModel::text, text, x, y, horizontal, vertical);
}

void popup_set_icon(Popup* popup, int8_t x, int8_t y, const Icon* icon) {
    rova_check(popup);
    PopupModel* model = static_cast<PopupModel*>(view_get_model(popup->view));
    model->icon_x = x;
    model->icon_y = y;
    model->icon = icon;
    view_commit_model(popup->view, true);
}

// A countdown already running keeps its old period; the new one applies from the next entry.
void popup_set_timeout(Popup* popup, uint32_t timeout_in_ms) {
    rova_check(popup);
    popup->timer_period_in_ms = timeout_in_ms;
}

void popup_enable_timeout(Popup* popup) {
    rova_check(popup);
    popup->timer_enabled = true;
}

// Does not stop a timer that is already running; it only keeps the next entry from starting one.
void popup_disable_timeout(Popup* popup) {
    rova_check(popup);
    popup->timer_enabled = false;
}

void popup_reset(Popup* popup) {
    rova_check(popup);
    PopupModel* model = static_cast<PopupModel*>(view_get_model(popup->view));
    *model = PopupModel{};
    view_commit_model(popup->view, true);
    // These fields are not part of the model, so clearing the model does not reach them.
    popup->callback = nullptr;
    popup->context = nullptr;
    popup->timer_enabled = false;
    // Not the default from popup_alloc: after a reset, enabling the timeout without setting a
    // period gives the one-tick minimum.
    popup->timer_period_in_ms = 0;
}

} // extern "C"
