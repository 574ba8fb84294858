/*
 * Turns a package path into a thread that is ready to start. loader_package_start creates the
 * package object, preloads it, maps it into memory, turns plugins away and only then makes the
 * thread, whose application id comes from the file name. The order matters, as each step works on
 * what the one before left in *nap. A failing step writes its text first and then goes through
 * fail, which frees the package and clears the caller's pointer. After a success the caller holds
 * the package until it calls loader_package_free.
 */
#include "applications/services/loader/loader_package.h"

#include <string.h>

#include "lib/nimbal_application/api_table/firmware_api.h"
#include "lib/nimbal_application/nimbal_application.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"

#define TAG "Loader"

namespace {

LoaderStatusError preload_error(NimbalApplicationPreloadStatus status) {
    switch(status) {
    case NimbalApplicationPreloadStatusInvalidFile:
        return LoaderStatusErrorInvalidFile;
    case NimbalApplicationPreloadStatusNotEnoughMemory:
        return LoaderStatusErrorOutOfMemory;
    case NimbalApplicationPreloadStatusInvalidManifest:
        return LoaderStatusErrorInvalidManifest;
    case NimbalApplicationPreloadStatusApiTooOld:
        return LoaderStatusErrorOutdatedApp;
    case NimbalApplicationPreloadStatusApiTooNew:
        return LoaderStatusErrorOutdatedFirmware;
    case NimbalApplicationPreloadStatusTargetMismatch:
        return LoaderStatusErrorHWMismatch;
    // A status without a case of its own ends as Unknown, for which loader_show_gui_error shows
    // the text instead of a table row.
    default:
        return LoaderStatusErrorUnknown;
    }
}

// The application id of a package: its file name without folder and extension.
void set_appid_from_path(RovaThread* thread, const char* path) {
    // For /ext/apps/Games/snake.nap the id is snake. The dot is looked for only after the last
    // slash, so a dot in a folder name cuts nothing, and a.b.nap keeps a.b.
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* dot = strrchr(name, '.');
    RovaStringOwner appid;
    rova_string_set_strn(appid.get(), name, dot ? static_cast<size_t>(dot - name) : strlen(name));
    rova_thread_set_appid(thread, appid.cstr());
}

LoaderPackageResult fail(NimbalApplication** nap, LoaderStatusError error) {
    nimbal_application_free(*nap);
    *nap = nullptr;
    return {LoaderStatusErrorInternal, error, nullptr};
}

} // namespace

LoaderPackageResult loader_package_start(Storage* storage, const char* path, const char* args, NimbalApplication** nap,
                                         RovaString* text) {
    *nap = nimbal_application_alloc(storage, firmware_api_interface);
    const uint32_t start = rova_get_tick();
    ROVA_LOG_I(TAG, "Loading %s", path);

    const NimbalApplicationPreloadStatus preload = nimbal_application_preload(*nap, path);
    if(preload != NimbalApplicationPreloadStatusSuccess) {
        rova_string_printf(text, "Preload failed, %s: %s", path, nimbal_application_preload_status_to_string(preload));
        return fail(nap, preload_error(preload));
    }
    const NimbalApplicationLoadStatus load = nimbal_application_map_to_memory(*nap);
    if(load != NimbalApplicationLoadStatusSuccess) {
        rova_string_printf(text, "Load failed, %s: %s", path, nimbal_application_load_status_to_string(load));
        return fail(nap, load == NimbalApplicationLoadStatusMissingImports ? LoaderStatusErrorMissingImports
                                                                           : LoaderStatusErrorUnknown);
    }
    // The unsigned difference of the ticks stays right even if the counter wraps during the load.
    ROVA_LOG_I(TAG, "Loaded in %zums", static_cast<size_t>(rova_get_tick() - start));
    if(nimbal_application_is_plugin(*nap)) {
        rova_string_printf(text, "Plugin %s is not runnable", path);
        return fail(nap, LoaderStatusErrorUnknown);
    }
    RovaThread* thread = nimbal_application_alloc_thread(*nap, args);
    set_appid_from_path(thread, path);
    // The error field has no meaning beside LoaderStatusOk; Unknown merely fills it.
    return {LoaderStatusOk, LoaderStatusErrorUnknown, thread};
}

void loader_package_free(NimbalApplication* nap) {
    nimbal_application_free(nap);
}
