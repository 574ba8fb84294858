/** Icon animation internals for the canvas. */
#pragma once

#include "applications/services/gui/icon_animation.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Blob of the current frame. */
const uint8_t* icon_animation_get_current_frame(const IconAnimation* instance);
/* Current frame index (tests and the canvas). */
uint8_t icon_animation_get_frame(const IconAnimation* instance);

#ifdef __cplusplus
}
#endif
