/**
 * I2C buses. A bus is held between acquire and release by one thread; every
 * transfer needs it held. Addresses are in the 8-bit form: the 7-bit address
 * shifted left by one.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RovaHalI2cBusHandle RovaHalI2cBusHandle;

/* The bus on the board's power chips. */
extern RovaHalI2cBusHandle rova_hal_i2c_handle_power;
/* The bus on the expansion header: PC0 SCL, PC1 SDA, 100 kHz. */
extern RovaHalI2cBusHandle rova_hal_i2c_handle_external;

/* Threads only; waits until the bus is free. */
void rova_hal_i2c_acquire(RovaHalI2cBusHandle* handle);
void rova_hal_i2c_release(RovaHalI2cBusHandle* handle);

/* True if a device acknowledges `i2c_addr` within `timeout` ms. */
bool rova_hal_i2c_is_device_ready(RovaHalI2cBusHandle* handle, uint8_t i2c_addr, uint32_t timeout);
/* False when the device does not acknowledge or the transfer times out. */
bool rova_hal_i2c_tx(RovaHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout);
bool rova_hal_i2c_rx(RovaHalI2cBusHandle* handle, uint8_t address, uint8_t* data, size_t size, uint32_t timeout);

#ifdef __cplusplus
}
#endif
