// The plug-in manager: loads, checks and keeps plug-in packages.
#include "lib/nimbal_application/plugins/plugin_manager.h"

#include <string.h>

#include "applications/services/storage/storage.h"
#include "lib/nimbal_application/api_table/firmware_api.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "rova/core/string.h"

// Loads plug-in packages for one application id and API version and keeps them until the manager
// is freed. A load goes through preload, the plug-in check, mapping and the descriptor, then
// compares id and version; a guard frees the package if one of these fails, and only a package
// that passes them all joins the array. Loading a folder repeats the single load for each matching
// name until one fails. The getters read the array by index, and an index keeps its plug-in for
// the manager's life.
#define TAG "PluginManager"

namespace {

// Matched with strcmp, so case counts: "a.nal" is loaded and "a.NAL" is passed over.
constexpr const char* kPluginSuffix = ".nal";
// Longest file name read from a folder, without its NUL.
constexpr uint16_t kNameMax = 255;

// Frees a package on every early return of a load.
class PackageGuard {
public:
    explicit PackageGuard(NimbalApplication* app)
        : app_(app) {
    }
    ~PackageGuard() {
        if(app_) nimbal_application_free(app_);
    }
    PackageGuard(const PackageGuard&) = delete;
    PackageGuard& operator=(const PackageGuard&) = delete;
    NimbalApplication* get() const {
        return app_;
    }
    // Hands the package to the caller and leaves null behind, so the destructor then frees
    // nothing.
    NimbalApplication* release() {
        NimbalApplication* app = app_;
        app_ = nullptr;
        return app;
    }

private:
    NimbalApplication* app_;
};

// The descriptor is what the package's own entry point returned, so it must not be used once app
// is freed.
struct LoadedPlugin {
    NimbalApplication* app;
    const NimbalAppPluginDescriptor* descriptor;
};

} // namespace

struct PluginManager {
    char* application_id;
    uint32_t api_version;
    Storage* storage;
    const ElfApiInterface* api_interface;
    LoadedPlugin* libs; // load order
    uint32_t count;
};

extern "C" {

PluginManager* plugin_manager_alloc(const char* application_id, uint32_t api_version, const ElfApiInterface* api_interface) {
    rova_check(application_id);
    auto* manager = static_cast<PluginManager*>(rova_malloc(sizeof(PluginManager)));
    manager->application_id = rova_strdup(application_id);
    manager->api_version = api_version;
    // Held open until plugin_manager_free, which closes it only after the packages made with this
    // storage are freed.
    manager->storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    manager->api_interface = api_interface ? api_interface : firmware_api_interface;
    manager->libs = nullptr;
    manager->count = 0;
    return manager;
}

void plugin_manager_free(PluginManager* manager) {
    rova_check(manager);
    for(uint32_t i = 0; i < manager->count; i++) nimbal_application_free(manager->libs[i].app);
    rova_free(manager->libs);
    rova_free(manager->application_id);
    rova_record_close(RECORD_STORAGE);
    rova_free(manager);
}

PluginManagerError plugin_manager_load_single(PluginManager* manager, const char* path) {
    rova_check(manager);
    rova_check(path);
    PackageGuard app(nimbal_application_alloc(manager->storage, manager->api_interface));

    const NimbalApplicationPreloadStatus preload = nimbal_application_preload(app.get(), path);
    if(preload != NimbalApplicationPreloadStatusSuccess) {
        ROVA_LOG_E(TAG, "Failed to preload %s", path);
        return PluginManagerErrorLoaderError;
    }
    if(!nimbal_application_is_plugin(app.get())) {
        ROVA_LOG_E(TAG, "Not a plugin %s", path);
        return PluginManagerErrorLoaderError;
    }
    if(nimbal_application_map_to_memory(app.get()) != NimbalApplicationLoadStatusSuccess) {
        ROVA_LOG_E(TAG, "Failed to load %s", path);
        return PluginManagerErrorLoaderError;
    }
    // Runs the plug-in's initialisers and entry point before its id and version are known, because
    // both are in the descriptor that the entry point returns.
    const NimbalAppPluginDescriptor* descriptor = nimbal_application_plugin_get_descriptor(app.get());
    if(!descriptor) {
        ROVA_LOG_E(TAG, "Failed to get descriptor %s", path);
        return PluginManagerErrorLoaderError;
    }
    // The descriptor comes from the card: a missing id is a mismatch, not a crash.
    if(!descriptor->appid || strcmp(descriptor->appid, manager->application_id) != 0) {
        ROVA_LOG_E(TAG, "Application id mismatch %s", path);
        return PluginManagerErrorApplicationIdMismatch;
    }
    if(descriptor->ep_api_version != manager->api_version) {
        ROVA_LOG_E(TAG, "API version mismatch %s", path);
        return PluginManagerErrorAPIVersionMismatch;
    }

    // Grows by one entry for each plug-in, e.g. from 2 to 3 when count is 2. The array may move,
    // so no pointer to an entry may be kept across a load; the descriptor pointers stored in it do
    // not change.
    manager->libs = static_cast<LoadedPlugin*>(
        rova_realloc(manager->libs, (manager->count + 1) * sizeof(*manager->libs)));
    // Ownership passes in the last step, so each return above still has the guard to free the
    // package.
    manager->libs[manager->count++] = {app.release(), descriptor};
    return PluginManagerErrorNone;
}

PluginManagerError plugin_manager_load_all(PluginManager* manager, const char* path) {
    rova_check(manager);
    rova_check(path);
    File* dir = storage_file_alloc(manager->storage);
    PluginManagerError result = PluginManagerErrorNone;
    if(!storage_dir_open(dir, path)) {
        ROVA_LOG_E(TAG, "Failed to open directory %s", path);
        result = PluginManagerErrorLoaderError;
    } else {
        char name[kNameMax + 1];
        FileInfo info = {};
        RovaString* full_path = rova_string_alloc();
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            const size_t length = strlen(name);
            const size_t suffix = strlen(kPluginSuffix);
            // The length test comes first because the subtraction would point before the buffer
            // for a short name. For "x.nal" it is 5 - 4 = 1, so the compare starts at the dot.
            if(length < suffix || strcmp(name + length - suffix, kPluginSuffix) != 0) continue;
            rova_string_printf(full_path, "%s/%s", path, name);
            ROVA_LOG_D(TAG, "Loading %s", rova_string_get_cstr(full_path));
            result = plugin_manager_load_single(manager, rova_string_get_cstr(full_path));
            if(result != PluginManagerErrorNone) {
                ROVA_LOG_E(TAG, "Failed to load %s", rova_string_get_cstr(full_path));
                break;
            }
        }
        rova_string_free(full_path);
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    return result;
}

uint32_t plugin_manager_get_count(PluginManager* manager) {
    rova_check(manager);
    return manager->count;
}

const NimbalAppPluginDescriptor* plugin_manager_get(PluginManager* manager, uint32_t index) {
    rova_check(manager);
    // An index equal to count is already outside, so with no plug-ins loaded every index stops
    // here.
    rova_check(index < manager->count);
    return manager->libs[index].descriptor;
}

const void* plugin_manager_get_ep(PluginManager* manager, uint32_t index) {
    const NimbalAppPluginDescriptor* descriptor = plugin_manager_get(manager, index);
    rova_check(descriptor);
    return descriptor->entry_point;
}

} // extern "C"
