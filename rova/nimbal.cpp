#include "rova/nimbal.h"

#include "applications/applications.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/log.h"
#include "rova/core/thread.h"

#define TAG "Nimbal"

extern "C" void nimbal_init(void) {
    // The version record arrives with the device identity.
    ROVA_LOG_I(TAG, "No build info for %s", "Firmware");
    ROVA_LOG_I(TAG, "Boot mode %d, starting services", (int)rova_hal_rtc_get_boot_mode());
    for(size_t i = 0; i < NIMBAL_SERVICES_COUNT; i++) {
        const NimbalInternalApplication& service = NIMBAL_SERVICES[i];
        ROVA_LOG_D(TAG, "Starting service %s", service.name);
        RovaThread* thread = rova_thread_alloc_service(service.name, (uint32_t)service.stack_size, service.app, NULL);
        rova_thread_set_appid(thread, service.appid);
        rova_thread_start(thread);
    }
    ROVA_LOG_I(TAG, "Startup complete");
}
