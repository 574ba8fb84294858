// The shell's escape decoder, line editor, history and completions fed one
// session of terminal bytes, as a client on the serial port would send them.
// Byte 0x00 stands for the escape time-out; 0xFF N B types B 16*N times, so
// short inputs reach the line bound. Lines run against a few shell-thread
// commands; after every key the editor's state must hold together.
#include <string.h>

#include "lib/toolbox/cli/cli_registry.h"
#include "lib/toolbox/cli/shell/cli_ansi.h"
#include "lib/toolbox/cli/shell/cli_shell.h"
#include "lib/toolbox/cli/shell/cli_shell_completions.h"
#include "lib/toolbox/cli/shell/cli_shell_i.h"
#include "lib/toolbox/cli/shell/cli_shell_line.h"
#include "lib/toolbox/pipe.h"
#include "tests/fuzz/fuzz_kernel.h"

namespace {

void say_command(PipeSide*, RovaString* args, void*) {
    rova_printf("said [%s]", rova_string_get_cstr(args));
    // Commands may consume their arguments.
    rova_string_reset(args);
}

size_t g_output = 0;

void count_output(const char*, size_t size, void*) {
    g_output += size;
}

constexpr const char* kCommands[] = {
    "say", "sa", "help", "hello", "he", "info", "info_x", "storage", "st", "start_rpc_session", "top", "t",
};

bool is_blank(char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

void check_history(CliShellLine* line);

void check_line(CliShellLine* line) {
    const RovaString* shown = cli_shell_line_get_selected(line);
    FUZZ_REQUIRE(rova_string_size(shown) <= CLI_SHELL_LINE_MAX);
    FUZZ_REQUIRE(cli_shell_line_get_line_position(line) <= rova_string_size(shown));
    const size_t entries = cli_shell_line_get_history_entries(line);
    FUZZ_REQUIRE(entries >= 1 && entries <= CLI_SHELL_HISTORY_LENGTH);
    FUZZ_REQUIRE(cli_shell_line_get_history_position(line) < entries);
    FUZZ_REQUIRE(rova_string_size(cli_shell_line_get_editing(line)) <= CLI_SHELL_LINE_MAX);
}

// Only Enter changes the history; comparing it after every key would cost more than the key.
void check_history(CliShellLine* line) {
    const size_t entries = cli_shell_line_get_history_entries(line);
    for(size_t i = 1; i < entries; i++) {
        const RovaString* remembered = cli_shell_line_get_history_entry(line, i);
        const size_t size = rova_string_size(remembered);
        FUZZ_REQUIRE(size > 0 && size <= CLI_SHELL_LINE_MAX);
        FUZZ_REQUIRE(!is_blank(rova_string_get_char(remembered, 0)));
        FUZZ_REQUIRE(!is_blank(rova_string_get_char(remembered, size - 1)));
        for(size_t j = i + 1; j < entries; j++) {
            FUZZ_REQUIRE(!rova_string_equal(remembered, cli_shell_line_get_history_entry(line, j)));
        }
    }
}

void session(const uint8_t* data, size_t size) {
    CliRegistry* registry = cli_registry_alloc();
    for(const char* name : kCommands) {
        cli_registry_add_command(registry, name, CliCommandFlagParallelSafe | CliCommandFlagUseShellThread, say_command, nullptr);
    }
    PipeSideBundle pipe = pipe_alloc(64, 1);
    CliShell* shell = cli_shell_alloc([](void*) {}, nullptr, pipe.bobs_side, registry, nullptr);
    CliShellLine* line = cli_shell_line_alloc(shell);
    CliShellCompletions* completions = cli_shell_completions_alloc(registry, shell, line);
    shell->components[CLI_SHELL_COMPONENT_COMPLETIONS] = completions;
    shell->components[CLI_SHELL_COMPONENT_LINE] = line;
    CliAnsiParser* parser = cli_ansi_parser_alloc();
    rova_thread_set_stdout_callback(count_output, nullptr);

    auto feed = [&](uint8_t byte) {
        cli_shell_dispatch_key(shell, byte == 0 ? cli_ansi_parser_feed_timeout(parser) : cli_ansi_parser_feed(parser, (char)byte));
        check_line(line);
        if(byte == '\r') check_history(line);
        const size_t count = cli_shell_completions_get_count(completions);
        if(count) FUZZ_REQUIRE(cli_shell_completions_get_selected(completions) < count);
    };
    for(size_t i = 0; i < size; i++) {
        if(data[i] == 0xFF && i + 2 < size) {
            for(size_t n = 16 * size_t{data[i + 1]}; n > 0; n--) feed(data[i + 2]);
            i += 2;
        } else {
            feed(data[i]);
        }
    }

    rova_thread_set_stdout_callback(nullptr, nullptr);
    cli_ansi_parser_free(parser);
    cli_shell_completions_free(completions);
    cli_shell_line_free(line);
    cli_shell_free(shell);
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
    cli_registry_free(registry);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size > 16384) return 0;
    fuzz::in_task([&] { session(data, size); });
    return 0;
}
