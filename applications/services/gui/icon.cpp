/*
 * Reads the constant fields of an icon record for callers that hold only the opaque type, after a
 * null check.
 */
#include "applications/services/gui/icon_record.h"

#include "rova/core/check.h"

extern "C" {

uint16_t icon_get_width(const Icon* icon) {
    rova_check(icon);
    return icon->width;
}

uint16_t icon_get_height(const Icon* icon) {
    rova_check(icon);
    return icon->height;
}

uint8_t icon_get_frame_count(const Icon* icon) {
    rova_check(icon);
    return icon->frame_count;
}

const uint8_t* icon_get_frame_data(const Icon* icon, uint32_t frame) {
    rova_check(icon);
    rova_check(frame < icon->frame_count);
    return icon->frames[frame];
}

// Shares the frame check, so an icon with no frames fails here too.
const uint8_t* icon_get_data(const Icon* icon) {
    return icon_get_frame_data(icon, 0);
}

} // extern "C"
