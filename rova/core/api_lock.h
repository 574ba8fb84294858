/**
 * Blocking request helper: a service API waits on bit 0 of an event flag
 * that the service thread sets when the request is done.
 */
#pragma once

#include "rova/core/event_flag.h"
#include "rova/core/check.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef RovaEventFlag* RovaApiLock;

#define ROVA_API_LOCK_EVENT (1U << 0)

#define api_lock_alloc_locked() rova_event_flag_alloc()

#define api_lock_wait_unlock(_lock) \
    rova_event_flag_wait(_lock, ROVA_API_LOCK_EVENT, RovaFlagWaitAny, RovaWaitForever)

#define api_lock_free(_lock) rova_event_flag_free(_lock)

#define api_lock_unlock(_lock) rova_event_flag_set(_lock, ROVA_API_LOCK_EVENT)

#define api_lock_wait_unlock_and_free(_lock) \
    do {                                     \
        api_lock_wait_unlock(_lock);         \
        api_lock_free(_lock);                \
    } while(0)

#ifdef __cplusplus
}
#endif
