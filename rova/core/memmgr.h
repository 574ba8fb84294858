/**
 * Firmware memory: the heap and the never-freed pool.
 *
 * Firmware code allocates through these wrappers, never through the C
 * library, so the heap figures describe the firmware alone.
 */
#pragma once

#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

void* rova_malloc(size_t size);
void rova_free(void* ptr);
void* rova_calloc(size_t count, size_t size);
void* rova_realloc(void* ptr, size_t size);
char* rova_strdup(const char* text);
char* rova_strndup(const char* text, size_t max_length);

/* Region size of the heap; call before the first allocation (default 190480). */
void memmgr_heap_configure(size_t total_bytes);

size_t memmgr_get_free_heap(void);
size_t memmgr_get_total_heap(void);
size_t memmgr_get_minimum_free_heap(void);
size_t memmgr_heap_get_max_free_block(void);
void memmgr_heap_printf_free_blocks(void);

void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

void* aligned_malloc(size_t size, size_t alignment);
void aligned_free(void* ptr);

#ifdef __cplusplus
}
#endif
