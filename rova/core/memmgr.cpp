/**
 * The malloc family over the firmware heap, the never-freed pool front and
 * aligned blocks.
 */
#include "rova/core/memmgr.h"

#include <cstring>

#include "hal/rova_hal_memory.h"
#include "rova/core/check.h"
#include "rova/core/memmgr_heap.h"

extern "C" {

void* rova_malloc(size_t size) {
    return pvPortMalloc(size);
}

void rova_free(void* ptr) {
    vPortFree(ptr);
}

void* rova_calloc(size_t count, size_t size) {
    size_t total = 0;
    /* A wrapped product would hand out a block smaller than the caller indexes. */
    rova_check(!__builtin_mul_overflow(count, size, &total));
    // The heap clears each block it hands out, so no memset is needed. A total of 0 crashes, as
    // any zero-size allocation does.
    return pvPortMalloc(total);
}

void* rova_realloc(void* ptr, size_t size) {
    if(size == 0) {
        vPortFree(ptr);
        return nullptr;
    }
    if(!ptr) return pvPortMalloc(size);
    const size_t old_size = memmgr_heap_block_payload_size(ptr);
    /* Without a valid block there is nothing known to copy. */
    rova_check(old_size);
    // The block moves even when it shrinks, and old and new exist together, so the heap needs room
    // for both. Running out crashes instead of returning null.
    void* block = pvPortMalloc(size);
    // old_size is the rounded payload, not the size once requested. With 8-byte alignment a
    // 10-byte request has a payload of 16, and growing it to 40 copies 16 bytes and leaves the
    // rest zero.
    memcpy(block, ptr, old_size < size ? old_size : size);
    vPortFree(ptr);
    return block;
}

char* rova_strdup(const char* text) {
    rova_check(text);
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(pvPortMalloc(length + 1));
    // The terminator is not copied: the heap zero-fills the block, so its last byte already ends
    // the string.
    memcpy(copy, text, length);
    return copy;
}

char* rova_strndup(const char* text, size_t max_length) {
    rova_check(text);
    // Reads at most max_length bytes, so text needs no terminator within that range.
    const size_t length = strnlen(text, max_length);
    char* copy = static_cast<char*>(pvPortMalloc(length + 1));
    memcpy(copy, text, length);
    return copy;
}

size_t memmgr_get_free_heap(void) {
    return xPortGetFreeHeapSize();
}

size_t memmgr_get_minimum_free_heap(void) {
    return xPortGetMinimumEverFreeHeapSize();
}

void* memmgr_alloc_from_pool(size_t size) {
    void* memory = rova_hal_memory_alloc(size);
    // When the pool cannot serve the request the heap does, and it crashes rather than return
    // null.
    if(!memory) memory = pvPortMalloc(size);
    return memory;
}

size_t memmgr_pool_get_free(void) {
    return rova_hal_memory_get_free();
}

size_t memmgr_pool_get_max_block(void) {
    return rova_hal_memory_max_pool_block();
}

void* aligned_malloc(size_t size, size_t alignment) {
    // The mask arithmetic below works only for powers of two.
    rova_check(alignment && !(alignment & (alignment - 1)));
    /* The back pointer must itself be aligned. */
    if(alignment < alignof(void*)) alignment = alignof(void*);
    size_t total = 0;
    rova_check(!__builtin_add_overflow(size, alignment, &total));
    rova_check(!__builtin_add_overflow(total, sizeof(void*), &total));
    uint8_t* block = static_cast<uint8_t*>(pvPortMalloc(total));
    const uintptr_t first = reinterpret_cast<uintptr_t>(block) + sizeof(void*);
    // With 4-byte pointers, size 100 and alignment 32 allocate 136 bytes. A block at 0x1008 gives
    // first 0x100C and aligned 0x1020, with the back pointer at 0x101C. The data ends at 0x1084,
    // inside the block's end at 0x1090.
    const uintptr_t aligned = (first + alignment - 1) & ~(uintptr_t)(alignment - 1);
    void** back = reinterpret_cast<void**>(aligned) - 1;
    *back = block;
    return reinterpret_cast<void*>(aligned);
}

void aligned_free(void* ptr) {
    if(!ptr) return;
    // The heap needs the block's real start, which is stored just below the aligned address. Only
    // pointers from aligned_malloc have it.
    vPortFree(*(static_cast<void**>(ptr) - 1));
}

} // extern "C"
