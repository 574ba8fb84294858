/**
 * The line editor of the shell: the edited line, cursor moves, word moves,
 * deletion and a history of the last nine commands.
 *
 * History entry 0 is the line being edited; entries 1 and up are remembered
 * commands, newest first. Editing a remembered entry first copies it into
 * entry 0, so the history itself never changes by editing.
 */
#pragma once

#include "lib/toolbox/cli/shell/cli_shell_i.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_SHELL_HISTORY_LENGTH 10U
/* Longest line the editor takes, in bytes: well above any command of the
 * system (two full card paths, a storage write header). Past it a typed byte
 * rings the bell and is dropped. The edited line keeps this much room for its
 * whole life, so typing never moves it. */
#define CLI_SHELL_LINE_MAX 4095U
/* The formatted prompt is cut to this many characters. */
#define CLI_SHELL_PROMPT_MAX 30U

typedef struct CliShellLine CliShellLine;

typedef enum {
    CliCharClassWord = 0, /* ASCII letters, digits and "_" */
    CliCharClassSpace = 1, /* the space character only */
    CliCharClassOther = 2,
} CliCharClass;

typedef enum {
    CliSkipDirectionLeft = 0,
    CliSkipDirectionRight = 1,
} CliSkipDirection;

CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);

/* History entry 0, the line being edited. */
RovaString* cli_shell_line_get_editing(CliShellLine* line);
/* The shown history entry. */
RovaString* cli_shell_line_get_selected(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
size_t cli_shell_line_get_history_position(CliShellLine* line);
/* Slots in use, entry 0 included. */
size_t cli_shell_line_get_history_entries(CliShellLine* line);
/* Entry `index` of the history; 0 is the edited line. */
const RovaString* cli_shell_line_get_history_entry(CliShellLine* line, size_t index);

/* Writes the formatted prompt, NUL terminated and cut to size - 1; returns its length. */
size_t cli_shell_line_format_prompt(CliShellLine* line, char* buffer, size_t size);
/* "\r\n", the prompt, then a flush. */
void cli_shell_line_prompt(CliShellLine* line);
/* If a remembered entry is shown, copies it into entry 0 and shows that. */
void cli_shell_line_copy_on_edit(CliShellLine* line);
/* True while the shown entry can take `added` more bytes within CLI_SHELL_LINE_MAX. */
bool cli_shell_line_has_room(CliShellLine* line, size_t added);
void cli_shell_line_set_about_to_exit(CliShellLine* line);
bool cli_shell_line_is_about_to_exit(CliShellLine* line);

CliCharClass cli_shell_line_char_class(char c);
/* Where a word move from `position` in `text` ends: across one run of one class. */
size_t cli_shell_line_skip_run(const RovaString* text, size_t position, CliSkipDirection direction);

/* The key bindings; the context of every action is the CliShellLine. */
extern const CliShellKeyComboSet cli_shell_line_key_combo_set;

#ifdef __cplusplus
}
#endif
