/*
 * Edits the input line of a shell session and keeps its command history. A key action changes the
 * text or the cursor position, prints just enough to bring the terminal into step, and flushes.
 * Enter trims the shown text, moves it to the front of the history, passes it to
 * cli_shell_execute_command and prints a new prompt unless the shell is about to exit. The screen
 * is never read back, so an action that changes the text or position without printing the matching
 * output leaves the visible cursor in the wrong place.
 */
#include "lib/toolbox/cli/shell/cli_shell_line.h"

#include <stdio.h>
#include <string.h>

#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/thread.h"

// Entry 0 is the line being typed, 1 the newest remembered command and history_entries - 1 the
// oldest. history_entries counts entry 0 as well, so it is at least 1.
struct CliShellLine {
    size_t history_position;
    // Index in the shown entry, from 0 up to and including its length.
    size_t line_position;
    // Owned strings; the slots from history_entries on are null.
    RovaString* history[CLI_SHELL_HISTORY_LENGTH];
    size_t history_entries;
    CliShell* shell;
    // Nothing here clears it again. It stops Enter from printing another prompt after the command
    // that ends the session.
    bool about_to_exit;
};

namespace {

constexpr const char* kTrimChars = " \r\n\t";

RovaString* selected(CliShellLine* line) {
    return line->history[line->history_position];
}

size_t prompt_length(CliShellLine* line) {
    char buffer[CLI_SHELL_PROMPT_MAX + 1];
    return cli_shell_line_format_prompt(line, buffer, sizeof(buffer));
}

void print_prompt_text(CliShellLine* line) {
    char buffer[CLI_SHELL_PROMPT_MAX + 1];
    cli_shell_line_format_prompt(line, buffer, sizeof(buffer));
    rova_printf("%s", buffer);
}

void print_column(size_t column) {
    rova_printf(CLI_ANSI_CURSOR_COLUMN_FMT, column);
}

// Editing a remembered entry edits a copy of it in entry 0.
void copy_on_edit(CliShellLine* line) {
    if(line->history_position == 0) return;
    // Overwrites any unfinished text that entry 0 still held. The cursor position stays valid,
    // because both entries now hold the same text.
    rova_string_set(line->history[0], line->history[line->history_position]);
    line->history_position = 0;
}

// Entry 0 empty again, keeping the room it was given.
void clear_editing(CliShellLine* line) {
    rova_string_left(line->history[0], 0);
}

void ring_bell() {
    rova_printf("\a");
}

// Common end of the key actions: pushes out what was printed and returns true, so that the key
// counts as handled.
bool flushed() {
    rova_thread_stdout_flush();
    return true;
}

CliShellLine* as_line(void* context) {
    rova_check(context);
    return static_cast<CliShellLine*>(context);
}

} // namespace

// ---- Life cycle and accessors ------------------------------------------------

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    rova_check(shell);
    CliShellLine* line = static_cast<CliShellLine*>(rova_calloc(1, sizeof(CliShellLine)));
    line->shell = shell;
    line->history[0] = rova_string_alloc();
    // Room for the longest line is set aside once; cli_shell_line_has_room holds typed and
    // completed text to that length.
    rova_string_reserve(line->history[0], CLI_SHELL_LINE_MAX + 1);
    line->history_entries = 1;
    return line;
}

void cli_shell_line_free(CliShellLine* line) {
    rova_check(line);
    for(size_t i = 0; i < line->history_entries; i++) rova_string_free(line->history[i]);
    rova_free(line);
}

RovaString* cli_shell_line_get_editing(CliShellLine* line) {
    rova_check(line);
    return line->history[0];
}

RovaString* cli_shell_line_get_selected(CliShellLine* line) {
    rova_check(line);
    return selected(line);
}

size_t cli_shell_line_get_line_position(CliShellLine* line) {
    rova_check(line);
    return line->line_position;
}

void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
    rova_check(line);
    // Measured against the shown entry, so change the text or the history position first and set
    // the cursor afterwards.
    rova_check(position <= rova_string_size(selected(line)));
    line->line_position = position;
}

size_t cli_shell_line_get_history_position(CliShellLine* line) {
    rova_check(line);
    return line->history_position;
}

size_t cli_shell_line_get_history_entries(CliShellLine* line) {
    rova_check(line);
    return line->history_entries;
}

const RovaString* cli_shell_line_get_history_entry(CliShellLine* line, size_t index) {
    rova_check(line);
    rova_check(index < line->history_entries);
    return line->history[index];
}

size_t cli_shell_line_format_prompt(CliShellLine* line, char* buffer, size_t size) {
    rova_check(line);
    rova_check(buffer && size > 0);
    const char* prompt = cli_shell_get_prompt(line->shell);
    if(size > CLI_SHELL_PROMPT_MAX + 1) size = CLI_SHELL_PROMPT_MAX + 1;
    int written = snprintf(buffer, size, "%s>: ", prompt ? prompt : "");
    if(written < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // snprintf returns the length the full text would have had, so a cut prompt has to report what
    // is really in the buffer. With size 8, "rova" gives "rova>: " and 7; "lengthy" would need 10,
    // is cut to "lengthy" and also reports 7.
    return (size_t)written < size ? (size_t)written : size - 1;
}

void cli_shell_line_prompt(CliShellLine* line) {
    rova_check(line);
    rova_printf("\r\n");
    print_prompt_text(line);
    rova_thread_stdout_flush();
}

void cli_shell_line_copy_on_edit(CliShellLine* line) {
    rova_check(line);
    copy_on_edit(line);
}

bool cli_shell_line_has_room(CliShellLine* line, size_t added) {
    rova_check(line);
    // Counts the shown entry even when it is a remembered one, since the edit will start from a
    // copy of it.
    return rova_string_size(selected(line)) + added <= CLI_SHELL_LINE_MAX;
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    rova_check(line);
    line->about_to_exit = true;
}

bool cli_shell_line_is_about_to_exit(CliShellLine* line) {
    rova_check(line);
    return line->about_to_exit;
}

// ---- Word runs -------------------------------------------------------------------

CliCharClass cli_shell_line_char_class(char c) {
    // Punctuation falls into the other class, so word moves stop at it: "log-file" is three runs.
    if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
        return CliCharClassWord;
    }
    if(c == ' ') return CliCharClassSpace;
    return CliCharClassOther;
}

size_t cli_shell_line_skip_run(const RovaString* text, size_t position, CliSkipDirection direction) {
    rova_check(text);
    const size_t length = rova_string_size(text);
    if(position > length) position = length;
    if(length == 0) return position;

    if(direction == CliSkipDirectionRight) {
        if(position == length) return position;
        // Right goes by the character at the cursor, Left by the one before it; each passes a
        // single run, and blanks are a run of their own.
        const CliCharClass run = cli_shell_line_char_class(rova_string_get_char(text, position));
        while(position < length && cli_shell_line_char_class(rova_string_get_char(text, position)) == run) {
            position++;
        }
        return position;
    }

    if(position == 0) return position;
    // In "ls  -la", repeated Left moves from 7 go to 5 (before "la"), 4 (before "-"), 2 (before
    // the blanks) and 0.
    const CliCharClass run = cli_shell_line_char_class(rova_string_get_char(text, position - 1));
    while(position > 0 && cli_shell_line_char_class(rova_string_get_char(text, position - 1)) == run) {
        position--;
    }
    return position;
}

// ---- Actions ---------------------------------------------------------------------

namespace {

bool cli_shell_line_input_normal(CliKeyCombo combo, void* context) {
    CliShellLine* line = as_line(context);
    // Takes plain characters from space up to, but not including, DEL. As the fallback of the key
    // set it returns false for the rest, so unbound keys stay unhandled.
    if(combo.modifiers != CliModKeyNo || combo.key < CliKeySpace || combo.key >= CliKeyDEL) return false;
    const char c = static_cast<char>(combo.key);

    // Comes before the copy, so a full line leaves a remembered entry on display instead of
    // switching to entry 0.
    if(!cli_shell_line_has_room(line, 1)) {
        ring_bell();
        return flushed();
    }
    copy_on_edit(line);
    RovaString* text = selected(line);
    if(line->line_position == rova_string_size(text)) {
        rova_string_push_back(text, c);
        rova_printf("%c", c);
    } else {
        const char insert[2] = {c, '\0'};
        rova_string_replace_at(text, line->line_position, 0, insert);
        // In insert mode the terminal itself pushes the rest of the line to the right, so the text
        // behind the cursor need not be printed again.
        rova_printf(CLI_ANSI_INSERT_MODE_ON "%c" CLI_ANSI_INSERT_MODE_OFF, c);
    }
    line->line_position++;
    return flushed();
}

// Drops the typed text without remembering it, also when a remembered entry is shown, and goes on
// with an empty line at a new prompt.
bool cli_shell_line_input_ctrl_c(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    clear_editing(line);
    line->history_position = 0;
    line->line_position = 0;
    rova_printf("^C");
    cli_shell_line_prompt(line);
    return flushed();
}

// The shown text becomes the newest remembered entry, without a copy when it
// is remembered already; entry 0 is emptied and shown.
void remember(CliShellLine* line) {
    // A shown remembered entry is itself the one to move up; only a typed line has to be searched
    // for among the others.
    size_t found = line->history_position;
    if(found == 0) {
        for(size_t i = 1; i < line->history_entries; i++) {
            if(rova_string_equal(line->history[i], line->history[0])) {
                found = i;
                break;
            }
        }
    }
    RovaString* newest = nullptr;
    if(found > 0) {
        newest = line->history[found];
        // Closes the gap the entry leaves. Running b out of a, b, c first leaves a, c; the shift
        // below then makes it b, a, c.
        for(size_t i = found; i + 1 < line->history_entries; i++) line->history[i] = line->history[i + 1];
        line->history_entries--;
    } else {
        // Only the text: entry 0 keeps its room, a remembered entry needs none.
        newest = rova_string_alloc_set(line->history[0]);
        // When the history is full the oldest entry is freed, so the shift below stays inside the
        // array.
        if(line->history_entries == CLI_SHELL_HISTORY_LENGTH) {
            line->history_entries--;
            rova_string_free(line->history[line->history_entries]);
        }
    }
    // Runs from the end down, so each pointer is moved before its slot is overwritten. Entry 0
    // stays where it is.
    for(size_t i = line->history_entries; i > 1; i--) line->history[i] = line->history[i - 1];
    line->history[1] = newest;
    line->history_entries++;
    for(size_t i = line->history_entries; i < CLI_SHELL_HISTORY_LENGTH; i++) line->history[i] = nullptr;
    clear_editing(line);
    line->history_position = 0;
    line->line_position = 0;
}

bool cli_shell_line_input_cr(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    RovaString* text = selected(line);
    // Makes "ls" and "ls " the same history entry. Remembered entries were trimmed when they were
    // stored, so this changes only a typed line.
    rova_string_trim(text, kTrimChars);
    if(rova_string_empty(text)) {
        // The cursor may have stood behind blanks that are gone now.
        line->line_position = 0;
        cli_shell_line_prompt(line);
        return flushed();
    }

    // Has to come before the command: it puts the text into history[1], which is passed on below,
    // and leaves entry 0 empty for the next prompt.
    remember(line);
    rova_printf("\r\n");
    // The command reads its name and arguments out of the remembered entry
    // before it runs, so nothing it does to the history can reach them.
    cli_shell_execute_command(line->shell, line->history[1]);

    if(!line->about_to_exit) cli_shell_line_prompt(line);
    return flushed();
}

bool cli_shell_line_input_up_down(CliKeyCombo combo, void* context) {
    CliShellLine* line = as_line(context);
    size_t position = line->history_position;
    if(combo.key == CliKeyUp) {
        // Up stops at the oldest entry: with history_entries at 3, position 2 is the last. Down
        // ends at 0, where unfinished text shows up again as long as no remembered entry was
        // edited or run in between.
        if(position + 1 < line->history_entries) position++;
    } else if(position > 0) {
        position--;
    }
    if(position == line->history_position) return flushed();

    line->history_position = position;
    RovaString* text = selected(line);
    rova_printf(CLI_ANSI_CSI "1G");
    print_prompt_text(line);
    // The new text is printed over the old one, so the erase removes what a longer entry would
    // leave behind.
    rova_printf("%s" CLI_ANSI_ERASE_LINE_END, rova_string_get_cstr(text));
    line->line_position = rova_string_size(text);
    return flushed();
}

bool cli_shell_line_input_left_right(CliKeyCombo combo, void* context) {
    CliShellLine* line = as_line(context);
    if(combo.key == CliKeyLeft) {
        // At either end of the text the key does nothing, yet still counts as handled.
        if(line->line_position > 0) {
            line->line_position--;
            rova_printf(CLI_ANSI_CSI "1D");
        }
    } else if(line->line_position < rova_string_size(selected(line))) {
        line->line_position++;
        rova_printf(CLI_ANSI_CSI "1C");
    }
    return flushed();
}

bool cli_shell_line_input_home(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    line->line_position = 0;
    print_column(prompt_length(line) + 1);
    return flushed();
}

bool cli_shell_line_input_end(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    line->line_position = rova_string_size(selected(line));
    print_column(line->line_position + prompt_length(line) + 1);
    return flushed();
}

bool cli_shell_line_input_bksp(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    // Must precede selected(), because the copy changes which entry is shown; otherwise the
    // character would be deleted from the remembered entry.
    copy_on_edit(line);
    RovaString* text = selected(line);
    if(line->line_position == 0) {
        rova_printf("\a");
        return flushed();
    }
    line->line_position--;
    rova_string_replace_at(text, line->line_position, 1, "");
    const size_t length = rova_string_size(text);
    // Steps back over the deleted character, prints the tail again and erases the one cell left
    // over. In "abcd" with the cursor at 3, "c" goes, "d" is printed, and the cursor moves left by
    // 3 - 2 = 1.
    rova_printf(
        CLI_ANSI_CSI "1D%s" CLI_ANSI_ERASE_LINE_END, rova_string_get_cstr(text) + line->line_position);
    // Skipped at the end of the text, since terminals take a move by 0 as a move by 1.
    if(line->line_position < length) rova_printf(CLI_ANSI_CURSOR_LEFT_FMT, length - line->line_position);
    return flushed();
}

bool cli_shell_line_input_ctrl_l(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    // Only the screen is rebuilt: text, cursor index and history position stay as they are, so a
    // half-typed line can be continued.
    rova_printf(CLI_ANSI_ERASE_SCREEN CLI_ANSI_ERASE_SCROLLBACK CLI_ANSI_CURSOR_HOME);
    print_prompt_text(line);
    rova_printf("%s", rova_string_get_cstr(selected(line)));
    print_column(line->line_position + prompt_length(line) + 1);
    return flushed();
}

bool cli_shell_line_input_ctrl_left_right(CliKeyCombo combo, void* context) {
    CliShellLine* line = as_line(context);
    // Moving is no edit, so a remembered entry stays shown and is not copied.
    line->line_position = cli_shell_line_skip_run(
        selected(line),
        line->line_position,
        combo.key == CliKeyLeft ? CliSkipDirectionLeft : CliSkipDirectionRight);
    print_column(line->line_position + prompt_length(line) + 1);
    return flushed();
}

bool cli_shell_line_input_ctrl_bksp(CliKeyCombo, void* context) {
    CliShellLine* line = as_line(context);
    copy_on_edit(line);
    RovaString* text = selected(line);
    const size_t run_start = cli_shell_line_skip_run(text, line->line_position, CliSkipDirectionLeft);
    // Deletes from the start of the run up to the cursor and keeps what follows: "foo bar" with
    // the cursor at 2 becomes "o bar" with the cursor at 0. At position 0 nothing is removed.
    rova_string_replace_at(text, run_start, line->line_position - run_start, "");
    line->line_position = run_start;
    const size_t column = run_start + prompt_length(line) + 1;
    print_column(column);
    rova_printf("%s" CLI_ANSI_ERASE_LINE_END, rova_string_get_cstr(text) + run_start);
    // Printing the tail moved the terminal cursor to the end of the text, so it is set back to the
    // start of the deleted run.
    print_column(column);
    return flushed();
}

constexpr CliKeyCombo combo(CliKey key, CliModKey modifiers = CliModKeyNo) {
    return {modifiers, key};
}

// Control characters are bound without a modifier, as they arrive as codes of their own: in ASCII,
// ETX is Ctrl+C, FF is Ctrl+L and ETB is Ctrl+W. Backspace and DEL share an action because
// terminals differ in which one the key sends.
constexpr CliShellKeyComboRecord line_records[] = {
    {combo(CliKeyETX), cli_shell_line_input_ctrl_c},
    {combo(CliKeyCR), cli_shell_line_input_cr},
    {combo(CliKeyUp), cli_shell_line_input_up_down},
    {combo(CliKeyDown), cli_shell_line_input_up_down},
    {combo(CliKeyLeft), cli_shell_line_input_left_right},
    {combo(CliKeyRight), cli_shell_line_input_left_right},
    {combo(CliKeyHome), cli_shell_line_input_home},
    {combo(CliKeyEnd), cli_shell_line_input_end},
    {combo(CliKeyBackspace), cli_shell_line_input_bksp},
    {combo(CliKeyDEL), cli_shell_line_input_bksp},
    {combo(CliKeyFF), cli_shell_line_input_ctrl_l},
    {combo(CliKeyLeft, CliModKeyCtrl), cli_shell_line_input_ctrl_left_right},
    {combo(CliKeyRight, CliModKeyCtrl), cli_shell_line_input_ctrl_left_right},
    {combo(CliKeyETB), cli_shell_line_input_ctrl_bksp},
};

} // namespace

// Character input is the fallback, so it gets a key only after the matching records have declined
// it.
extern "C" const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    cli_shell_line_input_normal,
    sizeof(line_records) / sizeof(line_records[0]),
    line_records,
};
