/**
 * Variable item list: rows of a setting and its current value, changed with
 * Left and Right. Labels are borrowed, value texts copied; callbacks run in
 * the thread that handles the view's input.
 */
#pragma once

#include <stdint.h>

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VariableItemList VariableItemList;
typedef struct VariableItem VariableItem;
typedef void (*VariableItemChangeCallback)(VariableItem* item);
typedef void (*VariableItemListEnterCallback)(void* context, uint32_t index);

VariableItemList* variable_item_list_alloc(void);
void variable_item_list_free(VariableItemList* list);
/* No items. */
void variable_item_list_reset(VariableItemList* list);
View* variable_item_list_get_view(VariableItemList* list);
/* A new row at value index 0 with an empty value text. */
VariableItem* variable_item_list_add(VariableItemList* list, const char* label, uint8_t values_count,
                                     VariableItemChangeCallback change_callback, void* context);
void variable_item_list_set_enter_callback(VariableItemList* list, VariableItemListEnterCallback callback,
                                           void* context);
void variable_item_list_set_selected_item(VariableItemList* list, uint8_t index);
uint8_t variable_item_list_get_selected_item_index(VariableItemList* list);

void variable_item_set_item_label(VariableItem* item, const char* label);
void variable_item_set_current_value_index(VariableItem* item, uint8_t current_value_index);
void variable_item_set_values_count(VariableItem* item, uint8_t values_count);
void variable_item_set_current_value_text(VariableItem* item, const char* current_value_text);
uint8_t variable_item_get_current_value_index(VariableItem* item);
void* variable_item_get_context(VariableItem* item);

#ifdef __cplusplus
}
#endif
