/*
 * Draws a dialog from a locked view model and turns events on labelled keys into one result code
 * for the owner. The setters write the model under its lock and commit with a redraw; draw reads
 * the same model, and input checks which labels are set before it reports. An empty string stands
 * for an absent part: it is not drawn, and an empty key label also disables that key. The
 * callback, its context and the extended-events flag sit in DialogEx itself, outside the locked
 * model.
 */
#include "applications/services/gui/modules/dialog_ex.h"

#include <initializer_list>

#include "applications/services/gui/elements.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/string.h"

namespace {

// The string is allocated once in dialog_ex_alloc and freed in dialog_ex_free. In between only its
// content changes, so draw and the setters need no null check.
struct TextElement {
    RovaString* text;
    uint8_t x, y;
    Align horizontal, vertical;
};

struct IconElement {
    int8_t x, y;
    const Icon* icon;
};

struct DialogExModel {
    TextElement header;
    TextElement text;
    IconElement icon;
    RovaString* left_text;
    RovaString* center_text;
    RovaString* right_text;
};

void set_text(RovaString* string, const char* text) {
    rova_string_set_str(string, text ? text : "");
}

void draw_text(Canvas* canvas, const TextElement& e, Font font) {
    if(rova_string_empty(e.text)) return;
    canvas_set_font(canvas, font);
    elements_multiline_text_aligned(canvas, e.x, e.y, e.horizontal, e.vertical, rova_string_get_cstr(e.text));
}

void draw(Canvas* canvas, void* data) {
    DialogExModel* model = static_cast<DialogExModel*>(data);
    canvas_set_color(canvas, ColorBlack);
    if(model->icon.icon) canvas_draw_icon(canvas, model->icon.x, model->icon.y, model->icon.icon);
    draw_text(canvas, model->header, FontPrimary);
    draw_text(canvas, model->text, FontSecondary);
    // draw_text returns before setting its font when the text is empty, so the font for the key
    // labels is selected here.
    canvas_set_font(canvas, FontSecondary);
    if(!rova_string_empty(model->left_text)) elements_button_left(canvas, rova_string_get_cstr(model->left_text));
    if(!rova_string_empty(model->center_text)) {
        elements_button_center(canvas, rova_string_get_cstr(model->center_text));
    }
    if(!rova_string_empty(model->right_text)) elements_button_right(canvas, rova_string_get_cstr(model->right_text));
}

} // namespace

struct DialogEx {
    View* view;
    void* context;
    DialogExResultCallback callback;
    bool enable_extended_events;
};

namespace {

// Must be followed by view_commit_model on the same view; the setters pass true there to have the
// change drawn.
DialogExModel* lock(DialogEx* d) {
    return static_cast<DialogExModel*>(view_get_model(d->view));
}

bool input(InputEvent* event, void* context) {
    DialogEx* d = static_cast<DialogEx*>(context);
    if(!d->callback) return false;
    // Which key has a label, read under the lock; the callback runs without it.
    DialogExModel* model = lock(d);
    const bool has_left = !rova_string_empty(model->left_text);
    const bool has_center = !rova_string_empty(model->center_text);
    const bool has_right = !rova_string_empty(model->right_text);
    view_commit_model(d->view, false);

    // The results form three groups of three, ordered left, center, right, so a group's first
    // value plus the key's offset gives the code: releasing the right key is 6 + 2 = 8,
    // DialogExReleaseRight. Reordering the enum breaks this sum.
    int offset = -1;
    if(event->key == InputKeyLeft && has_left) offset = 0;
    if(event->key == InputKeyOk && has_center) offset = 1;
    if(event->key == InputKeyRight && has_right) offset = 2;
    if(offset < 0) return false;
    int base = -1;
    if(event->type == InputTypeShort) base = DialogExResultLeft;
    if(d->enable_extended_events && event->type == InputTypePress) base = DialogExPressLeft;
    if(d->enable_extended_events && event->type == InputTypeRelease) base = DialogExReleaseLeft;
    // Other event types such as repeat, and press or release while extended events are off, end
    // here unconsumed even on a labelled key.
    if(base < 0) return false;
    d->callback(static_cast<DialogExResult>(base + offset), d->context);
    return true;
}

// The strings are emptied, not freed, so the setters can go on using them after a reset.
void clear_model(DialogExModel* model) {
    model->icon.icon = nullptr;
    rova_string_reset(model->header.text);
    rova_string_reset(model->text.text);
    rova_string_reset(model->left_text);
    rova_string_reset(model->center_text);
    rova_string_reset(model->right_text);
}

} // namespace

extern "C" {

DialogEx* dialog_ex_alloc(void) {
    DialogEx* d = static_cast<DialogEx*>(rova_calloc(1, sizeof(DialogEx)));
    d->view = view_alloc();
    view_set_context(d->view, d);
    view_allocate_model(d->view, ViewModelTypeLocking, sizeof(DialogExModel));
    view_set_draw_callback(d->view, draw);
    view_set_input_callback(d->view, input);
    // The strings have to exist before the first draw or setter, since neither checks the
    // pointers.
    DialogExModel* model = lock(d);
    for(TextElement* e : {&model->header, &model->text}) {
        e->text = rova_string_alloc();
        e->horizontal = AlignLeft;
        e->vertical = AlignBottom;
    }
    model->left_text = rova_string_alloc();
    model->center_text = rova_string_alloc();
    model->right_text = rova_string_alloc();
    view_commit_model(d->view, false);
    return d;
}

// The strings are reached through the view's model, so they are freed before view_free; d goes
// last because d->view is needed until then.
void dialog_ex_free(DialogEx* d) {
    rova_check(d);
    DialogExModel* model = lock(d);
    for(RovaString* s : {model->header.text, model->text.text, model->left_text, model->center_text,
                         model->right_text}) {
        rova_string_free(s);
    }
    view_commit_model(d->view, false);
    view_free(d->view);
    rova_free(d);
}

View* dialog_ex_get_view(DialogEx* d) {
    rova_check(d);
    return d->view;
}

void dialog_ex_set_result_callback(DialogEx* d, DialogExResultCallback callback) {
    rova_check(d);
    d->callback = callback;
}

void dialog_ex_set_context(DialogEx* d, void* context) {
    rova_check(d);
    d->context = context;
}

// The member pointer picks header or text. Text, position and alignment change under one lock, so
// a redraw cannot show the new text at the old place.
static void set_element(DialogEx* d, TextElement DialogExModel::*which, const char* text, uint8_t x, uint8_t y,
                        Align horizontal, Align vertical) {
    rova_check(d);
    DialogExModel* model = lock(d);
    TextElement& e = model->*which;
    set_text(e.text, text);
    e.x = x;
    e.y = y;
    e.horizontal = horizontal;
    e.vertical = vertical;
    view_commit_model(d->view, true);
}

void dialog_ex_set_header(DialogEx* d, const char* text, uint8_t x, uint8_t y, Align horizontal, Align vertical) {
    set_element(d, &DialogExModel::header, text, x, y, horizontal, vertical);
}

void dialog_ex_set_text(DialogEx* d, const char* text, uint8_t x, uint8_t y, Align horizontal, Align vertical) {
    set_element(d, &DialogExModel::text, text, x, y, horizontal, vertical);
}

void dialog_ex_set_icon(DialogEx* d, int8_t x, int8_t y, const Icon* icon) {
    rova_check(d);
    DialogExModel* model = lock(d);
    // Only the icon's pointer is stored, so the icon must live as long as the dialog shows it.
    model->icon = {x, y, icon};
    view_commit_model(d->view, true);
}

static void set_button(DialogEx* d, RovaString* DialogExModel::*which, const char* text) {
    rova_check(d);
    DialogExModel* model = lock(d);
    set_text(model->*which, text);
    view_commit_model(d->view, true);
}

void dialog_ex_set_left_button_text(DialogEx* d, const char* text) {
    set_button(d, &DialogExModel::left_text, text);
}

void dialog_ex_set_center_button_text(DialogEx* d, const char* text) {
    set_button(d, &DialogExModel::center_text, text);
}

void dialog_ex_set_right_button_text(DialogEx* d, const char* text) {
    set_button(d, &DialogExModel::right_text, text);
}

// The extended-events flag keeps its value here, so a dialog reused with a new callback reports
// press and release as before.
void dialog_ex_reset(DialogEx* d) {
    rova_check(d);
    clear_model(lock(d));
    view_commit_model(d->view, true);
    d->callback = nullptr;
    d->context = nullptr;
}

void dialog_ex_enable_extended_events(DialogEx* d) {
    rova_check(d);
    d->enable_extended_events = true;
}

void dialog_ex_disable_extended_events(DialogEx* d) {
    rova_check(d);
    d->enable_extended_events = false;
}

} // extern "C"
