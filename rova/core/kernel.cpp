/*
 * Puts a thin layer over the scheduler port: the scheduler lock, tick time, sleeping, busy waits
 * and critical sections. The lock calls turn the port's state into small integers, and the value
 * from rova_kernel_lock is what rova_kernel_restore_lock takes back. A critical section carries
 * its state in the value returned on entry, so nothing is stored here between calls.
 */
#include "rova/core/kernel.h"

#include "hal/rova_hal_cortex.h"
#include "rova/core/check.h"
#include "rova/port/kport.h"

namespace {

bool scheduler_started() {
    return kport_scheduler_state() != KPortSchedulerNotStarted;
}

// Lock, unlock and sleeping are thread-only operations.
void check_thread_context() {
    rova_check(!rova_kernel_is_irq_or_masked());
}

} // namespace

extern "C" {

bool rova_kernel_is_irq_or_masked(void) {
    if(kport_in_isr()) return true;
    // Before the scheduler starts a raised mask is not counted, so early start-up code passes the
    // thread checks with interrupts masked.
    return scheduler_started() && kport_irq_masked();
}

bool rova_kernel_is_running(void) {
    return kport_scheduler_state() == KPortSchedulerRunning;
}

// Returns the state found: 1 already locked, 0 running, -1 not started. Locks do not nest, so an
// inner user passes this value to rova_kernel_restore_lock instead of unlocking.
int32_t rova_kernel_lock(void) {
    check_thread_context();
    switch(kport_scheduler_state()) {
    case KPortSchedulerSuspended:
        return 1;
    case KPortSchedulerRunning:
        kport_suspend_all();
        return 0;
    default:
        return -1;
    }
}

int32_t rova_kernel_unlock(void) {
    check_thread_context();
    switch(kport_scheduler_state()) {
    case KPortSchedulerSuspended:
        kport_resume_all();
        // Still suspended after one resume means another suspend is outstanding, so the unlock
        // failed.
        return kport_scheduler_state() == KPortSchedulerSuspended ? -1 : 1;
    case KPortSchedulerRunning:
        return 0;
    default:
        return -1;
    }
}

int32_t rova_kernel_restore_lock(int32_t lock) {
    check_thread_context();
    KPortSchedulerState state = kport_scheduler_state();
    if(state == KPortSchedulerNotStarted) return -1;
    if(lock == 1) {
        if(state == KPortSchedulerRunning) kport_suspend_all();
        return 1;
    }
    if(lock == 0) {
        if(state == KPortSchedulerSuspended) {
            kport_resume_all();
            if(kport_scheduler_state() == KPortSchedulerSuspended) return -1;
        }
        return 0;
    }
    return -1;
}

uint32_t rova_kernel_get_tick_frequency(void) {
    return 1000U;
}

uint32_t rova_get_tick(void) {
    return kport_tick();
}

uint32_t rova_ms_to_ticks(uint32_t milliseconds) {
    return milliseconds;
}

void rova_delay_tick(uint32_t ticks) {
    check_thread_context();
    rova_check(kport_task_current() != kport_task_idle() || !scheduler_started());
    if(ticks == 0) {
        kport_yield();
    } else {
        kport_task_delay(ticks);
    }
}

RovaStatus rova_delay_until_tick(uint32_t tick) {
    check_thread_context();
    rova_check(kport_task_current() != kport_task_idle() || !scheduler_started());
    uint32_t now = kport_tick();
    // The signed difference survives tick wrap: now 0xFFFFFFF0 and tick 0x10 give 32. A tick equal
    // to now gives 0 and is refused.
    if((int32_t)(tick - now) < 1) return RovaStatusErrorParameter;
    return kport_task_delay_until(tick) ? RovaStatusOk : RovaStatusError;
}

void rova_delay_ms(uint32_t milliseconds) {
    // Sleeping needs a running scheduler; with it locked or not started, or in an interrupt, the
    // call spins instead.
    if(!rova_kernel_is_irq_or_masked() && rova_kernel_is_running()) {
        // The current tick is partly spent, so 5 ms sleeps 6 ticks to last at least 5.
        // RovaWaitForever - 1 is left alone because one more would make it an endless wait.
        if(milliseconds > 0 && milliseconds < RovaWaitForever - 1U) milliseconds += 1;
        rova_delay_tick(milliseconds);
    } else if(milliseconds > 0) {
        rova_delay_us(milliseconds * 1000U);
    }
}

void rova_delay_us(uint32_t microseconds) {
    rova_hal_cortex_delay_us(microseconds);
}

__RovaCriticalInfo __rova_critical_enter(void) {
    __RovaCriticalInfo info{};
    // A thread with interrupts already masked comes here too. Saving and restoring the mask keeps
    // an inner section from unmasking its outer one.
    if(kport_in_isr() || kport_irq_masked()) {
        info.isrm = kport_mask_raise();
        info.from_isr = true;
        info.kernel_running = rova_kernel_is_running();
    } else if(scheduler_started()) {
        kport_critical_enter();
        info.from_isr = false;
        info.kernel_running = true;
    } else {
        // Reached only with interrupts unmasked, so the exit can simply enable them.
        kport_irq_disable();
        info.from_isr = false;
        info.kernel_running = false;
    }
    return info;
}

void __rova_critical_exit(__RovaCriticalInfo info) {
    if(info.from_isr) {
        kport_mask_restore(info.isrm);
    } else if(info.kernel_running) {
        kport_critical_exit();
    } else {
        kport_irq_enable();
    }
}

} // extern "C"
