// Timers of an event loop. Callers only record a request; the loop thread
// applies the requests in order and alone touches the active list, so a
// timer callback never races a start or stop.
#include "rova/core/check.h"
#include "rova/core/event_loop_i.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/port/kport.h"

using rova_event_loop::container_of;
using rova_event_loop::List;
using rova_event_loop::Node;

namespace {

// Each timer sits in two lists through two separate nodes, so the offset must match the list the
// node came from: active_link for timer_list, request_link for timer_queue.
RovaEventLoopTimer* active_timer_of(Node* node) {
    return container_of<RovaEventLoopTimer>(node, offsetof(RovaEventLoopTimer, active_link));
}

RovaEventLoopTimer* queued_timer_of(Node* node) {
    return container_of<RovaEventLoopTimer>(node, offsetof(RovaEventLoopTimer, request_link));
}

uint32_t remaining(const RovaEventLoopTimer* timer, uint32_t now) {
    // Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFFF0 and now 0x10
    // give 0x20 elapsed, so an interval of 50 leaves 18. An overdue timer yields 0 rather than a
    // huge wrapped value.
    uint32_t elapsed = now - timer->start_time;
    return elapsed >= timer->interval ? 0 : timer->interval - elapsed;
}

void check_timer_owner(const RovaEventLoopTimer* timer) {
    rova_check(timer);
    rova_check(timer->owner);
    rova_check(rova_event_loop::is_owner(timer->owner));
}

// A timer holds one request, and a newer one overwrites it without moving its place in the queue:
// start followed by stop before the queue is applied acts as a stop alone. Free is final, since
// any request after it fails the check.
void request(RovaEventLoopTimer* timer, RovaEventLoopTimerRequest what) {
    check_timer_owner(timer);
    rova_check(timer->request != RovaEventLoopTimerRequestFree, "Event loop timer already freed");
    timer->request = what;
    if(!List::linked(&timer->request_link)) timer->owner->timer_queue.push_back(&timer->request_link);
    // The owner check above makes the current task the loop's thread, so this sets the timer bit
    // in the loop's own notification slot.
    kport_task_notify(kport_task_current(), ROVA_EVENT_LOOP_NOTIFY_INDEX, RovaEventLoopFlagTimer, KPortNotifySetBits);
}

// After every timer with the same or a smaller remaining time.
void schedule(RovaEventLoop* loop, RovaEventLoopTimer* timer, uint32_t now) {
    uint32_t mine = remaining(timer, now);
    Node* position = loop->timer_list.end();
    for(Node* node = loop->timer_list.head.next; node != loop->timer_list.end(); node = node->next) {
        // The strict comparison keeps ties in insertion order: adding 10 to 5, 10, 20 gives 5, 10,
        // 10, 20. With no larger entry the position stays at the sentinel, which appends.
        if(remaining(active_timer_of(node), now) > mine) {
            position = node;
            break;
        }
    }
    loop->timer_list.insert_before(position, &timer->active_link);
}

} // namespace

namespace rova_event_loop {

void timers_init(RovaEventLoop* loop) {
    loop->timer_list.init();
    loop->timer_queue.init();
}

void timers_process_queue(RovaEventLoop* loop) {
    while(Node* node = loop->timer_queue.pop_front()) {
        RovaEventLoopTimer* timer = queued_timer_of(node);
        RovaEventLoopTimerRequest what = timer->request;
        timer->request = RovaEventLoopTimerRequestNone;
        // Unlinked whatever the request: a start must be sorted in again under its new due time,
        // and a free must not leave a dangling node in the active list.
        if(List::linked(&timer->active_link)) List::remove(&timer->active_link);
        switch(what) {
        case RovaEventLoopTimerRequestStart: {
            uint32_t now = rova_get_tick();
            timer->interval = timer->next_interval;
            timer->start_time = now;
            timer->active = true;
            schedule(loop, timer, now);
            break;
        }
        case RovaEventLoopTimerRequestStop:
            timer->active = false;
            break;
        case RovaEventLoopTimerRequestFree:
            rova_free(timer);
            break;
        default:
            rova_crash("Unknown event loop timer request");
        }
    }
}

// Runs at most one callback per call. Only the front needs testing because the list is sorted by
// remaining time.
bool timers_process_expired(RovaEventLoop* loop) {
    Node* first = loop->timer_list.front();
    if(!first) return false;
    RovaEventLoopTimer* timer = active_timer_of(first);
    uint32_t now = rova_get_tick();
    uint32_t elapsed = now - timer->start_time;
    if(elapsed < timer->interval) return false;

    List::remove(first);
    if(timer->periodic) {
        // Missed periods are skipped and the phase is kept. An interval of 0
        // would divide by zero: such a timer simply fires on every idle pass.
        timer->start_time = timer->interval ? timer->start_time + (elapsed / timer->interval) * timer->interval : now;
        // The new start time must be set before sorting, which depends on it. With start 100,
        // interval 30 and now 175, two whole periods have passed, so start becomes 160 and the
        // timer is due in 15 ticks, at 190.
        schedule(loop, timer, now);
    } else {
        // Cleared before the callback, which therefore sees a one-shot timer as not running and
        // may start it again.
        timer->active = false;
    }
    // Comes last, with the list already consistent. A callback may free its own timer, because
    // that only queues a request and the memory stays until the queue is processed.
    timer->callback(timer->context);
    return true;
}

uint32_t timers_wait_time(RovaEventLoop* loop) {
    Node* first = loop->timer_list.front();
    return first ? remaining(active_timer_of(first), rova_get_tick()) : RovaWaitForever;
}

bool timers_any_active(RovaEventLoop* loop) {
    // Counts applied starts only; a start still waiting in timer_queue is not seen here.
    return !loop->timer_list.empty();
}

} // namespace rova_event_loop

extern "C" {

RovaEventLoopTimer* rova_event_loop_timer_alloc(
    RovaEventLoop* loop,
    RovaEventLoopTimerCallback callback,
    RovaEventLoopTimerType type,
    void* context) {
    rova_check(loop);
    rova_check(rova_event_loop::is_owner(loop));
    rova_check(callback);
    rova_check(type == RovaEventLoopTimerTypeOnce || type == RovaEventLoopTimerTypePeriodic);
    // Zeroed memory matters: null links mean the timer is in neither list, and the request reads
    // as none.
    RovaEventLoopTimer* timer = static_cast<RovaEventLoopTimer*>(rova_calloc(1, sizeof(RovaEventLoopTimer)));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == RovaEventLoopTimerTypePeriodic;
    timer->start_time = rova_get_tick();
    return timer;
}

void rova_event_loop_timer_free(RovaEventLoopTimer* timer) {
    request(timer, RovaEventLoopTimerRequestFree);
}

void rova_event_loop_timer_start(RovaEventLoopTimer* timer, uint32_t interval) {
    // Checked here as well as in request, so that next_interval is not written on a null, foreign
    // or already freed timer.
    check_timer_owner(timer);
    rova_check(timer->request != RovaEventLoopTimerRequestFree, "Event loop timer already freed");
    timer->next_interval = interval;
    request(timer, RovaEventLoopTimerRequestStart);
}

void rova_event_loop_timer_restart(RovaEventLoopTimer* timer) {
    // next_interval is left alone; on a timer never started it is still 0, which makes the timer
    // due as soon as the request is applied.
    request(timer, RovaEventLoopTimerRequestStart);
}

void rova_event_loop_timer_stop(RovaEventLoopTimer* timer) {
    request(timer, RovaEventLoopTimerRequestStop);
}

uint32_t rova_event_loop_timer_get_remaining_time(const RovaEventLoopTimer* timer) {
    rova_check(timer);
    return remaining(timer, rova_get_tick());
}

uint32_t rova_event_loop_timer_get_interval(const RovaEventLoopTimer* timer) {
    rova_check(timer);
    // After a start with 50 on a timer running at 20, this still returns 20 until the loop applies
    // the request.
    return timer->interval;
}

bool rova_event_loop_timer_is_running(const RovaEventLoopTimer* timer) {
    rova_check(timer);
    return timer->active;
}

} // extern "C"
