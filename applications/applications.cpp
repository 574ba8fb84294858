/*
 * Builds the constant tables that describe the applications compiled into the program. Services,
 * system, debug and settings rows pair an entry point declared in entries.h with a name, an id, a
 * stack size and flags, while external rows give a path instead of a function.
 * NIMBAL_APPLICATION_TABLES then gathers pointers to the lists, other than the services, with
 * their counts, so a reader needs one object. The header must come before the definitions: a const
 * object at C++ namespace scope has internal linkage unless an earlier extern declaration says
 * otherwise.
 */
#include "applications/applications.h"

#include "applications/entries.h"
#include "assets_icons.h"
#include "rova/core/core_defines.h"

// Expands to one row with a null icon and default flags. C++ requires designators in member
// declaration order, so keep the order when adding a field.
#define SERVICE(entry, thread_name, id, stack) \
    {.app = entry, .name = thread_name, .appid = id, .stack_size = stack, .icon = NULL, .flags = NimbalInternalApplicationFlagDefault}

extern "C" {

const NimbalInternalApplication NIMBAL_SERVICES[] = {
    SERVICE(cli_vcp_srv, "CliVcpSrv", "cli_vcp", 1024),
    SERVICE(bt_srv, "BtSrv", "bt", 1024),
    SERVICE(dialogs_srv, "DialogsSrv", "dialogs", 1024),
    SERVICE(murlo_srv, "MurloSrv", "murlo", 1024),
    SERVICE(desktop_srv, "DesktopSrv", "desktop", 2048),
    SERVICE(gui_srv, "GuiSrv", "gui", 2048),
    SERVICE(input_srv, "InputSrv", "input", 1024),
    SERVICE(loader_srv, "LoaderSrv", "loader", 2048),
    SERVICE(notification_srv, "NotificationSrv", "notification", 1536),
    SERVICE(power_srv, "PowerSrv", "power", 1024),
    SERVICE(storage_srv, "StorageSrv", "storage", 3072),
};
// Taken from the array itself, so a new row needs no second edit; the eleven rows above give 11.
const size_t NIMBAL_SERVICES_COUNT = ROVA_COUNT_OF(NIMBAL_SERVICES);

// Empty in this build; a zero-length array is not portable, so the count says so.
const NimbalInternalApplication NIMBAL_APPS[1] = {};
// Has to stay a literal while the list is empty: ROVA_COUNT_OF would give 1 and offer readers the
// zeroed element with its null entry point.
const size_t NIMBAL_APPS_COUNT = 0;

// Shown only in debug mode.
const NimbalInternalApplication NIMBAL_DEBUG_APPS[] = {
    {.app = module_gallery_app, .name = "Module Gallery", .appid = "module_gallery", .stack_size = 4096, .icon = NULL, .flags = NimbalInternalApplicationFlagDefault},
};
const size_t NIMBAL_DEBUG_APPS_COUNT = ROVA_COUNT_OF(NIMBAL_DEBUG_APPS);

// Both entry points are placeholders in pending.cpp at present; they log a warning and return 0.
const NimbalInternalApplication NIMBAL_SYSTEM_APPS[] = {
    {.app = js_app, .name = "JS Runner", .appid = "js_app", .stack_size = 2048, .icon = NULL, .flags = NimbalInternalApplicationFlagDefault},
    {.app = updater_srv, .name = "UpdaterApp", .appid = "updater_app", .stack_size = 2048, .icon = NULL, .flags = NimbalInternalApplicationFlagDefault},
};
const size_t NIMBAL_SYSTEM_APPS_COUNT = ROVA_COUNT_OF(NIMBAL_SYSTEM_APPS);

// Unlike SERVICE, this takes the flags as an argument, because the Power row needs
// NimbalInternalApplicationFlagInsomniaSafe while the others use the default.
#define SETTINGS(entry, app_name, id, stack, app_flags) \
    {.app = entry, .name = app_name, .appid = id, .stack_size = stack, .icon = NULL, .flags = app_flags}

const NimbalInternalApplication NIMBAL_SETTINGS_APPS[] = {
    SETTINGS(bt_settings_app, "Bluetooth", "bt_settings", 1024, NimbalInternalApplicationFlagDefault),
    SETTINGS(notification_settings_app, "LCD and Notifications", "notification_settings", 1024, NimbalInternalApplicationFlagDefault),
    SETTINGS(storage_settings_app, "Storage", "storage_settings", 2048, NimbalInternalApplicationFlagDefault),
    SETTINGS(power_settings_app, "Power", "power_settings", 1024, NimbalInternalApplicationFlagInsomniaSafe),
    SETTINGS(desktop_settings_app, "Desktop", "desktop_settings", 1024, NimbalInternalApplicationFlagDefault),
    SETTINGS(passport_app, "Passport", "passport", 1024, NimbalInternalApplicationFlagDefault),
    SETTINGS(system_settings_app, "System", "system_settings", 1024, NimbalInternalApplicationFlagDefault),
    SETTINGS(expansion_settings_app, "Expansion Modules", "expansion_settings", 1024, NimbalInternalApplicationFlagDefault),
    SETTINGS(clock_settings, "Clock & Alarm", "clock_settings", 1024, NimbalInternalApplicationFlagDefault),
    SETTINGS(about_settings_app, "About", "about", 1024, NimbalInternalApplicationFlagDefault),
};
const size_t NIMBAL_SETTINGS_APPS_COUNT = ROVA_COUNT_OF(NIMBAL_SETTINGS_APPS);

// A single object rather than a list, and NIMBAL_APPLICATION_TABLES sets no field for it, so code
// that wants it names this symbol.
const NimbalInternalApplication NIMBAL_ARCHIVE =
    {.app = archive_app, .name = "Archive", .appid = "archive", .stack_size = 4096, .icon = &A_FileManager_14, .flags = NimbalInternalApplicationFlagDefault};

// These rows have no entry point or stack size; the path of a package under /ext takes their
// place.
const NimbalExternalApplication NIMBAL_EXTERNAL_APPS[] = {
    {.name = "GPIO", .icon = &A_GPIO_14, .path = "/ext/apps/GPIO/gpio.nap"},
    {.name = "Bad USB", .icon = &A_BadUsb_14, .path = "/ext/apps/USB/bad_usb.nap"},
    {.name = "U2F", .icon = &A_U2F_14, .path = "/ext/apps/USB/u2f.nap"},
};
const size_t NIMBAL_EXTERNAL_APPS_COUNT = ROVA_COUNT_OF(NIMBAL_EXTERNAL_APPS);

// Hooks take no argument and return nothing, so a failing hook cannot report through this table.
// Six of the twelve have empty bodies in pending.cpp.
const NimbalInternalOnStartHook NIMBAL_ON_SYSTEM_START[] = {
    cli_on_system_start,
    rpc_on_system_start,
    crypto_on_system_start,
    bt_on_system_start,
    power_on_system_start,
    storage_on_system_start,
    locale_on_system_start,
    loader_on_system_start,
    updater_on_system_start,
    expansion_on_system_start,
    js_app_on_system_start,
    clock_settings_start,
};
const size_t NIMBAL_ON_SYSTEM_START_COUNT = ROVA_COUNT_OF(NIMBAL_ON_SYSTEM_START);

const char NIMBAL_AUTORUN_APP_NAME[] = "";

// Stores pointers to the arrays, not copies; they have static storage, so the pointers stay valid
// for the whole run.
const NimbalApplicationTables NIMBAL_APPLICATION_TABLES = {
    .apps = NIMBAL_APPS,
    .apps_count = NIMBAL_APPS_COUNT,
    .system_apps = NIMBAL_SYSTEM_APPS,
    .system_apps_count = ROVA_COUNT_OF(NIMBAL_SYSTEM_APPS),
    .debug_apps = NIMBAL_DEBUG_APPS,
    .debug_apps_count = NIMBAL_DEBUG_APPS_COUNT,
    .settings_apps = NIMBAL_SETTINGS_APPS,
    .settings_apps_count = ROVA_COUNT_OF(NIMBAL_SETTINGS_APPS),
    .external_apps = NIMBAL_EXTERNAL_APPS,
    .external_apps_count = ROVA_COUNT_OF(NIMBAL_EXTERNAL_APPS),
    .on_system_start = NIMBAL_ON_SYSTEM_START,
    .on_system_start_count = ROVA_COUNT_OF(NIMBAL_ON_SYSTEM_START),
    .autorun_app_name = NIMBAL_AUTORUN_APP_NAME,
};

} // extern "C"
