/**
 * Command-line shell: one interactive session on one end of a pipe.
 *
 * The shell thread reads keystrokes from the pipe, edits the line with
 * history and Tab completion, and runs finished lines as commands of the
 * shared registry, with the pipe as their standard input and output. It
 * ends on "exit" or once the pipe is broken and every received byte has
 * been handled.
 */
#pragma once

#include "lib/toolbox/cli/cli_registry.h"
#include "lib/toolbox/pipe.h"
#include "rova/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CliShell CliShell;

/* Prints the message of the day when the shell starts. */
typedef void (*CliShellMotd)(void* context);

#define CLI_SHELL_THREAD_NAME "CliShell"
#define CLI_SHELL_STACK_SIZE 4096U

/* The command line documentation page, shown by "help" and the welcome text. */
#define CLI_SHELL_DOCS_LINK "https://nimbal.example/docs/cli"

/* motd, pipe and registry are required; no ext_config means no external
 * commands. The thread is created but not started. The creator keeps
 * owning the pipe end. */
CliShell* cli_shell_alloc(
    CliShellMotd motd,
    void* context,
    PipeSide* pipe,
    CliRegistry* registry,
    const CliCommandExternalConfig* ext_config);
/* After cli_shell_join. */
void cli_shell_free(CliShell* shell);
void cli_shell_start(CliShell* shell);
void cli_shell_join(CliShell* shell);

/* Only while the shell thread is stopped. The text is not copied; the
 * printed prompt is "%s>: ", cut to 30 characters. */
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
const char* cli_shell_get_prompt(CliShell* shell);

/* ---- Application lock --------------------------------------------------------
 * Commands without CliCommandFlagParallelSafe run only while no application
 * is open. The loader installs these hooks when it starts; without them no
 * application can be open and every command may run. */
typedef struct {
    /* Borrows the loader for one command line (may return null). */
    void* (*open)(void);
    /* False while an application runs. */
    bool (*lock)(void* loader);
    void (*unlock)(void* loader);
    void (*close)(void* loader);
} CliShellLoaderHooks;

/* Not copied; null removes them. */
void cli_shell_set_loader_hooks(const CliShellLoaderHooks* hooks);

#ifdef __cplusplus
}
#endif
