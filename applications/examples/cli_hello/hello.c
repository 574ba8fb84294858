/* The "hello" command as a plug-in: greets the name given, or the device. */
#include <stdio.h>

#include "lib/nimbal_application/nimbal_application.h"
#include "lib/nimbal_application/plugins/cli_plugin_loader.h"
#include "lib/toolbox/cli/cli_command.h"
#include "rova/core/string.h"

/* Treats the whole argument text as the name, so inner spaces survive: " Ann Lee " greets "Ann
   Lee". */
static void hello_execute(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)context;
    /* Trims in place before the emptiness test, so an argument of blanks alone also greets
       "world". */
    rova_string_trim(args, " \r\n\t");
    printf("Hello, %s! I am a plug-in.\r\n", rova_string_empty(args) ? "world" : rova_string_get_cstr(args));
}

static const CliCommandDescriptor hello_command = {
    .name = "hello",
    .execute_callback = hello_execute,
    .flags = CliCommandFlagParallelSafe,
    .stack_depth = 2048,
};

/* Ties the command to its host through the appid and API version. The entry point is a bare
   pointer to hello_command, which is static and so outlives any call. */
static const NimbalAppPluginDescriptor hello_descriptor = {
    .appid = "cli",
    .ep_api_version = CLI_PLUGIN_API_VERSION,
    .entry_point = &hello_command,
};

const NimbalAppPluginDescriptor* cli_hello_ep(void) {
    return &hello_descriptor;
}
