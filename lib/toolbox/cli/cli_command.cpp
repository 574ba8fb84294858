/*
 * Lets a running command notice that its user pressed Ctrl+C or went away, by polling the pipe
 * between short delays, and prints the usage error.
 */
#include "lib/toolbox/cli/cli_command.h"

#include "lib/toolbox/pipe.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/thread.h"

namespace {

constexpr uint32_t kSleepStepMs = 100;

} // namespace

extern "C" {

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* side) {
    rova_check(side);
    // Tested first, so a broken pipe ends the command even with bytes still waiting.
    if(pipe_state(side) == PipeStateBroken) return true;
    if(pipe_bytes_available(side) == 0) return false;
    char c = 0;
    // A byte is waiting, so this read returns at once.
    if(rova_thread_stdin_read(&c, 1, 0) != 1) return false;
    return c == CLI_SYMBOL_ASCII_ETX;
}

bool cli_sleep(PipeSide* side, uint32_t duration_in_ms) {
    rova_check(side);
    uint32_t left = duration_in_ms;
    // A wait of 250 ms runs as 100, 100 and 50, with a check after each. Zero returns true without
    // checking.
    while(left > 0) {
        const uint32_t step = left < kSleepStepMs ? left : kSleepStepMs;
        rova_delay_ms(step);
        left -= step;
        if(cli_is_pipe_broken_or_is_etx_next_char(side)) return false;
    }
    return true;
}

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    rova_check(cmd);
    rova_check(usage);
    rova_check(arg);
    rova_printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}

} // extern "C"
