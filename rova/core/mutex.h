/*
 * C interface to an opaque mutex, normal or recursive by the type given at allocation, with timed
 * acquire, release and a query for the owning thread.
 */
#pragma once

#include "rova/core/base.h"
#include "rova/core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RovaMutexTypeNormal = 0,
    RovaMutexTypeRecursive = 1,
} RovaMutexType;

typedef struct RovaMutex RovaMutex;

RovaMutex* rova_mutex_alloc(RovaMutexType type);
void rova_mutex_free(RovaMutex* instance);
RovaStatus rova_mutex_acquire(RovaMutex* instance, uint32_t timeout);
RovaStatus rova_mutex_release(RovaMutex* instance);
RovaThreadId rova_mutex_get_owner(RovaMutex* instance);

#ifdef __cplusplus
}
#endif
