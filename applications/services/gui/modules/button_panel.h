/**
 * Button panel: a portrait matrix of icon buttons with free icons and labels.
 * Arrows move between occupied places; every Ok event goes to the selected
 * button, and navigation is frozen while Ok is held (for at most a second
 * without Ok events, see ok_hold.h). Icons and label texts are kept.
 */
#pragma once

#include <stdint.h>

#include "applications/services/gui/canvas.h"
#include "applications/services/gui/icon.h"
#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ButtonPanel ButtonPanel;

typedef void (*ButtonItemCallback)(void* context, uint32_t index, InputType type);

ButtonPanel* button_panel_alloc(void);
void button_panel_free(ButtonPanel* button_panel);
View* button_panel_get_view(ButtonPanel* button_panel);
/* Empties the matrix, icons and labels. */
void button_panel_reset(ButtonPanel* button_panel);
/* A matrix of reserve_x columns and reserve_y rows (both non-zero); the selection goes to (0, 0). */
void button_panel_reserve(ButtonPanel* button_panel, size_t reserve_x, size_t reserve_y);
/* A button at matrix place (matrix_place_x, matrix_place_y), drawn at (x, y). */
void button_panel_add_item(ButtonPanel* button_panel, uint32_t index, uint16_t matrix_place_x, uint16_t matrix_place_y,
                           uint16_t x, uint16_t y, const Icon* icon_name, const Icon* icon_name_selected,
                           ButtonItemCallback callback, void* callback_context);
void button_panel_add_icon(ButtonPanel* button_panel, uint16_t x, uint16_t y, const Icon* icon_name);
void button_panel_add_label(ButtonPanel* button_panel, uint16_t x, uint16_t y, Font font, const char* label_str);

#ifdef __cplusplus
}
#endif
