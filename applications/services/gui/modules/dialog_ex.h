/**
 * Dialog with a header, a text, an icon and up to three soft keys. Texts are
 * copied (null is stored as empty); the result callback runs in the thread
 * that handles the view's input.
 */
#pragma once

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DialogEx DialogEx;

typedef enum {
    DialogExResultLeft = 0,
    DialogExResultCenter = 1,
    DialogExResultRight = 2,
    DialogExPressLeft = 3,
    DialogExPressCenter = 4,
    DialogExPressRight = 5,
    DialogExReleaseLeft = 6,
    DialogExReleaseCenter = 7,
    DialogExReleaseRight = 8,
} DialogExResult;

typedef void (*DialogExResultCallback)(DialogExResult result, void* context);

DialogEx* dialog_ex_alloc(void);
void dialog_ex_free(DialogEx* dialog_ex);
View* dialog_ex_get_view(DialogEx* dialog_ex);
/* Without a callback the dialog consumes no key. */
void dialog_ex_set_result_callback(DialogEx* dialog_ex, DialogExResultCallback callback);
void dialog_ex_set_context(DialogEx* dialog_ex, void* context);
void dialog_ex_set_header(DialogEx* dialog_ex, const char* text, uint8_t x, uint8_t y, Align horizontal,
                          Align vertical);
void dialog_ex_set_text(DialogEx* dialog_ex, const char* text, uint8_t x, uint8_t y, Align horizontal,
                        Align vertical);
/* A null icon removes it. */
void dialog_ex_set_icon(DialogEx* dialog_ex, int8_t x, int8_t y, const Icon* icon);
void dialog_ex_set_left_button_text(DialogEx* dialog_ex, const char* text);
void dialog_ex_set_center_button_text(DialogEx* dialog_ex, const char* text);
void dialog_ex_set_right_button_text(DialogEx* dialog_ex, const char* text);
/* No icon, texts emptied (positions kept), no callback or context. */
void dialog_ex_reset(DialogEx* dialog_ex);
/* Press and release of a labelled key are reported too. */
void dialog_ex_enable_extended_events(DialogEx* dialog_ex);
void dialog_ex_disable_extended_events(DialogEx* dialog_ex);

#ifdef __cplusplus
}
#endif
