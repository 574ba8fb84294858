/**
 * A widget element: its own drawing, input and release over a record it owns.
 */
#pragma once

#include "applications/services/gui/modules/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

struct WidgetElement {
    /* May be null, in which case the widget skips the element when drawing. */
    void (*draw)(Canvas* canvas, WidgetElement* element);
    /* Null for elements that take no input; true when consumed. */
    bool (*input)(InputEvent* event, WidgetElement* element);
    /* Must release the model and the element itself, because the widget only drops its pointer
       afterwards. */
    void (*free)(WidgetElement* element);
    /* Private record whose type only the element's own functions know; they cast it back, so
       functions and record type must match. */
    void* model;
    /* Null until widget_add_element stores the owning widget here. */
    Widget* parent;
};

/* The element constructors behind the widget_add_* calls. */
WidgetElement* widget_element_string_create(uint8_t x, uint8_t y, Align horizontal, Align vertical, Font font,
                                            const char* text, bool multiline);
WidgetElement* widget_element_text_box_create(uint8_t x, uint8_t y, uint8_t width, uint8_t height, Align horizontal,
                                              Align vertical, const char* text, bool strip_to_dots);
/* Uses 4 of the given width for the scroll bar side, so width must be greater than 4. */
WidgetElement* widget_element_text_scroll_create(uint8_t x, uint8_t y, uint8_t width, uint8_t height,
                                                 const char* text);
/* The callback may be null: the button is then drawn but consumes no input. */
WidgetElement* widget_element_button_create(GuiButtonType button_type, const char* text, ButtonCallback callback,
                                            void* context);
WidgetElement* widget_element_icon_create(uint8_t x, uint8_t y, const Icon* icon);
WidgetElement* widget_element_frame_create(uint8_t x, uint8_t y, uint8_t width, uint8_t height, uint8_t radius,
                                           bool fill);
WidgetElement* widget_element_circle_create(uint8_t x, uint8_t y, uint8_t radius, bool fill);
WidgetElement* widget_element_line_create(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2);

#ifdef __cplusplus
}
#endif
