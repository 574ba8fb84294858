// Simulated I2C buses: a device "acknowledges" when its address is in the
// bus's answering set. Writes are taken and dropped, reads give zeros.
#include "hal/rova_hal_i2c.h"

#include <atomic>
#include <mutex>
#include <string.h>

#include "rova/core/check.h"
#include "rova/core/mutex.h"
#include "targets/host/hal/i2c_host.h"

// Models each bus as a lock plus a table of the 128 addresses that can answer; no transferred
// bytes are stored. A transfer must sit between acquire and release: acquire takes the mutex and
// sets held, and answers, which serves transfers and probes alike, checks that flag before it
// looks the address up. The mutex and the power bus's default devices are set up on first use.
struct RovaHalI2cBusHandle {
    const char* name;
    std::once_flag once{};
    RovaMutex* mutex = nullptr;
    std::atomic<bool> held{false};
    std::atomic<bool> devices[128]{};
};

extern "C" {

RovaHalI2cBusHandle rova_hal_i2c_handle_power{"power"};
RovaHalI2cBusHandle rova_hal_i2c_handle_external{"external"};

} // extern "C"

namespace {

// Addresses of the LED driver, the fuel gauge and the charger.
constexpr uint8_t kPowerBusDevices[] = {0x30, 0x55, 0x6B};

void ensure_ready(RovaHalI2cBusHandle* handle) {
    rova_check(handle);
    std::call_once(handle->once, [handle] {
        handle->mutex = rova_mutex_alloc(RovaMutexTypeNormal);
        if(handle == &rova_hal_i2c_handle_power) {
            for(uint8_t address : kPowerBusDevices)
                handle->devices[address].store(true);
        }
    });
}

bool answers(RovaHalI2cBusHandle* handle, uint8_t address8) {
    ensure_ready(handle);
    rova_check(handle->held.load(), "I2C bus used without acquiring it");
    // Callers pass the address shifted left with the read/write bit below it, while the table uses
    // 7 bits: 0x60 and 0x61 both look up 0x30.
    return handle->devices[(address8 >> 1) & 0x7F].load();
}

} // namespace

extern "C" {

void rova_hal_i2c_acquire(RovaHalI2cBusHandle* handle) {
    ensure_ready(handle);
    rova_check(rova_mutex_acquire(handle->mutex, RovaWaitForever) == RovaStatusOk);
    handle->held.store(true);
}

void rova_hal_i2c_release(RovaHalI2cBusHandle* handle) {
    ensure_ready(handle);
    // Cleared while the mutex is still owned; done after the release, it could wipe out the flag
    // of the next thread to acquire the bus.
    handle->held.store(false);
    rova_check(rova_mutex_release(handle->mutex) == RovaStatusOk);
}

bool rova_hal_i2c_is_device_ready(RovaHalI2cBusHandle* handle, uint8_t i2c_addr, uint32_t timeout) {
    (void)timeout;
    return answers(handle, i2c_addr);
}

bool rova_hal_i2c_tx(RovaHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout) {
    (void)timeout;
    rova_check(data || size == 0);
    return answers(handle, address);
}

bool rova_hal_i2c_rx(RovaHalI2cBusHandle* handle, uint8_t address, uint8_t* data, size_t size, uint32_t timeout) {
    (void)timeout;
    rova_check(data || size == 0);
    // Without an answer the buffer is left as it was; zeros are written just on success.
    if(!answers(handle, address)) return false;
    if(size) memset(data, 0, size);
    return true;
}

void host_i2c_set_device(RovaHalI2cBusHandle* handle, uint8_t address7, bool present) {
    ensure_ready(handle);
    rova_check(address7 < 128);
    handle->devices[address7].store(present);
}

void host_i2c_clear_devices(RovaHalI2cBusHandle* handle) {
    ensure_ready(handle);
    for(auto& device : handle->devices)
        device.store(false);
}

bool host_i2c_is_acquired(RovaHalI2cBusHandle* handle) {
    ensure_ready(handle);
    return handle->held.load();
}

} // extern "C"
