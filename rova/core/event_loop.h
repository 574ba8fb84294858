/**
 * Event loop: one thread waits on many things at once — kernel objects
 * becoming readable or writable, its own timers, a periodic tick, deferred
 * callbacks, a stop request and its thread flags — and runs a callback for
 * each, one at a time, in that thread.
 *
 * The loop belongs to the thread that allocates it. Apart from
 * rova_event_loop_stop and the timer queries, every operation must be called
 * from that thread (a failed check otherwise).
 *
 * Callbacks run in the owner thread with no lock held. They may subscribe,
 * unsubscribe (also their own object), start or stop timers, pend callbacks
 * and stop the loop. They should return quickly: while one runs, nothing
 * else of the loop is served, and a callback that blocks stalls the whole
 * service. Long work belongs in a thread of its own.
 */
#pragma once

#include "rova/core/base.h"
#include "rova/core/event_flag.h"
#include "rova/core/message_queue.h"
#include "rova/core/mutex.h"
#include "rova/core/semaphore.h"
#include "rova/core/stream_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a subscription watches: exactly one direction, plus modifiers. */
typedef enum {
    /* The object has something to take: data, a token, a set flag, a free mutex. */
    RovaEventLoopEventIn = 0x00000001U,
    /* The object has room: free space, a free token place, a clear flag, a free mutex. */
    RovaEventLoopEventOut = 0x00000002U,
    RovaEventLoopEventMask = 0x00000003U,
    /* Called once per operation that changed the level, not while the level holds. */
    RovaEventLoopEventFlagEdge = 0x00000004U,
    /* Unsubscribed automatically before the first call. */
    RovaEventLoopEventFlagOnce = 0x00000008U,
    RovaEventLoopEventFlagMask = 0xFFFFFFFCU,
    RovaEventLoopEventReserved = 0xFFFFFFFFU,
} RovaEventLoopEvent;

typedef struct RovaEventLoop RovaEventLoop;
typedef struct RovaEventLoopTimer RovaEventLoopTimer;

typedef enum {
    RovaEventLoopTimerTypeOnce = 0,
    RovaEventLoopTimerTypePeriodic = 1,
} RovaEventLoopTimerType;

/* Called with the subscribed object. A level-triggered subscription is
 * called again on the next iteration while its level stays true, so a
 * callback normally takes what the object holds. */
typedef void (*RovaEventLoopEventCallback)(void* object, void* context);
typedef void (*RovaEventLoopTimerCallback)(void* context);
typedef void (*RovaEventLoopTickCallback)(void* context);
typedef void (*RovaEventLoopPendingCallback)(void* context);
/* Reads and clears the thread's flags itself. */
typedef void (*RovaEventLoopThreadFlagsCallback)(void* context);

/* The calling thread becomes the owner. */
RovaEventLoop* rova_event_loop_alloc(void);
/* Owner only, stopped, every object unsubscribed, every timer freed or stopped.
 * Queued timer requests are applied first; unrun deferred callbacks are dropped. */
void rova_event_loop_free(RovaEventLoop* loop);
/* Runs until stopped. A loop may run again after it stopped. */
void rova_event_loop_run(RovaEventLoop* loop);
/* Any thread or interrupt. The stop wins over every other pending reason. */
void rova_event_loop_stop(RovaEventLoop* loop);
/* Runs callback(context) in the loop after the current callback, in order. */
void rova_event_loop_pend_callback(RovaEventLoop* loop, RovaEventLoopPendingCallback callback, void* context);

/* Each object at most once per loop, each direction of an object at most
 * once overall. A level-triggered subscription whose level already holds is
 * served in the next iteration. */
void rova_event_loop_subscribe_message_queue(
    RovaEventLoop* loop,
    RovaMessageQueue* queue,
    RovaEventLoopEvent event,
    RovaEventLoopEventCallback callback,
    void* context);
void rova_event_loop_subscribe_stream_buffer(
    RovaEventLoop* loop,
    RovaStreamBuffer* buffer,
    RovaEventLoopEvent event,
    RovaEventLoopEventCallback callback,
    void* context);
void rova_event_loop_subscribe_semaphore(
    RovaEventLoop* loop,
    RovaSemaphore* semaphore,
    RovaEventLoopEvent event,
    RovaEventLoopEventCallback callback,
    void* context);
void rova_event_loop_subscribe_mutex(
    RovaEventLoop* loop,
    RovaMutex* mutex,
    RovaEventLoopEvent event,
    RovaEventLoopEventCallback callback,
    void* context);
void rova_event_loop_subscribe_event_flag(
    RovaEventLoop* loop,
    RovaEventFlag* flag,
    RovaEventLoopEvent event,
    RovaEventLoopEventCallback callback,
    void* context);
/* Allowed from inside the object's own callback. */
void rova_event_loop_unsubscribe(RovaEventLoop* loop, void* object);
bool rova_event_loop_is_subscribed(RovaEventLoop* loop, void* object);

void rova_event_loop_subscribe_thread_flags(RovaEventLoop* loop, RovaEventLoopThreadFlagsCallback callback, void* context);
void rova_event_loop_unsubscribe_thread_flags(RovaEventLoop* loop);

/* A null callback switches the tick off; otherwise interval must be above 0.
 * The period starts now. A busy loop catches up missed ticks one per idle wait. */
void rova_event_loop_tick_set(RovaEventLoop* loop, uint32_t interval, RovaEventLoopTickCallback callback, void* context);

/* Timers of the loop: start, restart, stop and free are owner only and take
 * effect when the loop next applies its requests; the queries work anywhere
 * and report the last applied request. */
RovaEventLoopTimer* rova_event_loop_timer_alloc(
    RovaEventLoop* loop,
    RovaEventLoopTimerCallback callback,
    RovaEventLoopTimerType type,
    void* context);
void rova_event_loop_timer_free(RovaEventLoopTimer* timer);
/* Interval in ticks; a running timer restarts. */
void rova_event_loop_timer_start(RovaEventLoopTimer* timer, uint32_t interval);
/* Starts again with the interval last given to rova_event_loop_timer_start. */
void rova_event_loop_timer_restart(RovaEventLoopTimer* timer);
void rova_event_loop_timer_stop(RovaEventLoopTimer* timer);
uint32_t rova_event_loop_timer_get_remaining_time(const RovaEventLoopTimer* timer);
uint32_t rova_event_loop_timer_get_interval(const RovaEventLoopTimer* timer);
bool rova_event_loop_timer_is_running(const RovaEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
