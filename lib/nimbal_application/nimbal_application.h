/**
 * Application packages (".nap") and plug-ins (".nal"): relocatable ELF
 * objects read from the card, checked against their manifest, linked against
 * the firmware API through an ElfApiInterface and run in a thread of their own.
 *
 * One NimbalApplication is used by one thread at a time (the loader service,
 * the plug-in manager). Steps: alloc, preload, map_to_memory, then either
 * alloc_thread (applications) or plugin_get_descriptor (plug-ins), free.
 * Freeing works from any state.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/nimbal_application/application_manifest.h"
#include "lib/nimbal_application/elf/elf_api_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Storage Storage;
typedef struct RovaThread RovaThread;
typedef struct RovaString RovaString;

typedef enum {
    NimbalApplicationPreloadStatusSuccess = 0,
    NimbalApplicationPreloadStatusInvalidFile = 1,
    NimbalApplicationPreloadStatusNotEnoughMemory = 2,
    NimbalApplicationPreloadStatusInvalidManifest = 3,
    NimbalApplicationPreloadStatusApiTooOld = 4,
    NimbalApplicationPreloadStatusApiTooNew = 5,
    NimbalApplicationPreloadStatusTargetMismatch = 6,
} NimbalApplicationPreloadStatus;

typedef enum {
    NimbalApplicationLoadStatusSuccess = 0,
    NimbalApplicationLoadStatusUnspecifiedError = 1,
    NimbalApplicationLoadStatusMissingImports = 2,
} NimbalApplicationLoadStatus;

/* What a plug-in's entry point returns. */
typedef struct {
    const char* appid;
    uint32_t ep_api_version;
    const void* entry_point;
} NimbalAppPluginDescriptor;

/* A plug-in's entry point: called once, without arguments. */
typedef const NimbalAppPluginDescriptor* (*NimbalAppPluginEntryPoint)(void);

/* An application's entry point: runs in the package's thread with the argument text (may be null). */
typedef int32_t (*NimbalAppEntryPoint)(void* args);

typedef struct NimbalApplication NimbalApplication;

/* Where an attached debugger finds one loaded section. */
typedef struct {
    const char* name;
    uintptr_t address;
} ELFMemoryMapEntry;

typedef struct {
    uint32_t debug_link_size;
    uint8_t* debug_link;
} ELFDebugLinkInfo;

typedef struct {
    uint32_t mmap_entry_count;
    ELFMemoryMapEntry* mmap_entries;
    ELFDebugLinkInfo debug_link_info;
    uintptr_t entry;
} ELFDebugInfo;

const char* nimbal_application_preload_status_to_string(NimbalApplicationPreloadStatus status);
const char* nimbal_application_load_status_to_string(NimbalApplicationLoadStatus status);

/* Both must be given; the interface outlives the package. */
NimbalApplication* nimbal_application_alloc(Storage* storage, const ElfApiInterface* api_interface);
void nimbal_application_free(NimbalApplication* app);

/* Reads the section table and section data, installs the assets (only once
 * the manifest is valid) and checks the manifest. */
NimbalApplicationPreloadStatus nimbal_application_preload(NimbalApplication* app, const char* path);

/* Reads and checks the manifest only; no section data is loaded. */
NimbalApplicationPreloadStatus nimbal_application_preload_manifest(NimbalApplication* app, const char* path);

const NimbalApplicationManifest* nimbal_application_get_manifest(NimbalApplication* app);

/* Relocates the preloaded sections, finds the entry point and closes the file. */
NimbalApplicationLoadStatus nimbal_application_map_to_memory(NimbalApplication* app);

/* A thread named after the manifest, not started; `args` is copied (may be null).
 * Not for plug-ins, and once per package. */
RovaThread* nimbal_application_alloc_thread(NimbalApplication* app, const char* args);

/* Manifest stack size 0. */
bool nimbal_application_is_plugin(NimbalApplication* app);

/* Runs the initialisers once and the entry point; null for an application. */
const NimbalAppPluginDescriptor* nimbal_application_plugin_get_descriptor(NimbalApplication* app);

/* Manifest name and, when it has one, the 32 icon bytes into `*icon_ptr`; for file lists. */
bool nimbal_application_load_name_and_icon(RovaString* path, Storage* storage, uint8_t** icon_ptr, RovaString* item_name);

/* The debugger's view of a mapped package. */
const ELFDebugInfo* nimbal_application_get_debug_info(NimbalApplication* app);

#ifdef __cplusplus
}
#endif
