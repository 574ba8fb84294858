#include "hal/rova_hal_cortex.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "targets/host/kernel/kport_host.h"

namespace {

/* The simulated core runs at 64 MHz, one instruction per cycle. */
constexpr uint32_t kInstructionsPerMicrosecond = 64;

} // namespace

extern "C" {

void rova_hal_cortex_init_early(void) {
    /* The host cycle counter is the kernel port's clock: nothing to switch on. */
}

void rova_hal_cortex_delay_us(uint32_t microseconds) {
    kport_busy_wait_us(microseconds);
}

uint32_t rova_hal_cortex_instructions_per_microsecond(void) {
    return kInstructionsPerMicrosecond;
}

/* A tracer (gdb, lldb) stands for the debug probe. Uses only system calls and
 * the stack: the crash path asks this with everything else broken. */
bool rova_hal_debug_is_debugger_attached(void) {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if(fd < 0) return false;
    char buffer[4096];
    size_t length = 0;
    for(;;) {
        ssize_t n = read(fd, buffer + length, sizeof(buffer) - 1 - length);
        if(n <= 0) break;
        length += (size_t)n;
        if(length == sizeof(buffer) - 1) break;
    }
    close(fd);
    buffer[length] = '\0';

    const char* key = strstr(buffer, "TracerPid:");
    if(!key) return false;
    key += strlen("TracerPid:");
    while(*key == ' ' || *key == '\t') key++;
    return *key >= '1' && *key <= '9';
}

} // extern "C"
