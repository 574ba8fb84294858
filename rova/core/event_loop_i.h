/**
 * Event loop internals shared by the loop, its timers and the object links.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rova/core/event_loop.h"
#include "rova/core/event_loop_link.h"
#include "rova/core/thread.h"

/* Wake-up reasons, bits of the owner's notification slot. */
typedef enum {
    RovaEventLoopFlagEvent = (1U << 0),
    RovaEventLoopFlagStop = (1U << 1),
    RovaEventLoopFlagTimer = (1U << 2),
    RovaEventLoopFlagPending = (1U << 3),
    RovaEventLoopFlagThreadFlag = (1U << 4),
} RovaEventLoopFlag;

#define ROVA_EVENT_LOOP_FLAG_ALL                                                                   \
    (RovaEventLoopFlagEvent | RovaEventLoopFlagStop | RovaEventLoopFlagTimer | RovaEventLoopFlagPending | \
     RovaEventLoopFlagThreadFlag)

/* Slot 0 is the kernel's, slot 1 carries the thread flags. */
#define ROVA_EVENT_LOOP_NOTIFY_INDEX 2U

typedef enum {
    RovaEventLoopStateStopped = 0,
    RovaEventLoopStateRunning = 1,
} RovaEventLoopState;

namespace rova_event_loop {

/* Intrusive node of a circular list with a sentinel: a member's links are
 * never null, so both null means "not in any list". */
struct Node {
    Node* prev;
    Node* next;
};

struct List {
    Node head;

    void init() {
        head.prev = head.next = &head;
    }
    bool empty() const {
        return head.next == &head;
    }
    static bool linked(const Node* node) {
        return node->next != nullptr;
    }
    Node* front() {
        return empty() ? nullptr : head.next;
    }
    void insert_before(Node* position, Node* node) {
        node->next = position;
        node->prev = position->prev;
        position->prev->next = node;
        position->prev = node;
    }
    void push_back(Node* node) {
        insert_before(&head, node);
    }
    static void remove(Node* node) {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        node->prev = node->next = nullptr;
    }
    Node* pop_front() {
        Node* node = front();
        if(node) remove(node);
        return node;
    }
    Node* end() {
        return &head;
    }
};

template <typename T>
T* container_of(Node* node, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(node) - offset);
}

/* Ordered map from object address to subscription: a sorted array, since a
 * loop watches a handful of objects. Touched only by the owner thread. */
struct TreeEntry {
    uintptr_t key;
    RovaEventLoopItem* item;
};

struct Tree {
    TreeEntry* entries;
    size_t count;
    size_t capacity;
};

struct PendingQueueItem {
    RovaEventLoopPendingCallback callback;
    void* context;
    PendingQueueItem* next;
};

struct PendingQueue {
    PendingQueueItem* head;
    PendingQueueItem* tail;
};

} // namespace rova_event_loop

struct RovaEventLoopItem {
    RovaEventLoop* owner; // null once unsubscribed while its callback runs
    RovaEventLoopEvent event;
    void* object;
    const RovaEventLoopContract* contract;
    RovaEventLoopEventCallback callback;
    void* callback_context;
    rova_event_loop::Node waiting;
};

typedef enum {
    RovaEventLoopTimerRequestNone = 0,
    RovaEventLoopTimerRequestStart = 1,
    RovaEventLoopTimerRequestStop = 2,
    RovaEventLoopTimerRequestFree = 3,
} RovaEventLoopTimerRequest;

struct RovaEventLoopTimer {
    RovaEventLoop* owner;
    RovaEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    uint32_t next_interval;
    rova_event_loop::Node active_link; // in timer_list
    rova_event_loop::Node request_link; // in timer_queue
    RovaEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

typedef struct {
    uint32_t interval;
    uint32_t prev_time;
    RovaEventLoopTickCallback callback;
    void* callback_context;
} RovaEventLoopTick;

struct RovaEventLoop {
    RovaThreadId thread_id;
    volatile RovaEventLoopState state;
    RovaEventLoopItem* current_item;
    rova_event_loop::Tree tree;
    rova_event_loop::List waiting_list;
    rova_event_loop::List timer_list;
    rova_event_loop::List timer_queue;
    rova_event_loop::PendingQueue pending_queue;
    RovaEventLoopTick tick;
    bool are_thread_flags_subscribed;
    RovaEventLoopThreadFlagsCallback thread_flags_callback;
    void* thread_flags_callback_context;
};

namespace rova_event_loop {

/* Posts wake-up bits to a loop's owner, from a thread or an interrupt. */
void post(RovaThreadId thread_id, uint32_t flags);
/* Queues the item unless it is queued already, then wakes the owner.
 * Call inside a critical section; returns the thread to post to, or null. */
RovaThreadId enqueue_locked(RovaEventLoopItem* item);

/* Timers, applied in the loop thread. */
void timers_init(RovaEventLoop* loop);
void timers_process_queue(RovaEventLoop* loop);
/* Runs the first due timer; false when none was due. */
bool timers_process_expired(RovaEventLoop* loop);
/* Ticks until the first active timer is due, RovaWaitForever when none. */
uint32_t timers_wait_time(RovaEventLoop* loop);
bool timers_any_active(RovaEventLoop* loop);

inline bool is_owner(const RovaEventLoop* loop) {
    return loop->thread_id == rova_thread_get_current_id();
}

} // namespace rova_event_loop
