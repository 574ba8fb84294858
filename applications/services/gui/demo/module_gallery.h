/**
 * Module gallery: a compiled-in debug application that shows every standard
 * view module with sample content, so each can be tried with the keys and
 * screenshot by tests. A list of the modules comes first; Ok opens one, Back
 * (or the module's own answer) comes back to the list, Back there leaves.
 * Modules get the whole screen, as the golden images of their tests do.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Application entry: runs until the user leaves; opens "gui", "storage" and "dialogs". */
int32_t module_gallery_app(void* p);

#ifdef __cplusplus
}
#endif
