/*
 * Delivers a message to subscribers by calling them one after another in the publishing thread.
 * Subscriptions form a singly linked list, and the channel's mutex guards it during subscribe,
 * unsubscribe and the whole of a publish. Freeing takes no lock, so the caller must ensure that
 * nobody is still using the channel.
 */
#include "rova/core/pubsub.h"

#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/mutex.h"

struct RovaPubSubSubscription {
    RovaPubSubCallback callback;
    void* callback_context;
    RovaPubSubSubscription* next;
};

struct RovaPubSub {
    RovaPubSubSubscription* head; // newest first
    RovaMutex* mutex;
};

namespace {

// Callbacks run with the channel's mutex held, and it is not recursive: a
// callback that touches its own channel would wait on itself for ever. Say so.
void lock(RovaPubSub* pubsub) {
    // Tested before acquiring, since the acquire below waits without limit and would never return
    // to the thread that already owns the mutex.
    rova_check(
        rova_mutex_get_owner(pubsub->mutex) != rova_thread_get_current_id(),
        "PubSub used from its own callback");
    rova_check(rova_mutex_acquire(pubsub->mutex, RovaWaitForever) == RovaStatusOk);
}

void unlock(RovaPubSub* pubsub) {
    rova_check(rova_mutex_release(pubsub->mutex) == RovaStatusOk);
}

} // namespace

extern "C" {

RovaPubSub* rova_pubsub_alloc(void) {
    RovaPubSub* pubsub = static_cast<RovaPubSub*>(rova_malloc(sizeof(RovaPubSub)));
    pubsub->head = nullptr;
    pubsub->mutex = rova_mutex_alloc(RovaMutexTypeNormal);
    return pubsub;
}

void rova_pubsub_free(RovaPubSub* pubsub) {
    rova_check(pubsub);
    rova_check(pubsub->head == nullptr, "PubSub still has subscriptions");
    rova_mutex_free(pubsub->mutex);
    rova_free(pubsub);
}

RovaPubSubSubscription* rova_pubsub_subscribe(RovaPubSub* pubsub, RovaPubSubCallback callback, void* callback_context) {
    rova_check(pubsub);
    rova_check(callback);
    RovaPubSubSubscription* subscription =
        static_cast<RovaPubSubSubscription*>(rova_malloc(sizeof(RovaPubSubSubscription)));
    subscription->callback = callback;
    subscription->callback_context = callback_context;
    // The node is allocated and filled in before locking, which keeps the lock short and means a
    // publisher never meets a half-built subscription.
    lock(pubsub);
    subscription->next = pubsub->head;
    pubsub->head = subscription;
    unlock(pubsub);
    return subscription;
}

void rova_pubsub_unsubscribe(RovaPubSub* pubsub, RovaPubSubSubscription* subscription) {
    rova_check(pubsub);
    rova_check(subscription);
    lock(pubsub);
    // Walks the pointers that lead to the nodes rather than the nodes, so removing the head needs
    // no special case. In a list A, B, removing B stops with link at A's next field.
    RovaPubSubSubscription** link = &pubsub->head;
    while(*link && *link != subscription) link = &(*link)->next;
    rova_check(*link, "Subscription is not on this PubSub");
    *link = subscription->next;
    unlock(pubsub);
    // No publisher can still be on this node: publish holds the lock for its entire walk, and the
    // node was unlinked under that lock.
    rova_free(subscription);
}

void rova_pubsub_publish(RovaPubSub* pubsub, void* message) {
    rova_check(pubsub);
    lock(pubsub);
    for(RovaPubSubSubscription* s = pubsub->head; s; s = s->next) {
        s->callback(message, s->callback_context);
    }
    unlock(pubsub);
}

} // extern "C"
