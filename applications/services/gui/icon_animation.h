/** Icon animations: step through an icon's frames on a periodic kernel timer. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/gui/icon.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IconAnimation IconAnimation;

/* Runs in the kernel timer thread after the frame advanced. */
typedef void (*IconAnimationCallback)(IconAnimation* instance, void* context);

IconAnimation* icon_animation_alloc(const Icon* icon);
/* Stops the animation first. */
void icon_animation_free(IconAnimation* instance);
void icon_animation_set_update_callback(IconAnimation* instance, IconAnimationCallback callback, void* context);
uint8_t icon_animation_get_width(const IconAnimation* instance);
uint8_t icon_animation_get_height(const IconAnimation* instance);
void icon_animation_start(IconAnimation* instance);
void icon_animation_stop(IconAnimation* instance);
bool icon_animation_is_last_frame(const IconAnimation* instance);

#ifdef __cplusplus
}
#endif
