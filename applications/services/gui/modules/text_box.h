/**
 * Text box: a scrollable text viewer in the secondary or the keyboard font,
 * opening at the start or the end. The text is borrowed: it must stay valid
 * and unchanged while set.
 */
#pragma once

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TextBox TextBox;

typedef enum {
    TextBoxFontText = 0, /* FontSecondary */
    TextBoxFontHex = 1, /* FontKeyboard */
} TextBoxFont;

typedef enum {
    TextBoxFocusStart = 0,
    TextBoxFocusEnd = 1,
} TextBoxFocus;

TextBox* text_box_alloc(void);
void text_box_free(TextBox* text_box);
View* text_box_get_view(TextBox* text_box);
/* Font Text, focus Start, no text. */
void text_box_reset(TextBox* text_box);
/* Not null; laid out again at the next draw. */
void text_box_set_text(TextBox* text_box, const char* text);
/* Font and focus take effect when the text is laid out next. */
void text_box_set_font(TextBox* text_box, TextBoxFont font);
void text_box_set_focus(TextBox* text_box, TextBoxFocus focus);

#ifdef __cplusplus
}
#endif
