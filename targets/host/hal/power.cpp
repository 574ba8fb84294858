#include "hal/rova_hal_power.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "targets/host/hal/board.h"
#include "targets/host/hal/exit_host.h"
#include "targets/host/hal/power_host.h"
#include "targets/host/hal/serial_log.h"

namespace {

/* The restart path may run from a signal handler: no heap, fixed storage. */
constexpr size_t kRestartArgsMax = 256;
char* restart_args[kRestartArgsMax];

bool is_one_shot_flag(const char* arg, bool* takes_value) {
    static const char* const kFlags[] = {"--boot-hold", "--boot-mode", "--inject-fault"};
    for(const char* flag : kFlags) {
        size_t length = strlen(flag);
        if(strncmp(arg, flag, length) != 0) continue;
        if(arg[length] == '\0') {
            *takes_value = true;
            return true;
        }
        if(arg[length] == '=') {
            *takes_value = false;
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

size_t host_power_reset_arguments(int argc, char* const* argv, char** out, size_t capacity) {
    if(capacity == 0) return 0;
    size_t count = 0;
    for(int i = 0; i < argc && argv && argv[i]; i++) {
        bool takes_value = false;
        if(i > 0 && is_one_shot_flag(argv[i], &takes_value)) {
            if(takes_value && i + 1 < argc) i++;
            continue;
        }
        if(count + 1 >= capacity) break;
        out[count++] = argv[i];
    }
    out[count] = nullptr;
    return count;
}

void rova_hal_power_reset(void) {
    host_serial_log_flush();

    const HostBoardConfig* config = host_board_config();
    if(config->reset_action == HostResetExit || !config->argv || config->argc < 1) {
        host_exit_cleanup();
        _exit(HOST_RESET_EXIT_CODE);
    }

    /* exec keeps the signal mask: a reset from a fault handler would start
     * the new firmware with its fault signals blocked. */
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    host_power_reset_arguments(config->argc, config->argv, restart_args, kRestartArgsMax);
    /* Every descriptor the simulator opens is close-on-exec: the new process starts clean. */
    execv("/proc/self/exe", restart_args);
    host_exit_cleanup();
    _exit(HOST_RESET_EXIT_CODE);
}

} // extern "C"
