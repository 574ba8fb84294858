/**
 * Widget: a view composed at run time of drawing elements (strings, text
 * boxes, scrolling text, icons, shapes, soft-key buttons), drawn and asked
 * for input in the order they were added. Texts are copied. Element
 * callbacks run with the widget's model held: they may change other views or
 * send events, but must not reset or free this widget.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Widget Widget;
typedef struct WidgetElement WidgetElement;

typedef enum {
    GuiButtonTypeLeft = 0,
    GuiButtonTypeCenter = 1,
    GuiButtonTypeRight = 2,
} GuiButtonType;

typedef void (*ButtonCallback)(GuiButtonType result, InputType type, void* context);

Widget* widget_alloc(void);
void widget_free(Widget* widget);
/* Frees every element. */
void widget_reset(Widget* widget);
View* widget_get_view(Widget* widget);
/* The widget owns the element from here on. */
void widget_add_element(Widget* widget, WidgetElement* element);

void widget_add_string_element(Widget* widget, uint8_t x, uint8_t y, Align horizontal, Align vertical, Font font,
                               const char* text);
void widget_add_string_multiline_element(Widget* widget, uint8_t x, uint8_t y, Align horizontal, Align vertical,
                                         Font font, const char* text);
void widget_add_text_box_element(Widget* widget, uint8_t x, uint8_t y, uint8_t width, uint8_t height,
                                 Align horizontal, Align vertical, const char* text, bool strip_to_dots);
/* Lines may start with ESC 'c' (centre), ESC 'r' (right), ESC '#' (bold), ESC '*' (monospace). */
void widget_add_text_scroll_element(Widget* widget, uint8_t x, uint8_t y, uint8_t width, uint8_t height,
                                    const char* text);
void widget_add_button_element(Widget* widget, GuiButtonType button_type, const char* text, ButtonCallback callback,
                               void* context);
void widget_add_icon_element(Widget* widget, uint8_t x, uint8_t y, const Icon* icon);
void widget_add_rect_element(Widget* widget, uint8_t x, uint8_t y, uint8_t width, uint8_t height, uint8_t radius,
                             bool fill);
void widget_add_circle_element(Widget* widget, uint8_t x, uint8_t y, uint8_t radius, bool fill);
void widget_add_line_element(Widget* widget, uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2);

#ifdef __cplusplus
}
#endif
