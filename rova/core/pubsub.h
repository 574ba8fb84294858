/**
 * Publish-subscribe channel: one publisher's events to any number of
 * listeners.
 *
 * rova_pubsub_publish calls every subscriber's callback in the publisher's
 * thread, newest subscription first, before it returns, with the channel's
 * lock held. A callback therefore must not block and should only queue work
 * for its own thread (put a message in its queue, set thread or event
 * flags): a slow callback delays the publisher and every other listener. It
 * must not subscribe, unsubscribe or publish on the same channel (a failed
 * check). The message is only valid during the call.
 *
 * After rova_pubsub_unsubscribe returns, the callback is not called again.
 */
#pragma once

#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*RovaPubSubCallback)(const void* message, void* context);

typedef struct RovaPubSub RovaPubSub;
typedef struct RovaPubSubSubscription RovaPubSubSubscription;

RovaPubSub* rova_pubsub_alloc(void);
/* The channel must have no subscriptions left. */
void rova_pubsub_free(RovaPubSub* pubsub);
RovaPubSubSubscription* rova_pubsub_subscribe(RovaPubSub* pubsub, RovaPubSubCallback callback, void* callback_context);
/* The subscription must belong to this channel. */
void rova_pubsub_unsubscribe(RovaPubSub* pubsub, RovaPubSubSubscription* subscription);
void rova_pubsub_publish(RovaPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
