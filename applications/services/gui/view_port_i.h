/** View port internals: what the GUI service calls. */
#pragma once

#include "applications/services/gui/gui.h"
#include "applications/services/gui/view_port.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The GUI the view port is added to, or null (under the GUI lock). */
void view_port_gui_set(ViewPort* view_port, Gui* gui);
Gui* view_port_gui_get(ViewPort* view_port);

/* GUI thread: draws into the canvas frame the GUI has set. */
void view_port_draw(ViewPort* view_port, Canvas* canvas);
/* GUI thread: remaps a hardware key to the orientation and calls the input callback. */
void view_port_input(ViewPort* view_port, InputEvent* event);

#ifdef __cplusplus
}
#endif
