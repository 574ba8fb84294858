// Link notifications until the event loop lands: with nothing subscribed
// they have nothing to do, and a subscription cannot exist without it.
#include "rova/core/event_loop_link_i.h"

#include "rova/port/kport.h"

#define ROVA_EVENT_LOOP_FLAG_THREAD_FLAG (1U << 4)
#define ROVA_EVENT_LOOP_NOTIFY_INDEX 2U

extern "C" {

void rova_event_loop_link_notify(RovaEventLoopLink* link, RovaEventLoopEvent event) {
    (void)link;
    (void)event;
}

void rova_event_loop_thread_flag_callback(void* thread_id) {
    KPortTaskHandle task = static_cast<KPortTaskHandle>(thread_id);
    if(kport_in_isr()) {
        bool woken = false;
        kport_task_notify_from_isr(task, ROVA_EVENT_LOOP_NOTIFY_INDEX, ROVA_EVENT_LOOP_FLAG_THREAD_FLAG, KPortNotifySetBits, &woken);
        kport_yield_from_isr(woken);
    } else {
        kport_task_notify(task, ROVA_EVENT_LOOP_NOTIFY_INDEX, ROVA_EVENT_LOOP_FLAG_THREAD_FLAG, KPortNotifySetBits);
    }
}

} // extern "C"
