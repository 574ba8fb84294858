/**
 * The contract of a command-line command and the helpers commands use to
 * notice Ctrl+C and a broken connection.
 *
 * A command is a function of (pipe, argument text, context). It prints through
 * the standard output of its thread, which the shell connects to the pipe,
 * ends its lines with "\r\n", and between steps checks for Ctrl+C and a broken
 * pipe with cli_is_pipe_broken_or_is_etx_next_char or cli_sleep.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PipeSide PipeSide;

typedef enum
#ifdef __cplusplus
    : uint8_t
#else
    /* One byte in C too: command plug-ins written in C share the layout. */
    __attribute__((packed))
#endif
{
    CliCommandFlagDefault = 0,
    /* May run while an application is open; without it the shell takes the loader lock. */
    CliCommandFlagParallelSafe = (1 << 0),
    /* Registration information only. */
    CliCommandFlagInsomniaSafe = (1 << 1),
    /* The command thread does not get the pipe as standard input and output. */
    CliCommandFlagDontAttachStdio = (1 << 2),
    /* Runs inside the shell thread instead of a thread of its own. */
    CliCommandFlagUseShellThread = (1 << 3),
    /* Lives in a plug-in file and is loaded when run. */
    CliCommandFlagExternal = (1 << 4),
} CliCommandFlag;

/* Stack of a command thread unless the registration asks for another. */
#define CLI_BUILTIN_COMMAND_STACK_SIZE (4096U)

/* ETX, what a terminal sends for Ctrl+C. */
#define CLI_SYMBOL_ASCII_ETX (0x03)

/* `args` is everything after the first space of the line, untrimmed; the
 * command may consume it. */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, RovaString* args, void* context);

/* What an external command plug-in exports as its entry point. `name` must
 * equal the command name. */
typedef struct {
    const char* name;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth;
} CliCommandDescriptor;

/* True if the pipe is broken; otherwise, if a byte is waiting, reads it from
 * standard input (consuming it) and answers whether it is ETX; false when
 * nothing is waiting. The calling thread's standard input must be `side`. */
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* side);

/* Waits `duration_in_ms` in steps of at most 100 ms; false at once when the
 * check above turns true after a step, true after the whole duration. */
bool cli_sleep(PipeSide* side, uint32_t duration_in_ms);

/* Prints "<cmd>: illegal option -- <arg>\r\nusage: <cmd> <usage>" without a
 * final line break. All three must be given. */
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

#ifdef __cplusplus
}

constexpr CliCommandFlag operator|(CliCommandFlag a, CliCommandFlag b) {
    return static_cast<CliCommandFlag>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr CliCommandFlag operator&(CliCommandFlag a, CliCommandFlag b) {
    return static_cast<CliCommandFlag>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}
#endif
