/**
 * External commands of the command line as plug-ins: each file holds one
 * command, loaded by a plug-in manager of its own when the command runs.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The plug-in API version a command plug-in declares in its descriptor. */
#define CLI_PLUGIN_API_VERSION 1U

/* Makes the shell load external commands through the plug-in manager with
 * the firmware API (cli_external_command_set_loader). */
void cli_plugin_loader_install(void);

#ifdef __cplusplus
}
#endif
