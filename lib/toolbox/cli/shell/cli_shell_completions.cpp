/*
 * Completes the command name before the cursor and draws the candidates below the input line. The
 * key actions turn a key into an action for cli_shell_completions_render, which draws the result
 * and flushes the output. Opening copies the matching names out of the registry, moving changes
 * the selected index and repaints two cells, and selecting writes the name into the text shown by
 * the line editor. A key without a binding here closes a displayed list before the line editor
 * gets to see it, so the list does not outlive the text it was opened for.
 */
#include "lib/toolbox/cli/shell/cli_shell_completions.h"

#include <string.h>

#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/thread.h"

// The registry, the shell and the line are borrowed: cli_shell_completions_free releases only the
// candidates and this object.
struct CliShellCompletions {
    CliRegistry* registry;
    CliShell* shell;
    CliShellLine* line;
    // Owned copies of the names; the first variant_count of variant_capacity slots are in use.
    // They outlast the hiding of the list, until the next opening or the free.
    RovaString** variants;
    size_t variant_count;
    size_t variant_capacity;
    // Index into variants, back to 0 on each opening. It has no meaning while variant_count is 0.
    size_t selected;
    // Also true while "no completions" is shown, and still false after a single match was filled
    // in without a list.
    bool is_displaying;
};

namespace {

constexpr size_t kColumns = CLI_SHELL_COMPLETIONS_COLUMNS;
constexpr size_t kWidth = CLI_SHELL_COMPLETIONS_COLUMN_WIDTH;

CliShellCompletions* as_completions(void* context) {
    rova_check(context);
    return static_cast<CliShellCompletions*>(context);
}

void variants_clear(CliShellCompletions* c) {
    for(size_t i = 0; i < c->variant_count; i++) rova_string_free(c->variants[i]);
    c->variant_count = 0;
}

void variants_push(CliShellCompletions* c, const RovaString* name) {
    if(c->variant_count == c->variant_capacity) {
        // Grows from 8 to 16, 32 and so on. variants_clear keeps the array, so later openings
        // reuse it.
        const size_t capacity = c->variant_capacity ? c->variant_capacity * 2 : 8;
        c->variants = static_cast<RovaString**>(rova_realloc(c->variants, capacity * sizeof(RovaString*)));
        c->variant_capacity = capacity;
    }
    c->variants[c->variant_count++] = rova_string_alloc_set(name);
}

// Formats the prompt only to count its characters. Screen columns start at 1, so text index i
// stands in column prompt_length + i + 1: behind the four characters of "a>: ", index 0 is in
// column 5.
size_t prompt_length(CliShellCompletions* c) {
    char buffer[CLI_SHELL_PROMPT_MAX + 1];
    return cli_shell_line_format_prompt(c->line, buffer, sizeof(buffer));
}

void print_column(size_t column) {
    rova_printf(CLI_ANSI_CURSOR_COLUMN_FMT, column);
}

void collect(CliShellCompletions* c) {
    // Cleared before the segment type is looked at, so with the cursor in the arguments the list
    // comes out empty instead of keeping the names of an earlier opening.
    variants_clear(c);
    c->selected = 0;
    const CliShellCompletionSegment segment = cli_shell_completions_get_segment(c);
    if(segment.type != CliShellCompletionSegmentTypeCommand) return;

    const char* text = rova_string_get_cstr(cli_shell_line_get_selected(c->line));
    RovaString* prefix = rova_string_alloc();
    rova_string_set_strn(prefix, text + segment.start, segment.length);

    // The lock covers the whole walk over the dictionary. variants_push copies each name, so the
    // list can be drawn and moved through after the lock is released.
    cli_registry_lock(c->registry);
    CliCommandDictIterator it;
    cli_command_dict_it_init(cli_registry_get_commands(c->registry), &it);
    const RovaString* name = nullptr;
    const CliRegistryCommand* command = nullptr;
    while(cli_command_dict_it_next(&it, &name, &command)) {
        if(rova_string_start_with(name, prefix)) variants_push(c, name);
    }
    cli_registry_unlock(c->registry);
    rova_string_free(prefix);
}

// Last row of column `column` in a list of `count` candidates.
size_t last_row(size_t count, size_t column) {
    // With 7 candidates there are 2 full rows and 1 name left over: column 0 ends in row 2,
    // columns 1 and 2 in row 1. Ask only for a column that holds a candidate; with 2 candidates,
    // column 2 would subtract 1 from 0 rows.
    const size_t rows = count / kColumns;
    return count % kColumns <= column ? rows - 1 : rows;
}

void render_open(CliShellCompletions* c) {
    rova_check(!c->is_displaying, "completions already displayed");
    collect(c);
    const size_t count = c->variant_count;
    // A single match needs no list: it is filled in at once and is_displaying stays false.
    if(count == 1) {
        cli_shell_completions_render(c, CliShellCompletionsActionSelectNoClose);
        return;
    }

    rova_printf("\n\r");
    if(count == 0) {
        rova_printf(CLI_ANSI_FG_RED "no completions" CLI_ANSI_RESET);
    }
    for(size_t i = 0; i < count; i++) {
        const char* name = rova_string_get_cstr(c->variants[i]);
        if(i == c->selected) {
            rova_printf(CLI_ANSI_INVERT "%-30s" CLI_ANSI_RESET, name);
        } else {
            rova_printf("%-30s", name);
        }
        if(i % kColumns == kColumns - 1) rova_printf("\r\n");
    }
    // The list starts one row below the input line, and a full row ends with a line break even
    // when it is the last. Three names therefore leave the cursor 3 / 3 + 1 = 2 rows down, and
    // four names 4 / 3 + 1 = 2 as well.
    rova_printf(CLI_ANSI_ERASE_SCREEN_END CLI_ANSI_CURSOR_UP_FMT, count / kColumns + 1);
    print_column(prompt_length(c) + cli_shell_line_get_line_position(c->line) + 1);
    c->is_displaying = true;
}

void render_close(CliShellCompletions* c) {
    rova_check(c->is_displaying, "completions not displayed");
    const size_t prompt = prompt_length(c);
    // Erasing runs from the cursor to the end of the screen, so the cursor first goes behind the
    // last character. Started from a position inside the line, it would wipe the rest of the text
    // too.
    print_column(prompt + rova_string_size(cli_shell_line_get_selected(c->line)) + 1);
    rova_printf(CLI_ANSI_ERASE_SCREEN_END);
    print_column(prompt + cli_shell_line_get_line_position(c->line) + 1);
    c->is_displaying = false;
}

// The selection after one move; `count` is above 0.
size_t moved(size_t selected, size_t count, CliShellCompletionsAction action) {
    // With fewer than three candidates the empty columns do not count, which keeps last_row from
    // being asked about them.
    const size_t columns = count < kColumns ? count : kColumns;
    const size_t row = selected / kColumns;
    const size_t column = selected % kColumns;
    // Signed, so that a step below 0 can wrap to the last candidate.
    long next = static_cast<long>(selected);

    switch(action) {
    case CliShellCompletionsActionLeft:
        next--;
        break;
    case CliShellCompletionsActionRight:
        next++;
        break;
    case CliShellCompletionsActionUp:
        if(row > 0) {
            next -= static_cast<long>(kColumns);
        } else {
            // Up from the top row goes to the bottom of the column to the left. With 7 candidates,
            // index 1 leads to 6, and index 0 wraps to column 2, whose last row is 1, so to 5.
            const size_t previous = column == 0 ? columns - 1 : column - 1;
            next = static_cast<long>(last_row(count, previous) * kColumns + previous);
        }
        break;
    case CliShellCompletionsActionDown:
        if(row < last_row(count, column)) {
            next += static_cast<long>(kColumns);
        } else {
            // Down from the end of a column goes to the top of the next one: with 7 candidates, 6
            // leads to 1, and 5, in the last column, to 0.
            next = column + 1 >= columns ? 0 : static_cast<long>(column + 1);
        }
        break;
    default:
        rova_crash("CliShellCompletions: not a move");
    }
    // Only Left and Right can leave the range. With 7 candidates, Right from 6 gives 7 and becomes
    // 0; Left from 0 gives -1 and becomes 6.
    if(next > static_cast<long>(count) - 1) next = 0;
    if(next < 0) next = static_cast<long>(count) - 1;
    return static_cast<size_t>(next);
}

void render_move(CliShellCompletions* c, CliShellCompletionsAction action) {
    if(c->variant_count == 0) return;
    const size_t old_index = c->selected;
    const size_t new_index = moved(old_index, c->variant_count, action);
    if(new_index == old_index) return;
    c->selected = new_index;

    // Both cells are reached from the first list row: the old one is printed plain, the new one
    // inverted. Index 4 lies one row down, in column 1 * 30 + 1 = 31.
    rova_printf("\n\r");
    // Row 0 is left out because terminals take a cursor move by 0 as a move by 1.
    if(old_index >= kColumns) rova_printf(CLI_ANSI_CURSOR_DOWN_FMT, old_index / kColumns);
    print_column((old_index % kColumns) * kWidth + 1);
    rova_printf("%-30s", rova_string_get_cstr(c->variants[old_index]));
    if(old_index >= kColumns) rova_printf(CLI_ANSI_CURSOR_UP_FMT, old_index / kColumns);
    rova_printf(CLI_ANSI_CSI "1G");
    if(new_index >= kColumns) rova_printf(CLI_ANSI_CURSOR_DOWN_FMT, new_index / kColumns);
    print_column((new_index % kColumns) * kWidth + 1);
    rova_printf(CLI_ANSI_INVERT "%-30s" CLI_ANSI_RESET, rova_string_get_cstr(c->variants[new_index]));
    rova_printf(CLI_ANSI_CURSOR_UP_FMT, new_index / kColumns + 1);
    print_column(prompt_length(c) + rova_string_size(cli_shell_line_get_selected(c->line)) + 1);
}

void select_no_close(CliShellCompletions* c) {
    if(c->variant_count == 0) return;
    const CliShellCompletionSegment segment = cli_shell_completions_get_segment(c);
    const RovaString* variant = c->variants[c->selected];
    const size_t variant_size = rova_string_size(variant);
    // Completing what is complete already changes nothing: no redraw of the
    // whole line, which a stream of Tabs would otherwise ask for each time.
    const char* shown = rova_string_get_cstr(cli_shell_line_get_selected(c->line));
    if(variant_size == segment.length && memcmp(shown + segment.start, rova_string_get_cstr(variant), variant_size) == 0) {
        return;
    }
    // Checked before anything changes, so a name that does not fit leaves the text and the history
    // position as they were. Comparing the sizes first keeps the unsigned subtraction from
    // wrapping.
    if(variant_size > segment.length && !cli_shell_line_has_room(c->line, variant_size - segment.length)) {
        rova_printf("\a");
        return;
    }
    // A shown remembered entry is completed as an edit of it: the history keeps the original.
    cli_shell_line_copy_on_edit(c->line);
    // Fetched after the copy, which may have switched the shown entry to entry 0. The segment
    // still fits, since the copy holds the same text.
    RovaString* text = cli_shell_line_get_selected(c->line);
    rova_string_replace_at(text, segment.start, segment.length, rova_string_get_cstr(variant));

    print_column(prompt_length(c) + 1);
    rova_printf("%s" CLI_ANSI_ERASE_LINE_END, rova_string_get_cstr(text));

    const size_t position = cli_shell_line_get_line_position(c->line);
    // The cursor ends right behind the inserted name: in "he x" with the cursor at 2, "help" gives
    // 2 + 4 - 2 = 4.
    const size_t grown = position + rova_string_size(variant);
    cli_shell_line_set_line_position(c->line, grown > segment.length ? grown - segment.length : 0);
}

} // namespace

CliShellCompletions* cli_shell_completions_alloc(CliRegistry* registry, CliShell* shell, CliShellLine* line) {
    rova_check(registry);
    rova_check(shell);
    rova_check(line);
    CliShellCompletions* c = static_cast<CliShellCompletions*>(rova_calloc(1, sizeof(CliShellCompletions)));
    c->registry = registry;
    c->shell = shell;
    c->line = line;
    return c;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    rova_check(completions);
    variants_clear(completions);
    rova_free(completions->variants);
    rova_free(completions);
}

CliShellCompletionSegment cli_shell_completions_get_segment(CliShellCompletions* completions) {
    rova_check(completions);
    // The shown entry is what the user sees and edits; it is entry 0 unless a
    // remembered command is shown unedited.
    const RovaString* text = cli_shell_line_get_selected(completions->line);
    const char* data = rova_string_get_cstr(text);
    size_t end = cli_shell_line_get_line_position(completions->line);
    // Keeps start and length inside the text; the prefix copy in collect and the replacement in
    // select_no_close use them unchecked.
    if(end > rova_string_size(text)) end = rova_string_size(text);

    size_t start = 0;
    while(start < end && data[start] == ' ') start++;
    // Leading blanks are skipped, so a space found here ends the name. In "  in fo", the cursor at
    // 4 gives the command segment "in" (start 2, length 2), and the cursor at 7 gives arguments
    // (start 2, length 5).
    const void* space = memchr(data + start, ' ', end - start);
    if(space) return {CliShellCompletionSegmentTypeArguments, start, end - start};
    return {CliShellCompletionSegmentTypeCommand, start, end - start};
}

void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action) {
    rova_check(completions);
    switch(action) {
    case CliShellCompletionsActionOpen:
        render_open(completions);
        break;
    case CliShellCompletionsActionClose:
        render_close(completions);
        break;
    case CliShellCompletionsActionUp:
    case CliShellCompletionsActionDown:
    case CliShellCompletionsActionLeft:
    case CliShellCompletionsActionRight:
        render_move(completions, action);
        break;
    case CliShellCompletionsActionSelect:
        select_no_close(completions);
        render_close(completions);
        break;
    case CliShellCompletionsActionSelectNoClose:
        select_no_close(completions);
        break;
    }
    rova_thread_stdout_flush();
}

bool cli_shell_completions_is_displaying(const CliShellCompletions* completions) {
    rova_check(completions);
    return completions->is_displaying;
}

size_t cli_shell_completions_get_count(const CliShellCompletions* completions) {
    rova_check(completions);
    return completions->variant_count;
}

const char* cli_shell_completions_get_variant(const CliShellCompletions* completions, size_t index) {
    rova_check(completions);
    rova_check(index < completions->variant_count);
    return rova_string_get_cstr(completions->variants[index]);
}

size_t cli_shell_completions_get_selected(const CliShellCompletions* completions) {
    rova_check(completions);
    return completions->selected;
}

// ---- Key bindings ----------------------------------------------------------------

namespace {

// Returns false even after closing the list, so a letter typed over it both hides it and still
// reaches the line.
bool hide_if_open_and_continue_handling(CliKeyCombo, void* context) {
    CliShellCompletions* c = as_completions(context);
    if(c->is_displaying) cli_shell_completions_render(c, CliShellCompletionsActionClose);
    return false;
}

// With the list open, Enter is used up by accepting the selection, and the command runs only on a
// further Enter. Under "no completions" it just closes.
bool key_combo_cr(CliKeyCombo, void* context) {
    CliShellCompletions* c = as_completions(context);
    if(!c->is_displaying) return false;
    cli_shell_completions_render(c, CliShellCompletionsActionSelect);
    return true;
}

bool key_combo_up_down(CliKeyCombo combo, void* context) {
    CliShellCompletions* c = as_completions(context);
    if(!c->is_displaying) return false;
    cli_shell_completions_render(
        c, combo.key == CliKeyUp ? CliShellCompletionsActionUp : CliShellCompletionsActionDown);
    return true;
}

bool key_combo_left_right(CliKeyCombo combo, void* context) {
    CliShellCompletions* c = as_completions(context);
    if(!c->is_displaying) return false;
    cli_shell_completions_render(
        c, combo.key == CliKeyLeft ? CliShellCompletionsActionLeft : CliShellCompletionsActionRight);
    return true;
}

// Opening a displayed list would fail the check in render_open, so a repeated Tab steps to the
// next candidate instead.
bool key_combo_tab(CliKeyCombo, void* context) {
    CliShellCompletions* c = as_completions(context);
    cli_shell_completions_render(
        c, c->is_displaying ? CliShellCompletionsActionRight : CliShellCompletionsActionOpen);
    return true;
}

bool key_combo_esc(CliKeyCombo, void* context) {
    CliShellCompletions* c = as_completions(context);
    if(!c->is_displaying) return false;
    cli_shell_completions_render(c, CliShellCompletionsActionClose);
    return true;
}

constexpr CliKeyCombo combo(CliKey key) {
    return {CliModKeyNo, key};
}

// Apart from Tab, these actions decline while the list is hidden, which leaves Enter and the
// arrows to the line editor.
constexpr CliShellKeyComboRecord completion_records[] = {
    {combo(CliKeyCR), key_combo_cr},
    {combo(CliKeyUp), key_combo_up_down},
    {combo(CliKeyDown), key_combo_up_down},
    {combo(CliKeyLeft), key_combo_left_right},
    {combo(CliKeyRight), key_combo_left_right},
    {combo(CliKeyTab), key_combo_tab},
    {combo(CliKeyEsc), key_combo_esc},
};

} // namespace

extern "C" const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    hide_if_open_and_continue_handling,
    sizeof(completion_records) / sizeof(completion_records[0]),
    completion_records,
};
