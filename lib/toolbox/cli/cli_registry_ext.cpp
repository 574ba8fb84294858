// External commands: the plug-in folder scan and the loader entry.
#include "lib/toolbox/cli/cli_registry.h"

#include <string.h>

#include "applications/services/storage/storage.h"
#include "lib/toolbox/cli/cli_registry_i.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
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
    // The suffix has just been confirmed, so the subtraction cannot go below zero. With the prefix
    // "cli_", "cli_top.nal" becomes "cli_top" here and "top" after the prefix is cut, while
    // "cli_.nal" ends up empty and is refused.
    rova_string_left(name, rova_string_size(name) - strlen(kPluginSuffix));
    if(!rova_string_start_with_str(name, prefix)) return false;
    rova_string_right(name, strlen(prefix));
    // A shell line names its command up to the first space.
    return !rova_string_empty(name) && rova_string_search_char(name, ' ', 0) == ROVA_STRING_NOT_FOUND;
}

// Published with release order and read with acquire order, so a thread that sees the pointer also
// sees the table behind it filled in. The table itself is not owned here.
const CliPluginLoader* g_plugin_loader = nullptr;

// Why an entry point from a card file cannot run as command `name`, or null.
const char* descriptor_fault(const CliCommandDescriptor* descriptor, const char* name) {
    if(!descriptor || !descriptor->execute_callback) return "the plug-in has no command entry point";
    if(!descriptor->name || strcmp(descriptor->name, name) != 0) {
        return "the plug-in's entry point names another command";
    }
    if(descriptor->flags & CliCommandFlagUseShellThread) return "a plug-in cannot run in the shell thread";
    // Exactly 16384 bytes still pass and 16385 do not. A depth of 0 passes too; the shell then
    // uses its default stack size.
    if(descriptor->stack_depth > CLI_EXTERNAL_COMMAND_STACK_MAX) return "the plug-in asks for too large a stack";
    return nullptr;
}

} // namespace

struct CliExternalCommand {
    // Kept from load time, so that the plug-in is unloaded by the loader that loaded it even after
    // another one has been set. That table must therefore outlive the loaded command.
    const CliPluginLoader* loader;
    void* plugin;
    const CliCommandDescriptor* descriptor;
};

extern "C" {

void cli_registry_reload_external_commands(CliRegistry* registry, const CliCommandExternalConfig* config) {
    rova_check(registry);
    rova_check(config && config->search_directory && config->nal_prefix);
    // Held over the whole scan, so that other users of the registry do not see the list half
    // rebuilt. The lookup inside the loop takes the same mutex again, which works because it is
    // recursive.
    cli_registry_lock(registry);
    ROVA_LOG_D(TAG, "Reloading ext commands");
    cli_registry_remove_external_commands(registry);

    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    File* dir = storage_file_alloc(storage);
    if(storage_dir_open(dir, config->search_directory)) {
        char file_name[kNameBufferSize];
        FileInfo info = {};
        RovaString* name = rova_string_alloc();
        // One value serves every plug-in found. The callback, the remaining flags and the stack
        // size are known only once the file is loaded, which happens when a shell runs the
        // command.
        const CliRegistryCommand external = {
            .context = nullptr,
            .execute_callback = nullptr,
            .flags = CliCommandFlagExternal,
            .stack_depth = 0,
        };
        CliRegistryCommand existing = {};
        while(storage_dir_read(dir, &info, file_name, sizeof(file_name))) {
            ROVA_LOG_T(TAG, "Plugin: %s", file_name);
            if(!plugin_command_name(file_name, config->nal_prefix, name)) continue;
            // The external entries are gone, so whatever is left is built in.
            if(cli_registry_get_command(registry, name, &existing)) {
                ROVA_LOG_W(TAG, "Plugin %s ignored: a built-in command has its name", file_name);
                continue;
            }
            cli_registry_set_entry(registry, name, &external);
        }
        rova_string_free(name);
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    rova_record_close(RECORD_STORAGE);

    ROVA_LOG_D(TAG, "Done reloading ext commands");
    cli_registry_unlock(registry);
}

void cli_external_command_set_loader(const CliPluginLoader* loader) {
    rova_check(!loader || (loader->load && loader->get_descriptor && loader->unload));
    __atomic_store_n(&g_plugin_loader, loader, __ATOMIC_RELEASE);
}

CliExternalCommand* cli_external_command_load(const CliCommandExternalConfig* config, const char* name, const char** error) {
    rova_check(config && config->search_directory && config->nal_prefix);
    rova_check(name);
    rova_check(error);
    // Read once, so that load, get_descriptor and unload all go to the same loader even if another
    // is set meanwhile.
    const CliPluginLoader* loader = __atomic_load_n(&g_plugin_loader, __ATOMIC_ACQUIRE);
    if(!loader) {
        *error = "plug-ins need the package loader, which this build does not have";
        return nullptr;
    }

    // Joins the same prefix and suffix that the folder scan cuts off, so "top" with the prefix
    // "cli_" leads back to "cli_top.nal".
    RovaString* path =
        rova_string_alloc_printf("%s/%s%s%s", config->search_directory, config->nal_prefix, name, kPluginSuffix);
    *error = "the plug-in file could not be loaded";
    void* plugin = loader->load(rova_string_get_cstr(path), config->appid ? config->appid : "", error);
    rova_string_free(path);
    if(!plugin) return nullptr;

    const CliCommandDescriptor* descriptor = loader->get_descriptor(plugin);
    *error = descriptor_fault(descriptor, name);
    // No fault means success, so `*error` is null whenever a command is returned. On a refusal the
    // plug-in has to be unloaded here, because the caller gets no handle to do it with.
    if(*error) {
        ROVA_LOG_E(TAG, "Plugin %s refused: %s", name, *error);
        loader->unload(plugin);
        return nullptr;
    }
    auto* command = static_cast<CliExternalCommand*>(rova_malloc(sizeof(CliExternalCommand)));
    *command = {loader, plugin, descriptor};
    return command;
}

const CliCommandDescriptor* cli_external_command_get_descriptor(const CliExternalCommand* command) {
    rova_check(command);
    return command->descriptor;
}

void cli_external_command_unload(CliExternalCommand* command) {
    rova_check(command);
    // The loader and the plug-in are read out of the command, so the command itself is freed last.
    command->loader->unload(command->plugin);
    rova_free(command);
}

} // extern "C"
