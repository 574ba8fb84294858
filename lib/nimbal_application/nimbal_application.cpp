/**
 * Application packages on top of the ELF layer: manifest checks, assets,
 * the package thread, plug-in descriptors and the debugger's list.
 */
#include "lib/nimbal_application/nimbal_application.h"

#include <cstring>

#include "applications/services/notification/notification.h"
#include "applications/services/notification/notification_messages.h"
#include "applications/services/storage/storage.h"
#include "lib/nimbal_application/application_assets.h"
#include "lib/nimbal_application/elf/elf_file_i.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"

#define TAG "Elf"
#define TAG_NAP "Nap"

// State of one package from alloc to free. The app owns elf, thread and the ep_thread_args copy,
// while api_interface is borrowed and must outlive it. next_loaded means something only while
// listed is true.
struct NimbalApplication {
    ELFDebugInfo state;
    NimbalApplicationManifest manifest;
    ELFFile* elf;
    RovaThread* thread;
    char* ep_thread_args;
    const ElfApiInterface* api_interface;
    NimbalApplication* next_loaded;
    bool listed;
};

/* Every mapped package, newest first: an attached debugger walks it. */
extern "C" {
NimbalApplication* nimbal_application_loaded_app_list = nullptr;
}

namespace {

// The app must not be in the list already: adding the head a second time would point next_loaded
// at itself, and a walk would never end.
void list_add(NimbalApplication* app) {
    RovaCriticalGuard guard;
    app->next_loaded = nimbal_application_loaded_app_list;
    nimbal_application_loaded_app_list = app;
    app->listed = true;
}

void list_remove(NimbalApplication* app) {
    RovaCriticalGuard guard;
    // Walking the links instead of the nodes lets the head be removed in the same way as a later
    // entry.
    for(NimbalApplication** link = &nimbal_application_loaded_app_list; *link; link = &(*link)->next_loaded) {
        if(*link == app) {
            *link = app->next_loaded;
            break;
        }
    }
    app->listed = false;
}

// Returns the first reason to refuse the package. Validity is tested first, since the target and
// API fields mean little in a manifest that is not valid.
NimbalApplicationPreloadStatus validate_manifest(NimbalApplication* app) {
    const NimbalApplicationManifest* m = &app->manifest;
    if(!nimbal_application_manifest_is_valid(m)) return NimbalApplicationPreloadStatusInvalidManifest;
    if(!nimbal_application_manifest_is_target_compatible(m)) return NimbalApplicationPreloadStatusTargetMismatch;
    if(nimbal_application_manifest_is_too_old(m, app->api_interface)) return NimbalApplicationPreloadStatusApiTooOld;
    if(nimbal_application_manifest_is_too_new(m, app->api_interface)) return NimbalApplicationPreloadStatusApiTooNew;
    return NimbalApplicationPreloadStatusSuccess;
}

NimbalApplicationPreloadStatus open_and_check(NimbalApplication* app, const char* path) {
    rova_check(path);
    if(!elf_file_open(app->elf, path)) return NimbalApplicationPreloadStatusInvalidFile;
    if(!elf_file_load_manifest(app->elf, &app->manifest)) return NimbalApplicationPreloadStatusInvalidFile;
    return validate_manifest(app);
}

NimbalApplicationPreloadStatus install_assets(NimbalApplication* app, const char* path) {
    uint64_t offset = 0;
    uint64_t size = 0;
    // Assets are optional, so a package without this section succeeds with nothing installed.
    if(!elf_file_get_section_place(app->elf, ".napassets", &offset, &size)) return NimbalApplicationPreloadStatusSuccess;
    File* file = elf_file_get_file(app->elf);
    // An object that was not opened from a package file has no File, and its assets count as a
    // failure.
    if(!file || !nimbal_application_assets_load(file, path, static_cast<size_t>(offset), static_cast<size_t>(size))) {
        ROVA_LOG_E(TAG, "Assets of %s were not installed", path);
        return NimbalApplicationPreloadStatusInvalidFile;
    }
    return NimbalApplicationPreloadStatusSuccess;
}

/* Leaves light, vibration and sound as they were before the package. */
void reset_notifications() {
    // The notification service may not be running; then there is nothing to reset. A successful
    // open is paired with the close below.
    NotificationApp* notification = static_cast<NotificationApp*>(rova_record_try_open(RECORD_NOTIFICATION));
    if(!notification) return;
    notification_message_block(notification, &sequence_empty);
    rova_record_close(RECORD_NOTIFICATION);
}

// Body of the package thread. Initialisers, entry and finalisers all run here, on the stack sized
// by the manifest, and the thread's result is what the entry returned.
int32_t package_body(void* context) {
    NimbalApplication* app = static_cast<NimbalApplication*>(context);
    elf_file_call_init(app->elf);
    const NimbalAppEntryPoint entry = reinterpret_cast<NimbalAppEntryPoint>(elf_file_get_entry_point(app->elf));
    const int32_t result = entry(app->ep_thread_args);
    elf_file_call_fini(app->elf);
    reset_notifications();
    return result;
}

} // namespace

extern "C" {

NimbalApplication* nimbal_application_alloc(Storage* storage, const ElfApiInterface* api_interface) {
    rova_check(storage && api_interface);
    // The zeroed memory matters: nimbal_application_free relies on thread being null and listed
    // false for an app that was never mapped or started.
    NimbalApplication* app = static_cast<NimbalApplication*>(rova_calloc(1, sizeof(NimbalApplication)));
    app->api_interface = api_interface;
    app->elf = elf_file_alloc(storage, api_interface);
    return app;
}

// The order matters. Package code may still be running, so the thread is joined first, which
// blocks until the entry returns. The app then leaves the list before its debug info is cleared,
// and finalisers run while the image still exists. The arguments go late because the entry was
// given that very pointer.
void nimbal_application_free(NimbalApplication* app) {
    if(!app) return;
    if(app->thread) {
        rova_thread_join(app->thread);
        rova_thread_free(app->thread);
        app->thread = nullptr;
    }
    if(app->listed) list_remove(app);
    elf_file_clear_debug_info(&app->state);
    // Catches packages whose initialisers ran without a thread to finish them, such as plug-ins
    // set up by nimbal_application_plugin_get_descriptor.
    if(elf_file_is_init_complete(app->elf)) elf_file_call_fini(app->elf);
    elf_file_free(app->elf);
    rova_free(app->ep_thread_args);
    rova_free(app);
}

NimbalApplicationPreloadStatus nimbal_application_preload(NimbalApplication* app, const char* path) {
    NimbalApplicationPreloadStatus status = open_and_check(app, path);
    // Nothing reaches the card, and no section memory is taken, before the manifest is valid.
    if(status != NimbalApplicationPreloadStatusSuccess) return status;
    status = elf_file_load_section_table(app->elf);
    if(status != NimbalApplicationPreloadStatusSuccess) return status;
    // Installing assets comes last, so a package whose sections are malformed writes none.
    return install_assets(app, path);
}

// Stops after the manifest checks, without loading sections or installing assets, for callers that
// only want to know what the package is.
NimbalApplicationPreloadStatus nimbal_application_preload_manifest(NimbalApplication* app, const char* path) {
    return open_and_check(app, path);
}

// Points into the app, so it must not be used after nimbal_application_free. The contents are zero
// until a preload has read them.
const NimbalApplicationManifest* nimbal_application_get_manifest(NimbalApplication* app) {
    return &app->manifest;
}

NimbalApplicationLoadStatus nimbal_application_map_to_memory(NimbalApplication* app) {
    const NimbalApplicationLoadStatus status = elf_file_load_sections(app->elf);
    if(status == NimbalApplicationLoadStatusSuccess) {
        // The debug info is filled before the app is listed, so a debugger walking the list never
        // meets a half-described package. After a failure the app stays unlisted.
        elf_file_init_debug_info(app->elf, &app->state);
        list_add(app);
    }
    return status;
}

// Requires a mapped package that is not a plug-in and has no thread yet. The thread is returned
// without being started here and still belongs to the app, which joins and frees it, so the caller
// must not free it.
RovaThread* nimbal_application_alloc_thread(NimbalApplication* app, const char* args) {
    rova_check(!app->thread, "Package already has a thread");
    rova_check(!nimbal_application_is_plugin(app), "Plug-ins have no thread");
    rova_check(elf_file_get_entry_point(app->elf), "Package is not mapped");
    rova_free(app->ep_thread_args);
    // The copy lets the caller release args at once; null is passed on to the entry as null.
    app->ep_thread_args = args ? rova_strdup(args) : nullptr;
    app->thread = rova_thread_alloc_ex(app->manifest.name, app->manifest.stack_size, package_body, app);
    return app->thread;
}

// A manifest stack size of 0 is what marks a plug-in, as it never gets a thread of its own.
bool nimbal_application_is_plugin(NimbalApplication* app) {
    return app->manifest.stack_size == 0;
}

// Returns null for a package that is not a plug-in, and otherwise whatever the plug-in's entry
// returns, which may also be null. Both the initialisers and the entry run on the caller's thread
// and stack.
const NimbalAppPluginDescriptor* nimbal_application_plugin_get_descriptor(NimbalApplication* app) {
    if(!nimbal_application_is_plugin(app)) return nullptr;
    const uintptr_t entry = elf_file_get_entry_point(app->elf);
    rova_check(entry, "Plug-in has no entry point");
    // Initialisers have to run before the entry, which may use objects they construct. The test
    // keeps a repeated call from running them twice, though the entry itself is called each time.
    if(!elf_file_is_init_complete(app->elf)) elf_file_call_init(app->elf);
    const NimbalAppPluginDescriptor* descriptor = reinterpret_cast<NimbalAppPluginEntryPoint>(entry)();
    if(descriptor) {
        ROVA_LOG_D(TAG_NAP, "Library for %s, API v. %lu loaded", descriptor->appid ? descriptor->appid : "(none)",
                   static_cast<unsigned long>(descriptor->ep_api_version));
    }
    return descriptor;
}

// Zeroed until nimbal_application_map_to_memory succeeds, and valid only as long as the app.
const ELFDebugInfo* nimbal_application_get_debug_info(NimbalApplication* app) {
    return &app->state;
}

} // extern "C"
