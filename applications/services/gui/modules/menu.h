/**
 * Menu: the main-menu list, three rows with icons and the selected one large
 * in the middle; the selected icon animates while the view is shown.
 */
#pragma once

#include <stdint.h>

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Menu Menu;
typedef void (*MenuItemCallback)(void* context, uint32_t index);

Menu* menu_alloc(void);
void menu_free(Menu* menu);
View* menu_get_view(Menu* menu);
/* The label is borrowed; a null icon stands for the plug-ins icon. */
void menu_add_item(Menu* menu, const char* label, const Icon* icon, uint32_t index, MenuItemCallback callback,
                   void* context);
void menu_reset(Menu* menu);
/* An array position; ignored when out of range. */
void menu_set_selected_item(Menu* menu, uint32_t position);

#ifdef __cplusplus
}
#endif
