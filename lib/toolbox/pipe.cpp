/*
 * Connects two ends through a pair of stream buffers, one for each direction. Both ends point to
 * one PipeShared, whose semaphore count tells an open pipe from a broken one. Freeing the first
 * end takes the token and notifies the survivor; freeing the second releases the buffers and the
 * shared block. Blocking transfers wait in slices so that they notice a break. An end may also be
 * attached to an event loop, which then reports data, space or the break through callbacks, and it
 * must be detached before it is freed.
 */
#include "lib/toolbox/pipe.h"

#include "rova/core/check.h"
#include "rova/core/event_loop_link.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/core/mutex.h"
#include "rova/core/semaphore.h"
#include "rova/core/stream_buffer.h"
#include "rova/core/thread.h"

namespace {

// The longest wait of one slice, and so roughly how long a blocked transfer takes to notice that
// the other end has gone.
constexpr uint32_t kDefaultStateCheckPeriod = 100;

} // namespace

struct PipeShared {
    // One token while both ends exist; the first end freed takes it.
    RovaSemaphore* instance_count;
    // Serialises the two frees, which may come from different threads.
    RovaMutex* state_transition;
    // The ends still alive, so the first free can wake the survivor's loop.
    PipeSide* sides[2];
};

// One end's view of the pipe. The buffers are crossed: `sending` here is `receiving` at the other
// end, so neither end may free them while the other lives.
struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    RovaStreamBuffer* sending;
    RovaStreamBuffer* receiving;
    // Null while detached. The callback setters need it set, and pipe_free needs it null.
    RovaEventLoop* event_loop;
    void* callback_context;
    // In this and the next two fields, non-null also means that a subscription exists.
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    uint32_t state_check_period;
    // Each end is its own watchable for "broken": the shared semaphore can
    // hold only one subscription per direction, and both ends may want one.
    RovaEventLoopLink broken_link;
};

namespace {

PipeState state_of(PipeSide* side) {
    // Only reads the count and leaves the token in place, so asking never changes the state.
    return rova_semaphore_get_count(side->shared->instance_count) == 0 ? PipeStateBroken : PipeStateOpen;
}

RovaEventLoopLink* broken_get_link(RovaEventLoopObject* object) {
    // The object registered with the loop is the PipeSide itself, which makes this cast valid.
    return &static_cast<PipeSide*>(const_cast<void*>(object))->broken_link;
}

bool broken_get_level(RovaEventLoopObject* object, RovaEventLoopEvent event) {
    PipeSide* side = static_cast<PipeSide*>(const_cast<void*>(object));
    // Once true this stays true, because the token is never given back.
    return event == RovaEventLoopEventOut && state_of(side) == PipeStateBroken;
}

const RovaEventLoopContract kBrokenContract = {
    .get_link = broken_get_link,
    .get_level = broken_get_level,
};

PipeSide* side_alloc(PipeRole role, PipeShared* shared, RovaStreamBuffer* sending, RovaStreamBuffer* receiving) {
    // Zeroed memory means a new end starts detached and without callbacks; only the check period
    // needs another default.
    PipeSide* side = static_cast<PipeSide*>(rova_calloc(1, sizeof(PipeSide)));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = kDefaultStateCheckPeriod;
    shared->sides[role] = side;
    return side;
}

void data_arrived_trampoline(void* object, void* context) {
    (void)object;
    // The end arrives as the context given at subscription. The user's own context is fetched at
    // each call, so a later pipe_set_callback_context also affects existing subscriptions.
    PipeSide* side = static_cast<PipeSide*>(context);
    if(side->on_data_arrived) side->on_data_arrived(side, side->callback_context);
}

void space_freed_trampoline(void* object, void* context) {
    (void)object;
    PipeSide* side = static_cast<PipeSide*>(context);
    if(side->on_space_freed) side->on_space_freed(side, side->callback_context);
}

void broken_trampoline(void* object, void* context) {
    (void)object;
    PipeSide* side = static_cast<PipeSide*>(context);
    if(side->on_pipe_broken) side->on_pipe_broken(side, side->callback_context);
}

void check_subscribable(PipeSide* side, RovaEventLoopEvent flags) {
    rova_check(side);
    rova_check(side->event_loop, "Pipe is not attached to an event loop");
    // Each setter adds its own In or Out kind, so the caller may pass modifiers only.
    rova_check((flags & RovaEventLoopEventMask) == 0, "Pipe callback flags must not hold an event kind");
}

// Moves bytes in slices of the check period; a broken pipe ends the transfer
// once a slice moves nothing, so the bytes still buffered are delivered.
template <typename Op>
size_t transfer(PipeSide* side, size_t length, Op op) {
    rova_check(side);
    rova_check(!rova_kernel_is_irq_or_masked());
    size_t moved = 0;
    while(moved < length) {
        // Sampled before the operation: if the other end has already gone, nothing more will
        // arrive or be drained, and waiting would be pointless.
        const bool broken = state_of(side) == PipeStateBroken;
        const size_t step = op(moved, length - moved, broken ? 0 : side->state_check_period);
        moved += step;
        // An empty slice on an open pipe simply goes round again, so a transfer has no overall
        // time limit.
        if(step == 0 && (broken || state_of(side) == PipeStateBroken)) {
            // The state may have changed during the slice: one last try
            // without waiting takes what arrived before the break.
            if(!broken) {
                const size_t last = op(moved, length - moved, 0);
                moved += last;
                if(last) continue;
            }
            break;
        }
    }
    // Less than `length` only after a break: asking for 10 bytes with 4 left in a broken pipe
    // moves 4, then 0, and returns 4.
    return moved;
}

void stdout_write(const char* data, size_t size, void* context) {
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

size_t stdin_read(char* buffer, size_t size, uint32_t timeout, void* context) {
    // The time-out is ignored on purpose: a reader waits for its bytes or a broken pipe.
    (void)timeout;
    // A count below `size` tells the reader that the pipe broke.
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

} // namespace

extern "C" {

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    const PipeSideReceiveSettings settings = {.capacity = capacity, .trigger_level = trigger_level};
    return pipe_alloc_ex(settings, settings);
}

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    rova_check(alice.capacity > 0 && bob.capacity > 0);
    PipeShared* shared = static_cast<PipeShared*>(rova_calloc(1, sizeof(PipeShared)));
    shared->instance_count = rova_semaphore_alloc(1, 1);
    shared->state_transition = rova_mutex_alloc(RovaMutexTypeNormal);
    // Settings describe what an end receives, so `alice` sizes the buffer Bob sends into. With
    // capacities of 64 for `alice` and 16 for `bob`, Bob has room for 64 bytes and Alice for 16.
    RovaStreamBuffer* to_alice = rova_stream_buffer_alloc(alice.capacity, alice.trigger_level);
    RovaStreamBuffer* to_bob = rova_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    PipeSideBundle bundle;
    bundle.alices_side = side_alloc(PipeRoleAlice, shared, to_bob, to_alice);
    bundle.bobs_side = side_alloc(PipeRoleBob, shared, to_alice, to_bob);
    return bundle;
}

void pipe_free(PipeSide* pipe) {
    rova_check(pipe);
    // A subscription left behind would keep pointers to the freed end in the loop.
    rova_check(!pipe->event_loop, "Pipe must be detached from its event loop before it is freed");
    PipeShared* shared = pipe->shared;
    rova_check(rova_mutex_acquire(shared->state_transition, RovaWaitForever) == RovaStatusOk);
    shared->sides[pipe->role] = nullptr;
    // A count of 1 means the other end is alive. Deciding this under the mutex ensures that, of
    // two simultaneous frees, exactly one is first and the other cleans up.
    const bool first = rova_semaphore_get_count(shared->instance_count) == 1;
    if(first) {
        // The token goes before the notification, so the woken loop already finds the pipe broken.
        rova_check(rova_semaphore_acquire(shared->instance_count, 0) == RovaStatusOk);
        PipeSide* other = shared->sides[pipe->role == PipeRoleAlice ? PipeRoleBob : PipeRoleAlice];
        // The survivor cannot be freed meanwhile: its free waits for this mutex.
        if(other) rova_event_loop_link_notify(&other->broken_link, RovaEventLoopEventOut);
    }
    // Released before the mutex itself is freed below. From here on the first end must not touch
    // `shared`, as the other thread may be freeing it; hence the local `first`.
    rova_check(rova_mutex_release(shared->state_transition) == RovaStatusOk);
    if(!first) {
        // The other end is gone for good: nobody else can reach the shared part.
        rova_stream_buffer_free(pipe->sending);
        rova_stream_buffer_free(pipe->receiving);
        rova_semaphore_free(shared->instance_count);
        rova_mutex_free(shared->state_transition);
        rova_free(shared);
    }
    // Comes last because the branch above still reads the buffer pointers from `pipe`.
    rova_free(pipe);
}

PipeRole pipe_role(PipeSide* pipe) {
    rova_check(pipe);
    return pipe->role;
}

PipeState pipe_state(PipeSide* pipe) {
    rova_check(pipe);
    return state_of(pipe);
}

size_t pipe_bytes_available(PipeSide* pipe) {
    rova_check(pipe);
    // Bytes left over from a freed end still count, since the buffers live until the second free.
    return rova_stream_buffer_bytes_available(pipe->receiving);
}

size_t pipe_spaces_available(PipeSide* pipe) {
    rova_check(pipe);
    return rova_stream_buffer_spaces_available(pipe->sending);
}

void pipe_set_state_check_period(PipeSide* pipe, uint32_t check_period) {
    rova_check(pipe);
    // With 0 each slice would return at once, and a waiting transfer would become a busy loop.
    rova_check(check_period > 0);
    pipe->state_check_period = check_period;
}

size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    rova_check(data || length == 0);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    return transfer(pipe, length, [&](size_t offset, size_t left, uint32_t timeout) {
        return rova_stream_buffer_send(pipe->sending, bytes + offset, left, timeout);
    });
}

size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    rova_check(data || length == 0);
    uint8_t* bytes = static_cast<uint8_t*>(data);
    return transfer(pipe, length, [&](size_t offset, size_t left, uint32_t timeout) {
        return rova_stream_buffer_receive(pipe->receiving, bytes + offset, left, timeout);
    });
}

size_t pipe_receive_timeout(PipeSide* pipe, void* data, size_t length, uint32_t timeout) {
    rova_check(pipe);
    rova_check(data || length == 0);
    rova_check(!rova_kernel_is_irq_or_masked());
    if(length == 0) return 0;
    // One plain wait without slices, so a break does not cut it short. A result of 0 does not tell
    // a time-out from a broken pipe; pipe_state does.
    return rova_stream_buffer_receive(pipe->receiving, data, length, timeout);
}

void pipe_install_as_stdio(PipeSide* pipe) {
    rova_check(pipe);
    // The callbacks keep the bare pointer, so the pipe must outlive their use.
    rova_thread_set_stdout_callback(stdout_write, pipe);
    rova_thread_set_stdin_callback(stdin_read, pipe);
}

void pipe_attach_to_event_loop(PipeSide* pipe, RovaEventLoop* event_loop) {
    rova_check(pipe);
    rova_check(event_loop);
    rova_check(!pipe->event_loop, "Pipe is already attached to an event loop");
    pipe->event_loop = event_loop;
}

void pipe_detach_from_event_loop(PipeSide* pipe) {
    rova_check(pipe);
    rova_check(pipe->event_loop, "Pipe is not attached to an event loop");
    // The setters need `event_loop`, so it is cleared only after them. A null callback drops an
    // existing subscription and otherwise does nothing.
    pipe_set_data_arrived_callback(pipe, nullptr, static_cast<RovaEventLoopEvent>(0));
    pipe_set_space_freed_callback(pipe, nullptr, static_cast<RovaEventLoopEvent>(0));
    pipe_set_broken_callback(pipe, nullptr, static_cast<RovaEventLoopEvent>(0));
    pipe->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* pipe, void* context) {
    rova_check(pipe);
    // One context serves all three callbacks.
    pipe->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, RovaEventLoopEvent flags) {
    check_subscribable(pipe, flags);
    // The old pointer shows whether there is a subscription to drop, so this test must precede the
    // assignment. Replacing a callback thus also applies the new flags.
    if(pipe->on_data_arrived) rova_event_loop_unsubscribe(pipe->event_loop, pipe->receiving);
    pipe->on_data_arrived = callback;
    if(callback) {
        rova_event_loop_subscribe_stream_buffer(
            pipe->event_loop, pipe->receiving, static_cast<RovaEventLoopEvent>(RovaEventLoopEventIn | flags),
            data_arrived_trampoline, pipe);
    }
}

void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, RovaEventLoopEvent flags) {
    check_subscribable(pipe, flags);
    // This buffer is also the one the other end receives from; the two subscriptions differ in
    // direction, Out here and In there.
    if(pipe->on_space_freed) rova_event_loop_unsubscribe(pipe->event_loop, pipe->sending);
    pipe->on_space_freed = callback;
    if(callback) {
        rova_event_loop_subscribe_stream_buffer(
            pipe->event_loop, pipe->sending, static_cast<RovaEventLoopEvent>(RovaEventLoopEventOut | flags),
            space_freed_trampoline, pipe);
    }
}

void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, RovaEventLoopEvent flags) {
    check_subscribable(pipe, flags);
    if(pipe->on_pipe_broken) rova_event_loop_unsubscribe(pipe->event_loop, pipe);
    pipe->on_pipe_broken = callback;
    if(callback) {
        // The Out kind must match what pipe_free notifies and what broken_get_level answers to, or
        // the break would go unreported.
        rova_event_loop_subscribe(
            pipe->event_loop, pipe, &kBrokenContract, static_cast<RovaEventLoopEvent>(RovaEventLoopEventOut | flags),
            broken_trampoline, pipe);
    }
}

} // extern "C"
