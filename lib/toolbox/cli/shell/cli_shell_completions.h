/**
 * Tab completion of command names: the candidates that start with the typed
 * word, shown in rows of three columns below the line, with a selection
 * moved by the arrow keys.
 */
#pragma once

#include "lib/toolbox/cli/shell/cli_shell_i.h"
#include "lib/toolbox/cli/shell/cli_shell_line.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_SHELL_COMPLETIONS_COLUMNS 3U
#define CLI_SHELL_COMPLETIONS_COLUMN_WIDTH 30U

typedef struct CliShellCompletions CliShellCompletions;

typedef enum {
    CliShellCompletionsActionOpen = 0,
    CliShellCompletionsActionClose = 1,
    CliShellCompletionsActionUp = 2,
    CliShellCompletionsActionDown = 3,
    CliShellCompletionsActionLeft = 4,
    CliShellCompletionsActionRight = 5,
    CliShellCompletionsActionSelect = 6,
    CliShellCompletionsActionSelectNoClose = 7,
} CliShellCompletionsAction;

typedef enum {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

typedef struct {
    CliShellCompletionSegmentType type;
    size_t start;
    size_t length;
} CliShellCompletionSegment;

CliShellCompletions* cli_shell_completions_alloc(CliRegistry* registry, CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);

/* The word before the cursor that completion works on. */
CliShellCompletionSegment cli_shell_completions_get_segment(CliShellCompletions* completions);
/* Carries out one action and draws it; Open only while hidden, Close only
 * while displayed (failed checks otherwise). */
void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action);

bool cli_shell_completions_is_displaying(const CliShellCompletions* completions);
size_t cli_shell_completions_get_count(const CliShellCompletions* completions);
const char* cli_shell_completions_get_variant(const CliShellCompletions* completions, size_t index);
size_t cli_shell_completions_get_selected(const CliShellCompletions* completions);

/* The key bindings; the context of every action is the CliShellCompletions. */
extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;

#ifdef __cplusplus
}
#endif
