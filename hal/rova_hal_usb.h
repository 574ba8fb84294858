/**
 * USB device: which interface configuration the port presents to the host
 * computer. No configuration (null) means the device is not on the bus.
 */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One interface configuration (descriptors and class driver). */
typedef struct RovaHalUsbInterface RovaHalUsbInterface;

/* One CDC serial port: interface 0 of rova_hal_cdc_*. */
extern RovaHalUsbInterface usb_cdc_single;

/* Brings the USB device up with no configuration. Called at most once; the
 * other operations call it themselves when it has not run yet. */
void rova_hal_usb_init(void);

/* Switches to `new_interface` (null: off the bus), handing `context` to its
 * class driver. False, changing nothing, while the configuration is locked. */
bool rova_hal_usb_set_config(RovaHalUsbInterface* new_interface, void* context);
/* The active configuration, or null. */
RovaHalUsbInterface* rova_hal_usb_get_config(void);

/* Keep the configuration from being changed (an RPC session on the port). */
void rova_hal_usb_lock(void);
void rova_hal_usb_unlock(void);
bool rova_hal_usb_is_locked(void);

#ifdef __cplusplus
}
#endif
