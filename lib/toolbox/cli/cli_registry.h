/**
 * The command registry: the one table of command-line commands, published as
 * the record "cli". Services add their commands from their start-up code;
 * shells look commands up in it and list it.
 *
 * All operations are serialised by a recursive mutex. A shell that lists or
 * completes holds it through cli_registry_lock/unlock and walks the map of
 * cli_registry_get_commands in between.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/toolbox/cli/cli_command.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI "cli"

typedef struct CliRegistry CliRegistry;

/* The registry's value for one name. */
typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback; /* null for external entries */
    CliCommandFlag flags;
    size_t stack_depth; /* bytes of the command thread's stack */
} CliRegistryCommand;

/* Where external command plug-ins live: "<search_directory>/<nal_prefix><name>.nal". */
typedef struct {
    const char* search_directory;
    const char* nal_prefix;
    const char* appid; /* application id the plug-ins are loaded under */
} CliCommandExternalConfig;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);

/* `name` (without spaces) and `callback` must be given, and the flags must not
 * combine CliCommandFlagDontAttachStdio with CliCommandFlagUseShellThread.
 * An entry of the same name is replaced. */
void cli_registry_add_command_ex(
    CliRegistry* registry,
    const char* name,
    CliCommandFlag flags,
    CliCommandExecuteCallback callback,
    void* context,
    size_t stack_size);

/* The same with a stack of CLI_BUILTIN_COMMAND_STACK_SIZE bytes. */
void cli_registry_add_command(
    CliRegistry* registry,
    const char* name,
    CliCommandFlag flags,
    CliCommandExecuteCallback callback,
    void* context);

/* The name is trimmed of spaces, LF, CR and TAB, inner spaces become "_";
 * that entry is removed if present. */
void cli_registry_delete_command(CliRegistry* registry, const char* name);

/* Copies the entry of `name` into `result`; false when there is none. */
bool cli_registry_get_command(CliRegistry* registry, const RovaString* name, CliRegistryCommand* result);

void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);

/* ---- The command map, for iteration between lock and unlock ---------------- */

typedef struct CliCommandDict CliCommandDict;

/* Iteration state; fill with cli_command_dict_it_init. */
typedef struct {
    const CliCommandDict* dict;
    size_t bucket;
    const void* entry;
} CliCommandDictIterator;

/* Valid while the registry is locked. */
CliCommandDict* cli_registry_get_commands(CliRegistry* registry);
size_t cli_command_dict_size(const CliCommandDict* dict);
void cli_command_dict_it_init(const CliCommandDict* dict, CliCommandDictIterator* it);
/* Moves to the next entry; false after the last one. The name and entry stay
 * valid until the map changes. */
bool cli_command_dict_it_next(CliCommandDictIterator* it, const RovaString** name, const CliRegistryCommand** command);

/* ---- External commands ------------------------------------------------------ */

void cli_registry_remove_external_commands(CliRegistry* registry);

/* Removes the external entries and scans `config->search_directory` again:
 * every "<nal_prefix><name>.nal" there becomes the external entry <name>.
 * A built-in of that name is kept: a file on the card never hides one.
 * A folder that cannot be opened adds nothing. */
void cli_registry_reload_external_commands(CliRegistry* registry, const CliCommandExternalConfig* config);

/* What loads plug-in files; the package loader installs one. Each call may
 * fail: the file comes from the card. */
typedef struct {
    /* Loads the plug-in at `path` under application id `appid`; null when it
     * cannot, with `*error` set to a short reason. */
    void* (*load)(const char* path, const char* appid, const char** error);
    /* The plug-in's entry point as it is in the file: may be null or wrong. */
    const CliCommandDescriptor* (*get_descriptor)(void* plugin);
    void (*unload)(void* plugin);
} CliPluginLoader;

/* Not copied; null removes it. Without a loader no plug-in loads. */
void cli_external_command_set_loader(const CliPluginLoader* loader);

/* Largest stack a plug-in may ask for, in bytes. */
#define CLI_EXTERNAL_COMMAND_STACK_MAX (16U * 1024U)

/* A loaded external command; the plug-in stays loaded until unloaded. */
typedef struct CliExternalCommand CliExternalCommand;

/* Loads "<search_directory>/<nal_prefix><name>.nal" and checks its entry
 * point: a callback, the command's own name, not the shell thread, a stack
 * within CLI_EXTERNAL_COMMAND_STACK_MAX. Null when any of that fails, with
 * `*error` set to the reason (the caller prints it after "failed to load
 * external command"). */
CliExternalCommand* cli_external_command_load(const CliCommandExternalConfig* config, const char* name, const char** error);
/* The checked entry point. */
const CliCommandDescriptor* cli_external_command_get_descriptor(const CliExternalCommand* command);
void cli_external_command_unload(CliExternalCommand* command);

#ifdef __cplusplus
}
#endif
