// The command-line service: registry start-up and the general commands.
#include "applications/services/cli/cli_main_commands.h"

#include <atomic>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "hal/rova_hal_info.h"
#include "hal/rova_hal_power.h"
#include "hal/rova_hal_rtc.h"
#include "lib/nimbal_application/plugins/cli_plugin_loader.h"
#include "lib/toolbox/args.h"
#include "lib/toolbox/pipe.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"

#define ESC "\033"

extern "C" const CliCommandExternalConfig cli_main_ext_config = {
    .search_directory = CLI_MAIN_PLUGINS_PATH,
    .nal_prefix = CLI_MAIN_PLUGIN_PREFIX,
    .appid = CLI_MAIN_PLUGIN_APPID,
};

namespace {

// Marks "!" and "device_info", which print the legacy key form.
int g_legacy_info_marker;

// ---- info ---------------------------------------------------------------------

void info_print_pair(const char* key, const char* value, bool last, void* context) {
    (void)last;
    (void)context;
    rova_printf("%-30s: %s\r\n", key, value);
}

// ---- uptime, shared with top ------------------------------------------------------

struct Uptime {
    unsigned long hours, minutes, seconds;
};

Uptime uptime_now() {
    const uint32_t frequency = rova_kernel_get_tick_frequency();
    const unsigned long total = rova_get_tick() / (frequency ? frequency : 1);
    return {total / 3600, (total / 60) % 60, total % 60};
}

// ---- date ----------------------------------------------------------------------

void date_print(const char* prefix, const DateTime& dt) {
    rova_printf(
        "%s%.4d-%.2d-%.2d %.2d:%.2d:%.2d %d",
        prefix,
        dt.year,
        dt.month,
        dt.day,
        dt.hour,
        dt.minute,
        dt.second,
        dt.weekday);
}

// The fields are read wide and range-checked before they are narrowed into
// the clock's bytes: 256 o'clock must not become midnight.
bool date_fields_fit(const unsigned long (&values)[7]) {
    // year, month, day, hour, minute, second, weekday
    constexpr unsigned long kLimits[7] = {0xFFFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for(size_t i = 0; i < 7; i++) {
        if(values[i] > kLimits[i]) return false;
    }
    return true;
}

// ---- log -----------------------------------------------------------------------

struct LogStream {
    PipeSide* pipe;
    // Bytes dropped since the last line that fitted; the handlers are called
    // one at a time, but also from interrupts.
    std::atomic<size_t> lost;
};

// Never waits: a terminal that stops reading must not stall every thread that
// logs. What does not fit now is dropped and reported once room is back.
void log_stream_handler(const uint8_t* data, size_t size, void* context) {
    LogStream* stream = static_cast<LogStream*>(context);
    if(pipe_state(stream->pipe) == PipeStateBroken) return;
    char notice[64];
    size_t notice_length = 0;
    const size_t lost = stream->lost.load();
    if(lost) {
        const int n = snprintf(notice, sizeof(notice), "\r\n[%zu bytes of log dropped]\r\n", lost);
        notice_length = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if(pipe_spaces_available(stream->pipe) < notice_length + size) {
        stream->lost.store(lost + size);
        return;
    }
    if(notice_length) {
        pipe_send(stream->pipe, notice, notice_length);
        stream->lost.store(0);
    }
    pipe_send(stream->pipe, data, size);
}

void log_print_levels() {
    rova_printf("<log> — start logging using the current level from the system settings\r\n");
    rova_printf("<log error> — only critical errors and other important messages\r\n");
    rova_printf("<log warn> — non-critical errors and warnings including <log error>\r\n");
    rova_printf("<log info> — non-critical information including <log warn>\r\n");
    rova_printf("<log default> — the default system log level (equivalent to <log info>)\r\n");
    rova_printf("<log debug> — debug information including <log info> (may impact system performance)\r\n");
    rova_printf("<log trace> — system traces including <log debug> (may impact system performance)\r\n");
}

const char* log_level_name(RovaLogLevel level) {
    const char* name = "unknown";
    rova_log_level_to_string(level, &name);
    return name;
}

// ---- sysctl --------------------------------------------------------------------

void sysctl_print_usage() {
    rova_printf("Usage:\r\n");
    rova_printf("sysctl <cmd> <args>\r\n");
    rova_printf("Cmd list:\r\n");
    rova_printf("\tdebug <0|1>\t - Enable or disable system debug\r\n");
    rova_printf("\theap_track <none|main>\t - Set heap allocation tracking mode\r\n");
}

// ---- top -----------------------------------------------------------------------

void top_print(RovaThreadList* list, bool home) {
    rova_thread_enumerate(list);
    if(home) rova_printf(ESC "[1;1H");
    const Uptime up = uptime_now();
    rova_printf(
        "Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus" ESC "[0K\r\n",
        rova_thread_list_size(list),
        static_cast<double>(rova_thread_list_get_isr_time(list)),
        up.hours,
        up.minutes,
        up.seconds);
    rova_printf(
        "Heap: total %zu, free %zu, minimum %zu, max block %zu" ESC "[0K\r\n" ESC "[0K\r\n",
        memmgr_get_total_heap(),
        memmgr_get_free_heap(),
        memmgr_get_minimum_free_heap(),
        memmgr_heap_get_max_free_block());
    rova_printf(
        "%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s" ESC "[0K\r\n",
        "AppID",
        "Name",
        "State",
        "Prio",
        "Stack start",
        "Stack",
        "Stack Min",
        "Heap",
        "%CPU");
    for(size_t i = 0; i < rova_thread_list_size(list); i++) {
        const RovaThreadListItem* item = rova_thread_list_get_at(list, i);
        rova_printf(
            "%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f" ESC "[0K\r\n",
            item->app_id ? item->app_id : "",
            item->name ? item->name : "",
            item->state ? item->state : "",
            static_cast<int>(item->priority),
            static_cast<unsigned long>(item->stack_address),
            static_cast<unsigned long>(item->stack_size),
            static_cast<unsigned long>(item->stack_min_free),
            item->heap,
            static_cast<double>(item->cpu));
    }
    rova_printf(ESC "[0J");
    rova_thread_stdout_flush();
}

} // namespace

extern "C" {

void cli_command_info(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    if(context) {
        rova_hal_info_get(info_print_pair, '_', nullptr);
        return;
    }
    if(rova_string_equal_str(args, "device")) {
        rova_hal_info_get(info_print_pair, '.', nullptr);
    } else if(rova_string_equal_str(args, "power")) {
        rova_hal_power_info_get(info_print_pair, '.', nullptr);
    } else if(rova_string_equal_str(args, "power_debug")) {
        rova_hal_power_debug_get(info_print_pair, nullptr);
    } else {
        cli_print_usage("info", "<device|power|power_debug>", rova_string_get_cstr(args));
    }
}

void cli_command_uptime(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    const Uptime up = uptime_now();
    rova_printf("Uptime: %luh%lum%lus", up.hours, up.minutes, up.seconds);
}

void cli_command_date(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)context;
    DateTime datetime = {};
    if(rova_string_empty(args)) {
        rova_hal_rtc_get_datetime(&datetime);
        date_print("", datetime);
        return;
    }

    unsigned long values[7] = {};
    // %lu saturates instead of wrapping, so a huge field cannot pass as a small one.
    const int count = sscanf(
        rova_string_get_cstr(args),
        "%lu-%lu-%lu %lu:%lu:%lu %lu",
        &values[0],
        &values[1],
        &values[2],
        &values[3],
        &values[4],
        &values[5],
        &values[6]);
    if(count != 7) {
        rova_printf(
            "Invalid datetime format, use `%s`. sscanf %d %s",
            "%Y-%m-%d %H:%M:%S %u",
            count,
            rova_string_get_cstr(args));
        return;
    }
    if(!date_fields_fit(values)) {
        rova_printf("Invalid datetime data");
        return;
    }
    datetime.year = static_cast<uint16_t>(values[0]);
    datetime.month = static_cast<uint8_t>(values[1]);
    datetime.day = static_cast<uint8_t>(values[2]);
    datetime.hour = static_cast<uint8_t>(values[3]);
    datetime.minute = static_cast<uint8_t>(values[4]);
    datetime.second = static_cast<uint8_t>(values[5]);
    datetime.weekday = static_cast<uint8_t>(values[6]);
    if(!datetime_validate_datetime(&datetime)) {
        rova_printf("Invalid datetime data");
        return;
    }
    rova_hal_rtc_set_datetime(&datetime);
    rova_hal_rtc_get_datetime(&datetime);
    date_print("New datetime is: ", datetime);
}

void cli_command_log(PipeSide* pipe, RovaString* args, void* context) {
    (void)context;
    const RovaLogLevel previous = rova_log_get_level();
    bool level_given = false;
    if(!rova_string_empty(args)) {
        RovaLogLevel level;
        if(!rova_log_level_from_string(rova_string_get_cstr(args), &level)) {
            log_print_levels();
            return;
        }
        rova_log_set_level(level);
        level_given = true;
    }

    rova_printf("Current log level: %s\r\n", log_level_name(rova_log_get_level()));
    rova_printf("Use <log ?> to list available log levels\r\n");
    rova_printf("Press CTRL+C to stop...\r\n");
    // Everything this thread prints is out before log lines share the pipe.
    rova_thread_stdout_flush();

    LogStream stream{pipe, 0};
    const RovaLogHandler handler = {.callback = log_stream_handler, .context = &stream};
    rova_log_add_handler(handler);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        rova_delay_ms(100);
    }
    rova_log_remove_handler(handler);
    if(level_given) rova_log_set_level(previous);
}

void cli_command_sysctl(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)context;
    RovaString* word = rova_string_alloc();
    if(!args_read_string_and_trim(args, word)) {
        sysctl_print_usage();
    } else if(rova_string_equal_str(word, "debug")) {
        if(rova_string_equal_str(args, "1")) {
            rova_hal_rtc_set_flag(RovaHalRtcFlagDebug);
            rova_printf("Debug enabled.");
        } else if(rova_string_equal_str(args, "0")) {
            rova_hal_rtc_reset_flag(RovaHalRtcFlagDebug);
            rova_printf("Debug disabled.");
        } else {
            cli_print_usage("sysctl debug", "<1|0>", rova_string_get_cstr(args));
        }
    } else if(rova_string_equal_str(word, "heap_track")) {
        if(rova_string_equal_str(args, "main")) {
            rova_hal_rtc_set_heap_track_mode(RovaHalRtcHeapTrackModeMain);
            rova_printf("Heap tracking enabled for application main thread");
        } else if(rova_string_equal_str(args, "none")) {
            rova_hal_rtc_set_heap_track_mode(RovaHalRtcHeapTrackModeNone);
            rova_printf("Heap tracking disabled");
        } else {
            cli_print_usage("sysctl heap_track", "<none|main|tree|all>", rova_string_get_cstr(args));
        }
    } else {
        sysctl_print_usage();
    }
    rova_string_free(word);
}

void cli_command_top(PipeSide* pipe, RovaString* args, void* context) {
    (void)context;
    uint32_t interval = 1000;
    if(!args_read_duration(args, &interval, nullptr)) interval = 1000;
    RovaThreadList* list = rova_thread_list_alloc();
    do {
        top_print(list, interval > 0);
    } while(interval > 0 && cli_sleep(pipe, interval));
    rova_thread_list_free(list);
}

void cli_command_free(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    rova_printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    rova_printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    rova_printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    rova_printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    rova_printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    rova_printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    memmgr_heap_printf_free_blocks();
}

void cli_command_echo(PipeSide* pipe, RovaString* args, void* context) {
    (void)args;
    (void)context;
    uint8_t chunk[256];
    for(;;) {
        size_t want = pipe_bytes_available(pipe);
        if(want < 1) want = 1;
        if(want > sizeof(chunk)) want = sizeof(chunk);
        if(pipe_receive(pipe, chunk, want) < want) break;
        if(memchr(chunk, CLI_SYMBOL_ASCII_ETX, want)) break;
        if(pipe_send(pipe, chunk, want) < want) break;
    }
}

void cli_command_sleep(PipeSide* pipe, RovaString* args, void* context) {
    (void)context;
    uint32_t duration = 0;
    if(!args_read_duration(args, &duration, "s")) {
        cli_print_usage("sleep", "[<0-...>[<ms|s|m|h>]]", rova_string_get_cstr(args));
        return;
    }
    cli_sleep(pipe, duration);
}

void cli_main_commands_init(CliRegistry* registry) {
    constexpr CliCommandFlag P = CliCommandFlagParallelSafe;
    constexpr CliCommandFlag none = CliCommandFlagDefault;
    cli_registry_add_command(registry, "!", P, cli_command_info, &g_legacy_info_marker);
    cli_registry_add_command(registry, "device_info", P, cli_command_info, &g_legacy_info_marker);
    cli_registry_add_command(registry, "info", P, cli_command_info, nullptr);
    cli_registry_add_command(registry, "uptime", P, cli_command_uptime, nullptr);
    cli_registry_add_command(registry, "date", P, cli_command_date, nullptr);
    cli_registry_add_command(registry, "log", P, cli_command_log, nullptr);
    cli_registry_add_command(registry, "sysctl", none, cli_command_sysctl, nullptr);
    cli_registry_add_command(registry, "top", P, cli_command_top, nullptr);
    cli_registry_add_command(registry, "free", P, cli_command_free, nullptr);
    cli_registry_add_command(registry, "free_blocks", P, cli_command_free_blocks, nullptr);
    cli_registry_add_command(registry, "echo", P, cli_command_echo, nullptr);
    cli_registry_add_command(registry, "sleep", P, cli_command_sleep, nullptr);
    cli_registry_add_command(registry, "vibro", none, cli_command_vibro, nullptr);
    cli_registry_add_command(registry, "led", none, cli_command_led, nullptr);
    cli_registry_add_command(registry, "gpio", none, cli_command_gpio, nullptr);
    cli_registry_add_command(registry, "i2c", none, cli_command_i2c, nullptr);
    cli_registry_add_command(registry, "crypto", none, cli_command_crypto, nullptr);
    // The input service's command; it opens "input_events" when run, so the
    // hook need not wait for the input service.
    cli_registry_add_command(registry, "input", P, cli_command_input, nullptr);
}

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    cli_main_commands_init(registry);
    // External commands are plug-in files on the card.
    cli_plugin_loader_install();
    rova_record_create(RECORD_CLI, registry);
}

} // extern "C"
