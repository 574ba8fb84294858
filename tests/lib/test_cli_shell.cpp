// Command-line shell: the escape decoder, the line editor and its history,
// Tab completion, and whole shells on a pipe pair driven from a test thread
// that plays the terminal. Runs on virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "applications/services/cli/cli_main_shell.h"
#include "applications/services/storage/storage.h"
#include "hal/rova_hal_version.h"
#include "lib/toolbox/cli/cli_registry.h"
#include "lib/toolbox/cli/shell/cli_ansi.h"
#include "lib/toolbox/cli/shell/cli_shell.h"
#include "lib/toolbox/cli/shell/cli_shell_completions.h"
#include "lib/toolbox/cli/shell/cli_shell_i.h"
#include "lib/toolbox/cli/shell/cli_shell_line.h"
#include "lib/toolbox/pipe.h"
#include "rova/core/kernel.h"
#include "rova/core/record.h"
#include "tests/support/kernel_test_util.h"
#include "tests/support/storage_fixture.h"

namespace {

// Tests the command line in three layers: the escape decoder fed byte by byte, the line editor and
// completion list of a shell that is not started, and running shells at the far end of a pipe. In
// the middle layer Editor sends keys through the shell's dispatcher and captures what is printed;
// in the last one Terminal sends bytes and waits for output past a mark. The expected screens are
// exact byte strings. Loader hooks and the plug-in loader are process-wide, so a test that
// installs them takes them out again at its end.
#define ESC "\033"
// Works by joining adjacent literals, so CSI "1;5D" is the single six-byte string ESC [ 1 ; 5 D.
// Next to a std::string the joining does not apply, and those places need a +.
#define CSI ESC "["

void boot() {
    ktest::boot({});
}

// ---- Escape decoder ----------------------------------------------------------

struct Key {
    CliModKey modifiers;
    CliKey key;
    bool operator==(const Key&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Key& k) {
    return os << "{mod " << int(k.modifiers) << ", key " << int(k.key) << "}";
}

// Feeds `bytes`; "~" in the input stands for 10 ms of silence.
std::vector<Key> decode(CliAnsiParser* parser, std::string_view bytes) {
    // A byte inside a sequence yields a result that is not done and adds nothing. CSI "1;5C" is
    // six bytes, and just the final C produces a key, Right with Ctrl. Since ~ is taken for
    // silence, the character itself cannot be a test input.
    std::vector<Key> keys;
    for(char c : bytes) {
        CliAnsiParserResult r = c == '~' ? cli_ansi_parser_feed_timeout(parser) : cli_ansi_parser_feed(parser, c);
        if(r.is_done) keys.push_back({r.result.modifiers, r.result.key});
    }
    return keys;
}

TEST(CliAnsiParser, DecodesSequencesAndTimeouts) {
    boot();
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Key> keys;
    };
    // The digit after the semicolon selects the modifier: 5 gives Ctrl, 9 gives Meta, and both 2
    // and 3 give Alt. An unknown final byte still ends the sequence and reports an unrecognised
    // key, so the decoder does not swallow what follows. The byte 0xc3 must arrive as 0xc3 and not
    // as a negative char. Silence has two outcomes: a lone ESC becomes the Esc key, a sequence
    // begun with [ is dropped.
    const Case cases[] = {
        {"plain byte", "a", {{CliModKeyNo, 'a'}}},
        {"high byte passes through", "\xc3", {{CliModKeyNo, 0xc3}}},
        {"ESC ESC is Esc at once", ESC ESC, {{CliModKeyNo, CliKeyEsc}}},
        {"ESC x is Alt+x", ESC "x", {{CliModKeyAlt, 'x'}}},
        {"lone ESC then silence is Esc", ESC "~", {{CliModKeyNo, CliKeyEsc}}},
        {"silence without ESC gives nothing", "~", {}},
        {"ESC [ then silence is dropped", ESC "[~a", {{CliModKeyNo, 'a'}}},
        {"ESC [1; then silence is dropped", ESC "[1;~b", {{CliModKeyNo, 'b'}}},
        {"arrows", CSI "A" CSI "B" CSI "C" CSI "D",
         {{0, CliKeyUp}, {0, CliKeyDown}, {0, CliKeyRight}, {0, CliKeyLeft}}},
        {"home and end", CSI "H" CSI "F", {{0, CliKeyHome}, {0, CliKeyEnd}}},
        {"E and G are unrecognised", CSI "E" CSI "G", {{0, CliKeyUnrecognized}, {0, CliKeyUnrecognized}}},
        {"other final byte", CSI "Z", {{0, CliKeyUnrecognized}}},
        {"ESC [1 without semicolon", CSI "1X", {{0, CliKeyUnrecognized}}},
        {"Ctrl+Right", CSI "1;5C", {{CliModKeyCtrl, CliKeyRight}}},
        {"Ctrl+Left", CSI "1;5D", {{CliModKeyCtrl, CliKeyLeft}}},
        {"Alt+Left", CSI "1;3D", {{CliModKeyAlt, CliKeyLeft}}},
        {"Shift+Up arrives as Alt+Up", CSI "1;2A", {{CliModKeyAlt, CliKeyUp}}},
        {"Meta+Up", CSI "1;9A", {{CliModKeyMeta, CliKeyUp}}},
        {"bad final byte keeps modifiers", CSI "1;5Z", {{CliModKeyCtrl, CliKeyUnrecognized}}},
        {"decoder is back in Initial after a sequence", CSI "1;5Cq", {{CliModKeyCtrl, CliKeyRight}, {0, 'q'}}},
    };
    ktest::run([&] {
        for(const Case& c : cases) {
            CliAnsiParser* parser = cli_ansi_parser_alloc();
            EXPECT_EQ(decode(parser, c.bytes), c.keys) << c.name;
            // The state is checked besides the keys: a parser left inside a sequence could give
            // the right keys here and misread the next byte.
            EXPECT_EQ(cli_ansi_parser_get_state(parser), CliAnsiParserStateInitial) << c.name;
            cli_ansi_parser_free(parser);
        }
    });
}

// ---- Line editor and completions, without a running shell ----------------------

// A shell that is never started: its line editor and completions are driven
// directly with decoded keys, and everything they print is captured.
struct Editor {
    CliRegistry* registry = cli_registry_alloc();
    // The shell is never started, so nothing runs at the other end; the pipe exists because
    // cli_shell_alloc refuses a null one.
    PipeSideBundle pipe = pipe_alloc(256, 1);
    CliShell* shell = nullptr;
    CliShellLine* line = nullptr;
    CliShellCompletions* completions = nullptr;
    CliAnsiParser* parser = cli_ansi_parser_alloc();
    std::string out;

    explicit Editor(const char* prompt = nullptr) {
        shell = cli_shell_alloc([](void*) {}, nullptr, pipe.bobs_side, registry, nullptr);
        if(prompt) cli_shell_set_prompt(shell, prompt);
        // The completions are built from the line editor, so the line comes first. Both then go
        // into the shell's component table, because cli_shell_dispatch_key is given just the shell
        // and finds them there.
        line = cli_shell_line_alloc(shell);
        completions = cli_shell_completions_alloc(registry, shell, line);
        shell->components[CLI_SHELL_COMPONENT_COMPLETIONS] = completions;
        shell->components[CLI_SHELL_COMPONENT_LINE] = line;
        // Output is captured per thread with this as context, so the Editor must stay at one
        // address, which copying would break, and it must be used on the thread that made it.
        rova_thread_set_stdout_callback(write, this);
    }
    ~Editor() {
        // The callback goes first because it points at this object. After that the parts are freed
        // before what they refer to: completions before line, both before shell, and the shell
        // before its pipe and registry.
        rova_thread_set_stdout_callback(nullptr, nullptr);
        cli_shell_completions_free(completions);
        cli_shell_line_free(line);
        cli_ansi_parser_free(parser);
        cli_shell_free(shell);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
        cli_registry_free(registry);
    }
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    static void write(const char* data, size_t size, void* context) {
        static_cast<Editor*>(context)->out.append(data, size);
    }
    // Feeds terminal bytes; "~" stands for the escape time-out.
    void keys(std::string_view bytes) {
        for(char c : bytes) {
            // Going through the dispatcher lets an open completion list take an arrow that would
            // otherwise move the cursor or walk the history.
            cli_shell_dispatch_key(
                shell, c == '~' ? cli_ansi_parser_feed_timeout(parser) : cli_ansi_parser_feed(parser, c));
        }
    }
    // What was printed since the last call.
    std::string take() {
        // Printed text can sit in the thread's buffer until it is flushed. Without this, output of
        // one key could turn up in the next take().
        rova_thread_stdout_flush();
        std::string s = out;
        out.clear();
        return s;
    }
    std::string text() {
        return rova_string_get_cstr(cli_shell_line_get_selected(line));
    }
    size_t pos() {
        return cli_shell_line_get_line_position(line);
    }
    std::vector<std::string> history() {
        std::vector<std::string> h;
        // Entry 0 is the line being edited, so the remembered commands start at 1, newest first.
        for(size_t i = 1; i < cli_shell_line_get_history_entries(line); i++) {
            h.push_back(rova_string_get_cstr(cli_shell_line_get_history_entry(line, i)));
        }
        return h;
    }
};

void noop_command(PipeSide*, RovaString*, void*) {
}

TEST(CliShellLine, EditingOperations) {
    boot();
    struct Case {
        const char* name;
        std::string setup; // typed first, output discarded
        std::string keys; // the operation under test
        std::string text;
        size_t pos;
        // Columns come from the prompt: ">: " is three wide and columns count from 1, so cursor
        // position p sits in column p + 4. Home therefore sends 4G, and the end of "abc" is 7G.
        std::string output;
    };
    const std::string bs = "\x7f";
    // Insertion switches the terminal to insert mode with 4h, prints the byte, and switches back
    // with 4l, so the tail is not reprinted. Backspace in the middle does reprint: in "abcd" at
    // position 2 it removes b, steps back one, prints cd, erases the rest and steps back two.
    // Ctrl+Left stops at the edges of runs, 3, 2 and 0 in "ab cd".
    const Case cases[] = {
        {"append echoes", "ab", "c", "abc", 3, "c"},
        {"insert in the middle", "abc" CSI "D" CSI "D", "X", "aXbc", 2, CSI "4hX" CSI "4l"},
        {"backspace at the end", "abc", bs, "ab", 2, CSI "1D" CSI "0K"},
        {"backspace in the middle redraws the rest", "abcd" CSI "D" CSI "D", "\b", "acd", 1,
         CSI "1D" "cd" CSI "0K" CSI "2D"},
        {"backspace at the start rings", "ab", CSI "H" "\b", "ab", 0, CSI "4G" "\a"},
        {"left at the start stays", "", CSI "D", "", 0, ""},
        {"right at the end stays", "ab", CSI "C", "ab", 2, ""},
        {"left then right", "ab", CSI "D" CSI "C", "ab", 2, CSI "1D" CSI "1C"},
        {"home", "abc", CSI "H", "abc", 0, CSI "4G"},
        {"end", "abc", CSI "H" CSI "F", "abc", 3, CSI "4G" CSI "7G"},
        {"ctrl+left crosses one run: 3", "ab cd", CSI "1;5D", "ab cd", 3, CSI "7G"},
        {"ctrl+left crosses one run: 2", "ab cd", CSI "1;5D" CSI "1;5D", "ab cd", 2, CSI "7G" CSI "6G"},
        {"ctrl+left crosses one run: 0", "ab cd", CSI "1;5D" CSI "1;5D" CSI "1;5D", "ab cd", 0,
         CSI "7G" CSI "6G" CSI "4G"},
        {"ctrl+left at 0 stays", "ab", CSI "H" CSI "1;5D", "ab", 0, CSI "4G" CSI "4G"},
        {"ctrl+right from the start", "ab cd", CSI "H" CSI "1;5C", "ab cd", 2, CSI "4G" CSI "6G"},
        {"ctrl+right at the end stays", "ab", CSI "1;5C", "ab", 2, CSI "6G"},
        {"ctrl+w deletes the word", "ab cd", "\x17", "ab ", 3, CSI "7G" CSI "0K" CSI "7G"},
        {"ctrl+w deletes punctuation as its own run", "foo.bar", "\x17\x17", "foo", 3,
         CSI "8G" CSI "0K" CSI "8G" CSI "7G" CSI "0K" CSI "7G"},
        {"ctrl+w in the middle keeps the rest", "ab cd", CSI "1;5D" CSI "1;5D" "\x17", " cd", 0,
         CSI "7G" CSI "6G" CSI "4G" " cd" CSI "0K" CSI "4G"},
        {"ctrl+l redraws", "ab", CSI "D" "\x0c", "ab", 1, CSI "1D" CSI "2J" CSI "3J" CSI "1;1H" ">: ab" CSI "5G"},
        {"ctrl+c clears and prompts", "abc", "\x03", "", 0, "^C\r\n>: "},
        {"alt+x has no effect", "ab", ESC "x", "ab", 2, ""},
        {"LF has no effect", "ab", "\n", "ab", 2, ""},
        {"tab character is not typed", "ab", "\x01\x04", "ab", 2, ""},
    };
    ktest::run([&] {
        for(const Case& c : cases) {
            Editor e;
            e.keys(c.setup);
            e.take();
            e.keys(c.keys);
            EXPECT_EQ(e.take(), c.output) << c.name;
            EXPECT_EQ(e.text(), c.text) << c.name;
            EXPECT_EQ(e.pos(), c.pos) << c.name;
        }
    });
}

TEST(CliShellLine, WordRunsAndPrompt) {
    boot();
    ktest::run([] {
        // A tab is classed with punctuation and not with the space, so a stretch of tabs and a
        // stretch of blanks are different runs.
        EXPECT_EQ(cli_shell_line_char_class('_'), CliCharClassWord);
        EXPECT_EQ(cli_shell_line_char_class('9'), CliCharClassWord);
        EXPECT_EQ(cli_shell_line_char_class(' '), CliCharClassSpace);
        EXPECT_EQ(cli_shell_line_char_class('\t'), CliCharClassOther);
        EXPECT_EQ(cli_shell_line_char_class('-'), CliCharClassOther);

        // The string has the runs a, two tabs and b. Going left from the end, 4 leads to 3 and 3
        // to 1; going right from 1 crosses both tabs to 3.
        RovaString* s = rova_string_alloc_set_str("a\t\tb");
        EXPECT_EQ(cli_shell_line_skip_run(s, 4, CliSkipDirectionLeft), 3U);
        EXPECT_EQ(cli_shell_line_skip_run(s, 3, CliSkipDirectionLeft), 1U);
        EXPECT_EQ(cli_shell_line_skip_run(s, 1, CliSkipDirectionRight), 3U);
        rova_string_free(s);

        // The printed prompt is cut to 30 characters.
        Editor e("a-prompt-that-is-much-too-long-for-the-line");
        char buffer[64];
        // The limit applies to the finished prompt, so the closing ">: " is lost along with the
        // surplus. With "dev" it stays whole at 3 + 3 = 6 characters, and Home goes to column 7.
        EXPECT_EQ(cli_shell_line_format_prompt(e.line, buffer, sizeof(buffer)), 30U);
        EXPECT_STREQ(buffer, "a-prompt-that-is-much-too-long");
        Editor named("dev");
        EXPECT_EQ(cli_shell_line_format_prompt(named.line, buffer, sizeof(buffer)), 6U);
        EXPECT_STREQ(buffer, "dev>: ");
        named.keys("ab" CSI "H");
        EXPECT_EQ(named.take(), "ab" CSI "7G");
    });
}

TEST(CliShellLine, History) {
    boot();
    ktest::run([] {
        {
            // A blank line prompts again and remembers nothing; the cursor
            // does not stay behind the removed blanks.
            Editor e;
            e.keys("   ");
            e.take();
            e.keys("\r");
            EXPECT_EQ(e.take(), "\r\n>: ");
            EXPECT_TRUE(e.history().empty());
            e.keys("ab");
            EXPECT_EQ(e.text(), "ab");
            EXPECT_EQ(e.pos(), 2U);
        }
        {
            // CR LF runs the line once; the line is trimmed before it is remembered.
            Editor e;
            // The shell-thread flag makes the command run inside the key dispatch itself, on the
            // test's own thread, which suits a shell that was not started.
            cli_registry_add_command(e.registry, "x", CliCommandFlagUseShellThread, noop_command, nullptr);
            e.keys("  x  ");
            e.take();
            e.keys("\r\n");
            EXPECT_EQ(e.take(), "\r\n\r\n>: ");
            EXPECT_EQ(e.history(), std::vector<std::string>{"x"});
            EXPECT_EQ(e.text(), "");
        }
        {
            // Ten different commands: the oldest of them is gone.
            Editor e;
            // None of these names is registered here, and they are remembered all the same. Nine
            // places remain besides the line being edited, so c9 pushes out c0.
            for(int i = 0; i < 10; i++) e.keys("c" + std::to_string(i) + "\r");
            EXPECT_EQ(
                e.history(), (std::vector<std::string>{"c9", "c8", "c7", "c6", "c5", "c4", "c3", "c2", "c1"}));
            // Typing a remembered command again moves it to the newest slot.
            e.keys("c4\r");
            EXPECT_EQ(
                e.history(), (std::vector<std::string>{"c4", "c9", "c8", "c7", "c6", "c5", "c3", "c2", "c1"}));
            // So does running a recalled entry.
            e.keys(CSI "A" CSI "A" CSI "A");
            EXPECT_EQ(e.text(), "c8");
            e.keys("\r");
            EXPECT_EQ(
                e.history(), (std::vector<std::string>{"c8", "c4", "c9", "c7", "c6", "c5", "c3", "c2", "c1"}));
        }
        {
            // Up and Down are clamped and redraw the whole line.
            Editor e;
            e.keys("one\rtwo\r");
            e.take();
            e.keys(CSI "B");
            EXPECT_EQ(e.take(), "");
            e.keys(CSI "A");
            EXPECT_EQ(e.take(), CSI "1G>: two" CSI "0K");
            EXPECT_EQ(e.pos(), 3U);
            // Two presses, one redraw: the first reaches the oldest entry and the second is
            // stopped there without printing.
            e.keys(CSI "A" CSI "A");
            EXPECT_EQ(e.take(), CSI "1G>: one" CSI "0K");
            EXPECT_EQ(e.text(), "one");
            // The second Down lands on the empty line being edited, drawn as a bare prompt with
            // the old text erased.
            e.keys(CSI "B" CSI "B");
            EXPECT_EQ(e.take(), CSI "1G>: two" CSI "0K" CSI "1G>: " CSI "0K");
            EXPECT_EQ(e.pos(), 0U);
        }
        {
            // Editing a recalled entry edits a copy; the history keeps the original.
            Editor e;
            e.keys("draft\rone\r");
            e.keys(CSI "A" "!");
            EXPECT_EQ(cli_shell_line_get_history_position(e.line), 0U);
            EXPECT_EQ(e.text(), "one!");
            EXPECT_EQ(e.history(), (std::vector<std::string>{"one", "draft"}));
            // Up from position 0 fetches the newest entry again, so the draft "one!" is replaced
            // and the backspace turns "one" into "on".
            e.keys(CSI "A" "\b");
            EXPECT_EQ(e.text(), "on");
            EXPECT_EQ(e.history(), (std::vector<std::string>{"one", "draft"}));
            e.keys("\r");
            EXPECT_EQ(e.history(), (std::vector<std::string>{"on", "one", "draft"}));
        }
    });
}

// ---- Completions ----------------------------------------------------------------

// Candidate names in the registry's own iteration order.
std::vector<std::string> registry_order(CliRegistry* registry, const std::string& prefix) {
    std::vector<std::string> names;
    // The dictionary's order is not assumed to follow the order of adding, so tests that compare a
    // printed list build their expectation from this walk. The lock is held until the names are
    // copied. An empty prefix matches each name.
    cli_registry_lock(registry);
    CliCommandDictIterator it;
    cli_command_dict_it_init(cli_registry_get_commands(registry), &it);
    const RovaString* name;
    const CliRegistryCommand* command;
    while(cli_command_dict_it_next(&it, &name, &command)) {
        std::string n = rova_string_get_cstr(name);
        if(n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
    }
    cli_registry_unlock(registry);
    return names;
}

// Pads to the list's column width. The name must not exceed 30 characters, as the unsigned
// subtraction would wrap.
std::string pad30(const std::string& s) {
    return s + std::string(30 - s.size(), ' ');
}

void add_commands(CliRegistry* registry, std::initializer_list<const char*> names) {
    for(const char* n : names) cli_registry_add_command(registry, n, CliCommandFlagDefault, noop_command, nullptr);
}

TEST(CliShellCompletions, ListInColumns) {
    boot();
    ktest::run([] {
        for(int count : {2, 3, 5}) {
            Editor e;
            const char* all[] = {"al1", "al2", "al3", "al4", "al5"};
            for(int i = 0; i < count; i++) add_commands(e.registry, {all[i]});
            add_commands(e.registry, {"beta"});
            const std::vector<std::string> order = registry_order(e.registry, "al");
            ASSERT_EQ(order.size(), size_t(count));

            e.keys("al");
            e.take();
            e.keys("\t");
            std::string expected = "\n\r";
            // The first candidate is drawn in inverse video because it starts out selected. A line
            // break follows each third name, also when that name is the last.
            for(size_t i = 0; i < order.size(); i++) {
                expected += i == 0 ? CSI "7m" + pad30(order[i]) + CSI "0m" : pad30(order[i]);
                if(i % 3 == 2) expected += "\r\n";
            }
            // The cursor goes back up by the lines it came down, one for the opening break and one
            // for each full row: 2 / 3 + 1 = 1, 3 / 3 + 1 = 2 and 5 / 3 + 1 = 2. Column 6 is
            // position 2 after the prompt.
            expected += CSI "0J" CSI + std::to_string(count / 3 + 1) + "A" CSI "6G";
            EXPECT_EQ(e.take(), expected) << count;
            EXPECT_TRUE(cli_shell_completions_is_displaying(e.completions));

            // Esc closes: cursor to the line end, erase below, back to the cursor.
            e.keys(ESC ESC);
            EXPECT_EQ(e.take(), CSI "6G" CSI "0J" CSI "6G");
            EXPECT_FALSE(cli_shell_completions_is_displaying(e.completions));
        }
    });
}

TEST(CliShellCompletions, SelectionMoves) {
    boot();
    // Five candidates: rows {0 1 2} and {3 4}.
    struct Case {
        size_t from;
        const char* key;
        size_t to;
    };
    // Down runs through a column and then on to the top of the next, giving 0, 3, 1, 4, 2 and back
    // to 0; the last column has one row, so 2 leaves it at once. Up is the same path reversed.
    // Left and Right go through the numbers in order and wrap, and Tab moves like Right.
    const Case cases[] = {
        {0, CSI "B", 3}, {3, CSI "B", 1}, {1, CSI "B", 4}, {4, CSI "B", 2}, {2, CSI "B", 0},
        {0, CSI "A", 2}, {2, CSI "A", 4}, {4, CSI "A", 1}, {1, CSI "A", 3}, {3, CSI "A", 0},
        {0, CSI "D", 4}, {4, CSI "C", 0}, {1, CSI "C", 2}, {2, "\t", 3},
    };
    ktest::run([&] {
        Editor e;
        add_commands(e.registry, {"al1", "al2", "al3", "al4", "al5"});
        const std::vector<std::string> order = registry_order(e.registry, "al");
        e.keys("al\t");
        for(const Case& c : cases) {
            // Walk to the start with Right presses.
            while(cli_shell_completions_get_selected(e.completions) != c.from) e.keys(CSI "C");
            e.take();
            e.keys(c.key);
            // Skipping the first byte of the key leaves the ESC out of the failure message, so
            // Down prints as [B.
            EXPECT_EQ(cli_shell_completions_get_selected(e.completions), c.to) << c.from << " " << c.key + 1;
        }

        // The redraw of one move, from 0 down to 3.
        while(cli_shell_completions_get_selected(e.completions) != 0) e.keys(CSI "C");
        e.take();
        e.keys(CSI "B");
        // Just the two cells that change are redrawn. From the list's first row, candidate 0 is
        // printed plain at column 1, then the cursor goes one row down and prints candidate 3
        // inverted. Two rows up and column 6 bring it back to the line.
        EXPECT_EQ(
            e.take(),
            "\n\r" CSI "1G" + pad30(order[0]) + CSI "1G" CSI "1B" CSI "1G" CSI "7m" + pad30(order[3]) +
                CSI "0m" CSI "2A" CSI "6G");

        // Enter takes the selection and closes the list; nothing runs.
        e.keys("\r");
        EXPECT_EQ(e.text(), order[3]);
        EXPECT_EQ(e.pos(), 3U);
        EXPECT_FALSE(cli_shell_completions_is_displaying(e.completions));
        EXPECT_TRUE(e.history().empty());
        // Two parts: the line is redrawn from column 4 with the three-letter name, then the list
        // is closed with the same sequence that Esc uses, now for position 3.
        EXPECT_EQ(
            e.take(), CSI "4G" + order[3] + CSI "0K" CSI "7G" CSI "0J" CSI "7G");
    });
}

TEST(CliShellCompletions, SingleCandidateAndNone) {
    boot();
    ktest::run([] {
        {
            // The only match completes at once, without a list.
            Editor e;
            // heap_dump_x would match "he" too. It is deleted first, so a completion that still
            // saw it would open a list of two.
            add_commands(e.registry, {"help", "exit", "heap_dump_x"});
            cli_registry_delete_command(e.registry, "heap_dump_x");
            e.keys("  he");
            e.take();
            e.keys("\t");
            EXPECT_EQ(e.take(), CSI "4G  help" CSI "0K");
            EXPECT_EQ(e.text(), "  help");
            EXPECT_EQ(e.pos(), 6U);
            EXPECT_FALSE(cli_shell_completions_is_displaying(e.completions));
        }
        {
            // After a space there is nothing to complete; the empty list still counts as shown.
            Editor e;
            add_commands(e.registry, {"help"});
            e.keys("help ");
            e.take();
            e.keys("\t");
            // The list takes one line for the message, hence 1A, and the cursor returns to
            // position 5, column 9.
            EXPECT_EQ(e.take(), "\n\r" CSI "31mno completions" CSI "0m" CSI "0J" CSI "1A" CSI "9G");
            EXPECT_TRUE(cli_shell_completions_is_displaying(e.completions));
            // Arrows do nothing to an empty list; a typed key closes it and goes on to the line.
            e.keys(CSI "B");
            EXPECT_EQ(e.take(), "");
            e.keys("x");
            EXPECT_EQ(e.take(), CSI "9G" CSI "0J" CSI "9G" "x");
            EXPECT_EQ(e.text(), "help x");
        }
        {
            // A lone ESC closes the list only once the line went quiet.
            Editor e;
            add_commands(e.registry, {"ab", "ac"});
            e.keys("a\t");
            e.take();
            // At this point the ESC might still begin a sequence such as an arrow, so the decoder
            // gives no key until the silence is reported.
            e.keys(ESC);
            EXPECT_TRUE(cli_shell_completions_is_displaying(e.completions));
            e.keys("~");
            EXPECT_FALSE(cli_shell_completions_is_displaying(e.completions));
            // ESC x is Alt+x: it closes nothing and types nothing.
            e.keys("\t" ESC "x");
            EXPECT_EQ(e.text(), "a");
        }
        {
            // Completing a recalled entry edits a copy of it.
            Editor e;
            add_commands(e.registry, {"help"});
            e.keys("he\r");
            e.keys(CSI "A" "\t");
            EXPECT_EQ(e.text(), "help");
            EXPECT_EQ(cli_shell_line_get_history_position(e.line), 0U);
            EXPECT_EQ(e.history(), std::vector<std::string>{"he"});
        }
    });
}

TEST(CliShellLine, LineIsBoundedAndStaysEditable) {
    boot();
    ktest::run([] {
        const std::string full(CLI_SHELL_LINE_MAX, 'a');
        {
            // Past the bound a byte rings and is dropped; the line still edits and runs.
            Editor e;
            e.keys(full);
            e.take();
            e.keys("bc");
            EXPECT_EQ(e.take(), "\a\a");
            EXPECT_EQ(e.text(), full);
            EXPECT_EQ(e.pos(), CLI_SHELL_LINE_MAX);
            e.keys(CSI "H" "x");
            EXPECT_EQ(e.take(), CSI "4G" "\a");
            // One backspace makes room for one byte: the line has CLI_SHELL_LINE_MAX - 1 letters a
            // and then z, full again.
            e.keys(CSI "F" "\x7f" "z");
            EXPECT_EQ(e.text(), full.substr(1) + "z");
            e.keys("\r");
            EXPECT_EQ(e.history(), std::vector<std::string>{full.substr(1) + "z"});
            EXPECT_EQ(e.text(), "");
            // Recalling the full line and typing into it rings too.
            e.keys(CSI "A" "q");
            EXPECT_EQ(e.text(), full.substr(1) + "z");
        }
        {
            // A completion that would not fit rings and changes nothing; with room it applies.
            Editor e;
            add_commands(e.registry, {"help"});
            // The line is CLI_SHELL_LINE_MAX - 1 long, and completing he to help would add two,
            // one too many. Completion looks at the word up to the cursor, so Home and two Rights
            // put it right after he. With two x removed further on, the result is
            // CLI_SHELL_LINE_MAX - 1 and fits.
            const std::string tail(CLI_SHELL_LINE_MAX - 3, 'x');
            e.keys("he" + tail + CSI "H" CSI "C" CSI "C");
            e.take();
            e.keys("\t");
            EXPECT_EQ(e.take(), "\a");
            EXPECT_EQ(e.text(), "he" + tail);
            e.keys(CSI "F" "\x7f" "\x7f" CSI "H" CSI "C" CSI "C" "\t");
            EXPECT_EQ(e.text(), "help" + tail.substr(2));
            EXPECT_EQ(e.pos(), 4U);
            // Tab on the completed word again changes nothing and prints nothing.
            e.take();
            e.keys("\t\t\t");
            EXPECT_EQ(e.take(), "");
            EXPECT_EQ(e.text(), "help" + tail.substr(2));
        }
    });
}

// ---- Whole shells on a pipe pair ---------------------------------------------------

Storage* g_storage = nullptr;

// Shells here run in their own thread, and the test body, running under the same kernel, plays the
// terminal. Boot and storage are done once for the suite; g_storage is set there and read by the
// tests that put files on the card.
class CliShellRun : public testing::Test {
protected:
    static void SetUpTestSuite() {
        boot();
        ktest::run([] {
            g_storage = storage_test_start();
        });
    }
};

// The terminal end of a shell: sends keys and collects the screen bytes.
struct Terminal {
    // The terminal keeps alices_side and the shell gets bobs_side. Constructing allocates the
    // shell without starting it, so a test can prepare more before start().
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    CliRegistry* registry;
    CliShell* shell = nullptr;
    std::string screen;
    bool terminal_freed = false;

    explicit Terminal(CliRegistry* r, const CliCommandExternalConfig* ext = nullptr)
        : registry(r) {
        shell = cli_shell_alloc(motd, this, pipe.bobs_side, registry, ext);
    }
    // The order matters: freeing the terminal's end breaks the pipe, which makes the shell's
    // thread end, so join returns. After that the shell and then its end of the pipe can be freed.
    // The sequence also has to work for tests that already hung up or sent exit.
    ~Terminal() {
        hang_up();
        cli_shell_join(shell);
        cli_shell_free(shell);
        pipe_free(pipe.bobs_side);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    static void motd(void*) {
        rova_printf("MOTD");
    }
    void start() {
        cli_shell_start(shell);
    }
    void hang_up() {
        if(!terminal_freed) pipe_free(pipe.alices_side);
        terminal_freed = true;
    }
    void send(std::string_view bytes) {
        ASSERT_EQ(pipe_send(pipe.alices_side, bytes.data(), bytes.size()), bytes.size());
    }
    void pump() {
        char buffer[256];
        size_t n;
        // Asks for no more than is waiting, so the receive has no reason to block; a larger
        // backlog is taken in pieces of 256 bytes.
        while((n = pipe_bytes_available(pipe.alices_side)) > 0) {
            n = pipe_receive(pipe.alices_side, buffer, n < sizeof(buffer) ? n : sizeof(buffer));
            screen.append(buffer, n);
        }
    }
    // Collects output until `needle` appears after `from` (virtual time makes waiting cheap).
    bool wait_for(const std::string& needle, size_t from = 0, uint32_t timeout_ms = 5000) {
        // Each round waits one millisecond, which hands the processor to the shell's thread. The
        // from argument keeps an earlier prompt from satisfying the search, and a false return
        // means that by default 5000 rounds went by without a match.
        for(uint32_t t = 0; t < timeout_ms; t++) {
            pump();
            if(screen.find(needle, from) != std::string::npos) return true;
            rova_delay_ms(1);
        }
        return false;
    }
    // Everything printed from now on.
    std::string after(size_t mark) {
        return screen.substr(mark);
    }
};

// The counter is atomic because the test reads it while the command's thread is running. The two
// plain objects are read after the prompt has come back or the shell was joined, when the command
// has finished.
std::atomic<int> g_spin_checks{0};
std::vector<std::string> g_ran;
std::string g_thread_name;

void say_command(PipeSide*, RovaString* args, void*) {
    g_thread_name = rova_thread_get_name(rova_thread_get_current_id());
    g_ran.push_back(rova_string_get_cstr(args));
    rova_printf("said [%s]", rova_string_get_cstr(args));
}

// Runs until Ctrl+C or a broken pipe, like the long-running commands.
void spin_command(PipeSide* pipe, RovaString*, void*) {
    rova_printf("spinning\r\n");
    rova_thread_stdout_flush();
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        g_spin_checks++;
        rova_delay_ms(100);
    }
    rova_printf("stopped");
}

TEST_F(CliShellRun, StartsWithMotdAndPromptAndRunsCommands) {
    ktest::run([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "say", CliCommandFlagParallelSafe, say_command, nullptr);
        g_ran.clear();
        {
            Terminal t(registry);
            t.start();
            ASSERT_TRUE(t.wait_for(">: "));
            EXPECT_EQ(t.screen, "MOTD\r\n>: ");

            // The built-ins are registered with the shell.
            CliRegistryCommand help;
            RovaString* name = rova_string_alloc_set_str("help");
            ASSERT_TRUE(cli_registry_get_command(registry, name, &help));
            EXPECT_EQ(help.flags, CliCommandFlagParallelSafe | CliCommandFlagUseShellThread);
            rova_string_free(name);

            // A threaded command gets its own thread, named after it, and the raw argument text.
            size_t mark = t.screen.size();
            t.send("say  two words \r");
            ASSERT_TRUE(t.wait_for("\r\n>: ", mark + 1));
            // One space separates the name from the arguments and is dropped, the second is passed
            // on, and the trailing blank is trimmed with the line. So "say  two words " hands "
            // two words" to the command.
            EXPECT_EQ(t.after(mark), "say  two words \r\nsaid [ two words]\r\n>: ");
            EXPECT_EQ(g_thread_name, "say");

            mark = t.screen.size();
            t.send("nope x\r");
            ASSERT_TRUE(t.wait_for(">: ", mark));
            EXPECT_EQ(t.after(mark), "nope x\r\n" CSI "31mcould not find command `nope`, try `help`" CSI "0m\r\n>: ");

            mark = t.screen.size();
            t.send("?\r");
            ASSERT_TRUE(t.wait_for(">: ", mark));
            std::string listing = "?\r\nAvailable commands:\r\n" CSI "32m";
            std::vector<std::string> order = registry_order(registry, "");
            for(size_t i = 0; i < order.size(); i++) {
                listing += pad30(order[i]);
                if(i % 3 == 2) listing += "\r\n";
            }
            listing += CSI "0m\r\nFind out more: https://nimbal.example/docs/cli\r\n>: ";
            EXPECT_EQ(t.after(mark), listing);

            // "exit" ends the shell without another prompt.
            mark = t.screen.size();
            t.send("exit\r");
            cli_shell_join(t.shell);
            t.pump();
            EXPECT_EQ(t.after(mark), "exit\r\n");
        }
        cli_registry_free(registry);
    });
}

TEST_F(CliShellRun, ExitEndsTheShellThatRunsItWhenShellsShareARegistry) {
    ktest::run([] {
        CliRegistry* registry = cli_registry_alloc();
        {
            Terminal first(registry);
            first.start();
            ASSERT_TRUE(first.wait_for(">: "));
            // The second shell registers "exit" last, with itself as context.
            Terminal second(registry);
            second.start();
            ASSERT_TRUE(second.wait_for(">: "));
            // The registry now holds one exit entry, the one from the second shell. The command
            // has to go by the shell that runs it and not by that stored context, so the first
            // ends and the second keeps answering.
            first.send("exit\r");
            cli_shell_join(first.shell);
            EXPECT_EQ(rova_thread_get_state(second.shell->thread), RovaThreadStateRunning);
            size_t mark = second.screen.size();
            second.send("x\r");
            EXPECT_TRUE(second.wait_for("could not find command `x`", mark));
        }
        cli_registry_free(registry);
    });
}

TEST_F(CliShellRun, CtrlCReachesAThreadedCommand) {
    ktest::run([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "spin", CliCommandFlagParallelSafe, spin_command, nullptr);
        {
            Terminal t(registry);
            t.start();
            ASSERT_TRUE(t.wait_for(">: "));
            t.send("spin\r");
            ASSERT_TRUE(t.wait_for("spinning"));
            // Three hundred milliseconds cover about three rounds of the 100 ms loop, so the
            // counter shows that the command ran on while the terminal was silent.
            rova_delay_ms(300);
            EXPECT_GT(g_spin_checks.load(), 0);
            size_t mark = t.screen.size();
            t.send("\x03");
            ASSERT_TRUE(t.wait_for("\r\n>: ", mark));
            // No ^C is shown here because the command, not the line editor, took the byte from the
            // pipe.
            EXPECT_EQ(t.after(mark), "stopped\r\n>: ");
            // The shell reads the pipe again: Ctrl+C now edits the line.
            mark = t.screen.size();
            t.send("ab\x03");
            ASSERT_TRUE(t.wait_for("^C\r\n>: ", mark));
        }
        cli_registry_free(registry);
    });
}

TEST_F(CliShellRun, BrokenPipeStillRunsReceivedLines) {
    ktest::run([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "say", CliCommandFlagUseShellThread, say_command, nullptr);
        g_ran.clear();
        {
            Terminal t(registry);
            t.start();
            ASSERT_TRUE(t.wait_for(">: "));
            t.send("say one\rsay two\rsay unfinished");
            // The pipe is broken right after sending. The two lines ended by a return are still
            // run, and the third, without one, is discarded.
            t.hang_up();
            cli_shell_join(t.shell);
        }
        EXPECT_EQ(g_ran, (std::vector<std::string>{"one", "two"}));
        cli_registry_free(registry);
    });
}

TEST_F(CliShellRun, PipeBrokenDuringStartupPrintsAndRegistersNothing) {
    ktest::run([] {
        CliRegistry* registry = cli_registry_alloc();
        {
            Terminal t(registry);
            t.start();
            // Thirty milliseconds after the start the shell is expected to be still waiting,
            // before it registers its commands. If that wait became shorter than this delay, the
            // registry would no longer be empty at the end.
            rova_delay_ms(30);
            t.hang_up();
            cli_shell_join(t.shell);
        }
        EXPECT_TRUE(registry_order(registry, "").empty());
        cli_registry_free(registry);
    });
}

// An application is open: the loader refuses its lock.
std::atomic<int> g_locks{0};
std::atomic<int> g_unlocks{0};
std::atomic<int> g_opens{0};
std::atomic<int> g_closes{0};
bool g_app_open = false;
// The functions are open, lock, unlock and close. Open returns the address of g_app_open as the
// loader handle, so lock decides by the flag's value at that moment. The lock count goes up just
// when the lock is granted, which keeps refused tries out of it.
const CliShellLoaderHooks g_hooks = {
    [] { g_opens++; return static_cast<void*>(&g_app_open); },
    [](void* loader) {
        if(*static_cast<bool*>(loader)) return false;
        g_locks++;
        return true;
    },
    [](void*) { g_unlocks++; },
    [](void*) { g_closes++; },
};

TEST_F(CliShellRun, CommandsThatNeedTheLoaderLock) {
    ktest::run([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "vib", CliCommandFlagDefault, say_command, nullptr);
        cli_registry_add_command(registry, "safe", CliCommandFlagParallelSafe, say_command, nullptr);
        cli_shell_set_loader_hooks(&g_hooks);
        g_locks = g_unlocks = g_opens = g_closes = 0;
        g_app_open = true;
        {
            Terminal t(registry);
            t.start();
            ASSERT_TRUE(t.wait_for(">: "));
            size_t mark = t.screen.size();
            t.send("vib 1\r");
            ASSERT_TRUE(t.wait_for(">: ", mark));
            EXPECT_EQ(
                t.after(mark),
                "vib 1\r\n" CSI "31mthis command cannot be run while an application is open" CSI "0m\r\n>: ");
            mark = t.screen.size();
            // Both commands are flagged parallel-safe, so they run with the application still open
            // and without taking the lock.
            t.send("safe 1\rhelp\r");
            ASSERT_TRUE(t.wait_for("Find out more", mark));
            EXPECT_NE(t.after(mark).find("said [1]"), std::string::npos);
            EXPECT_EQ(g_locks.load(), 0);

            // The application closed: the command runs holding the lock.
            g_app_open = false;
            mark = t.screen.size();
            t.send("vib 2\r");
            ASSERT_TRUE(t.wait_for("said [2]", mark));
            ASSERT_TRUE(t.wait_for(">: ", mark));
            EXPECT_EQ(g_locks.load(), 1);
            EXPECT_EQ(g_unlocks.load(), 1);
            // A handle opened for a refused command has to be closed too, so the totals match over
            // the whole run.
            EXPECT_EQ(g_opens.load(), g_closes.load());
        }
        cli_shell_set_loader_hooks(nullptr);
        cli_registry_free(registry);
    });
}

TEST_F(CliShellRun, ExternalCommandThatCannotBeLoaded) {
    ktest::run([] {
        CliRegistry* registry = cli_registry_alloc();
        const CliCommandExternalConfig ext = {"/ext/cli_shell_test_plugins", "cli_", "cli"};
        storage_simply_mkdir(g_storage, ext.search_directory);
        File* file = storage_file_alloc(g_storage);
        // An empty file is enough: the scan goes by the name, strips cli_ and .nal, and lists the
        // command plug.
        ASSERT_TRUE(storage_file_open(file, "/ext/cli_shell_test_plugins/cli_plug.nal", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_free(file);
        {
            Terminal t(registry, &ext);
            t.start();
            ASSERT_TRUE(t.wait_for(">: "));
            size_t mark = t.screen.size();
            t.send("help\r");
            ASSERT_TRUE(t.wait_for("Find out more", mark));
            EXPECT_NE(t.after(mark).find("plug"), std::string::npos);
            EXPECT_NE(
                t.after(mark).find(
                    CSI "0m\r\nIf you added a new external command and can't see it above, run `reload_ext_cmds`"),
                std::string::npos);
            mark = t.screen.size();
            t.send("plug\r");
            ASSERT_TRUE(t.wait_for(">: ", mark));
            // No plug-in loader is installed in this test, so the command is found but the load
            // fails with that reason, and the prompt comes back.
            EXPECT_EQ(
                t.after(mark),
                "plug\r\n" CSI "31mfailed to load external command" CSI
                "0m: plug-ins need the package loader, which this build does not have\r\n>: ");
            mark = t.screen.size();
            t.send("reload_ext_cmds\r");
            ASSERT_TRUE(t.wait_for(">: ", mark));
            EXPECT_EQ(t.after(mark), "reload_ext_cmds\r\nOK!\r\n>: ");
        }
        storage_simply_remove(g_storage, "/ext/cli_shell_test_plugins/cli_plug.nal");
        storage_simply_remove(g_storage, ext.search_directory);
        cli_registry_free(registry);
    });
}

// A plug-in loader that needs the file on the card (a missing one fails to
// load) and hands back the entry point the test chose; it counts what it holds.
struct FakePluginLoader {
    static inline const CliCommandDescriptor* entry_point = nullptr;
    static inline int held = 0;
    static inline int loads = 0;
    static inline std::string last_path;

    static void* load(const char* path, const char* appid, const char** error) {
        last_path = path;
        EXPECT_STREQ(appid, "cli");
        if(!storage_file_exists(g_storage, path)) {
            *error = "no such plug-in file";
            return nullptr;
        }
        loads++;
        held++;
        // The address of held serves as the plug-in handle: it is non-null, and the other two
        // functions can check that they got it back. The count rises here and falls in unload, so
        // 0 means nothing is left loaded.
        return &held;
    }
    static const CliCommandDescriptor* get_descriptor(void* plugin) {
        EXPECT_EQ(plugin, &held);
        return entry_point;
    }
    static void unload(void* plugin) {
        EXPECT_EQ(plugin, &held);
        held--;
    }
    static constexpr CliPluginLoader table = {load, get_descriptor, unload};
};

void plugged_command(PipeSide*, RovaString* args, void*) {
    rova_printf("plugged [%s] in %s", rova_string_get_cstr(args), rova_thread_get_name(rova_thread_get_current_id()));
}

void write_card_file(const char* path) {
    File* file = storage_file_alloc(g_storage);
    ASSERT_TRUE(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
    storage_file_free(file);
}

TEST_F(CliShellRun, PluginEntryPointsFromTheCardAreCheckedBeforeTheyRun) {
    const std::string refused = "plug x\r\n" CSI "31mfailed to load external command" CSI "0m: ";
    // The entries below differ from this one in a single field, so a refusal can be put down to
    // that field. The last asks for 1 << 30 bytes, 1073741824, written with size_t so the shift is
    // done in that type.
    const CliCommandDescriptor good = {"plug", plugged_command, CliCommandFlagParallelSafe, 2048};
    const CliCommandDescriptor no_callback = {"plug", nullptr, CliCommandFlagParallelSafe, 2048};
    const CliCommandDescriptor no_name = {nullptr, plugged_command, CliCommandFlagParallelSafe, 2048};
    const CliCommandDescriptor other_name = {"plugx", plugged_command, CliCommandFlagParallelSafe, 2048};
    const CliCommandDescriptor shell_thread = {
        "plug", plugged_command, CliCommandFlagParallelSafe | CliCommandFlagUseShellThread, 2048};
    const CliCommandDescriptor huge_stack = {"plug", plugged_command, CliCommandFlagParallelSafe, size_t{1} << 30};
    struct Case {
        const char* name;
        const CliCommandDescriptor* entry_point;
        std::string output;
    };
    const Case cases[] = {
        {"a sound entry point runs in a thread of its own", &good, "plug x\r\nplugged [x] in plug\r\n>: "},
        {"no entry point", nullptr, refused + "the plug-in has no command entry point\r\n>: "},
        {"no callback", &no_callback, refused + "the plug-in has no command entry point\r\n>: "},
        {"no name", &no_name, refused + "the plug-in's entry point names another command\r\n>: "},
        {"another command's name", &other_name, refused + "the plug-in's entry point names another command\r\n>: "},
        {"asks for the shell thread", &shell_thread, refused + "a plug-in cannot run in the shell thread\r\n>: "},
        {"asks for a gigabyte of stack", &huge_stack, refused + "the plug-in asks for too large a stack\r\n>: "},
    };
    ktest::run([&] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "say", CliCommandFlagParallelSafe, say_command, nullptr);
        const CliCommandExternalConfig ext = {"/ext/cli_plugin_rules", "cli_", "cli"};
        storage_simply_mkdir(g_storage, ext.search_directory);
        // Files named like built-ins, beside a real plug-in and one the scan will see vanish.
        for(const char* file : {"cli_plug.nal", "cli_say.nal", "cli_help.nal", "cli_exit.nal", "cli_gone.nal"}) {
            write_card_file((std::string(ext.search_directory) + "/" + file).c_str());
        }
        cli_external_command_set_loader(&FakePluginLoader::table);
        FakePluginLoader::loads = 0;
        g_ran.clear();
        {
            Terminal t(registry, &ext);
            t.start();
            ASSERT_TRUE(t.wait_for(">: "));
            for(const Case& c : cases) {
                FakePluginLoader::entry_point = c.entry_point;
                const size_t mark = t.screen.size();
                t.send("plug x\r");
                ASSERT_TRUE(t.wait_for(">: ", mark)) << c.name;
                EXPECT_EQ(t.after(mark), c.output) << c.name;
                // Holds for refused entry points as well: the check needs the descriptor, so the
                // plug-in is loaded first and has to be unloaded when it is turned down.
                EXPECT_EQ(FakePluginLoader::held, 0) << c.name << ": the plug-in stays loaded";
            }
            EXPECT_EQ(FakePluginLoader::last_path, "/ext/cli_plugin_rules/cli_plug.nal");
            EXPECT_EQ(FakePluginLoader::loads, int(std::size(cases)));

            // A file that vanished after the scan fails with the loader's reason.
            storage_simply_remove(g_storage, "/ext/cli_plugin_rules/cli_gone.nal");
            // No rescan has taken place, so gone is still registered and the failure comes from
            // the loader when the command runs.
            size_t mark = t.screen.size();
            t.send("gone\r");
            ASSERT_TRUE(t.wait_for(">: ", mark));
            EXPECT_EQ(
                t.after(mark), "gone\r\n" CSI "31mfailed to load external command" CSI "0m: no such plug-in file\r\n>: ");

            // Built-ins keep their names: the card files named like them load nothing.
            FakePluginLoader::loads = 0;
            FakePluginLoader::entry_point = &good;
            mark = t.screen.size();
            t.send("say hi\r");
            ASSERT_TRUE(t.wait_for(">: ", mark));
            EXPECT_EQ(t.after(mark), "say hi\r\nsaid [hi]\r\n>: ");
            mark = t.screen.size();
            t.send("help\r");
            ASSERT_TRUE(t.wait_for("Find out more", mark));
            EXPECT_NE(t.after(mark).find("Available commands:"), std::string::npos);
            mark = t.screen.size();
            t.send("reload_ext_cmds\r");
            ASSERT_TRUE(t.wait_for("OK!", mark));
            t.send("exit\r");
            cli_shell_join(t.shell);
            // Covers say, help, the rescan and exit. The join returning shows that the shell's own
            // exit ran and not the card file.
            EXPECT_EQ(FakePluginLoader::loads, 0);
        }
        cli_external_command_set_loader(nullptr);
        for(const char* file : {"cli_plug.nal", "cli_say.nal", "cli_help.nal", "cli_exit.nal"}) {
            storage_simply_remove(g_storage, (std::string(ext.search_directory) + "/" + file).c_str());
        }
        storage_simply_remove(g_storage, ext.search_directory);
        cli_registry_free(registry);
    });
}

TEST_F(CliShellRun, EscapeTimeoutThroughThePipe) {
    ktest::run([] {
        CliRegistry* registry = cli_registry_alloc();
        add_commands(registry, {"abc", "abd"});
        {
            Terminal t(registry);
            t.start();
            ASSERT_TRUE(t.wait_for(">: "));
            t.send("ab\t");
            ASSERT_TRUE(t.wait_for(CSI "6G"));
            // A lone ESC, then silence: the list closes.
            size_t mark = t.screen.size();
            t.send(ESC);
            ASSERT_TRUE(t.wait_for(CSI "0J", mark));
            EXPECT_EQ(t.after(mark), CSI "6G" CSI "0J" CSI "6G");
            // An unfinished sequence is dropped after the silence; typing goes on.
            t.send(ESC "[");
            // Fifty milliseconds exceed the 10 ms escape time-out, so the pending ESC [ is
            // dropped. Otherwise the following c would be taken as the end of the sequence. As it
            // is, c extends the line to abc, which then runs.
            rova_delay_ms(50);
            mark = t.screen.size();
            t.send("c\r");
            ASSERT_TRUE(t.wait_for(">: ", mark));
            EXPECT_EQ(t.after(mark), "c\r\n\r\n>: ");
        }
        cli_registry_free(registry);
    });
}

// ---- Message of the day ------------------------------------------------------------

std::vector<std::string> split_crlf(const std::string& text) {
    // The text after the last break is kept as a line of its own, even when empty: "a\r\n\r\nb"
    // gives a, an empty line and b, and a text ending in a break gives a last empty line.
    std::vector<std::string> lines;
    size_t at = 0;
    for(size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        lines.push_back(text.substr(at, end - at));
    }
    lines.push_back(text.substr(at));
    return lines;
}

TEST(CliMainMotd, BannerWelcomeAndVersion) {
    boot();
    std::string out;
    ktest::run([&] {
        rova_thread_set_stdout_callback(
            [](const char* data, size_t size, void* context) { static_cast<std::string*>(context)->append(data, size); },
            &out);
        cli_main_motd(nullptr);
        rova_thread_set_stdout_callback(nullptr, nullptr);
    });
    const std::string orange = CSI "38;2;255;130;0m";
    // The colour and its line break are checked and cut off first, so index 0 below is the first
    // line of art.
    ASSERT_EQ(out.compare(0, orange.size() + 2, orange + "\r\n"), 0);
    const std::vector<std::string> lines = split_crlf(out.substr(orange.size() + 2));
    ASSERT_GE(lines.size(), 21U);
    // Fourteen lines of art: the pet, then the name and CLI in large letters.
    for(size_t i = 0; i < 14; i++) {
        EXPECT_FALSE(lines[i].empty()) << i;
        EXPECT_LE(lines[i].size(), 80U) << i;
        // From the ninth line on the large letters begin, and they may consist of blanks,
        // underscores, bars and slashes; npos means no other character was found.
        if(i >= 8) {
            EXPECT_EQ(lines[i].find_first_not_of(" _|/\\"), std::string::npos) << lines[i];
        }
    }
    EXPECT_EQ(lines[14], "");
    EXPECT_EQ(lines[15], CSI "97mWelcome to Nimbal Pilo Command Line Interface!");
    EXPECT_EQ(lines[16], "Read the manual: https://nimbal.example/docs/cli");
    EXPECT_EQ(lines[17], "Run `help` or `?` to list available commands");
    EXPECT_EQ(lines[18], "");
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    char expected[256];
    snprintf(
        expected,
        sizeof(expected),
        CSI "0mFirmware version: %s %s (%s%s built on %s)",
        version_get_gitbranch(v),
        version_get_version(v),
        version_get_githash(v),
        version_get_dirty_flag(v) ? "-dirty" : "",
        version_get_builddate(v));
    EXPECT_EQ(lines[19], expected);
    EXPECT_EQ(lines[20], "");
}

TEST(CliShellDeath, MisuseIsFatal) {
    boot();
    // One argument is null in each of the three calls: the greeting function, the pipe, the
    // registry. The required others are given, so the crash can be put down to that one, and the
    // child process takes its allocations with it.
    EXPECT_DEATH(ktest::run([] {
        PipeSideBundle p = pipe_alloc(16, 1);
        cli_shell_alloc(nullptr, nullptr, p.bobs_side, cli_registry_alloc(), nullptr);
    }),
                 "");
    EXPECT_DEATH(ktest::run([] {
        cli_shell_alloc([](void*) {}, nullptr, nullptr, cli_registry_alloc(), nullptr);
    }),
                 "");
    EXPECT_DEATH(ktest::run([] {
        PipeSideBundle p = pipe_alloc(16, 1);
        cli_shell_alloc([](void*) {}, nullptr, p.bobs_side, nullptr, nullptr);
    }),
                 "");
}

} // namespace
