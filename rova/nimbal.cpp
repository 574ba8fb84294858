/*
 * Logs the firmware version, then starts one thread per entry of a service table, in table order.
 * nimbal_set_services has to come before nimbal_init, or nothing is started. The pointer to the
 * application tables is kept here too; neither kind of table is copied, so the caller's data must
 * stay in place.
 */
#include "rova/nimbal.h"

#include "hal/rova_hal_rtc.h"
#include "hal/rova_hal_version.h"
#include "rova/core/log.h"
#include "rova/core/thread.h"

#define TAG "Nimbal"

namespace {
const NimbalInternalApplication* services_table = nullptr;
size_t services_count = 0;
const NimbalApplicationTables no_tables = {nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, ""};
const NimbalApplicationTables* application_tables = &no_tables;
} // namespace

extern "C" void nimbal_set_application_tables(const NimbalApplicationTables* tables) {
    // Release pairs with the acquire in the getter: a reader that sees the new pointer also sees
    // the table contents written before it was set.
    __atomic_store_n(&application_tables, tables ? tables : &no_tables, __ATOMIC_RELEASE);
}

extern "C" const NimbalApplicationTables* nimbal_get_application_tables(void) {
    return __atomic_load_n(&application_tables, __ATOMIC_ACQUIRE);
}

extern "C" void nimbal_set_services(const NimbalInternalApplication* services, size_t count) {
    services_table = services;
    // A null table forces the count to 0, so the start loop never indexes it.
    services_count = services ? count : 0;
}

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
    if(!services_count) ROVA_LOG_W(TAG, "No service table: nothing to start");
    for(size_t i = 0; i < services_count; i++) {
        const NimbalInternalApplication& service = services_table[i];
        ROVA_LOG_D(TAG, "Starting service %s", service.name);
        RovaThread* thread = rova_thread_alloc_service(service.name, (uint32_t)service.stack_size, service.app, NULL);
        // Set before the start, so the service's code does not run ahead of its app id.
        rova_thread_set_appid(thread, service.appid);
        rova_thread_start(thread);
    }
    ROVA_LOG_I(TAG, "Startup complete");
}
