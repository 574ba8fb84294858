/*
 * A plugin with one CLI command, reached from the entry point through the plugin descriptor to the
 * command descriptor and its handler.
 */
#include "applications/services/storage/storage.h"
#include "lib/nimbal_application/nimbal_application.h"
#include "lib/nimbal_application/plugins/cli_plugin_loader.h"
#include "lib/toolbox/cli/cli_command.h"

static void broken_execute(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    storage_file_replace(NULL, "/ext/never");
}

static const CliCommandDescriptor broken_command = {"broken", broken_execute, CliCommandFlagParallelSafe, 2048};
static const NimbalAppPluginDescriptor broken_descriptor = {"cli", CLI_PLUGIN_API_VERSION, &broken_command};

/* Both descriptors are static, so the returned pointer outlives the call and is not the caller's
   to free. */
const NimbalAppPluginDescriptor* cli_broken_ep(void) {
    return &broken_descriptor;
}
