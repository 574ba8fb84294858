/**
 * A small compiled-in application that shows the GUI at work before the
 * loader exists: a view dispatcher, two scenes and a counter view with a
 * locking model. Up and Down change the count, OK shows it on the second
 * scene, Back goes back and finally leaves.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Application entry: runs until the user leaves; opens the record "gui". */
int32_t gui_demo_app(void* p);

#ifdef __cplusplus
}
#endif
