// The notification side of the event loop: what kernel objects, other
// threads and interrupts call. Everything here is safe in an interrupt.
#include "rova/core/check.h"
#include "rova/core/event_loop_i.h"
#include "rova/core/kernel.h"
#include "rova/port/kport.h"

namespace rova_event_loop {

void post(RovaThreadId thread_id, uint32_t flags) {
    KPortTaskHandle task = static_cast<KPortTaskHandle>(thread_id);
    if(kport_in_isr()) {
        bool woken = false;
        kport_task_notify_from_isr(task, ROVA_EVENT_LOOP_NOTIFY_INDEX, flags, KPortNotifySetBits, &woken);
        kport_yield_from_isr(woken);
    } else {
        kport_task_notify(task, ROVA_EVENT_LOOP_NOTIFY_INDEX, flags, KPortNotifySetBits);
    }
}

RovaThreadId enqueue_locked(RovaEventLoopItem* item) {
    RovaEventLoop* loop = item->owner;
    if(!loop) return nullptr;
    if(!List::linked(&item->waiting)) loop->waiting_list.push_back(&item->waiting);
    return loop->thread_id;
}

} // namespace rova_event_loop

extern "C" {

void rova_event_loop_link_notify(RovaEventLoopLink* link, RovaEventLoopEvent event) {
    rova_check(link);
    RovaThreadId target = nullptr;
    {
        // The owner may be unsubscribing right now; the critical section
        // makes the slot and the waiting list change together.
        RovaCriticalGuard guard;
        RovaEventLoopItem* item = (event & RovaEventLoopEventMask) == RovaEventLoopEventIn ? link->item_in :
                                                                                            link->item_out;
        if(item) target = rova_event_loop::enqueue_locked(item);
    }
    // The thread, not the loop, is posted to: it outlives any loop it owns,
    // and a stray bit is cleared when its next loop is allocated.
    if(target) rova_event_loop::post(target, RovaEventLoopFlagEvent);
}

void rova_event_loop_thread_flag_callback(void* thread_id) {
    rova_event_loop::post(thread_id, RovaEventLoopFlagThreadFlag);
}

} // extern "C"
