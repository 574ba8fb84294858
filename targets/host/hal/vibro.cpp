// The vibration motor. Changes are logged at Trace, as the LED's are.
#include "hal/rova_hal_vibro.h"

#include <atomic>

#include "rova/core/log.h"
#include "targets/host/hal/vibro_host.h"

namespace {

std::atomic<bool> g_on{false};

} // namespace

extern "C" {

void rova_hal_vibro_init(void) {
    g_on.store(false);
}

void rova_hal_vibro_on(bool value) {
    if(g_on.exchange(value) != value) {
        ROVA_LOG_T("RovaHalVibro", "%s", value ? "on" : "off");
    }
}

bool host_vibro_is_on(void) {
    return g_on.load();
}

} // extern "C"
