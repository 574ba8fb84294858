/*
 * Reads just enough of a package to show it in a list: its name and icon. A temporary application
 * object preloads the manifest against the running firmware's API version, the wanted fields are
 * copied to the caller, and the object is freed before returning.
 */
#include "lib/nimbal_application/nimbal_application.h"

#include <cstring>

#include "hal/rova_hal_info.h"
#include "rova/core/log.h"
#include "rova/core/string.h"

#define TAG_NAP "Nap"

namespace {

/* A manifest check needs the firmware's API version only, never a symbol. */
bool resolves_nothing(const ElfApiInterface*, uint32_t, ElfApiAddress*) {
    return false;
}

} // namespace

extern "C" bool nimbal_application_load_name_and_icon(RovaString* path, Storage* storage, uint8_t** icon_ptr, RovaString* item_name) {
    // This lives on the stack, which suffices because the application that refers to it is freed
    // before the function returns.
    ElfApiInterface version = {0, 0, resolves_nothing};
    rova_hal_info_get_api_version(&version.api_version_major, &version.api_version_minor);
    NimbalApplication* app = nimbal_application_alloc(storage, &version);
    const bool loaded = nimbal_application_preload_manifest(app, rova_string_get_cstr(path)) ==
                        NimbalApplicationPreloadStatusSuccess;
    if(loaded) {
        const NimbalApplicationManifest* manifest = nimbal_application_get_manifest(app);
        // The caller's buffer must hold MANIFEST_ICON_SIZE bytes; it is left untouched when the
        // manifest has no icon.
        if(manifest->has_icon && icon_ptr && *icon_ptr) memcpy(*icon_ptr, manifest->icon, MANIFEST_ICON_SIZE);
        rova_string_set_str(item_name, manifest->name);
    } else {
        ROVA_LOG_E(TAG_NAP, "Failed to preload %s", rova_string_get_cstr(path));
    }
    nimbal_application_free(app);
    return loaded;
}
