/**
 * The link every watchable kernel object embeds for the event loop.
 */
#pragma once

#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RovaEventLoopEventIn = 0x00000001U,
    RovaEventLoopEventOut = 0x00000002U,
    RovaEventLoopEventMask = 0x00000003U,
    RovaEventLoopEventFlagEdge = 0x00000004U,
    RovaEventLoopEventFlagOnce = 0x00000008U,
    RovaEventLoopEventFlagMask = 0xFFFFFFFCU,
    RovaEventLoopEventReserved = 0xFFFFFFFFU,
} RovaEventLoopEvent;

typedef struct RovaEventLoopItem RovaEventLoopItem;

typedef struct {
    RovaEventLoopItem* item_in;
    RovaEventLoopItem* item_out;
} RovaEventLoopLink;

typedef const void RovaEventLoopObject;
typedef RovaEventLoopLink* (*RovaEventLoopContractGetLink)(RovaEventLoopObject* object);
typedef bool (*RovaEventLoopContractGetLevel)(RovaEventLoopObject* object, RovaEventLoopEvent event);

typedef struct {
    RovaEventLoopContractGetLink get_link;
    RovaEventLoopContractGetLevel get_level;
} RovaEventLoopContract;

/* Called by an object after an operation that changed its level; safe in interrupts. */
void rova_event_loop_link_notify(RovaEventLoopLink* link, RovaEventLoopEvent event);
/* Called by rova_thread_flags_set for the target thread. */
void rova_event_loop_thread_flag_callback(void* thread_id);

#ifdef __cplusplus
}
#endif
