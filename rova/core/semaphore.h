/*
 * C interface of a counting semaphore whose layout stays hidden: callers hold a pointer from
 * alloc, acquire and release through it, and return it with free.
 */
#pragma once

#include "rova/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RovaSemaphore RovaSemaphore;

RovaSemaphore* rova_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void rova_semaphore_free(RovaSemaphore* instance);
RovaStatus rova_semaphore_acquire(RovaSemaphore* instance, uint32_t timeout);
RovaStatus rova_semaphore_release(RovaSemaphore* instance);
uint32_t rova_semaphore_get_count(RovaSemaphore* instance);
uint32_t rova_semaphore_get_space(RovaSemaphore* instance);

#ifdef __cplusplus
}
#endif
