#include "hal/rova_hal_debug.h"

#include <link.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "rova/core/check.h"
#include "rova/core/log.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/debug_host.h"
#include "targets/host/hal/power_host.h"
#include "targets/host/hal/serial_log.h"

#define TAG "RovaHalDebug"

namespace {

/* Read-only loaded segments of the main program: its text and constants. */
struct ImageRange {
    uintptr_t start;
    uintptr_t end;
};

constexpr size_t kImageRangesMax = 8;
ImageRange image_ranges[kImageRangesMax];
size_t image_range_count = 0;

int collect_main_program(struct dl_phdr_info* info, size_t, void*) {
    /* The first object reported is the main program. */
    for(size_t i = 0; i < info->dlpi_phnum && image_range_count < kImageRangesMax; i++) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if(header.p_type != PT_LOAD || (header.p_flags & PF_W)) continue;
        uintptr_t start = info->dlpi_addr + header.p_vaddr;
        image_ranges[image_range_count++] = {start, start + header.p_memsz};
    }
    return 1;
}

/* Filled before main, so the crash path only reads a table. */
struct ImageRangesInit {
    ImageRangesInit() {
        dl_iterate_phdr(collect_main_program, nullptr);
    }
} image_ranges_init;

enum class InjectKind { None, Check, Segv, Abort };

InjectKind parse_inject_kind(const char* kind) {
    if(strcmp(kind, "check") == 0) return InjectKind::Check;
    if(strcmp(kind, "segv") == 0) return InjectKind::Segv;
    if(strcmp(kind, "abort") == 0) return InjectKind::Abort;
    return InjectKind::None;
}

constexpr size_t kListenersMax = 4;
HostServiceListener g_listeners[kListenersMax];
size_t g_listener_count = 0;

} // namespace

extern "C" {

void host_debug_add_service_listener(HostServiceListener listener) {
    if(g_listener_count == kListenersMax) abort();
    g_listeners[g_listener_count++] = listener;
}

void rova_hal_debug_service_hook(const char* service_thread_name) {
    for(size_t i = 0; i < g_listener_count; i++) g_listeners[i](service_thread_name);
    const char* setting = host_board_config()->inject_fault;
    if(!service_thread_name || !setting[0]) return;
    const char* colon = strrchr(setting, ':');
    if(!colon) return;
    size_t name_length = (size_t)(colon - setting);
    if(strlen(service_thread_name) != name_length || strncmp(setting, service_thread_name, name_length) != 0) return;

    InjectKind kind = parse_inject_kind(colon + 1);
    if(kind == InjectKind::None) {
        ROVA_LOG_E(TAG, "Unknown fault kind \"%s\"", colon + 1);
        return;
    }
    ROVA_LOG_W(TAG, "Injecting fault \"%s\" into %s", colon + 1, service_thread_name);
    switch(kind) {
    case InjectKind::Check:
        rova_check(false);
        break;
    case InjectKind::Segv: {
        /* A field of a null structure: a real processor fault even in sanitizer
         * builds, which trap an exact null before it reaches the processor. The
         * volatile address keeps the compiler from proving anything about it. */
        volatile uintptr_t address = 0;
        *reinterpret_cast<volatile int*>(address + 8) = 1;
        break;
    }
    case InjectKind::Abort:
        abort();
    case InjectKind::None:
        break;
    }
}

void rova_hal_debug_breakpoint(void) {
    raise(SIGTRAP);
}

// A host debugger stops the simulator process itself; no session to report.
bool rova_hal_debug_is_gdb_session_active(void) {
    return false;
}

bool rova_hal_debug_is_image_address(const void* address) {
    uintptr_t value = reinterpret_cast<uintptr_t>(address);
    for(size_t i = 0; i < image_range_count; i++) {
        if(value >= image_ranges[i].start && value < image_ranges[i].end) return true;
    }
    return false;
}

void rova_hal_debug_halt_forever(void) {
    /* A halted device draws no more power: the simulator ends. */
    host_serial_log_flush();
    _exit(HOST_HALT_EXIT_CODE);
}

} // extern "C"
