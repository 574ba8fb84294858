// The simulator program: reads the run flags, sets up the simulated board and
// resets into the firmware. A device reset re-executes this program.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applications/applications.h"
#include "hal/rova_hal_sdfs.h"
#include "hal/src/nimbal_boot.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/exit_host.h"
#include "targets/host/hal/fault.h"
#include "targets/host/hal/sd_host.h"
#include "targets/host/hal/rtc_host.h"
#include "targets/host/hal/state_file.h"
#include "targets/host/kernel/kport_host.h"
#include "targets/host/control/control.h"
#include "targets/host/screen/screen.h"


namespace {

// Below this the services cannot all start and a shell session runs out of
// memory: the device would only crash and restart.
constexpr unsigned long long kHeapSizeMin = 65536;
// 64ULL << 20 is 67108864 bytes. parse() accepts both limits themselves and compares before it
// narrows the number to size_t.
constexpr unsigned long long kHeapSizeMax = 64ULL << 20;

// Restarts with a fault pending, each this soon after the start before it,
// are a crash loop once there are this many in a row.
constexpr int64_t kCrashLoopWindowNs = 5LL * 1000000000LL;
// The first start counts as zero, so with 5 here it is the sixth start in a quick run that gives
// up.
constexpr int kCrashLoopRestarts = 5;
// Differs from the 1 of a failed set-up and the 2 of a bad option, so a script can tell a crash
// loop apart.
constexpr int kCrashLoopExitCode = 4;
// Carried through the re-executions: "<quick crash restarts> <start, ns>".
constexpr const char* kCrashLoopEnv = "NIMBAL_SIM_QUICK_RESTARTS";

// The caller picks the stream: --help prints to standard output and exits with 0, errors print to
// standard error and exit with 2.
void usage(FILE* out) {
    fprintf(out,
            "usage: nimbal-sim [options]   (./nimbal run [options] builds it first)\n"
            "  --state DIR          persistent state folder (default ./.nimbal)\n"
            "                         e.g. --state /tmp/device2\n"
            "  --sd DIR             SD card folder (default STATE/sd)\n"
            "                         e.g. --sd ~/cards/spare\n"
            "  --headless           no screen in the terminal; the log goes to standard output\n"
            "                         e.g. --headless > boot.log\n"
            "  --log-level LEVEL    store this log level before boot (none, error, warn, info, debug, trace or 0-6)\n"
            "                         e.g. --log-level debug\n"
            "  --log-file FILE      serial log output to FILE instead of standard output (or STATE/log.txt)\n"
            "                         e.g. --log-file /tmp/nimbal.log\n"
            "  --boot-hold KEY      hold a button while the device starts: left (firmware upgrade) or up (recovery)\n"
            "                         e.g. --boot-hold up\n"
            "  --boot-mode MODE     store a boot mode before this start: normal, dfu, pre-update, update, post-update\n"
            "                         e.g. --boot-mode dfu\n"
            "  --inject-fault S:K   developer aid: service thread S fails with K (check, segv, abort) at start\n"
            "                         e.g. --inject-fault GuiSrv:check\n"
            "  --heap-size BYTES    firmware heap size (default 190480, at least 65536)\n"
            "                         e.g. --heap-size 262144\n"
            "  --cli-tcp PORT       also serve the USB serial port on 127.0.0.1:PORT (one client at a time)\n"
            "                         e.g. --cli-tcp 2323, then ./nimbal console --tcp 2323\n"
            "  --screenshot FILE    write the first frame that shows anything to FILE (PNG, 4x)\n"
            "                         e.g. --screenshot boot.png\n"
            "  --frames-dir DIR     write every committed frame to DIR/frame-N.png (4x)\n"
            "                         e.g. --frames-dir /tmp/frames\n"
            "  --sdl [SCALE]        show the screen in a window, SCALE times its size (default 4; build with -DNIMBAL_SDL=ON)\n"
            "                         e.g. --sdl 6\n"
            "  --power-off-countdown S  seconds of the low-battery countdown, 1-90 (default 90; for tests)\n"
            "                         e.g. --power-off-countdown 5\n"
            "  --help               this text\n"
            "Ctrl+C, SIGTERM or SIGHUP stop it; kill -USR1 PID takes a screenshot (STATE/screenshot-N.png).\n"
            "Connect to the shell with ./nimbal console (STATE/serial) in another terminal.\n");
}

// Refuses a value instead of cutting it short, and leaves dest untouched then. size includes the
// terminator, so 16 bytes take at most 15 characters. A null value means the flag was the last
// argument.
bool copy_arg(char* dest, size_t size, const char* value) {
    if(!value || strlen(value) >= size) return false;
    memcpy(dest, value, strlen(value) + 1);
    return true;
}

// Tries the level names first, then a decimal number up to RovaLogLevelTrace. Failure is -2, which
// the caller detects as any negative result.
int parse_log_level(const char* text) {
    RovaLogLevel level;
    if(rova_log_level_from_string(text, &level)) return (int)level;
    char* end = nullptr;
    long n = strtol(text, &end, 10);
    // The first test rejects text without digits, the second rejects trailing characters, as in
    // "3x".
    if(end != text && *end == '\0' && n >= 0 && n <= RovaLogLevelTrace) return (int)n;
    return -2;
}

// Never returns, so code after a failed check in parse() may rely on the value being present and
// valid. A null value leaves out the colon as well.
[[noreturn]] void fail(const char* message, const char* value) {
    fprintf(stderr, "nimbal-sim: %s%s%s\n", message, value ? ": " : "", value ? value : "");
    usage(stderr);
    exit(2);
}

// Kept outside parse() because main() needs it later, when sd_dir is filled in either way and no
// longer shows where it came from.
bool g_sd_given = false;

// "SERVICE:KIND" with a service the firmware starts and a kind the debug hook knows.
void check_inject_fault(const char* setting) {
    // The last colon splits the setting, so a service name may contain colons but a kind may not.
    // "GuiSrv:check" gives a name length of 6 and the kind "check".
    const char* colon = strrchr(setting, ':');
    if(!colon) fail("--inject-fault takes SERVICE:KIND", setting);
    const char* kind = colon + 1;
    if(strcmp(kind, "check") && strcmp(kind, "segv") && strcmp(kind, "abort")) {
        fail("--inject-fault kind is check, segv or abort, not", kind);
    }
    const size_t name_length = (size_t)(colon - setting);
    for(size_t i = 0; i < NIMBAL_SERVICES_COUNT; i++) {
        const char* name = NIMBAL_SERVICES[i].name;
        // The lengths must match too: strncmp alone would let "Gui" pass for a service called
        // "GuiSrv".
        if(strlen(name) == name_length && !strncmp(name, setting, name_length)) return;
    }
    // Lists the valid names instead of going through fail(), whose usage text does not have them.
    // The precision prints the part before the colon without cutting the setting.
    fprintf(stderr, "nimbal-sim: --inject-fault: no service named \"%.*s\"; the services are:", (int)name_length, setting);
    for(size_t i = 0; i < NIMBAL_SERVICES_COUNT; i++) fprintf(stderr, " %s", NIMBAL_SERVICES[i].name);
    fprintf(stderr, "\n");
    exit(2);
}

// This clock runs on across a re-execution and ignores changes to the wall time, so a value stored
// by the previous start can be compared with one read now.
int64_t boot_clock_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A restart that finds a fault pending soon after the previous start was a
// crash early in the run. Several in a row: stop restarting, say why.
void check_crash_loop() {
    const int64_t now = boot_clock_ns();
    char path[HOST_PATH_SIZE];
    // One byte more than the longest text read, for the terminator. It starts out empty so that
    // the final message can test it even if nothing was read.
    char fault[ROVA_HAL_RTC_FAULT_TEXT_MAX + 1] = "";
    ssize_t got = -1;
    if(host_state_path(path, sizeof(path), HOST_RTC_FAULT_FILE_NAME)) {
        // A negative result means no fault is pending; an empty file still counts as one.
        got = host_state_read(path, reinterpret_cast<uint8_t*>(fault), sizeof(fault) - 1);
    }
    if(got >= 0) fault[got] = '\0';
    int restarts = 0;
    long long previous = 0;
    const char* carried = getenv(kCrashLoopEnv);
    // All conditions must hold to continue the row. With "2 1000000000" carried and a fault
    // pending, a start at 4000000000 ns is 3 s later and makes it 3; one at 7000000000 ns is 6 s
    // later and begins again at 0.
    if(carried && sscanf(carried, "%d %lld", &restarts, &previous) == 2 && got >= 0 && now - previous < kCrashLoopWindowNs) {
        restarts++;
    } else {
        // Needed even though it began at zero, since sscanf may have stored the old count before
        // another condition failed.
        restarts = 0;
    }
    if(restarts >= kCrashLoopRestarts) {
        fprintf(stderr, "nimbal-sim: crash loop: %d restarts in a row, each within %lld s of the start before; not restarting\n",
                restarts, (long long)(kCrashLoopWindowNs / 1000000000LL));
        fprintf(stderr, "nimbal-sim: last fault: %s\n", fault[0] ? fault : "(no text)");
        exit(kCrashLoopExitCode);
    }
    char value[48];
    snprintf(value, sizeof(value), "%d %lld", restarts, (long long)now);
    // Stored on every start that goes on, a count of zero included, so the next one has a time to
    // compare with. The time is that of this start, not of the first in the row: the window
    // applies to each gap, not to the whole series.
    setenv(kCrashLoopEnv, value, 1);
}

// Works from left to right and writes straight into config, so options not given keep what it held
// on entry and a repeated value replaces the earlier one. Any error ends the program.
void parse(HostBoardConfig* config, int argc, char** argv) {
    bool& sd_given = g_sd_given;
    for(int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        // Whatever follows the flag, even another flag; null at the end of the line. Each branch
        // that uses it must also advance i, or the value would be parsed as an option.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Captures i by reference, so a successful copy also skips the value.
        auto need = [&](char* dest, size_t size) {
            if(!copy_arg(dest, size, value)) fail("missing or too long value for", arg);
            i++;
        };
        if(!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            usage(stdout);
            exit(0);
        } else if(!strcmp(arg, "--state")) {
            need(config->state_dir, sizeof(config->state_dir));
        } else if(!strcmp(arg, "--sd")) {
            need(config->sd_dir, sizeof(config->sd_dir));
            sd_given = true;
        } else if(!strcmp(arg, "--log-file")) {
            need(config->log_file, sizeof(config->log_file));
        } else if(!strcmp(arg, "--headless")) {
            config->headless = true;
        } else if(!strcmp(arg, "--log-level")) {
            if(!value) fail("missing value for", arg);
            config->log_level = parse_log_level(value);
            if(config->log_level < 0) fail("unknown log level", value);
            i++;
        } else if(!strcmp(arg, "--boot-hold")) {
            if(!value) fail("missing value for", arg);
            if(!strcmp(value, "left")) {
                config->hold_left_at_boot = true;
            } else if(!strcmp(value, "up")) {
                config->hold_up_at_boot = true;
            } else {
                fail("--boot-hold takes left or up, not", value);
            }
            i++;
        } else if(!strcmp(arg, "--boot-mode")) {
            // The position is the number stored: "dfu" gives 1 and "post-update" gives 4.
            // Reordering the names changes the boot modes.
            static const char* const kModes[] = {"normal", "dfu", "pre-update", "update", "post-update"};
            if(!value) fail("missing value for", arg);
            // Cleared first so that an unknown word is noticed even after an earlier valid
            // --boot-mode.
            config->boot_mode = -1;
            for(int m = 0; m < 5; m++) {
                if(!strcmp(value, kModes[m])) config->boot_mode = m;
            }
            if(config->boot_mode < 0) fail("unknown boot mode", value);
            i++;
        } else if(!strcmp(arg, "--inject-fault")) {
            need(config->inject_fault, sizeof(config->inject_fault));
            check_inject_fault(config->inject_fault);
        } else if(!strcmp(arg, "--heap-size")) {
            if(!value) fail("missing value for", arg);
            char* end = nullptr;
            unsigned long long n = strtoull(value, &end, 10);
            if(end == value || *end) fail("heap size is not a number of bytes", value);
            // Also catches numbers too large for strtoull, which come back as ULLONG_MAX, and
            // "-1", which wraps to the same value.
            if(n < kHeapSizeMin || n > kHeapSizeMax) {
                fprintf(stderr, "nimbal-sim: heap size %s out of range: at least %llu bytes (the services and a shell need them), at most %llu\n",
                        value, kHeapSizeMin, kHeapSizeMax);
                exit(2);
            }
            config->heap_size = (size_t)n;
            i++;
        } else if(!strcmp(arg, "--cli-tcp")) {
            if(!value) fail("missing value for", arg);
            char* end = nullptr;
            long port = strtol(value, &end, 10);
            if(end == value || *end || port < 1 || port > 65535) fail("TCP port out of range", value);
            config->cli_tcp_port = (int)port;
            i++;
        } else if(!strcmp(arg, "--power-off-countdown")) {
            if(!value) fail("missing value for", arg);
            char* end = nullptr;
            long seconds = strtol(value, &end, 10);
            if(end == value || *end || seconds < 1 || seconds > 90) fail("countdown out of range (1-90 seconds)", value);
            config->power_off_countdown_s = (uint8_t)seconds;
            i++;
        } else if(!strcmp(arg, "--screenshot")) {
            need(config->screenshot, sizeof(config->screenshot));
        } else if(!strcmp(arg, "--frames-dir")) {
            need(config->frames_dir, sizeof(config->frames_dir));
        } else if(!strcmp(arg, "--sdl")) {
            config->sdl_scale = 4;
            // The scale is optional, so the next argument is taken only if it starts with a digit:
            // "--sdl --headless" keeps 4 and leaves --headless to the next round. "6x" is an
            // error.
            if(value && value[0] >= '0' && value[0] <= '9') {
                char* end = nullptr;
                long scale = strtol(value, &end, 10);
                if(*end || scale < 1 || scale > 16) fail("window scale out of range (1-16)", value);
                config->sdl_scale = (int)scale;
                i++;
            }
        } else if(const int used = host_control::parse_flag(arg, value)) {
            // Zero means the flag is not one of the control channel's and falls through to the
            // unknown option; a negative result is an error in its value.
            if(used < 0) {
                usage(stderr);
                exit(2);
            }
            // The count includes the flag itself, which the loop steps over: 2 moves i by one
            // here.
            i += used - 1;
        } else {
            fail("unknown option", arg);
        }
    }
    // Only after the loop, because --state may come anywhere on the line. "./.nimbal" gives
    // "./.nimbal/sd".
    if(!sd_given) {
        // snprintf returns the length it needed, so a result of at least the buffer size means the
        // path was cut.
        if((size_t)snprintf(config->sd_dir, sizeof(config->sd_dir), "%s/sd", config->state_dir) >= sizeof(config->sd_dir)) {
            fail("state folder path too long", config->state_dir);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    HostBoardConfig* config = host_board_config();
    parse(config, argc, argv);
    // Kept for the re-execution, which needs the same options again.
    config->argc = argc;
    config->argv = argv;
    config->reset_action = HostResetReexec;
    if(!host_board_prepare_dirs(config)) {
        fprintf(stderr, "nimbal-sim: cannot create %s or %s: %s\n", config->state_dir, config->sd_dir, strerror(errno));
        return 1;
    }
    // The default card gets an editable descriptor; a folder given with --sd
    // is the user's, and nothing is written beside it.
    if(!g_sd_given && !host_sd_write_default_descriptor()) {
        // Only a warning: the start goes on without the descriptor.
        fprintf(stderr, "nimbal-sim: cannot write %s: %s\n", rova_hal_sdfs_descriptor_path(), strerror(errno));
    }
    // Output to a file or pipe would otherwise be fully buffered, and an exec drops whatever is
    // still in the buffer.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Needs the state folder that parse() chose, and comes before the screen and the control
    // channel so that giving up leaves neither running.
    check_crash_loop();
    host_exit_install();
    if(!host_screen_start(config)) return 1;
    if(!host_control::start(config)) return 1;
    host_fault_install();

    KPortHostConfig host{};
    host.virtual_time = false;
    host.host_thread_start = host_fault_install_thread_stack;
    kport_host_setup(&host);
    memmgr_heap_configure(config->heap_size);

    // The same table check_inject_fault() searches, so a name accepted there is a service handed
    // to the firmware here.
    nimbal_set_services(NIMBAL_SERVICES, NIMBAL_SERVICES_COUNT);
    nimbal_set_application_tables(&NIMBAL_APPLICATION_TABLES);
    nimbal_firmware_main();
    return 0;
}
