// The shell's plug-in loader: one plug-in manager per loaded command.
#include "lib/nimbal_application/plugins/cli_plugin_loader.h"

#include "lib/nimbal_application/plugins/plugin_manager.h"
#include "lib/toolbox/cli/cli_registry.h"

namespace {

// Implements the shell's loader callbacks on top of a plug-in manager. Loading makes a manager and
// returns it as the opaque handle, the descriptor callback uses that handle to reach the command's
// entry point, and unloading frees the manager together with the package. A load that fails frees
// its own manager and answers null with an error text, so there is then nothing to unload.
const char* load_error_text(PluginManagerError error) {
    switch(error) {
    case PluginManagerErrorApplicationIdMismatch:
        return "the plug-in is not a command plug-in";
    case PluginManagerErrorAPIVersionMismatch:
        return "the plug-in was built for another command plug-in API";
    default:
        return "the plug-in file could not be loaded";
    }
}

void* load(const char* path, const char* appid, const char** error) {
    PluginManager* manager = plugin_manager_alloc(appid, CLI_PLUGIN_API_VERSION, nullptr);
    const PluginManagerError result = plugin_manager_load_single(manager, path);
    if(result != PluginManagerErrorNone) {
        *error = load_error_text(result);
        plugin_manager_free(manager);
        return nullptr;
    }
    return manager;
}

const CliCommandDescriptor* get_descriptor(void* plugin) {
    // The manager was new, so its one plug-in is the command.
    return static_cast<const CliCommandDescriptor*>(plugin_manager_get_ep(static_cast<PluginManager*>(plugin), 0));
}

void unload(void* plugin) {
    plugin_manager_free(static_cast<PluginManager*>(plugin));
}

// Lives as long as the program, so the pointer handed over at install stays valid.
const CliPluginLoader kLoader = {.load = load, .get_descriptor = get_descriptor, .unload = unload};

} // namespace

extern "C" void cli_plugin_loader_install(void) {
    cli_external_command_set_loader(&kLoader);
}
