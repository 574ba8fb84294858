// Placeholders for services, applications and hooks whose subsystems are not
// built yet. A placeholder service publishes a stand-in record, announces
// itself through the debug hook and blocks for ever; each subsystem replaces
// its entry.

#include "applications/entries.h"
#include "hal/rova_hal_debug.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"

#include <string.h>

namespace {

[[noreturn]] void block_for_ever() {
    for(;;) {
        rova_thread_flags_wait(0x7FFFFFFFU, RovaFlagWaitAll, RovaWaitForever);
    }
}

// The record each placeholder publishes, so that opening it anywhere waits
// and then returns, as it will with the real service.
struct PlaceholderRecord {
    const char* thread_name;
    const char* record_name;
};

constexpr PlaceholderRecord kPlaceholderRecords[] = {
    {"CliVcpSrv", "cli_vcp"},
    {"BtSrv", "bt"},
    {"DialogsSrv", "dialogs"},
    {"MurloSrv", "murlo"},
    {"DesktopSrv", "desktop"},
    {"GuiSrv", "gui"},
    {"LoaderSrv", "loader"},
    {"NotificationSrv", "notification"},
    {"PowerSrv", "power"},
    {"StorageSrv", "storage"},
};

// Stands in for the service object; nothing may use it beyond the pointer.
struct PlaceholderObject {
    const char* record_name;
};

void publish_placeholder_record(const char* thread_name) {
    if(!thread_name) return;
    for(const PlaceholderRecord& entry : kPlaceholderRecords) {
        if(strcmp(entry.thread_name, thread_name) != 0) continue;
        PlaceholderObject* object = static_cast<PlaceholderObject*>(rova_malloc(sizeof(PlaceholderObject)));
        object->record_name = entry.record_name;
        rova_record_create(entry.record_name, object);
        return;
    }
}

int32_t pending_service() {
    const char* name = rova_thread_get_name(rova_thread_get_current_id());
    publish_placeholder_record(name);
    rova_hal_debug_service_hook(name);
    block_for_ever();
}

int32_t pending_application(const char* name) {
    ROVA_LOG_W("Loader", "%s is not available in this build", name);
    return 0;
}

} // namespace

#define PENDING_SERVICE(entry) \
    int32_t entry(void* p) {   \
        (void)p;               \
        return pending_service(); \
    }
#define PENDING_APP(entry)                 \
    int32_t entry(void* p) {               \
        (void)p;                           \
        return pending_application(#entry); \
    }
#define PENDING_HOOK(entry) \
    void entry(void) {      \
    }

extern "C" {

PENDING_SERVICE(cli_vcp_srv)
PENDING_SERVICE(bt_srv)
PENDING_SERVICE(dialogs_srv)
PENDING_SERVICE(murlo_srv)
PENDING_SERVICE(gui_srv)
PENDING_SERVICE(loader_srv)
PENDING_SERVICE(notification_srv)
PENDING_SERVICE(power_srv)

// Until the desktop can show it, the last crash is reported in the log and cleared.
int32_t desktop_srv(void* p) {
    (void)p;
    publish_placeholder_record("DesktopSrv");
    rova_hal_debug_service_hook("DesktopSrv");
    const char* fault = rova_hal_rtc_get_fault_text();
    if(fault) {
        ROVA_LOG_W("DesktopSrv", "Nimbal crashed and was rebooted: %s", fault);
        rova_hal_rtc_set_fault_data(0);
    }
    block_for_ever();
}

PENDING_APP(js_app)
PENDING_APP(updater_srv)
PENDING_APP(bt_settings_app)
PENDING_APP(notification_settings_app)
PENDING_APP(storage_settings_app)
PENDING_APP(power_settings_app)
PENDING_APP(desktop_settings_app)
PENDING_APP(passport_app)
PENDING_APP(system_settings_app)
PENDING_APP(expansion_settings_app)
PENDING_APP(clock_settings)
PENDING_APP(about_settings_app)
PENDING_APP(archive_app)

PENDING_HOOK(cli_on_system_start)
PENDING_HOOK(rpc_on_system_start)
PENDING_HOOK(crypto_on_system_start)
PENDING_HOOK(bt_on_system_start)
PENDING_HOOK(power_on_system_start)
PENDING_HOOK(storage_on_system_start)
PENDING_HOOK(locale_on_system_start)
PENDING_HOOK(loader_on_system_start)
PENDING_HOOK(updater_on_system_start)
PENDING_HOOK(expansion_on_system_start)
PENDING_HOOK(js_app_on_system_start)
PENDING_HOOK(clock_settings_start)

} // extern "C"
