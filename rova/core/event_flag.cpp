#include "rova/core/event_flag.h"

#include "rova/core/check.h"
#include "rova/core/event_loop_link_private.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/port/kport.h"

struct RovaEventFlag {
    KPortEventGroupStatic container;
    RovaEventLoopLink event_loop_link;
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
    return event == RovaEventLoopEventIn ? flags != 0 : flags != ROVA_EVENT_FLAG_MASK;
}

} // namespace

extern "C" const RovaEventLoopContract rova_event_flag_event_loop_contract = {
    .get_link = event_flag_get_link,
    .get_level = event_flag_get_level,
};

extern "C" {

RovaEventFlag* rova_event_flag_alloc(void) {
    rova_check(!rova_kernel_is_irq_or_masked());
    RovaEventFlag* f = static_cast<RovaEventFlag*>(rova_malloc(sizeof(RovaEventFlag)));
    kport_event_group_create_static(&f->container);
    return f;
}

void rova_event_flag_free(RovaEventFlag* instance) {
    rova_check(instance);
    rova_check(!rova_kernel_is_irq_or_masked());
    ROVA_EVENT_LOOP_LINK_CHECK_FREE(instance->event_loop_link);
    kport_event_group_delete(handle(instance));
    rova_free(instance);
}

uint32_t rova_event_flag_set(RovaEventFlag* instance, uint32_t flags) {
    rova_check(instance);
    rova_check((flags & ~ROVA_EVENT_FLAG_MASK) == 0);
    RovaCriticalGuard critical;
    uint32_t result;
    if(rova_kernel_is_irq_or_masked()) {
        bool woken = false;
        if(!kport_event_group_set_from_isr(handle(instance), flags, &woken)) {
            return (uint32_t)RovaStatusErrorResource;
        }
        result = flags;
        kport_yield_from_isr(woken);
    } else {
        result = kport_event_group_set(handle(instance), flags);
    }
    if(result & flags) rova_event_loop_link_notify(&instance->event_loop_link, RovaEventLoopEventIn);
    return result;
}

uint32_t rova_event_flag_clear(RovaEventFlag* instance, uint32_t flags) {
    rova_check(instance);
    rova_check((flags & ~ROVA_EVENT_FLAG_MASK) == 0);
    RovaCriticalGuard critical;
    uint32_t old;
    if(rova_kernel_is_irq_or_masked()) {
        old = kport_event_group_get(handle(instance));
        if(!kport_event_group_clear_from_isr(handle(instance), flags)) return (uint32_t)RovaStatusErrorResource;
        kport_yield_from_isr(true);
    } else {
        old = kport_event_group_clear(handle(instance), flags);
    }
    if(old & flags) rova_event_loop_link_notify(&instance->event_loop_link, RovaEventLoopEventOut);
    return old;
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
    uint32_t result = kport_event_group_wait(handle(instance), flags, clear, wait_all, timeout);
    bool met = wait_all ? (result & flags) == flags : (result & flags) != 0;
    if(!met) return (uint32_t)(timeout ? RovaStatusErrorTimeout : RovaStatusErrorResource);
    rova_event_loop_link_notify(&instance->event_loop_link, RovaEventLoopEventOut);
    return result;
}

} // extern "C"
