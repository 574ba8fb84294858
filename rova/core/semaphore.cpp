/*
 * Wraps the port's statically allocated counting semaphore so that threads, interrupt handlers and
 * event loops can share it. Acquire and release choose the port's interrupt or thread call by
 * context, and after a successful change they notify the event loop link: an acquire reports Out,
 * a release reports In. The contract object gives event loops that link plus a level test built on
 * the current count and space.
 */
#include "rova/core/semaphore.h"

#include "rova/core/check.h"
#include "rova/core/event_loop_link_i.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/port/kport.h"

struct RovaSemaphore {
    KPortSemaphoreStatic container;
    RovaEventLoopLink event_loop_link;
};

namespace {

// The port handle is simply the container's address, so alloc can ignore the result of the create
// call. The struct must therefore never be moved or copied.
KPortSemaphoreHandle handle(RovaSemaphore* s) {
    return reinterpret_cast<KPortSemaphoreHandle>(&s->container);
}

RovaEventLoopLink* semaphore_get_link(RovaEventLoopObject* object) {
    return &static_cast<RovaSemaphore*>(const_cast<void*>(object))->event_loop_link;
}

bool semaphore_get_level(RovaEventLoopObject* object, RovaEventLoopEvent event) {
    RovaSemaphore* s = static_cast<RovaSemaphore*>(const_cast<void*>(object));
    return event == RovaEventLoopEventIn ? rova_semaphore_get_count(s) > 0 : rova_semaphore_get_space(s) > 0;
}

} // namespace

// A plain const object would have internal linkage in C++; the extern "C" prefix makes it visible
// to other files.
extern "C" const RovaEventLoopContract rova_semaphore_event_loop_contract = {
    .get_link = semaphore_get_link,
    .get_level = semaphore_get_level,
};

extern "C" {

RovaSemaphore* rova_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    rova_check(!rova_kernel_is_irq_or_masked());
    rova_check(max_count > 0 && initial_count <= max_count);
    RovaSemaphore* s = static_cast<RovaSemaphore*>(rova_malloc(sizeof(RovaSemaphore)));
    kport_semaphore_create_static(max_count, initial_count, &s->container);
    return s;
}

void rova_semaphore_free(RovaSemaphore* instance) {
    rova_check(instance);
    rova_check(!rova_kernel_is_irq_or_masked());
    ROVA_EVENT_LOOP_LINK_CHECK_FREE(instance->event_loop_link);
    kport_semaphore_delete(handle(instance));
    rova_free(instance);
}

RovaStatus rova_semaphore_acquire(RovaSemaphore* instance, uint32_t timeout) {
    rova_check(instance);
    // Code that runs in an interrupt or with interrupts masked cannot block, so a nonzero timeout
    // is refused before the count is touched. A thread that fails gets Resource for timeout 0 and
    // Timeout otherwise.
    if(rova_kernel_is_irq_or_masked()) {
        if(timeout != 0) return RovaStatusErrorParameter;
        bool woken = false;
        if(!kport_semaphore_take_from_isr(handle(instance), &woken)) return RovaStatusErrorResource;
        kport_yield_from_isr(woken);
    } else if(!kport_semaphore_take(handle(instance), timeout)) {
        return timeout ? RovaStatusErrorTimeout : RovaStatusErrorResource;
    }
    rova_event_loop_link_notify(&instance->event_loop_link, RovaEventLoopEventOut);
    return RovaStatusOk;
}

RovaStatus rova_semaphore_release(RovaSemaphore* instance) {
    rova_check(instance);
    // A waiter woken by the give may free the semaphore at once (a completion
    // signal): it runs only after the guard, when nothing here touches it.
    RovaCriticalGuard critical;
    if(rova_kernel_is_irq_or_masked()) {
        bool woken = false;
        if(!kport_semaphore_give_from_isr(handle(instance), &woken)) return RovaStatusErrorResource;
        kport_yield_from_isr(woken);
    } else if(!kport_semaphore_give(handle(instance))) {
        return RovaStatusErrorResource;
    }
    rova_event_loop_link_notify(&instance->event_loop_link, RovaEventLoopEventIn);
    return RovaStatusOk;
}

uint32_t rova_semaphore_get_count(RovaSemaphore* instance) {
    rova_check(instance);
    return kport_semaphore_count(handle(instance));
}

uint32_t rova_semaphore_get_space(RovaSemaphore* instance) {
    rova_check(instance);
    // With a maximum of 5 and a count of 2 this gives 3, the number of releases that would still
    // succeed.
    return kport_semaphore_max(handle(instance)) - kport_semaphore_count(handle(instance));
}

} // extern "C"
