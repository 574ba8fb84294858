/**
 * Shell internals shared by the shell, its line editor and its completions:
 * key bindings, the shell object and the hooks towards the application
 * loader and the plug-in loader.
 */
#pragma once

#include "lib/toolbox/cli/cli_registry.h"
#include "lib/toolbox/cli/shell/cli_ansi.h"
#include "lib/toolbox/cli/shell/cli_shell.h"
#include "lib/toolbox/pipe.h"
#include "rova/core/event_flag.h"
#include "rova/core/event_loop.h"
#include "rova/core/pubsub.h"
#include "rova/core/string.h"
#include "rova/core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Key bindings ---------------------------------------------------------- */

/* Returns true when the key combination was handled. */
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
    CliShellKeyComboAction fallback; /* may be null */
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

/* Calls every record of `set` that matches `combo`, then the fallback, until
 * one of them handles it; true if one did. */
bool cli_shell_key_combo_set_dispatch(const CliShellKeyComboSet* set, CliKeyCombo combo, void* context);

/* ---- Shell ----------------------------------------------------------------- */

typedef enum {
    CliShellStorageEventMount = 1U << 0,
    CliShellStorageEventUnmount = 1U << 1,
} CliShellStorageEvent;

typedef struct {
    void* storage; /* the "storage" record while the shell runs */
    RovaPubSubSubscription* subscription;
    RovaEventFlag* event_flag;
} CliShellStorage;

typedef struct {
    const CliRegistryCommand* command;
    PipeSide* pipe;
    RovaString* args;
} CliCommandThreadData;

#define CLI_SHELL_COMPONENT_COMPLETIONS 0U
#define CLI_SHELL_COMPONENT_LINE 1U
#define CLI_SHELL_COMPONENT_COUNT 2U

struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    PipeSide* pipe;
    CliRegistry* registry;
    const CliCommandExternalConfig* ext_config;
    RovaThread* thread;
    const char* prompt;
    RovaEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    RovaEventLoopTimer* ansi_parsing_timer;
    CliShellStorage storage;
    /* [0] completions, [1] line editor: also the order in which they see keys. */
    void* components[CLI_SHELL_COMPONENT_COUNT];
};

/* Runs one command line in the shell thread: name up to the first space,
 * arguments after it. */
void cli_shell_execute_command(CliShell* shell, const RovaString* command);

/* Feeds a decoded key to the components, completions first. */
void cli_shell_dispatch_key(CliShell* shell, CliAnsiParserResult result);

#ifdef __cplusplus
}
#endif
