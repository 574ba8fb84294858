/**
 * The firmware heap: first fit over an address-ordered free list with
 * immediate coalescing, in one fixed region.
 *
 * Blocks carry an 8-byte header: a 32-bit link (offset of the next free
 * block from the region start, XORed with the canary) and a 32-bit size
 * whose top bit marks an allocated block. An allocated block keeps the
 * encoded empty link, which is what a free checks before it trusts a pointer.
 * Block sizes are multiples of the C library's alignment, so payloads carry it.
 *
 * The scheduler lock, not a mutex, protects everything here: the heap must
 * work before the scheduler runs and while the kernel creates its own tasks.
 */
#include "rova/core/memmgr_heap.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "hal/rova_hal_memory.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/thread.h"
#include "rova/port/kport.h"

#if defined(NIMBAL_ASAN) || defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MEMMGR_ASAN_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define MEMMGR_ASAN_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define MEMMGR_ASAN_POISON(addr, size) ((void)(addr), (void)(size))
#define MEMMGR_ASAN_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define MEMMGR_VALGRIND 1
#endif

namespace {

constexpr uint32_t kHeaderSize = 8;
/* Payload alignment: whatever the C library promises on this target
 * (8 on the device, 16 on a 64-bit host, where kernel objects need it). */
constexpr uint32_t kAlignment = alignof(std::max_align_t);
static_assert(kAlignment >= 8 && kAlignment % 8 == 0);
constexpr uint32_t kAllocatedBit = 0x80000000U;
/* A split leaves a free block only when more than this would remain. */
constexpr uint32_t kSplitThreshold = 16;
constexpr uint32_t kMinBlockSize = 2 * kHeaderSize;
/* Offsets are multiples of 8, so neither value can name a real block. */
constexpr uint32_t kNullLink = 0xFFFFFFFFU;
constexpr uint32_t kListHead = 0xFFFFFFF7U;
constexpr uint32_t kDefaultCanary = 0x7A3C91E5U;
constexpr size_t kDefaultTotal = 190480;
constexpr size_t kMinTotal = 64;
/* Block sizes keep the top bit for the allocated marker. */
constexpr size_t kMaxTotal = 0x7FFF0000U;
constexpr uint32_t kTraceInitialSlots = 16;

struct BlockHeader {
    uint32_t link;
    uint32_t size;
};
static_assert(sizeof(BlockHeader) == kHeaderSize);

/* A header as the heap works with it: link decoded. */
struct Block {
    uint32_t next;
    uint32_t size;
};

struct HeapState {
    uint8_t* base = nullptr;
    uint32_t end = 0; /* offset of the marker block */
    BlockHeader head = {}; /* list head, kept outside the region */
    uint32_t canary = kDefaultCanary;
    size_t total = kDefaultTotal;
    /* Read without the lock: the crash report prints them from any context. */
    std::atomic<size_t> free_bytes = 0;
    std::atomic<size_t> minimum_free_bytes = 0;
    size_t allocations = 0;
    size_t frees = 0;
    uint32_t trace_depth = 0;
    std::atomic<bool> ready = false;
};

constinit HeapState heap;

/* ---- Annotations for ASan and valgrind ------------------------------------ */

inline void mark_noaccess(void* addr, size_t size) {
    MEMMGR_ASAN_POISON(addr, size);
#ifdef MEMMGR_VALGRIND
    VALGRIND_MAKE_MEM_NOACCESS(addr, size);
#endif
}

inline void mark_defined(void* addr, size_t size) {
    MEMMGR_ASAN_UNPOISON(addr, size);
#ifdef MEMMGR_VALGRIND
    VALGRIND_MAKE_MEM_DEFINED(addr, size);
#endif
}

inline void annotate_alloc(void* payload, size_t size) {
    MEMMGR_ASAN_UNPOISON(payload, size);
#ifdef MEMMGR_VALGRIND
    VALGRIND_MALLOCLIKE_BLOCK(payload, size, 0, 0);
#endif
}

inline void annotate_free(void* payload, size_t size) {
    MEMMGR_ASAN_POISON(payload, size);
#ifdef MEMMGR_VALGRIND
    VALGRIND_FREELIKE_BLOCK(payload, 0);
#endif
    (void)size;
}

/* ---- Headers --------------------------------------------------------------- */

inline BlockHeader* raw_header(uint32_t offset) {
    return offset == kListHead ? &heap.head : reinterpret_cast<BlockHeader*>(heap.base + offset);
}

/* Headers stay poisoned between heap calls so that overruns into them show. */
Block load(uint32_t offset) {
    BlockHeader* header = raw_header(offset);
    if(offset != kListHead) mark_defined(header, kHeaderSize);
    Block block = {header->link ^ heap.canary, header->size};
    if(offset != kListHead) mark_noaccess(header, kHeaderSize);
    return block;
}

void store(uint32_t offset, Block block) {
    BlockHeader* header = raw_header(offset);
    if(offset != kListHead) mark_defined(header, kHeaderSize);
    header->link = block.next ^ heap.canary;
    header->size = block.size;
    if(offset != kListHead) mark_noaccess(header, kHeaderSize);
}

/* Reads a header that may not be one (a pointer handed to free) without
 * changing what the sanitizers know about those bytes. */
__attribute__((no_sanitize_address)) BlockHeader peek(uint32_t offset) {
    const volatile uint32_t* words = reinterpret_cast<const volatile uint32_t*>(heap.base + offset);
#ifdef MEMMGR_VALGRIND
    VALGRIND_DISABLE_ERROR_REPORTING;
#endif
    BlockHeader header = {words[0], words[1]};
#ifdef MEMMGR_VALGRIND
    VALGRIND_ENABLE_ERROR_REPORTING;
#endif
    return header;
}

inline uint8_t* payload_of(uint32_t offset) {
    return heap.base + offset + kHeaderSize;
}

/* Offset of the allocated block whose payload starts at `ptr`, or kNullLink. */
uint32_t allocated_block_of(const void* ptr) {
    if(!heap.ready || !ptr) return kNullLink;
    const uintptr_t address = reinterpret_cast<uintptr_t>(ptr);
    const uintptr_t base = reinterpret_cast<uintptr_t>(heap.base);
    if(address < base + kHeaderSize || address >= base + heap.end) return kNullLink;
    if((address - base - kHeaderSize) % kAlignment) return kNullLink;
    const uint32_t offset = static_cast<uint32_t>(address - base - kHeaderSize);
    const BlockHeader header = peek(offset);
    if(header.link != (kNullLink ^ heap.canary) || !(header.size & kAllocatedBit)) return kNullLink;
    const uint32_t size = header.size & ~kAllocatedBit;
    if(size < kMinBlockSize || size % kAlignment || size > heap.end - offset) return kNullLink;
    return offset;
}

/* ---- Lock ------------------------------------------------------------------ */

class HeapLock {
public:
    HeapLock() {
        kport_suspend_all();
    }
    ~HeapLock() {
        kport_resume_all();
    }
    HeapLock(const HeapLock&) = delete;
    HeapLock& operator=(const HeapLock&) = delete;
};

/* ---- Region ---------------------------------------------------------------- */

/* Blocks from the start up to the marker, which takes the last header. */
constexpr size_t marker_offset(size_t usable) {
    return (usable - kHeaderSize) & ~size_t(kAlignment - 1);
}

void heap_setup() {
    if(heap.ready) return;
    uint8_t* region = static_cast<uint8_t*>(rova_hal_memory_heap_region(heap.total));
    rova_check(region);
    /* Headers sit just before an aligned address, so every payload is aligned. */
    const uintptr_t raw = reinterpret_cast<uintptr_t>(region);
    const uintptr_t start = ((raw + kHeaderSize + kAlignment - 1) & ~uintptr_t(kAlignment - 1)) - kHeaderSize;
    const size_t skipped = start - raw;

    heap.base = reinterpret_cast<uint8_t*>(start);
    heap.end = static_cast<uint32_t>(marker_offset(heap.total - skipped));
    mark_noaccess(heap.base, heap.end + kHeaderSize);

    store(0, {heap.end, heap.end});
    store(heap.end, {kNullLink, 0});
    store(kListHead, {0, 0});
    heap.free_bytes.store(heap.end, std::memory_order_relaxed);
    heap.minimum_free_bytes.store(heap.end, std::memory_order_relaxed);
    heap.ready = true;
}

/* First fit; takes the block off the list, splitting off what is not needed. */
uint32_t take_block(uint32_t wanted) {
    if(heap.free_bytes < wanted) return kNullLink;
    uint32_t previous = kListHead;
    Block previous_block = load(previous);
    uint32_t current = previous_block.next;
    Block current_block = load(current);
    while(current != heap.end && current_block.size < wanted) {
        previous = current;
        previous_block = current_block;
        current = current_block.next;
        current_block = load(current);
    }
    if(current == heap.end) return kNullLink;

    uint32_t next = current_block.next;
    uint32_t size = current_block.size;
    if(size - wanted > kSplitThreshold) {
        const uint32_t rest = current + wanted;
        store(rest, {next, size - wanted});
        next = rest;
        size = wanted;
    }
    previous_block.next = next;
    store(previous, previous_block);
    store(current, {kNullLink, size | kAllocatedBit});

    const size_t free_bytes = heap.free_bytes.load(std::memory_order_relaxed) - size;
    heap.free_bytes.store(free_bytes, std::memory_order_relaxed);
    if(free_bytes < heap.minimum_free_bytes.load(std::memory_order_relaxed)) {
        heap.minimum_free_bytes.store(free_bytes, std::memory_order_relaxed);
    }
    heap.allocations++;
    return current;
}

/* Address-ordered insert, merging with free neighbours that touch. */
void insert_free(uint32_t offset, uint32_t size) {
    uint32_t previous = kListHead;
    Block previous_block = load(previous);
    while(previous_block.next < offset) {
        previous = previous_block.next;
        previous_block = load(previous);
    }

    uint32_t block = offset;
    uint32_t block_size = size;
    if(previous != kListHead && previous + previous_block.size == offset) {
        block = previous;
        block_size += previous_block.size;
    }
    const uint32_t following = previous_block.next;
    uint32_t link = following;
    if(following != heap.end && block + block_size == following) {
        const Block following_block = load(following);
        block_size += following_block.size;
        link = following_block.next;
    }
    store(block, {link, block_size});
    if(block != previous) {
        previous_block.next = block;
        store(previous, previous_block);
    }
}

template <typename Visit>
void for_each_free_block(Visit visit) {
    for(uint32_t offset = load(kListHead).next; offset != heap.end;) {
        const Block block = load(offset);
        visit(offset, block.size);
        offset = block.next;
    }
}

/* ---- Thread tracing ------------------------------------------------------ */

/* The maps live in the heap too; the depth counter keeps them out of the books. */
void* trace_alloc(size_t size) {
    heap.trace_depth++;
    void* memory = pvPortMalloc(size);
    heap.trace_depth--;
    return memory;
}

void trace_free(void* memory) {
    heap.trace_depth++;
    vPortFree(memory);
    heap.trace_depth--;
}

/* Open addressing with linear probing; keys 0 and 1 are never pointers. */
template <typename Value>
class TraceMap {
public:
    Value* find(uintptr_t key) {
        if(!capacity_) return nullptr;
        for(uint32_t index = slot_of(key);; index = (index + 1) & (capacity_ - 1)) {
            Slot& slot = slots_[index];
            if(slot.key == kEmpty) return nullptr;
            if(slot.key == key) return &slot.value;
        }
    }

    void insert(uintptr_t key, Value value) {
        if(Value* existing = find(key)) {
            *existing = value;
            return;
        }
        if((used_ + 1) * 4 > capacity_ * 3) rehash();
        uint32_t index = slot_of(key);
        while(slots_[index].key != kEmpty && slots_[index].key != kDeleted) {
            index = (index + 1) & (capacity_ - 1);
        }
        if(slots_[index].key == kEmpty) used_++;
        slots_[index] = {key, value};
        count_++;
    }

    bool erase(uintptr_t key, Value* value = nullptr) {
        Value* found = find(key);
        if(!found) return false;
        if(value) *value = *found;
        Slot* slot = reinterpret_cast<Slot*>(reinterpret_cast<uint8_t*>(found) - offsetof(Slot, value));
        slot->key = kDeleted;
        count_--;
        return true;
    }

    template <typename Visit>
    void for_each(Visit visit) {
        for(uint32_t index = 0; index < capacity_; index++) {
            if(slots_[index].key > kDeleted) visit(slots_[index].key, slots_[index].value);
        }
    }

    uint32_t count() const {
        return count_;
    }

    void release() {
        if(slots_) trace_free(slots_);
        slots_ = nullptr;
        capacity_ = count_ = used_ = 0;
    }

private:
    static constexpr uintptr_t kEmpty = 0;
    static constexpr uintptr_t kDeleted = 1;
    struct Slot {
        uintptr_t key;
        Value value;
    };

    uint32_t slot_of(uintptr_t key) const {
        const uint64_t hash = (static_cast<uint64_t>(key) >> 3) * 0x9E3779B97F4A7C15ULL;
        return static_cast<uint32_t>(hash >> 32) & (capacity_ - 1);
    }

    void rehash() {
        uint32_t capacity = capacity_ ? capacity_ : kTraceInitialSlots;
        while((count_ + 1) * 4 > capacity * 3) capacity *= 2;
        Slot* old_slots = slots_;
        const uint32_t old_capacity = capacity_;
        /* Zero-filled: every key reads as empty. */
        slots_ = static_cast<Slot*>(trace_alloc(sizeof(Slot) * capacity));
        capacity_ = capacity;
        count_ = used_ = 0;
        for(uint32_t index = 0; index < old_capacity; index++) {
            if(old_slots[index].key > kDeleted) insert(old_slots[index].key, old_slots[index].value);
        }
        if(old_slots) trace_free(old_slots);
    }

    Slot* slots_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t count_ = 0;
    uint32_t used_ = 0; /* live and deleted slots */
};

using BlockMap = TraceMap<uint32_t>;
constinit TraceMap<BlockMap*> traced_threads;

BlockMap* traced_map_of(RovaThreadId thread_id) {
    BlockMap** map = traced_threads.find(reinterpret_cast<uintptr_t>(thread_id));
    return map ? *map : nullptr;
}

void trace_record(const void* payload, uint32_t size) {
    if(heap.trace_depth || !traced_threads.count()) return;
    RovaThreadId thread_id = rova_thread_get_current_id();
    if(!thread_id) return;
    if(BlockMap* map = traced_map_of(thread_id)) map->insert(reinterpret_cast<uintptr_t>(payload), size);
}

/* A block leaves the books of whichever thread allocated it, so a later block
 * at the same address is never counted against the first owner. */
void trace_forget(const void* payload) {
    if(heap.trace_depth || !traced_threads.count()) return;
    const uintptr_t key = reinterpret_cast<uintptr_t>(payload);
    RovaThreadId thread_id = rova_thread_get_current_id();
    if(BlockMap* own = thread_id ? traced_map_of(thread_id) : nullptr) {
        if(own->erase(key)) return;
    }
    bool done = false;
    traced_threads.for_each([&](uintptr_t, BlockMap* map) {
        if(!done) done = map->erase(key);
    });
}

/* Before the first allocation: the figure the region will start with. */
size_t unused_region_free_bytes() {
    /* The HAL hands out aligned regions: the first header skips ahead. */
    return marker_offset(heap.total - (kAlignment - kHeaderSize));
}

inline void check_context() {
    if(rova_kernel_is_irq_or_masked()) rova_crash("memmgt in ISR");
}

} // namespace

extern "C" {

void memmgr_heap_configure(size_t total_bytes) {
    rova_check(total_bytes >= kMinTotal && total_bytes <= kMaxTotal);
    /* Once the region is in use only a repeat of its own size is harmless. */
    rova_check(!heap.ready || total_bytes == heap.total);
    heap.total = total_bytes;
}

void memmgr_heap_set_canary(uint32_t canary) {
    rova_check(!heap.ready);
    heap.canary = canary;
}

size_t memmgr_get_total_heap(void) {
    return heap.total;
}

void* pvPortMalloc(size_t size) {
    check_context();
    if(size == 0) rova_crash("malloc(0)");
    if(size > kMaxTotal) rova_crash("out of memory");
    const uint32_t wanted = (static_cast<uint32_t>(size) + kHeaderSize + kAlignment - 1) & ~(kAlignment - 1);

    uint8_t* payload = nullptr;
    uint32_t block_size = 0;
    {
        HeapLock lock;
        heap_setup();
        const uint32_t offset = take_block(wanted);
        if(offset != kNullLink) {
            payload = payload_of(offset);
            /* An unsplit block may be slightly larger than wanted. */
            block_size = load(offset).size & ~kAllocatedBit;
            trace_record(payload, block_size);
        }
    }
    if(!payload) rova_crash("out of memory");

    annotate_alloc(payload, block_size - kHeaderSize);
    memset(payload, 0, block_size - kHeaderSize);
    return payload;
}

void vPortFree(void* ptr) {
    check_context();
    if(!ptr) return;
    HeapLock lock;
    const uint32_t offset = allocated_block_of(ptr);
    if(offset == kNullLink) return;
    const uint32_t size = load(offset).size & ~kAllocatedBit;

    memset(ptr, 0, size - kHeaderSize);
    annotate_free(ptr, size - kHeaderSize);
    store(offset, {kNullLink, size});
    heap.free_bytes.store(heap.free_bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
    trace_forget(ptr);
    insert_free(offset, size);
    heap.frees++;
}

size_t xPortGetFreeHeapSize(void) {
    if(!heap.ready) return unused_region_free_bytes();
    return heap.free_bytes.load(std::memory_order_relaxed);
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
    if(!heap.ready) return unused_region_free_bytes();
    return heap.minimum_free_bytes.load(std::memory_order_relaxed);
}

void vPortGetHeapStats(HeapStats_t* stats) {
    rova_check(stats);
    HeapStats_t result = {};
    result.smallest_free_block = SIZE_MAX;
    {
        HeapLock lock;
        heap_setup();
        for_each_free_block([&](uint32_t, uint32_t size) {
            if(size > result.largest_free_block) result.largest_free_block = size;
            if(size < result.smallest_free_block) result.smallest_free_block = size;
            result.free_blocks++;
        });
        result.available_bytes = heap.free_bytes.load(std::memory_order_relaxed);
        result.minimum_ever_free_bytes = heap.minimum_free_bytes.load(std::memory_order_relaxed);
        result.successful_allocations = heap.allocations;
        result.successful_frees = heap.frees;
    }
    if(!result.free_blocks) result.smallest_free_block = 0;
    *stats = result;
}

size_t memmgr_heap_block_payload_size(const void* ptr) {
    HeapLock lock;
    const uint32_t offset = allocated_block_of(ptr);
    if(offset == kNullLink) return 0;
    return (load(offset).size & ~kAllocatedBit) - kHeaderSize;
}

size_t memmgr_heap_get_max_free_block(void) {
    size_t largest = 0;
    HeapLock lock;
    heap_setup();
    for_each_free_block([&](uint32_t, uint32_t size) {
        if(size > largest) largest = size;
    });
    return largest;
}

void memmgr_heap_printf_free_blocks(void) {
    /* Printing may block on the thread's output, so never with the scheduler
     * locked: fetch one block at a time, each after the last one printed. */
    uint32_t after = 0;
    for(;;) {
        bool found = false;
        uint32_t offset = 0;
        uint32_t size = 0;
        {
            HeapLock lock;
            heap_setup();
            for_each_free_block([&](uint32_t block, uint32_t block_size) {
                if(!found && block >= after) {
                    found = true;
                    offset = block;
                    size = block_size;
                }
            });
        }
        if(!found) break;
        char line[64];
        const int length =
            snprintf(line, sizeof(line), "A %p S %lu\r\n", static_cast<void*>(heap.base + offset), static_cast<unsigned long>(size));
        if(length > 0) rova_thread_stdout_write(line, static_cast<size_t>(length));
        after = offset + 1;
    }
}

void memmgr_heap_enable_thread_trace(RovaThreadId thread_id) {
    rova_check(thread_id);
    check_context();
    bool already = false;
    {
        HeapLock lock;
        heap_setup();
        if(traced_map_of(thread_id)) {
            already = true;
        } else {
            void* memory = trace_alloc(sizeof(BlockMap));
            traced_threads.insert(reinterpret_cast<uintptr_t>(thread_id), ::new(memory) BlockMap());
        }
    }
    rova_check(!already);
}

void memmgr_heap_disable_thread_trace(RovaThreadId thread_id) {
    check_context();
    bool traced = false;
    {
        HeapLock lock;
        BlockMap* map = nullptr;
        traced = traced_threads.erase(reinterpret_cast<uintptr_t>(thread_id), &map);
        if(traced) {
            map->release();
            map->~BlockMap();
            trace_free(map);
        }
    }
    rova_check(traced);
}

size_t memmgr_heap_get_thread_memory(RovaThreadId thread_id) {
    size_t total = 0;
    HeapLock lock;
    BlockMap* map = traced_map_of(thread_id);
    if(!map) return MEMMGR_HEAP_UNKNOWN;
    map->for_each([&](uintptr_t address, uint32_t size) {
        if(allocated_block_of(reinterpret_cast<const void*>(address)) != kNullLink) total += size;
    });
    return total;
}

} // extern "C"
