/**
 * Button menu: a header and a portrait list of buttons in pages of six.
 * Common buttons see Ok Press and Release (for actions that last while Ok is
 * held), control buttons see Ok Short. Navigation is frozen while Ok is held,
 * for at most a second without Ok events (see ok_hold.h). Labels and the
 * header are kept, not copied.
 */
#pragma once

#include <stdint.h>

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ButtonMenu ButtonMenu;
typedef struct ButtonMenuItem ButtonMenuItem;

typedef enum {
    ButtonMenuItemTypeCommon = 0,
    ButtonMenuItemTypeControl = 1,
} ButtonMenuItemType;

typedef void (*ButtonMenuItemCallback)(void* context, int32_t index, InputType type);

ButtonMenu* button_menu_alloc(void);
void button_menu_free(ButtonMenu* button_menu);
View* button_menu_get_view(ButtonMenu* button_menu);
/* No items, position 0, no header. */
void button_menu_reset(ButtonMenu* button_menu);
ButtonMenuItem* button_menu_add_item(ButtonMenu* button_menu, const char* label, int32_t index,
                                     ButtonMenuItemCallback callback, ButtonMenuItemType type, void* callback_context);
void button_menu_set_header(ButtonMenu* button_menu, const char* header);
/* Selects the first item with that index; no such item leaves the selection. */
void button_menu_set_selected_item(ButtonMenu* button_menu, uint32_t index);

#ifdef __cplusplus
}
#endif
