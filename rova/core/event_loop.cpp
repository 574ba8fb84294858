/*
 * Runs callbacks on one owner thread, which sleeps on a task notification whose bits name the
 * reasons to wake. A subscribed object holds a link to its item; a change queues the item on the
 * waiting list and posts the event bit, and the loop then takes one item per pass, rechecks its
 * level and calls back. Timers, pended callbacks, thread flags and stop requests arrive as other
 * bits of the same word. The tree, pending queue and tick belong to the owner thread and take no
 * lock, while link slots and the waiting list are guarded by critical sections.
 */
#include "rova/core/event_loop.h"

#include <string.h>

#include "rova/core/check.h"
#include "rova/core/event_loop_i.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/port/kport.h"

#define TAG "RovaEventLoop"

using rova_event_loop::container_of;
using rova_event_loop::List;
using rova_event_loop::Node;
using rova_event_loop::PendingQueueItem;
using rova_event_loop::Tree;
using rova_event_loop::TreeEntry;

namespace {

// Keeps a call on the loop's own thread, which is what lets the tree and the pending queue go
// without a lock.
void check_owner(const RovaEventLoop* loop) {
    rova_check(loop);
    rova_check(rova_event_loop::is_owner(loop));
}

RovaEventLoopItem* item_of(Node* node) {
    return container_of<RovaEventLoopItem>(node, offsetof(RovaEventLoopItem, waiting));
}

// ---- Ordered map ------------------------------------------------------------

// Index of the first entry whose key is not below `key`.
size_t tree_lower_bound(const Tree& tree, uintptr_t key) {
    size_t lo = 0;
    size_t hi = tree.count;
    // Keys before lo are smaller than the wanted key and keys from hi on are not. With keys 10,
    // 20, 30, looking for 20 gives 1 and looking for 25 gives 2.
    while(lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if(tree.entries[mid].key < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

RovaEventLoopItem* tree_find(const Tree& tree, const void* object) {
    uintptr_t key = reinterpret_cast<uintptr_t>(object);
    size_t at = tree_lower_bound(tree, key);
    return at < tree.count && tree.entries[at].key == key ? tree.entries[at].item : nullptr;
}

void tree_insert(Tree& tree, const void* object, RovaEventLoopItem* item) {
    uintptr_t key = reinterpret_cast<uintptr_t>(object);
    size_t at = tree_lower_bound(tree, key);
    // The tree holds one entry per object, so a loop cannot watch both directions of the same
    // object.
    rova_check(at == tree.count || tree.entries[at].key != key, "Object already subscribed");
    if(tree.count == tree.capacity) {
        // Capacity goes 4, 8, 16 and so on; it never shrinks, and the array lives until the loop
        // is freed.
        tree.capacity = tree.capacity ? tree.capacity * 2 : 4;
        tree.entries = static_cast<TreeEntry*>(rova_realloc(tree.entries, tree.capacity * sizeof(TreeEntry)));
    }
    // Shifts the tail up by one to keep the keys sorted; the ranges overlap, hence memmove.
    memmove(&tree.entries[at + 1], &tree.entries[at], (tree.count - at) * sizeof(TreeEntry));
    tree.entries[at] = TreeEntry{key, item};
    tree.count++;
}

RovaEventLoopItem* tree_erase(Tree& tree, const void* object) {
    uintptr_t key = reinterpret_cast<uintptr_t>(object);
    size_t at = tree_lower_bound(tree, key);
    if(at == tree.count || tree.entries[at].key != key) return nullptr;
    RovaEventLoopItem* item = tree.entries[at].item;
    memmove(&tree.entries[at], &tree.entries[at + 1], (tree.count - at - 1) * sizeof(TreeEntry));
    tree.count--;
    return item;
}

// ---- Subscriptions ------------------------------------------------------------

RovaEventLoopItem** link_slot(RovaEventLoopItem* item) {
    // The object keeps one slot per direction, so the edge and once flags are masked off before
    // choosing.
    RovaEventLoopLink* link = item->contract->get_link(item->object);
    return (item->event & RovaEventLoopEventMask) == RovaEventLoopEventIn ? &link->item_in : &link->item_out;
}

bool item_level(const RovaEventLoopItem* item) {
    return item->contract->get_level(item->object, (RovaEventLoopEvent)(item->event & RovaEventLoopEventMask));
}

// Removes the item from the object and the waiting list; true when it may be
// freed now, false when its callback is running and frees it afterwards.
bool item_detach(RovaEventLoop* loop, RovaEventLoopItem* item) {
    {
        // Clearing the slot and leaving the waiting list happen in one critical section, so no
        // notification can queue the item again in between.
        RovaCriticalGuard guard;
        RovaEventLoopItem** slot = link_slot(item);
        rova_check(*slot == item);
        *slot = nullptr;
        if(List::linked(&item->waiting)) List::remove(&item->waiting);
    }
    if(loop->current_item == item) {
        // A null owner marks the running item as dead. process_event still reads the item after
        // the callback, so it does the freeing.
        item->owner = nullptr;
        return false;
    }
    return true;
}

// Notifies the calling thread, so it is for use on the loop's thread. Bits are merged: posting the
// same reason twice before a wait gives one wake-up.
void post_self(uint32_t flags) {
    kport_task_notify(kport_task_current(), ROVA_EVENT_LOOP_NOTIFY_INDEX, flags, KPortNotifySetBits);
}

// ---- Processing -----------------------------------------------------------------

void process_event(RovaEventLoop* loop) {
    RovaEventLoopItem* item;
    {
        RovaCriticalGuard guard;
        // Taken off the list before its callback, so a change that arrives during the callback can
        // queue it again.
        Node* node = loop->waiting_list.pop_front();
        item = node ? item_of(node) : nullptr;
    }
    // Unsubscribed after it was queued: nothing left to do.
    if(!item) return;

    const bool edge = item->event & RovaEventLoopEventFlagEdge;
    // Until this is reset, unsubscribing this item, by the once flag or from inside its callback,
    // leaves the memory to the end of this function.
    loop->current_item = item;
    // A level that went away before the loop got here (another thread took
    // the message) is not an event: the item waits for the next change, and
    // a one-shot subscription keeps its single call for then.
    if(edge || item_level(item)) {
        // Done before the callback, so the callback can subscribe the same object again without
        // hitting the duplicate check.
        if(item->event & RovaEventLoopEventFlagOnce) rova_event_loop_unsubscribe(loop, item->object);
        item->callback(item->object, item->callback_context);
        // A callback that took one of three messages leaves the level up, so the item is queued
        // again instead of looping here. The owner is tested first because after an unsubscribe
        // the callback may have destroyed the object that item_level would read.
        if(!edge && item->owner && item_level(item)) {
            RovaThreadId target;
            {
                RovaCriticalGuard guard;
                target = rova_event_loop::enqueue_locked(item);
            }
            if(target) post_self(RovaEventLoopFlagEvent);
        }
    }
    loop->current_item = nullptr;
    if(!item->owner) rova_free(item);

    bool more;
    {
        RovaCriticalGuard guard;
        // Several queued items may have left a single event bit, so it is posted again while the
        // list is not empty.
        more = !loop->waiting_list.empty();
    }
    if(more) post_self(RovaEventLoopFlagEvent);
}

void process_pending(RovaEventLoop* loop) {
    // The head is read afresh each round, so callbacks pended by a callback run in this same
    // drain.
    while(PendingQueueItem* pending = loop->pending_queue.head) {
        loop->pending_queue.head = pending->next;
        // Without this, the next pend would append to a node that has been freed.
        if(!loop->pending_queue.head) loop->pending_queue.tail = nullptr;
        RovaEventLoopPendingCallback callback = pending->callback;
        void* context = pending->context;
        rova_free(pending);
        callback(context);
    }
}

void discard_pending(RovaEventLoop* loop) {
    // Frees the nodes without calling them; their contexts stay the business of whoever pended
    // them.
    while(PendingQueueItem* pending = loop->pending_queue.head) {
        loop->pending_queue.head = pending->next;
        rova_free(pending);
    }
    loop->pending_queue.tail = nullptr;
}

uint32_t elapsed_since(uint32_t tick) {
    // Unsigned subtraction survives the counter's wrap: a start of 0xFFFFFFFB and a current tick
    // of 5 give 10.
    return rova_get_tick() - tick;
}

uint32_t tick_wait_time(const RovaEventLoop* loop) {
    if(!loop->tick.callback) return RovaWaitForever;
    uint32_t elapsed = elapsed_since(loop->tick.prev_time);
    // With an interval of 100 and 30 ticks elapsed the loop may sleep 70; an overdue tick gives 0,
    // so the wait does not block.
    return elapsed >= loop->tick.interval ? 0 : loop->tick.interval - elapsed;
}

void process_tick(RovaEventLoop* loop) {
    if(!loop->tick.callback) return;
    // The wait may have ended for a timer's deadline, before the tick is due.
    if(elapsed_since(loop->tick.prev_time) < loop->tick.interval) return;
    // One interval at a time: a loop that was busy catches up on the following idle waits.
    loop->tick.prev_time += loop->tick.interval;
    loop->tick.callback(loop->tick.callback_context);
}

bool loop_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    // Other signals are answered with false, as not handled here.
    if(signal != RovaSignalExit) return false;
    rova_event_loop_stop(static_cast<RovaEventLoop*>(context));
    return true;
}

} // namespace

extern "C" {

RovaEventLoop* rova_event_loop_alloc(void) {
    rova_check(!rova_kernel_is_irq_or_masked());
    RovaEventLoop* loop = static_cast<RovaEventLoop*>(rova_calloc(1, sizeof(RovaEventLoop)));
    // The allocating thread becomes the owner, and its notification word carries the wake-ups.
    loop->thread_id = rova_thread_get_current_id();
    loop->state = RovaEventLoopStateStopped;
    loop->waiting_list.init();
    rova_event_loop::timers_init(loop);
    // A notification left by an earlier loop (or thread flags set before this
    // one existed) must not read as a wake-up of this loop.
    kport_task_notify_wait(ROVA_EVENT_LOOP_NOTIFY_INDEX, 0, 0xFFFFFFFFU, nullptr, 0);
    // The wait above consumes a pending notification; this zeroes bits that may remain without
    // one.
    kport_task_notify_value_clear(nullptr, ROVA_EVENT_LOOP_NOTIFY_INDEX, 0xFFFFFFFFU);
    return loop;
}

void rova_event_loop_free(RovaEventLoop* loop) {
    check_owner(loop);
    rova_check(loop->state == RovaEventLoopStateStopped);
    // Queued timer requests are worked off first, since they can affect whether a timer counts as
    // active.
    rova_event_loop::timers_process_queue(loop);
    rova_check(!rova_event_loop::timers_any_active(loop), "Event loop timer still running");
    rova_check(loop->tree.count == 0, "Event loop object still subscribed");
    {
        RovaCriticalGuard guard;
        rova_check(loop->waiting_list.empty());
    }
    rova_check(!loop->are_thread_flags_subscribed);
    // Pended callbacks that never got their turn are dropped, not run.
    discard_pending(loop);

    // Read before the wait below, which discards the bits that the log message reports.
    uint32_t flags = kport_task_notify_value_clear(nullptr, ROVA_EVENT_LOOP_NOTIFY_INDEX, 0xFFFFFFFFU);
    kport_task_notify_wait(ROVA_EVENT_LOOP_NOTIFY_INDEX, 0, 0xFFFFFFFFU, nullptr, 0);
    if(flags & ROVA_EVENT_LOOP_FLAG_ALL) {
        ROVA_LOG_D(TAG, "Some events were not processed: 0x%lx", (unsigned long)(flags & ROVA_EVENT_LOOP_FLAG_ALL));
    }
    rova_free(loop->tree.entries);
    rova_free(loop);
}

void rova_event_loop_run(RovaEventLoop* loop) {
    check_owner(loop);
    rova_check(loop->state == RovaEventLoopStateStopped);

    RovaThread* thread = rova_thread_get_current();
    // A handler the thread already has stays in place; stopping the loop on the exit signal is
    // then up to that handler.
    if(thread && !rova_thread_get_signal_callback(thread)) {
        rova_thread_set_signal_callback(thread, loop_signal_callback, loop);
    }
    // Time between setting the tick and running the loop does not count towards the first
    // interval.
    if(loop->tick.callback) loop->tick.prev_time = rova_get_tick();
    loop->state = RovaEventLoopStateRunning;

    for(;;) {
        uint32_t timer_wait = rova_event_loop::timers_wait_time(loop);
        uint32_t tick_wait = tick_wait_time(loop);
        // RovaWaitForever is the largest uint32_t, so a plain minimum works: a timer due in 200
        // and a tick due in 70 give 70.
        uint32_t timeout = timer_wait < tick_wait ? timer_wait : tick_wait;

        uint32_t flags = 0;
        if(!kport_task_notify_wait(ROVA_EVENT_LOOP_NOTIFY_INDEX, 0, ROVA_EVENT_LOOP_FLAG_ALL, &flags, timeout)) {
            // Expired timers and ticks are served only when the wait times out, so steady
            // notifications postpone them. A tick passed over for a timer stays due, because its
            // prev_time has not moved.
            if(!rova_event_loop::timers_process_expired(loop)) process_tick(loop);
            continue;
        }
        flags &= ROVA_EVENT_LOOP_FLAG_ALL;

        // The order of these branches is the priority. With the event and timer bits both set,
        // this pass handles one item and posts the timer bit back.
        if(flags & RovaEventLoopFlagStop) {
            loop->state = RovaEventLoopStateStopped;
            // Whatever else woke us waits for the next run (or is reported by free).
            if(flags & ~RovaEventLoopFlagStop) post_self(flags & ~RovaEventLoopFlagStop);
            // Removes only the loop's own handler; one installed by someone else during the run is
            // kept.
            if(thread && rova_thread_get_signal_callback(thread) == loop_signal_callback) {
                rova_thread_set_signal_callback(thread, nullptr, nullptr);
            }
            return;
        } else if(flags & RovaEventLoopFlagEvent) {
            process_event(loop);
            flags &= ~RovaEventLoopFlagEvent;
        } else if(flags & RovaEventLoopFlagTimer) {
            rova_event_loop::timers_process_queue(loop);
            flags &= ~RovaEventLoopFlagTimer;
        } else if(flags & RovaEventLoopFlagPending) {
            process_pending(loop);
            flags &= ~RovaEventLoopFlagPending;
        } else if(flags & RovaEventLoopFlagThreadFlag) {
            // The bit may have been posted before an unsubscribe, so it can arrive with no
            // callback left to call.
            if(loop->are_thread_flags_subscribed) loop->thread_flags_callback(loop->thread_flags_callback_context);
            flags &= ~RovaEventLoopFlagThreadFlag;
        } else {
            rova_crash("Event loop woken without a reason");
        }
        // One reason per iteration; the rest come back in the next ones.
        if(flags) post_self(flags);
    }
}

void rova_event_loop_stop(RovaEventLoop* loop) {
    rova_check(loop);
    // No owner check: the request goes to the loop's thread by its id and takes effect at the
    // loop's next wait. If posted between alloc and run, it makes that run return at once.
    rova_event_loop::post(loop->thread_id, RovaEventLoopFlagStop);
}

void rova_event_loop_pend_callback(RovaEventLoop* loop, RovaEventLoopPendingCallback callback, void* context) {
    check_owner(loop);
    rova_check(callback);
    PendingQueueItem* pending = static_cast<PendingQueueItem*>(rova_malloc(sizeof(PendingQueueItem)));
    *pending = PendingQueueItem{callback, context, nullptr};
    // A null tail means an empty queue. Appending at the end makes callbacks run in the order they
    // were pended.
    if(loop->pending_queue.tail) {
        loop->pending_queue.tail->next = pending;
    } else {
        loop->pending_queue.head = pending;
    }
    loop->pending_queue.tail = pending;
    post_self(RovaEventLoopFlagPending);
}

void rova_event_loop_subscribe(
    RovaEventLoop* loop,
    void* object,
    const RovaEventLoopContract* contract,
    RovaEventLoopEvent event,
    RovaEventLoopEventCallback callback,
    void* context) {
    check_owner(loop);
    rova_check(object);
    rova_check(contract && contract->get_link && contract->get_level);
    rova_check(callback);
    const uint32_t direction = event & RovaEventLoopEventMask;
    // Each subscription covers exactly one direction; edge and once are extra flags beside it.
    rova_check(direction == RovaEventLoopEventIn || direction == RovaEventLoopEventOut);

    RovaEventLoopItem* item = static_cast<RovaEventLoopItem*>(rova_calloc(1, sizeof(RovaEventLoopItem)));
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    tree_insert(loop->tree, object, item);

    RovaThreadId target = nullptr;
    {
        // The item is complete and in the tree before the slot exposes it to notifications from
        // other contexts. Storing it and testing the level under one guard leaves no gap in which
        // a change could be missed.
        RovaCriticalGuard guard;
        RovaEventLoopItem** slot = link_slot(item);
        // The slot belongs to the object, so this also catches a different loop that already
        // watches the same direction.
        rova_check(*slot == nullptr, "Object direction already subscribed");
        *slot = item;
        // Data that is already there is served without waiting for a new change.
        if(!(event & RovaEventLoopEventFlagEdge) && item_level(item)) {
            target = rova_event_loop::enqueue_locked(item);
        }
    }
    if(target) post_self(RovaEventLoopFlagEvent);
}

// This and the four wrappers below differ only in the contract, which tells the loop how to find
// the object's link and read its level.
void rova_event_loop_subscribe_message_queue(
    RovaEventLoop* loop,
    RovaMessageQueue* queue,
    RovaEventLoopEvent event,
    RovaEventLoopEventCallback callback,
    void* context) {
    rova_event_loop_subscribe(loop, queue, &rova_message_queue_event_loop_contract, event, callback, context);
}

void rova_event_loop_subscribe_stream_buffer(
    RovaEventLoop* loop,
    RovaStreamBuffer* buffer,
    RovaEventLoopEvent event,
    RovaEventLoopEventCallback callback,
    void* context) {
    rova_event_loop_subscribe(loop, buffer, &rova_stream_buffer_event_loop_contract, event, callback, context);
}

void rova_event_loop_subscribe_semaphore(
    RovaEventLoop* loop,
    RovaSemaphore* semaphore,
    RovaEventLoopEvent event,
    RovaEventLoopEventCallback callback,
    void* context) {
    rova_event_loop_subscribe(loop, semaphore, &rova_semaphore_event_loop_contract, event, callback, context);
}

void rova_event_loop_subscribe_mutex(
    RovaEventLoop* loop,
    RovaMutex* mutex,
    RovaEventLoopEvent event,
    RovaEventLoopEventCallback callback,
    void* context) {
    rova_event_loop_subscribe(loop, mutex, &rova_mutex_event_loop_contract, event, callback, context);
}

void rova_event_loop_subscribe_event_flag(
    RovaEventLoop* loop,
    RovaEventFlag* flag,
    RovaEventLoopEvent event,
    RovaEventLoopEventCallback callback,
    void* context) {
    rova_event_loop_subscribe(loop, flag, &rova_event_flag_event_loop_contract, event, callback, context);
}

void rova_event_loop_unsubscribe(RovaEventLoop* loop, void* object) {
    check_owner(loop);
    RovaEventLoopItem* item = tree_erase(loop->tree, object);
    rova_check(item, "Object not subscribed");
    // The object must still exist here, since detaching clears a slot inside it. Called from the
    // item's own callback, this leaves the freeing to process_event.
    if(item_detach(loop, item)) rova_free(item);
}

bool rova_event_loop_is_subscribed(RovaEventLoop* loop, void* object) {
    check_owner(loop);
    return tree_find(loop->tree, object) != nullptr;
}

void rova_event_loop_subscribe_thread_flags(RovaEventLoop* loop, RovaEventLoopThreadFlagsCallback callback, void* context) {
    check_owner(loop);
    rova_check(callback);
    rova_check(!loop->are_thread_flags_subscribed);
    loop->thread_flags_callback = callback;
    loop->thread_flags_callback_context = context;
    loop->are_thread_flags_subscribed = true;
    // Flags set before the subscription (or before the loop existed) would
    // otherwise wait for the next set.
    if(rova_thread_flags_get()) post_self(RovaEventLoopFlagThreadFlag);
}

void rova_event_loop_unsubscribe_thread_flags(RovaEventLoop* loop) {
    check_owner(loop);
    rova_check(loop->are_thread_flags_subscribed);
    loop->are_thread_flags_subscribed = false;
    loop->thread_flags_callback = nullptr;
    loop->thread_flags_callback_context = nullptr;
}

void rova_event_loop_tick_set(RovaEventLoop* loop, uint32_t interval, RovaEventLoopTickCallback callback, void* context) {
    check_owner(loop);
    // A null callback switches the tick off and may come with interval 0. With a callback, 0 would
    // make the tick due on every pass.
    rova_check(!callback || interval > 0);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    // Setting the tick again, even with the same interval, starts a full interval from now.
    loop->tick.prev_time = rova_get_tick();
}

} // extern "C"
