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

/* Memory for loaded package code, taken from the firmware heap (so it is
 * counted there) in whole pages: page-aligned, zeroed, readable and writable,
 * not yet executable. Null when the heap cannot serve it. */
void* rova_hal_memory_exec_alloc(size_t size);

/* Page size of code blocks: the unit in which protections change. */
size_t rova_hal_memory_exec_page_size(void);

/* Makes the first `code_size` bytes of a block (rounded up to pages)
 * read-and-execute and the rest stays read-write. False when refused. */
bool rova_hal_memory_exec_protect(void* block, size_t code_size);

/* Returns a block of `size` bytes (as allocated) to the heap, writable again. */
void rova_hal_memory_exec_free(void* block, size_t size);

#ifdef __cplusplus
}
#endif
