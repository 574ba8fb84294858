/*
 * Shows a full-screen notice that the USB cable may be pulled, as white text on a black band
 * between two pictures. The view has no model and sets no input callback, so draw depends on
 * nothing but the canvas.
 */
#include "applications/services/power/views/power_unplug_usb.h"

#include "applications/services/gui/elements.h"
#include "assets_icons.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"

struct PowerUnplugUsbView {
    View* view;
};

namespace {

// The cable's plug above the band, the socket below it.
constexpr int32_t kBandY = 15;
// Counting rows from 0, the upper picture fills 0 to 13, the band 15 to 51 and the lower picture
// 54 to 63. The text is centred on row 15 + 37 / 2 = 33.
constexpr size_t kBandHeight = 37;

void draw(Canvas* canvas, void* model) {
    (void)model;
    canvas_set_color(canvas, ColorBlack);
    canvas_draw_icon(canvas, 0, 0, &I_Unplug_bg_top_128x14);
    canvas_draw_box(canvas, 0, kBandY, 128, kBandHeight);
    canvas_draw_icon(canvas, 0, 54, &I_Unplug_bg_bottom_128x10);
    canvas_set_color(canvas, ColorWhite);
    canvas_set_font(canvas, FontPrimary);
    elements_multiline_text_aligned(
        canvas, 64, kBandY + kBandHeight / 2, AlignCenter, AlignCenter, "It's now safe to unplug\nthe USB cable");
    canvas_set_color(canvas, ColorBlack);
}

} // namespace

extern "C" {

PowerUnplugUsbView* power_unplug_usb_view_alloc(void) {
    PowerUnplugUsbView* p = static_cast<PowerUnplugUsbView*>(rova_calloc(1, sizeof(PowerUnplugUsbView)));
    p->view = view_alloc();
    view_set_context(p->view, p);
    view_set_draw_callback(p->view, draw);
    return p;
}

void power_unplug_usb_view_free(PowerUnplugUsbView* p) {
    rova_check(p);
    view_free(p->view);
    rova_free(p);
}

View* power_unplug_usb_view_get_view(PowerUnplugUsbView* p) {
    rova_check(p);
    return p->view;
}

} // extern "C"
