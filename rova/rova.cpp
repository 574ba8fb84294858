/*
 * Brings the kernel up in two steps. rova_init gives the port its memory and fatal-error
 * callbacks, then sets up threads, logging and records in that order; rova_run hands control to
 * the scheduler. Both first check that they run outside an interrupt, with interrupts unmasked and
 * the scheduler not started, so rova_init has to come first.
 */
#include "rova/rova.h"

#include "rova/core/record.h"
#include "rova/port/kport.h"

namespace {

constexpr uint32_t kIdleStackBytes = 512;
constexpr uint32_t kTimerStackBytes = 1024;

// The size comes in bytes but is reported in 32-bit words, so 512 becomes 128 and 1024 becomes
// 256. Keep sizes a multiple of 4, or the division drops the remainder.
void static_task_memory(uint32_t stack_bytes, KPortTaskStatic** tcb, uint32_t** stack, uint32_t* stack_words) {
    // The pool is set up later by the HAL, so these come from the heap.
    *tcb = static_cast<KPortTaskStatic*>(memmgr_alloc_from_pool(sizeof(KPortTaskStatic)));
    *stack = static_cast<uint32_t*>(memmgr_alloc_from_pool(stack_bytes));
    *stack_words = stack_bytes / 4U;
}

void idle_task_memory(KPortTaskStatic** tcb, uint32_t** stack, uint32_t* stack_words) {
    static_task_memory(kIdleStackBytes, tcb, stack, stack_words);
}

void timer_task_memory(KPortTaskStatic** tcb, uint32_t** stack, uint32_t* stack_words) {
    static_task_memory(kTimerStackBytes, tcb, stack, stack_words);
}

[[noreturn]] void kernel_fatal(const char* message) {
    // Port messages are constants of the image, so they survive the restart.
    __rova_crash_implementation(message);
}

void check_startup_context() {
    rova_check(!kport_in_isr() && !kport_irq_masked());
    rova_check(kport_scheduler_state() == KPortSchedulerNotStarted);
}

} // namespace

extern "C" {

void rova_init(void) {
    check_startup_context();
    KPortConfig config{};
    config.get_idle_task_memory = idle_task_memory;
    config.get_timer_task_memory = timer_task_memory;
    config.fatal = kernel_fatal;
    config.timer_queue_length = 32;
    config.timer_task_priority = 2;
    kport_init(&config);
    rova_thread_init();
    rova_log_init();
    rova_record_init();
}

void rova_run(void) {
    check_startup_context();
    kport_start();
}

} // extern "C"
