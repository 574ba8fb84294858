/** Icons: constant image assets with one or more frames. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    IconRotation0 = 0,
    IconRotation90 = 1,
    IconRotation180 = 2,
    IconRotation270 = 3,
} IconRotation;

typedef struct Icon Icon;

uint16_t icon_get_width(const Icon* icon);
uint16_t icon_get_height(const Icon* icon);
uint8_t icon_get_frame_count(const Icon* icon);
/* Frame blob; a frame index outside the icon is a failed check. */
const uint8_t* icon_get_frame_data(const Icon* icon, uint32_t frame);
const uint8_t* icon_get_data(const Icon* icon);

#ifdef __cplusplus
}
#endif
