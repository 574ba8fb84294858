// The vibration motor. Changes are logged at Trace, as the LED's are.
#include "hal/rova_hal_vibro.h"

#include <atomic>

#include "rova/core/log.h"
#include "targets/host/hal/outputs_host.h"
#include "targets/host/hal/vibro_host.h"

namespace {

std::atomic<bool> g_on{false};

} // namespace

extern "C" {

void rova_hal_vibro_init(void) {
    g_on.store(false);
    host_outputs_set(HostOutput::Vibro, 0);
}

void rova_hal_vibro_on(bool value) {
    if(g_on.exchange(value) != value) {
        ROVA_LOG_T("RovaHalVibro", "%s", value ? "on" : "off");
    }
    host_outputs_set(HostOutput::Vibro, value ? 1 : 0);
}

bool host_vibro_is_on(void) {
    return g_on.load();
}

} // extern "C"
