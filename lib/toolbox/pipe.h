/**
 * Pipes: a bidirectional byte channel with two ends, each owned by one party
 * (one thread at a time). A shell and its commands talk to a terminal through
 * one end; the transport (USB serial, ...) holds the other.
 *
 * Each direction is a single-reader single-writer stream buffer. The pipe is
 * broken as soon as either end has been freed; its memory lives until the
 * second end is freed. The two ends may be freed from different threads.
 */
#pragma once

#include "rova/core/base.h"
#include "rova/core/event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

typedef struct {
    size_t capacity;
    /* Bytes that must be waiting before the receiving end is signalled. */
    size_t trigger_level;
} PipeSideReceiveSettings;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

/* Both directions with the same settings. */
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
/* The buffer towards Bob uses Bob's settings, the one towards Alice Alice's. */
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
/* The end must be detached from its event loop. Breaks the pipe for the other
 * end; the second end freed releases the shared memory. */
void pipe_free(PipeSide* pipe);

PipeRole pipe_role(PipeSide* pipe);
PipeState pipe_state(PipeSide* pipe);
/* Bytes waiting to be read at this end. */
size_t pipe_bytes_available(PipeSide* pipe);
/* Room for writing from this end. */
size_t pipe_spaces_available(PipeSide* pipe);
/* How long a blocking send or receive waits before it looks at the pipe
 * state again; 100 ms at creation. Must be above 0. */
void pipe_set_state_check_period(PipeSide* pipe, uint32_t check_period);

/* Block until all bytes are moved, or the pipe is broken and a whole check
 * period moved nothing; return the bytes moved. */
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);
/* Takes what is waiting, up to `length`, waiting at most `timeout` ticks for
 * the first bytes; 0 on time-out or a broken, drained pipe. For readers that
 * must also notice things other than the pipe. */
size_t pipe_receive_timeout(PipeSide* pipe, void* data, size_t length, uint32_t timeout);

/* The calling thread's standard output writes to the pipe and its standard
 * input reads from it (waiting until the bytes come or the pipe breaks). */
void pipe_install_as_stdio(PipeSide* pipe);

/* Event-loop integration. The loop must belong to the calling thread. */
void pipe_attach_to_event_loop(PipeSide* pipe, RovaEventLoop* event_loop);
/* Unsubscribes every callback and forgets the loop. */
void pipe_detach_from_event_loop(PipeSide* pipe);
void pipe_set_callback_context(PipeSide* pipe, void* context);
/* `flags` holds only event flags (RovaEventLoopEventFlagEdge, ...), never a
 * direction. A new callback replaces the previous one; null only
 * unsubscribes. Without the edge flag a callback runs again while its
 * condition holds. */
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, RovaEventLoopEvent flags);
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, RovaEventLoopEvent flags);
/* Fires once the other end is gone. */
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, RovaEventLoopEvent flags);

#ifdef __cplusplus
}
#endif
