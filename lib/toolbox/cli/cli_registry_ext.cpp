// External commands: the plug-in folder scan and the loader entry.
#include "lib/toolbox/cli/cli_registry.h"

#include <string.h>

#include "applications/services/storage/storage.h"
#include "lib/toolbox/cli/cli_registry_i.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/record.h"

#define TAG "CliRegistry"

namespace {

constexpr uint16_t kNameBufferSize = 64;
constexpr const char* kPluginSuffix = ".nal";

// Command name of a plug-in file, or false for a file that is none. Only the
// final suffix goes: the shell loads "<prefix><name>.nal" again by that name.
bool plugin_command_name(const char* file_name, const char* prefix, RovaString* name) {
    rova_string_set_str(name, file_name);
    if(!rova_string_end_with_str(name, kPluginSuffix)) return false;
    rova_string_left(name, rova_string_size(name) - strlen(kPluginSuffix));
    if(!rova_string_start_with_str(name, prefix)) return false;
    rova_string_right(name, strlen(prefix));
    // A shell line names its command up to the first space.
    return !rova_string_empty(name) && rova_string_search_char(name, ' ', 0) == ROVA_STRING_NOT_FOUND;
}

} // namespace

extern "C" {

void cli_registry_reload_external_commands(CliRegistry* registry, const CliCommandExternalConfig* config) {
    rova_check(registry);
    rova_check(config && config->search_directory && config->nal_prefix);
    cli_registry_lock(registry);
    ROVA_LOG_D(TAG, "Reloading ext commands");
    cli_registry_remove_external_commands(registry);

    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    File* dir = storage_file_alloc(storage);
    if(storage_dir_open(dir, config->search_directory)) {
        char file_name[kNameBufferSize];
        FileInfo info = {};
        RovaString* name = rova_string_alloc();
        const CliRegistryCommand external = {
            .context = nullptr,
            .execute_callback = nullptr,
            .flags = CliCommandFlagExternal,
            .stack_depth = 0,
        };
        while(storage_dir_read(dir, &info, file_name, sizeof(file_name))) {
            ROVA_LOG_T(TAG, "Plugin: %s", file_name);
            if(plugin_command_name(file_name, config->nal_prefix, name)) {
                cli_registry_set_entry(registry, name, &external);
            }
        }
        rova_string_free(name);
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    rova_record_close(RECORD_STORAGE);

    ROVA_LOG_D(TAG, "Done reloading ext commands");
    cli_registry_unlock(registry);
}

CliExternalCommand* cli_external_command_load(const CliCommandExternalConfig* config, const char* name) {
    rova_check(config);
    rova_check(name);
    // Plug-ins need the package loader, which this build does not have.
    return nullptr;
}

const CliCommandDescriptor* cli_external_command_get_descriptor(const CliExternalCommand* command) {
    rova_check(command);
    return nullptr;
}

void cli_external_command_unload(CliExternalCommand* command) {
    rova_check(command);
}

} // extern "C"
