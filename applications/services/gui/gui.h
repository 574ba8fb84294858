/**
 * GUI service: owns the display. Clients add view ports to one of five
 * layers; the service thread ("GuiSrv", record "gui") redraws the layers and
 * the status bar into the one canvas and routes every key gesture to exactly
 * one view port. A null GUI or view port is a failed check everywhere.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "applications/services/gui/canvas.h"
#include "applications/services/gui/view_port.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "gui"

typedef enum {
    GuiLayerDesktop = 0, /* whole screen, under the status bar */
    GuiLayerWindow = 1, /* 0,13 128x51, under the status bar */
    GuiLayerStatusBarLeft = 2, /* slots packed from the left */
    GuiLayerStatusBarRight = 3, /* slots packed from the right */
    GuiLayerFullscreen = 4, /* whole screen, no status bar */
    GuiLayerMAX = 5,
} GuiLayer;

typedef CanvasCommitCallback GuiCanvasCommitCallback;

typedef struct Gui Gui;

/* The view port becomes the top of the layer. Vertical view ports only go to
 * GuiLayerFullscreen; adding one twice is a failed check. */
void gui_add_view_port(Gui* gui, ViewPort* view_port, GuiLayer layer);
/* Also cancels a key gesture that targets the view port. */
void gui_remove_view_port(Gui* gui, ViewPort* view_port);
void gui_view_port_send_to_front(Gui* gui, ViewPort* view_port);
void gui_view_port_send_to_back(Gui* gui, ViewPort* view_port);
/* Enabled view ports in the layer. */
size_t gui_active_view_port_count(Gui* gui, GuiLayer layer);

/* Lock screen mode: only the desktop is drawn and gets keys. */
void gui_set_lockdown(Gui* gui, bool lockdown);

/* Takes the whole canvas (blank, horizontal); the caller draws and commits.
 * Redraws stop; keys go only to a view port that holds a gesture. */
Canvas* gui_direct_draw_acquire(Gui* gui);
/* Blanks the screen and gives it back to the layers. */
void gui_direct_draw_release(Gui* gui);

/* Called with every committed frame; a new subscriber gets a frame at once. */
void gui_add_framebuffer_callback(Gui* gui, GuiCanvasCommitCallback callback, void* context);
void gui_remove_framebuffer_callback(Gui* gui, GuiCanvasCommitCallback callback, void* context);
size_t gui_get_framebuffer_size(const Gui* gui);

/* Service entry, thread "GuiSrv". Never returns. */
int32_t gui_srv(void* p);

#ifdef __cplusplus
}
#endif
