/*
 * Declares software timers that run a callback once or periodically on the kernel's timer task. A
 * timer is allocated, started with a period in ticks and finally freed. Callbacks share that one
 * task, so a slow one delays the others.
 */
#pragma once

#include "rova/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*RovaTimerCallback)(void* context);
typedef void (*RovaTimerPendigCallback)(void* context, uint32_t arg);

typedef enum {
    RovaTimerTypeOnce = 0,
    RovaTimerTypePeriodic = 1,
} RovaTimerType;

typedef enum {
    RovaTimerThreadPriorityNormal = 0,
    RovaTimerThreadPriorityElevated = 1,
} RovaTimerThreadPriority;

typedef struct RovaTimer RovaTimer;

RovaTimer* rova_timer_alloc(RovaTimerCallback callback, RovaTimerType type, void* context);
void rova_timer_free(RovaTimer* instance);
RovaStatus rova_timer_start(RovaTimer* instance, uint32_t ticks);
RovaStatus rova_timer_restart(RovaTimer* instance, uint32_t ticks);
RovaStatus rova_timer_stop(RovaTimer* instance);
uint32_t rova_timer_is_running(RovaTimer* instance);
uint32_t rova_timer_get_expire_time(RovaTimer* instance);
void rova_timer_flush(void);
/* Alone among these functions, this one also accepts calls from interrupt context. */
void rova_timer_pending_callback(RovaTimerPendigCallback callback, void* context, uint32_t arg);
void rova_timer_set_thread_priority(RovaTimerThreadPriority priority);

#ifdef __cplusplus
}
#endif
