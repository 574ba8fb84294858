// The pet service: one thread applies every change, in queue order; the
// timers and other threads only queue events.
#include "applications/services/murlo/murlo.h"

#include "applications/services/murlo/murlo_state.h"
#include "applications/services/storage/storage.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/api_lock.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/message_queue.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"
#include "rova/core/timer.h"

namespace {

constexpr const char* TAG = "Murlo";
// When all eight places are taken, calls from other threads wait for room, while timer and storage
// events are dropped with a warning.
constexpr uint32_t kQueueSize = 8;
constexpr uint32_t kButthurtMs = 48U * 3600U * 1000U;
constexpr uint32_t kClearLimitsMs = 24U * 3600U * 1000U;
constexpr uint32_t kAlignEveryMs = 3600U * 1000U;
constexpr uint32_t kAlignSlackMs = 5U * 60U * 1000U;
// Each deed, level change or flush request restarts this delay, so deeds at 0 s and 20 s share one
// save at 50 s.
constexpr uint32_t kFlushMs = 30U * 1000U;

enum MurloEventType : uint8_t {
    MurloEventTypeDeed = 0,
    MurloEventTypeStats = 1,
    MurloEventTypeFlush = 2,
    MurloEventTypeLevel = 3,
    MurloEventTypeReloadState = 4,
    MurloEventTypeSettingsGet = 5,
    MurloEventTypeSettingsSet = 6,
    // From the service's own timers.
    MurloEventTypeButthurtTimer = 16,
    MurloEventTypeFlushTimer,
    MurloEventTypeClearLimitsTimer,
    MurloEventTypeAlign,
};

// The flag stays null for senders that do not wait. The type decides which union member counts;
// stats and settings point into memory of the waiting caller, so they are good only until the flag
// is released.
struct MurloEvent {
    MurloEventType type;
    RovaEventFlag* flag;
    union {
        MurloDeed deed;
        MurloStats* stats;
        MurloSettings* settings;
    };
};

} // namespace

// Only the service thread touches the state, which is why it has no mutex; other threads reach it
// through the event queue.
struct Murlo {
    MurloState state;
    RovaPubSub* pubsub;
    RovaMessageQueue* event_queue;
    RovaTimer* butthurt_timer;
    RovaTimer* flush_timer;
    RovaTimer* clear_limits_timer;
    RovaTimer* align_timer;
};

namespace {

uint64_t now_seconds() {
    return rova_hal_rtc_get_timestamp();
}

// Waits without limit when the queue is full, so it must not run on the service thread, which
// alone empties the queue.
void post(Murlo* murlo, MurloEvent event) {
    rova_check(rova_message_queue_put(murlo->event_queue, &event, RovaWaitForever) == RovaStatusOk);
}

void post_and_wait(Murlo* murlo, MurloEvent event) {
    // The lock exists and is locked before the event is queued, otherwise the service could finish
    // before there was anything to release. The wait frees it too, so handle must not touch the
    // flag after unlocking it.
    event.flag = api_lock_alloc_locked();
    post(murlo, event);
    api_lock_wait_unlock_and_free(event.flag);
}

// Timer thread: never blocks; a periodic timer comes again, a lost flush
// leaves the state dirty for the next save.
void post_from_timer(Murlo* murlo, MurloEventType type) {
    MurloEvent event = {};
    event.type = type;
    if(rova_message_queue_put(murlo->event_queue, &event, 0) != RovaStatusOk) {
        ROVA_LOG_W(TAG, "Queue full, timer event %d dropped", type);
    }
}

void on_butthurt_timer(void* context) {
    post_from_timer(static_cast<Murlo*>(context), MurloEventTypeButthurtTimer);
}
void on_flush_timer(void* context) {
    post_from_timer(static_cast<Murlo*>(context), MurloEventTypeFlushTimer);
}
void on_clear_limits_timer(void* context) {
    post_from_timer(static_cast<Murlo*>(context), MurloEventTypeClearLimitsTimer);
}
void on_align_timer(void* context) {
    post_from_timer(static_cast<Murlo*>(context), MurloEventTypeAlign);
}

// Storage thread: a card mount reloads the state.
void on_storage(const void* message, void* context) {
    if(static_cast<const StorageEvent*>(message)->type != StorageEventTypeCardMount) return;
    MurloEvent event = {};
    event.type = MurloEventTypeReloadState;
    if(rova_message_queue_put(static_cast<Murlo*>(context)->event_queue, &event, 0) != RovaStatusOk) {
        ROVA_LOG_W(TAG, "Queue full, state not reloaded");
    }
}

// The daily reset lands at 05:00 local time, whatever the start time.
void align_clear_limits(Murlo* murlo) {
    const uint32_t remaining = rova_timer_get_expire_time(murlo->clear_limits_timer) - rova_get_tick();
    // A reset that is this near is left to fire as set; restarting the timer now could push it
    // past the moment it was meant for.
    if(remaining <= kAlignSlackMs) return;
    DateTime now;
    rova_hal_rtc_get_datetime(&now);
    // Milliseconds since local midnight: 04:30:00 gives 16,200 s or 16,200,000 ms. The largest
    // value, 86,399,000 at 23:59:59, fits easily in 32 bits.
    const uint32_t ms_of_day = ((now.hour * 60U + now.minute) * 60U + now.second) * 1000U;
    const uint32_t next = murlo_ms_to_limits_reset(ms_of_day);
    ROVA_LOG_D(TAG, "Daily limits reset in %lu ms", (unsigned long)next);
    rova_timer_start(murlo->clear_limits_timer, rova_ms_to_ticks(next));
}

void handle(Murlo* murlo, const MurloEvent& event) {
    MurloState* state = &murlo->state;
    switch(event.type) {
    case MurloEventTypeDeed: {
        murlo_state_on_deed(state, event.deed, now_seconds());
        MurloPubsubEvent update = MurloPubsubEventUpdate;
        rova_pubsub_publish(murlo->pubsub, &update);
        // A deed starts the 48 hours afresh, so the timer fires only after two days without one,
        // and then again after each further two days.
        rova_timer_start(murlo->butthurt_timer, rova_ms_to_ticks(kButthurtMs));
        rova_timer_start(murlo->flush_timer, rova_ms_to_ticks(kFlushMs));
        break;
    }
    case MurloEventTypeStats:
        *event.stats = murlo_state_get_stats(state);
        break;
    case MurloEventTypeFlush:
        // Only restarts the delay. murlo_flush therefore returns once the save is scheduled, and
        // the write follows when the flush timer fires.
        rova_timer_start(murlo->flush_timer, rova_ms_to_ticks(kFlushMs));
        break;
    case MurloEventTypeLevel:
        murlo_state_increase_level(state);
        rova_timer_start(murlo->flush_timer, rova_ms_to_ticks(kFlushMs));
        break;
    case MurloEventTypeReloadState:
        murlo_state_load(state);
        rova_timer_start(murlo->butthurt_timer, rova_ms_to_ticks(kButthurtMs));
        break;
    case MurloEventTypeSettingsGet:
        event.settings->happy_mode = (state->data.flags & MURLO_FLAG_HAPPY_MODE) != 0;
        break;
    case MurloEventTypeSettingsSet:
        if(event.settings->happy_mode) {
            state->data.flags |= MURLO_FLAG_HAPPY_MODE;
        } else {
            state->data.flags &= ~MURLO_FLAG_HAPPY_MODE;
        }
        // The flag bit is changed here directly and not by a murlo_state function, so the state
        // has to be marked by hand before the save. Setting and clearing by mask keeps the other
        // flags.
        state->dirty = true;
        murlo_state_save(state);
        break;
    case MurloEventTypeButthurtTimer:
        ROVA_LOG_I(TAG, "Increase butthurt");
        murlo_state_butthurted(state, now_seconds());
        murlo_state_save(state);
        break;
    case MurloEventTypeFlushTimer:
        ROVA_LOG_I(TAG, "Flush stats");
        murlo_state_save(state);
        break;
    case MurloEventTypeClearLimitsTimer:
        ROVA_LOG_I(TAG, "Clear limits");
        murlo_state_clear_limits(state);
        murlo_state_save(state);
        break;
    case MurloEventTypeAlign:
        align_clear_limits(murlo);
        break;
    default:
        rova_crash("Murlo: unknown event");
    }
    // Stays last: once released, the caller may return, and the stats or settings behind the
    // event's pointer vanish with its stack frame.
    if(event.flag) api_lock_unlock(event.flag);
}

Murlo* murlo_alloc() {
    Murlo* murlo = static_cast<Murlo*>(rova_calloc(1, sizeof(Murlo)));
    murlo->pubsub = rova_pubsub_alloc();
    murlo->event_queue = rova_message_queue_alloc(kQueueSize, sizeof(MurloEvent));
    murlo->butthurt_timer = rova_timer_alloc(on_butthurt_timer, RovaTimerTypePeriodic, murlo);
    // The only one-shot timer: after a save there is nothing more to write until another change
    // starts it again.
    murlo->flush_timer = rova_timer_alloc(on_flush_timer, RovaTimerTypeOnce, murlo);
    murlo->clear_limits_timer = rova_timer_alloc(on_clear_limits_timer, RovaTimerTypePeriodic, murlo);
    murlo->align_timer = rova_timer_alloc(on_align_timer, RovaTimerTypePeriodic, murlo);
    return murlo;
}

} // namespace

extern "C" {

// Returns as soon as the deed is queued, before it is applied. It opens the record itself, so
// callers need no Murlo handle.
void murlo_deed(MurloDeed deed) {
    rova_check(deed != MurloDeedMAX);
    Murlo* murlo = static_cast<Murlo*>(rova_record_open(RECORD_MURLO));
    MurloEvent event = {};
    event.type = MurloEventTypeDeed;
    event.deed = deed;
    post(murlo, event);
    rova_record_close(RECORD_MURLO);
}

// The request queues behind earlier events, so the result already includes deeds that the same
// thread posted before. The local stats stay valid because the call waits for the answer.
MurloStats murlo_stats(Murlo* murlo) {
    rova_check(murlo);
    MurloStats stats = {};
    MurloEvent event = {};
    event.type = MurloEventTypeStats;
    event.stats = &stats;
    post_and_wait(murlo, event);
    return stats;
}

void murlo_flush(Murlo* murlo) {
    rova_check(murlo);
    MurloEvent event = {};
    event.type = MurloEventTypeFlush;
    post_and_wait(murlo, event);
}

void murlo_upgrade_level(Murlo* murlo) {
    rova_check(murlo);
    MurloEvent event = {};
    event.type = MurloEventTypeLevel;
    post(murlo, event);
}

RovaPubSub* murlo_get_pubsub(Murlo* murlo) {
    rova_check(murlo);
    return murlo->pubsub;
}

void murlo_get_settings(Murlo* murlo, MurloSettings* settings) {
    rova_check(murlo && settings);
    MurloEvent event = {};
    event.type = MurloEventTypeSettingsGet;
    event.settings = settings;
    post_and_wait(murlo, event);
}

void murlo_set_settings(Murlo* murlo, const MurloSettings* settings) {
    rova_check(murlo && settings);
    // The event carries a non-const pointer, so it gets a local copy; this one lives until the
    // service has answered.
    MurloSettings copy = *settings;
    MurloEvent event = {};
    event.type = MurloEventTypeSettingsSet;
    event.settings = &copy;
    post_and_wait(murlo, event);
}

int32_t murlo_srv(void* p) {
    (void)p;
    // In another boot mode the thread parks here before the record is created, so no queue, timers
    // or state exist then.
    if(rova_hal_rtc_get_boot_mode() != RovaHalRtcBootModeNormal) {
        ROVA_LOG_W(TAG, "Skipping start in special boot mode");
        rova_thread_suspend(rova_thread_get_current_id());
        return 0;
    }
    Murlo* murlo = murlo_alloc();
    // From here on other threads can queue events, though the state is not loaded yet. That is
    // harmless to the order, as nothing is taken from the queue before the loop below.
    rova_record_create(RECORD_MURLO, murlo);

    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    // Subscribed before the card is checked, so a mount that happens between the two still queues
    // a reload and is not missed.
    rova_pubsub_subscribe(storage_get_pubsub(storage), on_storage, murlo);
    if(storage_sd_status(storage) == FSE_OK) {
        murlo_state_load(&murlo->state);
    } else {
        ROVA_LOG_D(TAG, "SD Card not ready, skipping state");
    }
    rova_record_close(RECORD_STORAGE);

    rova_timer_start(murlo->butthurt_timer, rova_ms_to_ticks(kButthurtMs));
    // The full day is only a first value that gives the timer an expiry time to compare with;
    // align_clear_limits below then moves it to the reset hour, and the align timer repeats that
    // check hourly.
    rova_timer_start(murlo->clear_limits_timer, rova_ms_to_ticks(kClearLimitsMs));
    rova_timer_start(murlo->align_timer, rova_ms_to_ticks(kAlignEveryMs));
    align_clear_limits(murlo);

    for(;;) {
        MurloEvent event;
        if(rova_message_queue_get(murlo->event_queue, &event, RovaWaitForever) != RovaStatusOk) continue;
        handle(murlo, event);
    }
}

} // extern "C"
