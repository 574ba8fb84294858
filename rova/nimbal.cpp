#include "rova/nimbal.h"

#include "applications/applications.h"
#include "hal/rova_hal_rtc.h"
#include "hal/rova_hal_version.h"
#include "rova/core/log.h"
#include "rova/core/thread.h"

#define TAG "Nimbal"

extern "C" void nimbal_init(void) {
    const Version* version = version_get();
    if(version) {
        ROVA_LOG_I(
            TAG,
            "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
            "Firmware",
            version_get_version(version),
            version_get_builddate(version),
            version_get_githash(version),
            version_get_gitbranchnum(version),
            version_get_dirty_flag(version) ? " (dirty)" : "",
            version_get_gitbranch(version));
    } else {
        ROVA_LOG_I(TAG, "No build info for %s", "Firmware");
    }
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
