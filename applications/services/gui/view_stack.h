/** View stack: up to three views drawn bottom to top as one view; input goes top down. */
#pragma once

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ViewStack ViewStack;

ViewStack* view_stack_alloc(void);
void view_stack_free(ViewStack* view_stack);
View* view_stack_get_view(ViewStack* view_stack);
/* Into the first free slot; a full stack ignores the view. */
void view_stack_add_view(ViewStack* view_stack, View* view);
/* A view that is not in the stack changes nothing. */
void view_stack_remove_view(ViewStack* view_stack, View* view);

#ifdef __cplusplus
}
#endif
