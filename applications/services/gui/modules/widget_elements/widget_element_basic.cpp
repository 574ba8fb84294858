// The plain widget elements: strings, the rich text box, icon, shapes, buttons.
#include "applications/services/gui/elements.h"
#include "widget_element_make.h"
#include "rova/core/check.h"
#include "rova/core/string.h"

using widget_element::make;
using widget_element::model_of;

namespace {

// The text is an owned copy, freed in release, which the free function installed by make calls
// before freeing the record. The other models with text follow the same pattern.
struct StringModel {
    uint8_t x, y;
    Align horizontal, vertical;
    Font font;
    bool multiline;
    RovaString* text;
    void release() {
        rova_string_free(text);
    }
};

struct TextBoxModel {
    uint8_t x, y, width, height;
    Align horizontal, vertical;
    bool strip_to_dots;
    RovaString* text;
    void release() {
        rova_string_free(text);
    }
};

struct ButtonModel {
    GuiButtonType button_type;
    RovaString* text;
    ButtonCallback callback;
    // Handed back to the callback untouched and not freed in release.
    void* context;
    void release() {
        rova_string_free(text);
    }
};

struct IconModel {
    uint8_t x, y;
    // Borrowed pointer: release leaves it alone, so the icon must outlive the element.
    const Icon* icon;
    void release() {}
};

struct FrameModel {
    uint8_t x, y, width, height, radius;
    bool fill;
    void release() {}
};

struct CircleModel {
    uint8_t x, y, radius;
    bool fill;
    void release() {}
};

struct LineModel {
    uint8_t x1, y1, x2, y2;
    void release() {}
};

void draw_string(Canvas* canvas, WidgetElement* e) {
    StringModel* m = model_of<StringModel>(e);
    // Empty text returns before the font is set, so the canvas state stays as it was.
    if(rova_string_empty(m->text)) return;
    canvas_set_font(canvas, m->font);
    if(m->multiline) {
        elements_multiline_text_aligned(canvas, m->x, m->y, m->horizontal, m->vertical, rova_string_get_cstr(m->text));
    } else {
        canvas_draw_str_aligned(canvas, m->x, m->y, m->horizontal, m->vertical, rova_string_get_cstr(m->text));
    }
}

void draw_text_box(Canvas* canvas, WidgetElement* e) {
    TextBoxModel* m = model_of<TextBoxModel>(e);
    elements_text_box(canvas, m->x, m->y, m->width, m->height, m->horizontal, m->vertical,
                      rova_string_get_cstr(m->text), m->strip_to_dots);
}

// Sets colour and font itself, so the label does not depend on what earlier elements left on the
// canvas. Position is not stored; the button type alone picks the helper that draws it.
void draw_button(Canvas* canvas, WidgetElement* e) {
    ButtonModel* m = model_of<ButtonModel>(e);
    canvas_set_color(canvas, ColorBlack);
    canvas_set_font(canvas, FontSecondary);
    const char* text = rova_string_get_cstr(m->text);
    if(m->button_type == GuiButtonTypeLeft) {
        elements_button_left(canvas, text);
    } else if(m->button_type == GuiButtonTypeRight) {
        elements_button_right(canvas, text);
    } else {
        elements_button_center(canvas, text);
    }
}

// Maps the button type to one key and reports events of that key as consumed, whatever their type.
// Press, release and repeat therefore all reach the callback, which has to filter on the type it
// receives.
bool button_input(InputEvent* event, WidgetElement* e) {
    ButtonModel* m = model_of<ButtonModel>(e);
    // Without a callback the key stays unconsumed, leaving it to whoever handles the event next.
    if(!m->callback) return false;
    // Indexed by GuiButtonType, so the order must follow the enum values: Left is 0, Center is 1
    // and maps to Ok, Right is 2.
    constexpr InputKey kKeys[] = {InputKeyLeft, InputKeyOk, InputKeyRight};
    if(event->key != kKeys[m->button_type]) return false;
    m->callback(m->button_type, event->type, m->context);
    return true;
}

void draw_icon(Canvas* canvas, WidgetElement* e) {
    IconModel* m = model_of<IconModel>(e);
    // A null icon is accepted at creation and simply draws nothing.
    if(m->icon) canvas_draw_icon(canvas, m->x, m->y, m->icon);
}

// One element serves both looks: fill picks a solid rounded box, otherwise only the outline is
// drawn.
void draw_frame(Canvas* canvas, WidgetElement* e) {
    FrameModel* m = model_of<FrameModel>(e);
    if(m->fill) {
        canvas_draw_rbox(canvas, m->x, m->y, m->width, m->height, m->radius);
    } else {
        canvas_draw_rframe(canvas, m->x, m->y, m->width, m->height, m->radius);
    }
}

void draw_circle(Canvas* canvas, WidgetElement* e) {
    CircleModel* m = model_of<CircleModel>(e);
    if(m->fill) {
        canvas_draw_disc(canvas, m->x, m->y, m->radius);
    } else {
        canvas_draw_circle(canvas, m->x, m->y, m->radius);
    }
}

void draw_line(Canvas* canvas, WidgetElement* e) {
    LineModel* m = model_of<LineModel>(e);
    canvas_draw_line(canvas, m->x1, m->y1, m->x2, m->y2);
}

} // namespace

extern "C" {

WidgetElement* widget_element_string_create(uint8_t x, uint8_t y, Align horizontal, Align vertical, Font font,
                                            const char* text, bool multiline) {
    // Checked before make allocates anything, as the text is copied further down.
    rova_check(text);
    StringModel* m = nullptr;
    // make allocates the element and a zeroed record and points m at it. The braces that follow
    // fill the record by position, so reordering the members of StringModel means reordering this
    // list too; x and y share a type and would swap silently.
    WidgetElement* e = make(draw_string, nullptr, &m);
    *m = {x, y, horizontal, vertical, font, multiline, rova_string_alloc_set_str(text)};
    return e;
}

WidgetElement* widget_element_text_box_create(uint8_t x, uint8_t y, uint8_t width, uint8_t height, Align horizontal,
                                              Align vertical, const char* text, bool strip_to_dots) {
    rova_check(text);
    TextBoxModel* m = nullptr;
    WidgetElement* e = make(draw_text_box, nullptr, &m);
    *m = {x, y, width, height, horizontal, vertical, strip_to_dots, rova_string_alloc_set_str(text)};
    return e;
}

WidgetElement* widget_element_button_create(GuiButtonType button_type, const char* text, ButtonCallback callback,
                                            void* context) {
    rova_check(text);
    // button_input uses the type as an index into a three-entry key table, so a value above Right
    // must not get in. draw_button would not notice, since it treats anything other than Left and
    // Right as Center.
    rova_check(button_type <= GuiButtonTypeRight, "Unknown button type");
    ButtonModel* m = nullptr;
    WidgetElement* e = make(draw_button, button_input, &m);
    *m = {button_type, rova_string_alloc_set_str(text), callback, context};
    return e;
}

WidgetElement* widget_element_icon_create(uint8_t x, uint8_t y, const Icon* icon) {
    IconModel* m = nullptr;
    WidgetElement* e = make(draw_icon, nullptr, &m);
    *m = {x, y, icon};
    return e;
}

// Backs widget_add_rect_element. No input function is passed, so the widget skips this element
// when it hands out events.
WidgetElement* widget_element_frame_create(uint8_t x, uint8_t y, uint8_t width, uint8_t height, uint8_t radius,
                                           bool fill) {
    FrameModel* m = nullptr;
    WidgetElement* e = make(draw_frame, nullptr, &m);
    *m = {x, y, width, height, radius, fill};
    return e;
}

WidgetElement* widget_element_circle_create(uint8_t x, uint8_t y, uint8_t radius, bool fill) {
    CircleModel* m = nullptr;
    WidgetElement* e = make(draw_circle, nullptr, &m);
    *m = {x, y, radius, fill};
    return e;
}

// Both end points are stored as given, in canvas coordinates; nothing is ordered or clipped here.
WidgetElement* widget_element_line_create(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
    LineModel* m = nullptr;
    WidgetElement* e = make(draw_line, nullptr, &m);
    *m = {x1, y1, x2, y2};
    return e;
}

} // extern "C"
