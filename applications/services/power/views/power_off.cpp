/*
 * Draws the low-battery warning and keeps the user's answer to it. One model holds the answer and
 * the seconds left: input stores the answer, the setters change the countdown or clear the answer,
 * and draw picks its text and buttons from both. Each view_get_model is paired with a
 * view_commit_model, even for a plain read, because a model of the locking type would otherwise
 * stay locked.
 */
#include "applications/services/power/views/power_off.h"

#include <stdio.h>

#include "applications/services/gui/elements.h"
#include "assets_icons.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"

struct PowerOffView {
    View* view;
};

namespace {

// The bubble sits right of the battery, its pointer towards the face.
constexpr int32_t kBatteryX = 2;
constexpr int32_t kBatteryY = 16;
constexpr int32_t kFaceX = kBatteryX + 10;
// Centres the 14-row face in the 28-row battery body: 7 rows above, 14 of face, 7 below.
constexpr int32_t kFaceY = kBatteryY + 7;
constexpr int32_t kBubbleX = 56;
constexpr int32_t kBubbleY = 15;
constexpr size_t kBubbleWidth = 68;
constexpr size_t kBubbleHeight = 26;

void draw(Canvas* canvas, void* data) {
    const PowerOffModel* model = static_cast<const PowerOffModel*>(data);
    const bool answered = model->response != PowerOffResponseDefault;

    canvas_set_color(canvas, ColorBlack);
    canvas_set_font(canvas, FontPrimary);
    canvas_draw_str_aligned(canvas, 64, 1, AlignCenter, AlignTop, "Battery low!");
    canvas_draw_icon(canvas, kBatteryX, kBatteryY, &I_BatteryBody_52x28);
    canvas_draw_icon(canvas, kFaceX, kFaceY, &I_FaceNopower_29x14);
    elements_bubble(canvas, kBubbleX, kBubbleY, kBubbleWidth, kBubbleHeight);

    canvas_set_font(canvas, FontSecondary);
    char text[40] = "Charge me!\nDon't forget!";
    if(!answered) {
        // The longest countdown fits: 4294967295 seconds make 30 characters plus the terminator,
        // within the 40 bytes.
        snprintf(text, sizeof(text), "Charge me!\nOff in %lus!", static_cast<unsigned long>(model->time_left_sec));
    }
    elements_multiline_text_aligned(canvas, kBubbleX + 8, kBubbleY + 4, AlignLeft, AlignTop, text);

    // Once there is an answer the buttons go, since input would not take a second one.
    if(answered) {
        canvas_draw_str_aligned(canvas, 64, 63, AlignCenter, AlignBottom, "Hold a second...");
    } else {
        elements_button_left(canvas, "Cancel");
        elements_button_center(canvas, "OK");
        elements_button_right(canvas, "Hide");
    }
}

PowerOffResponse answer_of(InputKey key) {
    switch(key) {
    case InputKeyLeft:
        return PowerOffResponseCancel;
    case InputKeyOk:
        return PowerOffResponseOk;
    case InputKeyRight:
        return PowerOffResponseHide;
    default:
        // Keys without a button, such as Back, count as no answer; input swallows them.
        return PowerOffResponseDefault;
    }
}

// GUI thread. Every key stops here: nothing behind the warning may act.
bool input(InputEvent* event, void* context) {
    PowerOffView* p = static_cast<PowerOffView*>(context);
    if(event->type != InputTypeShort) return true;
    const PowerOffResponse answer = answer_of(event->key);
    if(answer == PowerOffResponseDefault) return true;
    PowerOffModel* model = static_cast<PowerOffModel*>(view_get_model(p->view));
    // The first answer stands until power_off_view_reset_response: Left followed by OK leaves
    // Cancel. The commit below runs in both cases and passes true just when the model changed.
    const bool first = model->response == PowerOffResponseDefault;
    if(first) model->response = answer;
    view_commit_model(p->view, first);
    return true;
}

} // namespace

extern "C" {

PowerOffView* power_off_view_alloc(void) {
    PowerOffView* p = static_cast<PowerOffView*>(rova_calloc(1, sizeof(PowerOffView)));
    p->view = view_alloc();
    // The input callback gets this pointer back as its context and casts it to PowerOffView.
    view_set_context(p->view, p);
    view_allocate_model(p->view, ViewModelTypeLocking, sizeof(PowerOffModel));
    view_set_draw_callback(p->view, draw);
    view_set_input_callback(p->view, input);
    return p;
}

void power_off_view_free(PowerOffView* p) {
    rova_check(p);
    // This also ends the View handed out by power_off_view_get_view, so that pointer must not be
    // used afterwards.
    view_free(p->view);
    rova_free(p);
}

View* power_off_view_get_view(PowerOffView* p) {
    rova_check(p);
    return p->view;
}

void power_off_view_set_time_left(PowerOffView* p, uint32_t seconds) {
    rova_check(p);
    PowerOffModel* model = static_cast<PowerOffModel*>(view_get_model(p->view));
    model->time_left_sec = seconds;
    view_commit_model(p->view, true);
}

PowerOffResponse power_off_view_get_response(PowerOffView* p) {
    rova_check(p);
    PowerOffModel* model = static_cast<PowerOffModel*>(view_get_model(p->view));
    const PowerOffResponse response = model->response;
    view_commit_model(p->view, false);
    return response;
}

void power_off_view_reset_response(PowerOffView* p) {
    rova_check(p);
    PowerOffModel* model = static_cast<PowerOffModel*>(view_get_model(p->view));
    model->response = PowerOffResponseDefault;
    // Clearing the answer changes the picture: the countdown text and the three buttons come back.
    view_commit_model(p->view, true);
}

} // extern "C"
