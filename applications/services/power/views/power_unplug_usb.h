/**
 * The view left on screen when the power is off but USB keeps the device
 * running: the cable may go.
 */
#pragma once

#include "applications/services/gui/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PowerUnplugUsbView PowerUnplugUsbView;

PowerUnplugUsbView* power_unplug_usb_view_alloc(void);
void power_unplug_usb_view_free(PowerUnplugUsbView* view);
View* power_unplug_usb_view_get_view(PowerUnplugUsbView* view);

#ifdef __cplusplus
}
#endif
