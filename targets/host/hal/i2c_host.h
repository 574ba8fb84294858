/**
 * The simulated I2C buses: which 7-bit addresses answer. Only targets/host
 * and tests include this.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hal/rova_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the device at `address7` (0-127) answer, or stop answering. */
void host_i2c_set_device(RovaHalI2cBusHandle* handle, uint8_t address7, bool present);
/* No device answers on the bus. */
void host_i2c_clear_devices(RovaHalI2cBusHandle* handle);
/* Whether a thread holds the bus now. */
bool host_i2c_is_acquired(RovaHalI2cBusHandle* handle);

#ifdef __cplusplus
}
#endif
