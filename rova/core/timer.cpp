/*
 * Wraps the kernel's software timers in a heap object with a callback and its context. Start,
 * restart, stop and delete are commands queued for the kernel's single timer task, which also runs
 * the callbacks, so an accepted command may not have taken effect yet. rova_timer_flush closes
 * that gap by waiting for a call of its own to pass through the same queue, and rova_timer_free
 * depends on it before releasing memory.
 */
#include "rova/core/timer.h"

#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/port/kport.h"

struct RovaTimer {
    // Kernel storage embedded in the object; handle() uses its address as the kernel handle.
    KPortTimerStatic container;
    RovaTimerCallback cb_func;
    void* cb_context;
};

namespace {

constexpr uint32_t kTimerThreadPriorityNormal = 2;
constexpr uint32_t kTimerThreadPriorityElevated = 31;

KPortTimerHandle handle(RovaTimer* t) {
    return reinterpret_cast<KPortTimerHandle>(&t->container);
}

void timer_dispatch(KPortTimerHandle timer) {
    RovaTimer* instance = static_cast<RovaTimer*>(kport_timer_id(timer));
    instance->cb_func(instance->cb_context);
}

void check_thread_context() {
    rova_check(!rova_kernel_is_irq_or_masked());
}

void flush_signal(void* context, uint32_t) {
    rova_kernel_lock();
    // The group lives on the flushing thread's stack and is deleted once that thread wakes, so the
    // lock is held until the set call has returned.
    kport_event_group_set(static_cast<KPortEventGroupHandle>(context), 1U);
    rova_kernel_unlock();
}

} // namespace

extern "C" {

RovaTimer* rova_timer_alloc(RovaTimerCallback callback, RovaTimerType type, void* context) {
    check_thread_context();
    rova_check(callback);
    RovaTimer* t = static_cast<RovaTimer*>(rova_malloc(sizeof(RovaTimer)));
    t->cb_func = callback;
    t->cb_context = context;
    // RovaWaitForever is only a placeholder period here; rova_timer_start puts in the real one and
    // refuses that value.
    kport_timer_create_static(
        "", RovaWaitForever, type == RovaTimerTypePeriodic, t, timer_dispatch, &t->container);
    return t;
}

void rova_timer_free(RovaTimer* instance) {
    check_thread_context();
    rova_check(instance);
    rova_check(kport_timer_delete(handle(instance), RovaWaitForever));
    // The timer task may still be using the object, so the flush has to finish before the memory
    // goes. Its own check also rules out freeing a timer from a timer callback.
    rova_timer_flush();
    rova_free(instance);
}

RovaStatus rova_timer_start(RovaTimer* instance, uint32_t ticks) {
    check_thread_context();
    rova_check(instance);
    rova_check(ticks != RovaWaitForever);
    // Does not wait for queue space: a full queue gives RovaStatusErrorResource and the request is
    // dropped.
    return kport_timer_change_period(handle(instance), ticks, 0) ? RovaStatusOk : RovaStatusErrorResource;
}

RovaStatus rova_timer_restart(RovaTimer* instance, uint32_t ticks) {
    check_thread_context();
    rova_check(instance);
    rova_check(ticks != RovaWaitForever);
    // If only the second command finds the queue full, the error is returned although the period
    // change is already queued.
    bool queued = kport_timer_change_period(handle(instance), ticks, 0) && kport_timer_reset(handle(instance), 0);
    return queued ? RovaStatusOk : RovaStatusErrorResource;
}

RovaStatus rova_timer_stop(RovaTimer* instance) {
    check_thread_context();
    rova_check(instance);
    rova_check(kport_timer_stop(handle(instance), RovaWaitForever));
    return RovaStatusOk;
}

uint32_t rova_timer_is_running(RovaTimer* instance) {
    check_thread_context();
    rova_check(instance);
    return kport_timer_is_active(handle(instance)) ? 1U : 0U;
}

uint32_t rova_timer_get_expire_time(RovaTimer* instance) {
    check_thread_context();
    rova_check(instance);
    return kport_timer_expiry(handle(instance));
}

void rova_timer_flush(void) {
    check_thread_context();
    // The timer thread would wait for itself for ever.
    rova_check(kport_task_current() != kport_task_timer());
    KPortEventGroupStatic storage;
    KPortEventGroupHandle group = kport_event_group_create_static(&storage);
    rova_check(kport_timer_pend_call(flush_signal, group, 0, RovaWaitForever));
    kport_event_group_wait(group, 1U, true, true, RovaWaitForever);
    kport_event_group_delete(group);
}

void rova_timer_pending_callback(RovaTimerPendigCallback callback, void* context, uint32_t arg) {
    rova_check(callback);
    // Waiting is not possible in this context, so a full queue trips the check at once; a thread
    // waits for space instead.
    if(rova_kernel_is_irq_or_masked()) {
        bool woken = false;
        rova_check(kport_timer_pend_call_from_isr(callback, context, arg, &woken));
        kport_yield_from_isr(woken);
    } else {
        rova_check(kport_timer_pend_call(callback, context, arg, RovaWaitForever));
    }
}

void rova_timer_set_thread_priority(RovaTimerThreadPriority priority) {
    check_thread_context();
    if(priority == RovaTimerThreadPriorityNormal) {
        kport_task_set_priority(kport_task_timer(), kTimerThreadPriorityNormal);
    } else if(priority == RovaTimerThreadPriorityElevated) {
        kport_task_set_priority(kport_task_timer(), kTimerThreadPriorityElevated);
    } else {
        rova_crash();
    }
}

} // extern "C"
