/**
 * Heap internals seen by the kernel layer: per-thread tracing and statistics.
 */
#pragma once

#include "rova/core/core_defines.h"
#include "rova/core/thread.h"
#include "rova/core/memmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MEMMGR_HEAP_UNKNOWN SIZE_MAX

typedef struct {
    size_t available_bytes;
    size_t largest_free_block;
    size_t smallest_free_block;
    size_t free_blocks;
    size_t minimum_ever_free_bytes;
    size_t successful_allocations;
    size_t successful_frees;
} HeapStats_t;

/* Canary for the stored links, supplied by the start-up code before the first allocation. */
void memmgr_heap_set_canary(uint32_t canary);

/* Usable bytes of an allocated block (its size less the header), 0 for anything else. */
size_t memmgr_heap_block_payload_size(const void* ptr);

void memmgr_heap_enable_thread_trace(RovaThreadId thread_id);
void memmgr_heap_disable_thread_trace(RovaThreadId thread_id);
size_t memmgr_heap_get_thread_memory(RovaThreadId thread_id);

void* pvPortMalloc(size_t size);
void vPortFree(void* ptr);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);
void vPortGetHeapStats(HeapStats_t* stats);

#ifdef __cplusplus
}

/* The firmware heap as a C++ allocator-free helper: construct objects in firmware memory. */
#include <new>
#include <utility>
template <typename T, typename... Args>
T* rova_new(Args&&... args) {
    void* memory = rova_malloc(sizeof(T));
    return ::new(memory) T(std::forward<Args>(args)...);
}
template <typename T>
void rova_delete(T* object) {
    if(object) {
        object->~T();
        rova_free(object);
    }
}
#endif
