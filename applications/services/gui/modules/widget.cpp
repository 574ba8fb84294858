/*
 * Keeps an ordered list of elements inside a view's locked model and lets those elements do all
 * the drawing and input handling. The view calls back into draw and input, which walk the list and
 * skip elements that lack the matching function. The add functions for strings, shapes and the
 * like build an element and pass it to widget_add_element, the one place where the list grows.
 * Code outside the draw callback reaches the model through lock, and each such access must end in
 * view_commit_model, whose flag says whether to redraw.
 */
#include "applications/services/gui/modules/widget.h"

#include "applications/services/gui/modules/module_array.h"
#include "applications/services/gui/modules/widget_elements/widget_element.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

struct WidgetModel {
    ModuleArray<WidgetElement*> elements;
};

void draw(Canvas* canvas, void* data) {
    WidgetModel* m = static_cast<WidgetModel*>(data);
    canvas_clear(canvas);
    // List order is paint order, so an element added later covers earlier ones where they overlap.
    for(WidgetElement* e : m->elements) {
        if(e->draw) e->draw(canvas, e);
    }
}

// Each element's own free function releases both its model and the element, so the pointers are
// dangling until clear empties the list. The caller must hold the model.
void free_elements(WidgetModel* m) {
    for(WidgetElement* e : m->elements) e->free(e);
    m->elements.clear();
}

} // namespace

struct Widget {
    View* view;
};

namespace {

// Takes hold of the model; the caller has to pair this with view_commit_model on the same view.
WidgetModel* lock(Widget* w) {
    return static_cast<WidgetModel*>(view_get_model(w->view));
}

bool input(InputEvent* event, void* context) {
    Widget* w = static_cast<Widget*>(context);
    bool consumed = false;
    WidgetModel* m = lock(w);
    for(WidgetElement* e : m->elements) {
        // The |= does not short-circuit, so an element still gets the event after an earlier one
        // has consumed it.
        if(e->input) consumed |= e->input(event, e);
    }
    // Redraws even when nothing was consumed.
    view_commit_model(w->view, true);
    return consumed;
}

} // namespace

extern "C" {

Widget* widget_alloc(void) {
    Widget* w = static_cast<Widget*>(rova_calloc(1, sizeof(Widget)));
    w->view = view_alloc();
    view_set_context(w->view, w);
    // The view is told only a size, so no WidgetModel constructor or destructor runs; widget_free
    // releases the array by hand for that reason.
    view_allocate_model(w->view, ViewModelTypeLocking, sizeof(WidgetModel));
    view_set_draw_callback(w->view, draw);
    view_set_input_callback(w->view, input);
    return w;
}

void widget_free(Widget* w) {
    rova_check(w);
    WidgetModel* m = lock(w);
    // Elements go first, then the array storage, and the view last because it holds the model both
    // live in.
    free_elements(m);
    m->elements.release();
    view_commit_model(w->view, false);
    view_free(w->view);
    rova_free(w);
}

void widget_reset(Widget* w) {
    rova_check(w);
    free_elements(lock(w));
    view_commit_model(w->view, true);
}

View* widget_get_view(Widget* w) {
    rova_check(w);
    return w->view;
}

void widget_add_element(Widget* w, WidgetElement* element) {
    // A free function is mandatory since free_elements calls it without a null test; draw and
    // input may be null.
    rova_check(w && element && element->free);
    WidgetModel* m = lock(w);
    element->parent = w;
    m->elements.push_back() = element;
    view_commit_model(w->view, true);
}

// The final false selects single-line drawing; the multiline variant below shares the same element
// and passes true.
void widget_add_string_element(Widget* w, uint8_t x, uint8_t y, Align horizontal, Align vertical, Font font,
                               const char* text) {
    widget_add_element(w, widget_element_string_create(x, y, horizontal, vertical, font, text, false));
}

void widget_add_string_multiline_element(Widget* w, uint8_t x, uint8_t y, Align horizontal, Align vertical,
                                         Font font, const char* text) {
    widget_add_element(w, widget_element_string_create(x, y, horizontal, vertical, font, text, true));
}

void widget_add_text_box_element(Widget* w, uint8_t x, uint8_t y, uint8_t width, uint8_t height, Align horizontal,
                                 Align vertical, const char* text, bool strip_to_dots) {
    widget_add_element(w, widget_element_text_box_create(x, y, width, height, horizontal, vertical, text,
                                                         strip_to_dots));
}

void widget_add_text_scroll_element(Widget* w, uint8_t x, uint8_t y, uint8_t width, uint8_t height,
                                    const char* text) {
    widget_add_element(w, widget_element_text_scroll_create(x, y, width, height, text));
}

void widget_add_button_element(Widget* w, GuiButtonType button_type, const char* text, ButtonCallback callback,
                               void* context) {
    widget_add_element(w, widget_element_button_create(button_type, text, callback, context));
}

void widget_add_icon_element(Widget* w, uint8_t x, uint8_t y, const Icon* icon) {
    widget_add_element(w, widget_element_icon_create(x, y, icon));
}

void widget_add_rect_element(Widget* w, uint8_t x, uint8_t y, uint8_t width, uint8_t height, uint8_t radius,
                             bool fill) {
    widget_add_element(w, widget_element_frame_create(x, y, width, height, radius, fill));
}

void widget_add_circle_element(Widget* w, uint8_t x, uint8_t y, uint8_t radius, bool fill) {
    widget_add_element(w, widget_element_circle_create(x, y, radius, fill));
}

void widget_add_line_element(Widget* w, uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
    widget_add_element(w, widget_element_line_create(x1, y1, x2, y2));
}

} // extern "C"
