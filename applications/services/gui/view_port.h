/**
 * View port: a client's piece of the screen. A draw callback, an input
 * callback, a size, an orientation and an enabled flag; added to one layer of
 * the GUI, which draws it and feeds it key gestures in the GUI thread.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/gui/canvas.h"
#include "applications/services/input/input.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ViewPortOrientationHorizontal = 0,
    ViewPortOrientationHorizontalFlip = 1,
    ViewPortOrientationVertical = 2,
    ViewPortOrientationVerticalFlip = 3,
    ViewPortOrientationMAX = 4,
} ViewPortOrientation;

typedef struct ViewPort ViewPort;

/* Both run in the GUI thread with the GUI lock and the view port's mutex held:
 * they must not add or remove view ports. */
typedef void (*ViewPortDrawCallback)(Canvas* canvas, void* context);
typedef void (*ViewPortInputCallback)(InputEvent* event, void* context);

/* Enabled, horizontal, size 0, no callbacks. */
ViewPort* view_port_alloc(void);
/* The view port must have been removed from its GUI. */
void view_port_free(ViewPort* view_port);

/* Status-bar slots use the width (0 means 8); the height is only stored. */
void view_port_set_width(ViewPort* view_port, uint8_t width);
uint8_t view_port_get_width(const ViewPort* view_port);
void view_port_set_height(ViewPort* view_port, uint8_t height);
uint8_t view_port_get_height(const ViewPort* view_port);

/* Any thread. A change requests a redraw when the view port is added. */
void view_port_enabled_set(ViewPort* view_port, bool enabled);
bool view_port_is_enabled(const ViewPort* view_port);

void view_port_draw_callback_set(ViewPort* view_port, ViewPortDrawCallback callback, void* context);
void view_port_input_callback_set(ViewPort* view_port, ViewPortInputCallback callback, void* context);

/* Any thread: requests a redraw when added and enabled. Requests merge. */
void view_port_update(ViewPort* view_port);

void view_port_set_orientation(ViewPort* view_port, ViewPortOrientation orientation);
ViewPortOrientation view_port_get_orientation(const ViewPort* view_port);

#ifdef __cplusplus
}
#endif
