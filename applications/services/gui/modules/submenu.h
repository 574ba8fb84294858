/**
 * Submenu: a list of text rows to choose from, with an optional header.
 * Setters may be called from any thread; callbacks run in the thread that
 * handles the view's input (the owner's dispatcher).
 */
#pragma once

#include <stdint.h>

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Submenu Submenu;
typedef void (*SubmenuItemCallback)(void* context, uint32_t index);
typedef void (*SubmenuItemCallbackEx)(void* context, InputType input_type, uint32_t index);

Submenu* submenu_alloc(void);
void submenu_free(Submenu* submenu);
View* submenu_get_view(Submenu* submenu);
/* The label is copied; index is the caller's id, reported to the callback on Ok short. */
void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback,
                      void* callback_context);
/* As submenu_add_item; the callback sees every Ok event. */
void submenu_add_item_ex(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallbackEx callback,
                         void* callback_context);
/* The first item with that index gets the new label. */
void submenu_change_item_label(Submenu* submenu, uint32_t index, const char* label);
/* No items, first row selected, no header. */
void submenu_reset(Submenu* submenu);
/* The selected item's index, 0 when the list is empty. */
uint32_t submenu_get_selected_item(Submenu* submenu);
void submenu_set_selected_item(Submenu* submenu, uint32_t index);
/* Copied; null removes the header. */
void submenu_set_header(Submenu* submenu, const char* header);

#ifdef __cplusplus
}
#endif
