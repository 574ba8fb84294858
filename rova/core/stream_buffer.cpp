/*
 * Puts a byte stream on top of the port's stream buffer, with control block, event loop link and
 * storage in one allocation. Send and receive choose the port's interrupt or thread call by
 * context and return how many bytes were moved, which may be fewer than asked. Movement is then
 * reported to the event loop link: In once enough bytes are waiting, Out once bytes were taken or
 * the stream was reset. The level test reads the same byte and space counters that callers can
 * query.
 */
#include "rova/core/stream_buffer.h"

#include "rova/core/check.h"
#include "rova/core/event_loop_link_i.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/port/kport.h"

struct RovaStreamBuffer {
    KPortStreamStatic container;
    RovaEventLoopLink event_loop_link;
    size_t size;
    // Flexible array member: it adds nothing to sizeof, so alloc must add the storage bytes
    // itself. It has to remain the last member.
    uint8_t buffer[];
};

namespace {

// The container's address serves as the port handle, so the block has to stay at the address where
// it was created.
KPortStreamHandle handle(RovaStreamBuffer* s) {
    return reinterpret_cast<KPortStreamHandle>(&s->container);
}

RovaEventLoopLink* stream_get_link(RovaEventLoopObject* object) {
    return &static_cast<RovaStreamBuffer*>(const_cast<void*>(object))->event_loop_link;
}

bool stream_get_level(RovaEventLoopObject* object, RovaEventLoopEvent event) {
    RovaStreamBuffer* s = static_cast<RovaStreamBuffer*>(const_cast<void*>(object));
    return event == RovaEventLoopEventIn ? rova_stream_buffer_bytes_available(s) > 0 :
                                           rova_stream_buffer_spaces_available(s) > 0;
}

} // namespace

extern "C" const RovaEventLoopContract rova_stream_buffer_event_loop_contract = {
    .get_link = stream_get_link,
    .get_level = stream_get_level,
};

extern "C" {

RovaStreamBuffer* rova_stream_buffer_alloc(size_t size, size_t trigger_level) {
    rova_check(size > 0);
    rova_check(!rova_kernel_is_irq_or_masked());
    // One byte more than size is allocated, while the port is told size itself.
    RovaStreamBuffer* s = static_cast<RovaStreamBuffer*>(rova_malloc(sizeof(RovaStreamBuffer) + size + 1));
    s->size = size;
    kport_stream_create_static(size, trigger_level, s->buffer, &s->container);
    return s;
}

void rova_stream_buffer_free(RovaStreamBuffer* stream_buffer) {
    rova_check(stream_buffer);
    rova_check(!rova_kernel_is_irq_or_masked());
    // Checked before the port object is deleted, so the link is examined while the stream is still
    // whole.
    ROVA_EVENT_LOOP_LINK_CHECK_FREE(stream_buffer->event_loop_link);
    kport_stream_delete(handle(stream_buffer));
    rova_free(stream_buffer);
}

bool rova_stream_set_trigger_level(RovaStreamBuffer* stream_buffer, size_t trigger_level) {
    rova_check(stream_buffer);
    return kport_stream_set_trigger_level(handle(stream_buffer), trigger_level);
}

size_t rova_stream_get_trigger_level(RovaStreamBuffer* stream_buffer) {
    rova_check(stream_buffer);
    return kport_stream_trigger_level(handle(stream_buffer));
}

size_t rova_stream_buffer_send(RovaStreamBuffer* stream_buffer, const void* data, size_t length, uint32_t timeout) {
    rova_check(stream_buffer);
    size_t written;
    // In interrupt or masked context the timeout is ignored and the call takes what fits at once;
    // a thread may wait up to timeout.
    if(rova_kernel_is_irq_or_masked()) {
        bool woken = false;
        written = kport_stream_send_from_isr(handle(stream_buffer), data, length, &woken);
        kport_yield_from_isr(woken);
    } else {
        written = kport_stream_send(handle(stream_buffer), data, length, timeout);
    }
    // In is held back until the trigger level is reached. With a level of 10, sending 4 bytes into
    // an empty stream notifies nobody; 6 more bring it to 10 and notify, if nothing was read
    // between.
    if(written > 0 && rova_stream_buffer_bytes_available(stream_buffer) >= rova_stream_get_trigger_level(stream_buffer)) {
        rova_event_loop_link_notify(&stream_buffer->event_loop_link, RovaEventLoopEventIn);
    }
    return written;
}

size_t rova_stream_buffer_receive(RovaStreamBuffer* stream_buffer, void* data, size_t length, uint32_t timeout) {
    rova_check(stream_buffer);
    size_t read;
    if(rova_kernel_is_irq_or_masked()) {
        bool woken = false;
        read = kport_stream_receive_from_isr(handle(stream_buffer), data, length, &woken);
        kport_yield_from_isr(woken);
    } else {
        read = kport_stream_receive(handle(stream_buffer), data, length, timeout);
    }
    // A receive that took nothing freed no space, so writers waiting in an event loop are not
    // woken.
    if(read > 0) rova_event_loop_link_notify(&stream_buffer->event_loop_link, RovaEventLoopEventOut);
    return read;
}

size_t rova_stream_buffer_bytes_available(RovaStreamBuffer* stream_buffer) {
    rova_check(stream_buffer);
    return kport_stream_bytes_available(handle(stream_buffer));
}

size_t rova_stream_buffer_spaces_available(RovaStreamBuffer* stream_buffer) {
    rova_check(stream_buffer);
    return kport_stream_spaces_available(handle(stream_buffer));
}

bool rova_stream_buffer_is_full(RovaStreamBuffer* stream_buffer) {
    return rova_stream_buffer_spaces_available(stream_buffer) == 0;
}

bool rova_stream_buffer_is_empty(RovaStreamBuffer* stream_buffer) {
    return rova_stream_buffer_bytes_available(stream_buffer) == 0;
}

RovaStatus rova_stream_buffer_reset(RovaStreamBuffer* stream_buffer) {
    rova_check(stream_buffer);
    // The port may refuse the reset; then the error is returned and no event is sent. A successful
    // one empties the stream, hence the Out event.
    if(!kport_stream_reset(handle(stream_buffer))) return RovaStatusError;
    rova_event_loop_link_notify(&stream_buffer->event_loop_link, RovaEventLoopEventOut);
    return RovaStatusOk;
}

} // extern "C"
