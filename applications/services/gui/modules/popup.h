/**
 * Popup: a header, a text and an icon that close on any short key press or,
 * with the timeout enabled, when its one-shot timer runs out. Texts are not
 * copied: they must outlive the popup's display.
 */
#pragma once

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Popup Popup;
typedef void (*PopupCallback)(void* context);

Popup* popup_alloc(void);
void popup_free(Popup* popup);
View* popup_get_view(Popup* popup);
/* Called on a short press, or from the timer thread when the timeout runs out. */
void popup_set_callback(Popup* popup, PopupCallback callback);
void popup_set_context(Popup* popup, void* context);
/* Null text: not drawn. */
void popup_set_header(Popup* popup, const char* text, uint8_t x, uint8_t y, Align horizontal, Align vertical);
void popup_set_text(Popup* popup, const char* text, uint8_t x, uint8_t y, Align horizontal, Align vertical);
void popup_set_icon(Popup* popup, int8_t x, int8_t y, const Icon* icon);
/* Milliseconds from entering the view; at least one tick. */
void popup_set_timeout(Popup* popup, uint32_t timeout_in_ms);
void popup_enable_timeout(Popup* popup);
void popup_disable_timeout(Popup* popup);
/* Everything cleared, timeout disabled with period 0. */
void popup_reset(Popup* popup);

#ifdef __cplusplus
}
#endif
