/**
 * Loading: a centred busy animation that swallows every key; and the empty
 * screen, a view that draws and consumes nothing.
 */
#pragma once

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Loading Loading;
Loading* loading_alloc(void);
void loading_free(Loading* loading);
View* loading_get_view(Loading* loading);

typedef struct EmptyScreen EmptyScreen;
EmptyScreen* empty_screen_alloc(void);
void empty_screen_free(EmptyScreen* empty_screen);
View* empty_screen_get_view(EmptyScreen* empty_screen);

#ifdef __cplusplus
}
#endif
