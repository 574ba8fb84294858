#include "rova/core/check.h"

#include <stdint.h>

#include "hal/rova_hal_cortex.h"
#include "hal/rova_hal_debug.h"
#include "hal/rova_hal_interrupt.h"
#include "hal/rova_hal_power.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/log.h"
#include "rova/core/log_i.h"
#include "rova/core/memmgr.h"
#include "rova/port/kport.h"

#define ROVA_CHECK_HIDDEN __attribute__((visibility("hidden")))

/* Crash save area: r0..r11 then lr. On the host these are the argument and
 * callee-saved registers of the caller (see the entry stubs below). */
#define ROVA_CHECK_REGISTER_COUNT 13U

extern "C" {
ROVA_CHECK_HIDDEN uintptr_t __rova_check_registers[ROVA_CHECK_REGISTER_COUNT];
ROVA_CHECK_HIDDEN const char* volatile __rova_check_message;

ROVA_CHECK_HIDDEN ROVA_NORETURN __attribute__((used)) void __rova_crash_continue(const char* message);
ROVA_CHECK_HIDDEN ROVA_NORETURN __attribute__((used)) void __rova_halt_continue(const char* message);
}

namespace {

const char* const kFaultTextUnknown = "Check serial logs";
const char* const kCrashTextNone = "Fatal Error";
const char* const kCrashTextAssert = "rova_assert failed";
const char* const kCrashTextCheck = "rova_check failed";
const char* const kHaltTextNone = "System halt requested.";

/* Crash nesting: a crash inside the crash path is not handled further. */
volatile int crash_depth = 0;

void put_unsigned(uintptr_t value, unsigned base) {
    char buffer[sizeof(uintptr_t) * 8 + 1]; /* any base from 2 up */
    char* end = buffer + sizeof(buffer) - 1;
    char* p = end;
    *p = '\0';
    do {
        unsigned digit = (unsigned)(value % base);
        *--p = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while(value);
    rova_log_puts(p);
}

const char* message_text(const char* message, const char* none_text) {
    switch(reinterpret_cast<uintptr_t>(message)) {
    case 0:
        return none_text;
    case 1:
        return kCrashTextAssert;
    case 2:
        return kCrashTextCheck;
    default:
        return message;
    }
}

/* A kernel task; host threads outside the kernel count as before the scheduler. */
bool in_thread() {
    return !kport_in_isr() && kport_scheduler_state() != KPortSchedulerNotStarted && kport_task_name(nullptr);
}

void print_context() {
    if(kport_in_isr()) {
        uint32_t exception = kport_isr_exception_number();
        const char* name = exception <= UINT8_MAX ? rova_hal_interrupt_get_name((uint8_t)exception) : nullptr;
        rova_log_puts("[ISR ");
        if(name) {
            rova_log_puts(name);
        } else {
            put_unsigned(exception, 10);
        }
        rova_log_puts("] ");
    } else if(!in_thread()) {
        rova_log_puts("[main] ");
    } else {
        /* Straight from the kernel port: the thread layer answers nothing while
         * interrupts are masked, and here they always are. Null: the caller's task. */
        rova_log_puts("[");
        rova_log_puts(kport_task_name(nullptr));
        rova_log_puts("] ");
    }
}

/* Step 1 of both paths: interrupts off, message saved, log lock-free. Returns the nesting. */
int enter_fatal_path(const char* message) {
    kport_irq_disable();
    __rova_check_message = message;
    rova_log_enter_crash_mode();
    crash_depth = crash_depth + 1;
    return crash_depth;
}

ROVA_NORETURN void breakpoint_forever() {
    for(;;) {
        rova_hal_debug_breakpoint();
    }
}

void print_registers() {
    for(unsigned i = 0; i < 12; i++) {
        rova_log_puts("\r\n\tr");
        put_unsigned(i, 10);
        rova_log_puts(" : ");
        put_unsigned(__rova_check_registers[i], 16);
    }
    rova_log_puts("\r\n\tlr : ");
    put_unsigned(__rova_check_registers[12], 16);
}

} // namespace

extern "C" {

void __rova_crash_continue(const char* message) {
    int depth = enter_fatal_path(message);
    if(depth == 2) rova_hal_power_reset();
    if(depth > 2) {
        for(;;) __builtin_trap();
    }

    const char* text = message_text(message, kCrashTextNone);

    rova_log_puts("\r\n\033[0;31m[CRASH]");
    print_context();
    rova_log_puts(text);
    print_registers();

    if(in_thread()) {
        rova_log_puts("\r\n\tstack watermark: ");
        put_unsigned(kport_task_stack_high_water(nullptr), 10);
    }

    rova_log_puts("\r\n\t     heap total: ");
    put_unsigned(memmgr_get_total_heap(), 10);
    rova_log_puts("\r\n\t      heap free: ");
    put_unsigned(memmgr_get_free_heap(), 10);
    rova_log_puts("\r\n\t heap watermark: ");
    put_unsigned(memmgr_get_minimum_free_heap(), 10);

    /* The host board has no radio core that could fault on its own. */
    rova_log_puts("\r\n\tcore2: not faulted");

    if(rova_hal_debug_is_debugger_attached()) {
        rova_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
        rova_log_puts("\033[0m\r\n");
        breakpoint_forever();
    }

    /* Only a constant of the image is meaningful after the restart. */
    rova_hal_rtc_set_fault_text(rova_hal_debug_is_image_address(text) ? text : kFaultTextUnknown);

    rova_log_puts("\r\nRebooting system.\r\n");
    rova_log_puts("\033[0m\r\n");
    rova_hal_power_reset();
}

void __rova_halt_continue(const char* message) {
    int depth = enter_fatal_path(message);
    if(depth > 1) rova_hal_debug_halt_forever();

    const char* text = message_text(message, kHaltTextNone);

    rova_log_puts("\r\n\033[0;31m[HALT]");
    print_context();
    rova_log_puts(text);
    rova_log_puts("\r\nSystem halted. Bye-bye!\r\n");
    rova_log_puts("\033[0m\r\n");

    if(rova_hal_debug_is_debugger_attached()) breakpoint_forever();
    rova_hal_debug_halt_forever();
}

} // extern "C"

/* Entry stubs: save the registers exactly as the caller left them, then run
 * the C++ part with the message still in the first argument register. */
#if defined(__x86_64__)

#define ROVA_CHECK_SAVE_REGISTERS                                  \
    "movq %rdi, __rova_check_registers+0(%rip)\n\t"                \
    "movq %rsi, __rova_check_registers+8(%rip)\n\t"                \
    "movq %rdx, __rova_check_registers+16(%rip)\n\t"               \
    "movq %rcx, __rova_check_registers+24(%rip)\n\t"               \
    "movq %r8, __rova_check_registers+32(%rip)\n\t"                \
    "movq %r9, __rova_check_registers+40(%rip)\n\t"                \
    "movq %rbx, __rova_check_registers+48(%rip)\n\t"               \
    "movq %rbp, __rova_check_registers+56(%rip)\n\t"               \
    "movq %r12, __rova_check_registers+64(%rip)\n\t"               \
    "movq %r13, __rova_check_registers+72(%rip)\n\t"               \
    "movq %r14, __rova_check_registers+80(%rip)\n\t"               \
    "movq %r15, __rova_check_registers+88(%rip)\n\t"               \
    "movq (%rsp), %rax\n\t"                                        \
    "movq %rax, __rova_check_registers+96(%rip)\n\t"

extern "C" __attribute__((naked, noreturn)) void __rova_crash_implementation(const char*) {
    __asm__(ROVA_CHECK_SAVE_REGISTERS "jmp __rova_crash_continue\n\t");
}

extern "C" __attribute__((naked, noreturn)) void __rova_halt_implementation(const char*) {
    __asm__(ROVA_CHECK_SAVE_REGISTERS "jmp __rova_halt_continue\n\t");
}

#else

/* No register capture on this host architecture: the dump shows zeros and the return address. */
extern "C" void __rova_crash_implementation(const char* message) {
    for(uintptr_t& reg : __rova_check_registers) reg = 0;
    __rova_check_registers[12] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    __rova_crash_continue(message);
}

extern "C" void __rova_halt_implementation(const char* message) {
    for(uintptr_t& reg : __rova_check_registers) reg = 0;
    __rova_check_registers[12] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    __rova_halt_continue(message);
}

#endif
