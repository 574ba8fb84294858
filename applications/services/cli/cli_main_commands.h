/**
 * The command-line service's own commands and its start-up hook, which
 * creates the command registry and publishes it as the record "cli".
 */
#pragma once

#include "lib/toolbox/cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Plug-in folder of the USB shell's external commands. */
#define CLI_MAIN_PLUGINS_PATH "/ext/apps_data/cli/plugins"
#define CLI_MAIN_PLUGIN_PREFIX "cli_"
#define CLI_MAIN_PLUGIN_APPID "cli"

/* Where the USB shell finds external commands: CLI_MAIN_PLUGINS_PATH,
 * "cli_", application id "cli". */
extern const CliCommandExternalConfig cli_main_ext_config;

/* Registers every command of this service into `registry`. */
void cli_main_commands_init(CliRegistry* registry);

/* On-system-start hook: the registry, its commands and the record "cli". */
void cli_on_system_start(void);

/* The commands, for tests and for other registries. */
void cli_command_info(PipeSide* pipe, RovaString* args, void* context);
void cli_command_uptime(PipeSide* pipe, RovaString* args, void* context);
void cli_command_date(PipeSide* pipe, RovaString* args, void* context);
void cli_command_log(PipeSide* pipe, RovaString* args, void* context);
void cli_command_sysctl(PipeSide* pipe, RovaString* args, void* context);
void cli_command_top(PipeSide* pipe, RovaString* args, void* context);
void cli_command_free(PipeSide* pipe, RovaString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, RovaString* args, void* context);
void cli_command_echo(PipeSide* pipe, RovaString* args, void* context);
void cli_command_sleep(PipeSide* pipe, RovaString* args, void* context);
void cli_command_vibro(PipeSide* pipe, RovaString* args, void* context);
void cli_command_led(PipeSide* pipe, RovaString* args, void* context);
void cli_command_gpio(PipeSide* pipe, RovaString* args, void* context);
void cli_command_i2c(PipeSide* pipe, RovaString* args, void* context);
void cli_command_crypto(PipeSide* pipe, RovaString* args, void* context);
/* "input": `context` is the "input_events" channel, or null to open its record. */
void cli_command_input(PipeSide* pipe, RovaString* args, void* context);

#ifdef __cplusplus
}
#endif
