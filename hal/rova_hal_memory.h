/**
 * Memory outside the heap: the never-freed pool in the RAM banks the radio
 * core leaves free, and the heap region itself.
 */
#pragma once

#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the pool up from the option bytes; normal boot mode only. */
void rova_hal_memory_init(void);

/* Bytes from the first bank that has enough left, else the second; null when
 * neither can serve it (or before the pool is set up). Never freed; aligned
 * for any object. */
void* rova_hal_memory_alloc(size_t size);

/* Bytes left in both banks together. */
size_t rova_hal_memory_get_free(void);

/* The larger of the two remaining lengths. */
size_t rova_hal_memory_max_pool_block(void);

/* The heap region: `size` bytes, aligned for any object, fetched once by the heap. */
void* rova_hal_memory_heap_region(size_t size);

#ifdef __cplusplus
}
#endif
