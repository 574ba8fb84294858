/**
 * What an object kind offers the event loop: the link every watchable kernel
 * object embeds, and a contract (link and level getters) per object kind.
 * Another module's objects (pipes) become watchable by embedding a link,
 * exporting a contract and notifying the link after each level change.
 */
#pragma once

#include "rova/core/event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RovaEventLoopItem RovaEventLoopItem;

/* The subscription for each direction, null when none. */
typedef struct {
    RovaEventLoopItem* item_in;
    RovaEventLoopItem* item_out;
} RovaEventLoopLink;

typedef const void RovaEventLoopObject;
typedef RovaEventLoopLink* (*RovaEventLoopContractGetLink)(RovaEventLoopObject* object);
/* Called with exactly RovaEventLoopEventIn or RovaEventLoopEventOut; safe in interrupts. */
typedef bool (*RovaEventLoopContractGetLevel)(RovaEventLoopObject* object, RovaEventLoopEvent event);

typedef struct {
    RovaEventLoopContractGetLink get_link;
    RovaEventLoopContractGetLevel get_level;
} RovaEventLoopContract;

extern const RovaEventLoopContract rova_mutex_event_loop_contract;
extern const RovaEventLoopContract rova_semaphore_event_loop_contract;
extern const RovaEventLoopContract rova_event_flag_event_loop_contract;
extern const RovaEventLoopContract rova_message_queue_event_loop_contract;
extern const RovaEventLoopContract rova_stream_buffer_event_loop_contract;

/* Called by an object after an operation that changed its level in the given
 * direction; from any thread or interrupt. */
void rova_event_loop_link_notify(RovaEventLoopLink* link, RovaEventLoopEvent event);
/* Called by rova_thread_flags_set for the target thread. */
void rova_event_loop_thread_flag_callback(void* thread_id);

/* Generic subscription for an object kind of another module. */
void rova_event_loop_subscribe(
    RovaEventLoop* loop,
    void* object,
    const RovaEventLoopContract* contract,
    RovaEventLoopEvent event,
    RovaEventLoopEventCallback callback,
    void* context);

#ifdef __cplusplus
}
#endif
