#include "targets/host/hal/fault.h"

#include <assert.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>

#include <atomic>
#include <exception>

#include "rova/core/check.h"

namespace {

/* Room for the whole crash path: report, fault record, restart. */
constexpr size_t kAltStackSize = 256 * 1024;
/* Faults below this address come from a null pointer plus a small offset. */
constexpr uintptr_t kNullRegionEnd = 0x100000;

struct AltStack {
    void* memory = nullptr;

    ~AltStack() {
        if(!memory) return;
        stack_t disable = {};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
        munmap(memory, kAltStackSize);
    }
};

thread_local AltStack tl_alt_stack;
std::atomic<bool> installed{false};

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char* signal_message(int signal_number, const siginfo_t* info) {
    switch(signal_number) {
    case SIGSEGV:
        return host_fault_segv_message(info ? info->si_addr : nullptr);
    case SIGBUS:
        return "BusFault";
    case SIGILL:
        return "UsageFault";
    case SIGFPE:
        return "FpuFault";
    default:
        return "AbortHandler";
    }
}

/* Every fault signal is blocked while this runs: a fault inside the crash
 * report ends the process instead of looping. */
void fault_signal_handler(int signal_number, siginfo_t* info, void*) {
    __rova_crash_implementation(signal_message(signal_number, info));
}

[[noreturn]] void terminate_handler() {
    /* Firmware builds treat an escaped exception like abort(). */
    __rova_crash_implementation("AbortHandler");
}

} // namespace

extern "C" {

const char* host_fault_segv_message(const void* address) {
    return reinterpret_cast<uintptr_t>(address) < kNullRegionEnd ? "NULL pointer dereference"
                                                                   : "MPU fault, possibly stack overflow";
}

void host_fault_install_thread_stack(void) {
    if(tl_alt_stack.memory) return;
    void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if(memory == MAP_FAILED) return;
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    if(sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kAltStackSize);
        return;
    }
    tl_alt_stack.memory = memory;
}

void host_fault_install(void) {
    host_fault_install_thread_stack();
    if(installed.exchange(true)) return;

    struct sigaction action = {};
    action.sa_sigaction = fault_signal_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for(int signal_number : kFaultSignals) sigaddset(&action.sa_mask, signal_number);
    for(int signal_number : kFaultSignals) sigaction(signal_number, &action, nullptr);

    std::set_terminate(terminate_handler);
}

/* A call through a vtable slot that was never overridden. */
void __cxa_pure_virtual(void) {
    __rova_crash_implementation("Pure virtual function call");
}

/* The C library's assertion failure: the expression text is the crash message. */
void __assert_fail(const char* assertion, const char* file, unsigned int line, const char* function) noexcept {
    (void)file;
    (void)line;
    (void)function;
    __rova_crash_implementation(assertion);
}

} // extern "C"
