/** Icon record layout: for the compiled asset tables and other makers of constant icons. */
#pragma once

#include "applications/services/gui/icon.h"

struct Icon {
    const uint16_t width;
    const uint16_t height;
    const uint8_t frame_count;
    /* Frames per second; 0 for a still icon. */
    const uint8_t frame_rate;
    const uint8_t* const* frames;
};
