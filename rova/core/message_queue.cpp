/*
 * Moves fixed-size messages between threads and interrupt handlers through a kernel-port queue and
 * tells an event loop about changes. One heap block holds the port's control structure, the event
 * loop link and the message storage, so they are created and freed together. Put and get share one
 * template that picks the interrupt or the task call, turns failure into a status and notifies the
 * link on success. The contract's two functions let an event loop find the link and read the
 * current readiness.
 */
#include "rova/core/message_queue.h"

#include "rova/core/check.h"
#include "rova/core/event_loop_link_i.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/port/kport.h"

struct RovaMessageQueue {
    KPortQueueStatic container;
    RovaEventLoopLink event_loop_link;
    uint32_t capacity;
    uint32_t message_size;
    // Message storage in the same block: 8 messages of 12 bytes add 96 bytes to the size of the
    // struct. As a flexible array it must stay the last member.
    uint8_t buffer[];
};

namespace {

KPortQueueHandle handle(RovaMessageQueue* q) {
    return reinterpret_cast<KPortQueueHandle>(&q->container);
}

RovaEventLoopLink* queue_get_link(RovaEventLoopObject* object) {
    return &static_cast<RovaMessageQueue*>(const_cast<void*>(object))->event_loop_link;
}

// In holds while a message waits, Out while a slot is free, so a partly filled queue satisfies
// both. With capacity 4 and 4 messages, In is true and Out false.
bool queue_get_level(RovaEventLoopObject* object, RovaEventLoopEvent event) {
    RovaMessageQueue* q = static_cast<RovaMessageQueue*>(const_cast<void*>(object));
    return event == RovaEventLoopEventIn ? rova_message_queue_get_count(q) > 0 : rova_message_queue_get_space(q) > 0;
}

} // namespace

extern "C" const RovaEventLoopContract rova_message_queue_event_loop_contract = {
    .get_link = queue_get_link,
    .get_level = queue_get_level,
};

extern "C" {

RovaMessageQueue* rova_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    rova_check(!rova_kernel_is_irq_or_masked());
    rova_check(msg_count > 0 && msg_size > 0);
    size_t storage = (size_t)msg_count * msg_size;
    RovaMessageQueue* q = static_cast<RovaMessageQueue*>(rova_malloc(sizeof(RovaMessageQueue) + storage));
    q->capacity = msg_count;
    q->message_size = msg_size;
    kport_queue_create_static(msg_count, msg_size, q->buffer, &q->container);
    return q;
}

void rova_message_queue_free(RovaMessageQueue* instance) {
    rova_check(instance);
    rova_check(!rova_kernel_is_irq_or_masked());
    // The link lies inside the block freed below, so it is checked before anything is torn down.
    ROVA_EVENT_LOOP_LINK_CHECK_FREE(instance->event_loop_link);
    kport_queue_delete(handle(instance));
    rova_free(instance);
}

} // extern "C"

namespace {

// Put and get share their rules: a null message is a parameter error, an
// interrupt may not wait, a timeout 0 that finds no room or no message is
// "resource", any other timeout "timeout"; success notifies the link.
template <typename IsrOp, typename TaskOp>
RovaStatus queue_transfer(
    RovaMessageQueue* instance,
    const void* msg_ptr,
    uint32_t timeout,
    IsrOp isr_op,
    TaskOp task_op,
    RovaEventLoopEvent event) {
    rova_check(instance);
    if(!msg_ptr) return RovaStatusErrorParameter;
    if(rova_kernel_is_irq_or_masked()) {
        if(timeout != 0) return RovaStatusErrorParameter;
        // The port call reports here whether it woke a task; the yield needs that to request a
        // switch.
        bool woken = false;
        if(!isr_op(handle(instance), &woken)) return RovaStatusErrorResource;
        kport_yield_from_isr(woken);
    } else if(!task_op(handle(instance), timeout)) {
        return timeout ? RovaStatusErrorTimeout : RovaStatusErrorResource;
    }
    // Both paths get here only after a message has moved, so a failed or timed-out call raises no
    // event.
    rova_event_loop_link_notify(&instance->event_loop_link, event);
    return RovaStatusOk;
}

} // namespace

extern "C" {

RovaStatus rova_message_queue_put(RovaMessageQueue* instance, const void* msg_ptr, uint32_t timeout) {
    return queue_transfer(
        instance,
        msg_ptr,
        timeout,
        [&](KPortQueueHandle q, bool* woken) { return kport_queue_send_from_isr(q, msg_ptr, woken); },
        [&](KPortQueueHandle q, uint32_t t) { return kport_queue_send(q, msg_ptr, t); },
        RovaEventLoopEventIn);
}

// Taking a message frees a slot, hence the Out event, where put raises In.
RovaStatus rova_message_queue_get(RovaMessageQueue* instance, void* msg_ptr, uint32_t timeout) {
    return queue_transfer(
        instance,
        msg_ptr,
        timeout,
        [&](KPortQueueHandle q, bool* woken) { return kport_queue_receive_from_isr(q, msg_ptr, woken); },
        [&](KPortQueueHandle q, uint32_t t) { return kport_queue_receive(q, msg_ptr, t); },
        RovaEventLoopEventOut);
}

uint32_t rova_message_queue_get_capacity(RovaMessageQueue* instance) {
    rova_check(instance);
    return instance->capacity;
}

uint32_t rova_message_queue_get_message_size(RovaMessageQueue* instance) {
    rova_check(instance);
    return instance->message_size;
}

uint32_t rova_message_queue_get_count(RovaMessageQueue* instance) {
    rova_check(instance);
    return kport_queue_messages_waiting(handle(instance));
}

uint32_t rova_message_queue_get_space(RovaMessageQueue* instance) {
    rova_check(instance);
    return kport_queue_spaces(handle(instance));
}

// An emptied queue has room but nothing to read, so only Out is notified. Interrupt or masked
// context is refused outright, unlike put and get, which accept it with timeout 0.
RovaStatus rova_message_queue_reset(RovaMessageQueue* instance) {
    rova_check(instance);
    if(rova_kernel_is_irq_or_masked()) return RovaStatusErrorISR;
    kport_queue_reset(handle(instance));
    rova_event_loop_link_notify(&instance->event_loop_link, RovaEventLoopEventOut);
    return RovaStatusOk;
}

} // extern "C"
