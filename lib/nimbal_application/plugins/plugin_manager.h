/**
 * Plug-ins: packages with stack size 0 whose entry point returns a
 * NimbalAppPluginDescriptor. A manager loads them for one application id and
 * plug-in API version, keeps them loaded in load order and hands out their
 * entry points; freeing it unloads them all.
 *
 * A manager belongs to the thread that made it. Loading runs in that thread
 * and reads the card through the storage service.
 */
#pragma once

#include <stdint.h>

#include "lib/nimbal_application/nimbal_application.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PluginManagerErrorNone = 0,
    PluginManagerErrorLoaderError = 1,
    PluginManagerErrorApplicationIdMismatch = 2,
    PluginManagerErrorAPIVersionMismatch = 3,
} PluginManagerError;

typedef struct PluginManager PluginManager;

/* Plug-ins must declare `application_id` (copied) and `api_version`; a null
 * `api_interface` means firmware_api_interface. */
PluginManager* plugin_manager_alloc(const char* application_id, uint32_t api_version, const ElfApiInterface* api_interface);

/* Unloads every plug-in in load order (their finalisers run). */
void plugin_manager_free(PluginManager* manager);

/* Loads one plug-in file; on any error the package is freed and the count
 * stays as it was. */
PluginManagerError plugin_manager_load_single(PluginManager* manager, const char* path);

/* Loads every "*.nal" of the folder `path` in directory order, stopping at
 * the first that fails (those before stay loaded). Answers that failure, or
 * PluginManagerErrorLoaderError when the folder cannot be opened. */
PluginManagerError plugin_manager_load_all(PluginManager* manager, const char* path);

uint32_t plugin_manager_get_count(PluginManager* manager);

/* The descriptor of the index-th loaded plug-in; `index` below the count. */
const NimbalAppPluginDescriptor* plugin_manager_get(PluginManager* manager, uint32_t index);

/* That descriptor's entry point. */
const void* plugin_manager_get_ep(PluginManager* manager, uint32_t index);

#ifdef __cplusplus
}
#endif
