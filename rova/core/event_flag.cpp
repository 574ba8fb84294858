/*
 * Implements event flags on a kernel event group, with a link through which an event loop can
 * watch them. In a thread, a set or clear changes the bits and notifies the loop within one
 * critical section. In interrupt or masked context the change is queued to the timer thread, which
 * later does the same step. The counts of waiters and queued changes tell free whether the memory
 * is still in use.
 */
#include "rova/core/event_flag.h"

#include "rova/core/check.h"
#include "rova/core/event_loop_link_i.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/core/timer.h"
#include "rova/port/kport.h"

struct RovaEventFlag {
    // Storage for the kernel object lives inside the flag, so one allocation holds both and
    // handle() is just a cast of its address.
    KPortEventGroupStatic container;
    RovaEventLoopLink event_loop_link;
    // Both counts change inside critical sections.
    uint32_t waiters;
    uint32_t deferred; // interrupt-side changes queued for the timer thread
};

namespace {

KPortEventGroupHandle handle(RovaEventFlag* f) {
    return reinterpret_cast<KPortEventGroupHandle>(&f->container);
}

RovaEventLoopLink* event_flag_get_link(RovaEventLoopObject* object) {
    return &static_cast<RovaEventFlag*>(const_cast<void*>(object))->event_loop_link;
}

bool event_flag_get_level(RovaEventLoopObject* object, RovaEventLoopEvent event) {
    uint32_t flags = rova_event_flag_get(static_cast<RovaEventFlag*>(const_cast<void*>(object)));
    // Both directions can be ready at once: with only bit 0 set, In has something to read and Out
    // still has bits to set. Only 0 blocks In, and only the full mask blocks Out.
    return event == RovaEventLoopEventIn ? flags != 0 : flags != ROVA_EVENT_FLAG_MASK;
}

// Both run inside a critical section, so the notification matches the change.
uint32_t apply_set(RovaEventFlag* f, uint32_t flags) {
    uint32_t result = kport_event_group_set(handle(f), flags);
    // The loop hears of it only if a requested bit is present in the value the set answered.
    if(result & flags) rova_event_loop_link_notify(&f->event_loop_link, RovaEventLoopEventIn);
    return result;
}

uint32_t apply_clear(RovaEventFlag* f, uint32_t flags) {
    uint32_t old = kport_event_group_clear(handle(f), flags);
    // Clearing bits that were already clear is no change: with old bits 0x5, clearing 0x2 stays
    // silent and clearing 0x4 notifies.
    if(old & flags) rova_event_loop_link_notify(&f->event_loop_link, RovaEventLoopEventOut);
    return old;
}

// Interrupt-side changes run here, in the timer thread: the loop is told only
// once the bits are what it will read, or it could find the level unchanged
// and drop the item while the change is still on its way.
void deferred_set(void* context, uint32_t flags) {
    RovaEventFlag* f = static_cast<RovaEventFlag*>(context);
    RovaCriticalGuard critical;
    // The count drops in the same critical section as the change, so whoever reads 0 under the
    // guard knows that no queued call will touch the flag again.
    f->deferred--;
    apply_set(f, flags);
}

void deferred_clear(void* context, uint32_t flags) {
    RovaEventFlag* f = static_cast<RovaEventFlag*>(context);
    RovaCriticalGuard critical;
    f->deferred--;
    apply_clear(f, flags);
}

// From an interrupt; false when the timer thread's queue is full.
bool defer(RovaEventFlag* f, KPortPendedCall change, uint32_t flags, bool* woken) {
    // Counted before queuing and taken back on failure, so a queued change is never missing from
    // the count.
    f->deferred++;
    if(kport_timer_pend_call_from_isr(change, f, flags, woken)) return true;
    f->deferred--;
    return false;
}

} // namespace

extern "C" const RovaEventLoopContract rova_event_flag_event_loop_contract = {
    .get_link = event_flag_get_link,
    .get_level = event_flag_get_level,
};

extern "C" {

RovaEventFlag* rova_event_flag_alloc(void) {
    rova_check(!rova_kernel_is_irq_or_masked());
    // Zeroed memory is the starting state: no waiters, nothing queued, no loop linked.
    RovaEventFlag* f = static_cast<RovaEventFlag*>(rova_calloc(1, sizeof(RovaEventFlag)));
    kport_event_group_create_static(&f->container);
    return f;
}

void rova_event_flag_free(RovaEventFlag* instance) {
    rova_check(instance);
    rova_check(!rova_kernel_is_irq_or_masked());
    ROVA_EVENT_LOOP_LINK_CHECK_FREE(instance->event_loop_link);
    uint32_t deferred;
    {
        RovaCriticalGuard critical;
        rova_check(instance->waiters == 0, "Event flag freed while a thread waits on it");
        deferred = instance->deferred;
    }
    // A change still queued by an interrupt would land in freed memory.
    if(deferred) {
        // The queued change runs in the timer thread, so a caller on that very thread cannot wait
        // for it.
        rova_check(kport_task_current() != kport_task_timer(), "Event flag freed with an interrupt change queued");
        rova_timer_flush();
    }
    kport_event_group_delete(handle(instance));
    rova_free(instance);
}

uint32_t rova_event_flag_set(RovaEventFlag* instance, uint32_t flags) {
    rova_check(instance);
    rova_check((flags & ~ROVA_EVENT_FLAG_MASK) == 0);
    RovaCriticalGuard critical;
    if(rova_kernel_is_irq_or_masked()) {
        bool woken = false;
        // The status becomes 0xFFFFFFFD, outside the 24 flag bits, so a caller can tell it from
        // flags by testing RovaFlagError.
        if(!defer(instance, deferred_set, flags, &woken)) return (uint32_t)RovaStatusErrorResource;
        kport_yield_from_isr(woken);
        // The bits have not changed yet, so this answers the request, not the state of the group
        // as the thread path does.
        return flags;
    }
    return apply_set(instance, flags);
}

uint32_t rova_event_flag_clear(RovaEventFlag* instance, uint32_t flags) {
    rova_check(instance);
    rova_check((flags & ~ROVA_EVENT_FLAG_MASK) == 0);
    RovaCriticalGuard critical;
    if(rova_kernel_is_irq_or_masked()) {
        // A snapshot from before the queued clear; changes still waiting in the timer queue do not
        // show in it.
        uint32_t old = kport_event_group_get(handle(instance));
        if(!defer(instance, deferred_clear, flags, nullptr)) return (uint32_t)RovaStatusErrorResource;
        kport_yield_from_isr(true);
        return old;
    }
    return apply_clear(instance, flags);
}

uint32_t rova_event_flag_get(RovaEventFlag* instance) {
    rova_check(instance);
    return kport_event_group_get(handle(instance));
}

uint32_t rova_event_flag_wait(RovaEventFlag* instance, uint32_t flags, uint32_t options, uint32_t timeout) {
    rova_check(instance);
    rova_check(!rova_kernel_is_irq_or_masked());
    rova_check((flags & ~ROVA_EVENT_FLAG_MASK) == 0);
    const bool wait_all = options & RovaFlagWaitAll;
    const bool clear = !(options & RovaFlagNoClear);
    {
        RovaCriticalGuard critical;
        // Stays raised for the whole blocking call, so that free can detect the waiting thread.
        instance->waiters++;
    }
    uint32_t result = kport_event_group_wait(handle(instance), flags, clear, wait_all, timeout);
    {
        RovaCriticalGuard critical;
        instance->waiters--;
    }
    // The kernel also answers bits after a timeout, so the condition is tested again: waiting for
    // all of 0x3 and getting 0x1 is unmet, while waiting for any is met.
    bool met = wait_all ? (result & flags) == flags : (result & flags) != 0;
    // With a timeout of 0 nothing was waited for, so the failure is reported as a missing
    // resource.
    if(!met) return (uint32_t)(timeout ? RovaStatusErrorTimeout : RovaStatusErrorResource);
    // A met wait may have cleared bits itself, which can open the Out direction for a subscribed
    // loop.
    rova_event_loop_link_notify(&instance->event_loop_link, RovaEventLoopEventOut);
    return result;
}

} // extern "C"
