/**
 * Entry points named by the application tables.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares an entry point with the signature the application tables share. The expansion brings
   its own semicolon, so the list lines below carry none. The surrounding extern "C" gives the
   names C linkage, which lets both C and C++ sources define them. */
#define NIMBAL_ENTRY(name) int32_t name(void* p);
/* Same scheme for a start hook, which has neither argument nor result. Both macros are undefined
   at the end so that the names do not leak into including files. */
#define NIMBAL_HOOK(name) void name(void);

/* Services */
NIMBAL_ENTRY(cli_vcp_srv)
NIMBAL_ENTRY(bt_srv)
NIMBAL_ENTRY(dialogs_srv)
NIMBAL_ENTRY(murlo_srv)
NIMBAL_ENTRY(desktop_srv)
NIMBAL_ENTRY(gui_srv)
NIMBAL_ENTRY(input_srv)
NIMBAL_ENTRY(loader_srv)
NIMBAL_ENTRY(notification_srv)
NIMBAL_ENTRY(power_srv)
NIMBAL_ENTRY(storage_srv)

/* System, settings and main applications */
NIMBAL_ENTRY(js_app)
NIMBAL_ENTRY(updater_srv)
NIMBAL_ENTRY(bt_settings_app)
NIMBAL_ENTRY(notification_settings_app)
NIMBAL_ENTRY(storage_settings_app)
NIMBAL_ENTRY(power_settings_app)
NIMBAL_ENTRY(desktop_settings_app)
NIMBAL_ENTRY(passport_app)
NIMBAL_ENTRY(system_settings_app)
NIMBAL_ENTRY(expansion_settings_app)
NIMBAL_ENTRY(clock_settings)
NIMBAL_ENTRY(about_settings_app)
NIMBAL_ENTRY(archive_app)

/* Debug applications */
NIMBAL_ENTRY(module_gallery_app)

/* On-system-start hooks */
NIMBAL_HOOK(cli_on_system_start)
NIMBAL_HOOK(rpc_on_system_start)
NIMBAL_HOOK(crypto_on_system_start)
NIMBAL_HOOK(bt_on_system_start)
NIMBAL_HOOK(power_on_system_start)
NIMBAL_HOOK(storage_on_system_start)
NIMBAL_HOOK(locale_on_system_start)
NIMBAL_HOOK(loader_on_system_start)
NIMBAL_HOOK(updater_on_system_start)
NIMBAL_HOOK(expansion_on_system_start)
NIMBAL_HOOK(js_app_on_system_start)
NIMBAL_HOOK(clock_settings_start)

#undef NIMBAL_ENTRY
#undef NIMBAL_HOOK

#ifdef __cplusplus
}
#endif
