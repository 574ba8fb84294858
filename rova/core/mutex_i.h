/**
 * Kernel-internal view of mutexes: which one a thread still holds.
 */
#pragma once

#include "rova/core/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A mutex `thread` holds, or null; for the check at the end of a thread. */
RovaMutex* rova_mutex_held_by(RovaThreadId thread);

#ifdef __cplusplus
}
#endif
