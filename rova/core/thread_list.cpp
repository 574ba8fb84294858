/*
 * Builds the thread table for the process viewer and works out each thread's share of the
 * processor. rova_thread_enumerate takes a kernel snapshot, writes it into one heap item per
 * thread, then drops items without the current tick stamp and computes percentages from the
 * difference to the pass before. The items stand in an array for access by position and in a hash
 * map for lookup by handle, and both must change together. Rates need two passes before they mean
 * anything.
 */
#include <cstring>

#include "hal/rova_hal_interrupt.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/core/memmgr_heap.h"
#include "rova/core/thread.h"
#include "rova/port/kport.h"

namespace {

constexpr size_t kInitialBuckets = 16;

struct MapEntry {
    RovaThreadId key;
    RovaThreadListItem* item;
    MapEntry* next;
};

// Hash map from thread handle to list item, chained, resized by load.
struct ThreadMap {
    MapEntry** buckets;
    size_t bucket_count;
    size_t count;
};

// The mask replaces a modulo and needs bucket_count to be a power of two. That holds because the
// map starts at 16 and is only doubled or halved. With 16 buckets the mask is 15, so handle 0x128
// lands in bucket 8.
size_t bucket_of(const ThreadMap& map, RovaThreadId key) {
    uintptr_t h = reinterpret_cast<uintptr_t>(key);
    return (size_t)((h ^ (h << 11)) & (map.bucket_count - 1));
}

void map_init(ThreadMap& map, size_t buckets) {
    map.buckets = static_cast<MapEntry**>(rova_calloc(buckets, sizeof(MapEntry*)));
    map.bucket_count = buckets;
    map.count = 0;
}

// Relinks the existing entries into a new bucket array, so pointers to entries stay valid and only
// the old array is freed.
void map_rehash(ThreadMap& map, size_t buckets) {
    ThreadMap next;
    map_init(next, buckets);
    for(size_t i = 0; i < map.bucket_count; i++) {
        MapEntry* e = map.buckets[i];
        while(e) {
            // Saved first, since the relinking below overwrites e->next.
            MapEntry* following = e->next;
            size_t b = bucket_of(next, e->key);
            e->next = next.buckets[b];
            next.buckets[b] = e;
            e = following;
        }
    }
    next.count = map.count;
    rova_free(map.buckets);
    map = next;
}

RovaThreadListItem* map_get(const ThreadMap& map, RovaThreadId key) {
    for(MapEntry* e = map.buckets[bucket_of(map, key)]; e; e = e->next) {
        if(e->key == key) return e->item;
    }
    return nullptr;
}

// Adds without looking for the key, so a duplicate would hide the older entry. get_or_insert looks
// the key up before it calls this.
void map_put(ThreadMap& map, RovaThreadId key, RovaThreadListItem* item) {
    MapEntry* e = static_cast<MapEntry*>(rova_malloc(sizeof(MapEntry)));
    size_t b = bucket_of(map, key);
    e->key = key;
    e->item = item;
    e->next = map.buckets[b];
    map.buckets[b] = e;
    map.count++;
    // Grows past three quarters full: with 16 buckets the 13th entry makes it 32.
    if(map.count > map.bucket_count * 3 / 4) map_rehash(map, map.bucket_count * 2);
}

void map_erase(ThreadMap& map, RovaThreadId key) {
    // Pointing at the link rather than the entry lets a chain's head and a later entry be removed
    // by the same assignment.
    MapEntry** pp = &map.buckets[bucket_of(map, key)];
    while(*pp) {
        if((*pp)->key == key) {
            MapEntry* dead = *pp;
            *pp = dead->next;
            rova_free(dead);
            map.count--;
            break;
        }
        pp = &(*pp)->next;
    }
    // The shrink limit lies well below the growth limit, so adding and removing one entry does not
    // resize back and forth. 32 buckets fall to 16 when 7 entries are left.
    if(map.bucket_count > kInitialBuckets && map.count < map.bucket_count / 4) {
        map_rehash(map, map.bucket_count / 2);
    }
}

// Frees entries and buckets but leaves the fields as they were, so the map needs map_init before
// any further use.
void map_clear(ThreadMap& map) {
    for(size_t i = 0; i < map.bucket_count; i++) {
        MapEntry* e = map.buckets[i];
        while(e) {
            MapEntry* next = e->next;
            rova_free(e);
            e = next;
        }
    }
    rova_free(map.buckets);
}

} // namespace

struct RovaThreadList {
    RovaThreadListItem** items;
    size_t size;
    size_t capacity;
    ThreadMap search;
    uint64_t runtime_previous;
    uint64_t runtime_current;
    uint32_t isr_previous;
    uint32_t isr_current;
};

extern "C" {

RovaThreadList* rova_thread_list_alloc(void) {
    RovaThreadList* list = static_cast<RovaThreadList*>(rova_malloc(sizeof(RovaThreadList)));
    map_init(list->search, kInitialBuckets);
    return list;
}

void rova_thread_list_free(RovaThreadList* instance) {
    rova_check(instance);
    for(size_t i = 0; i < instance->size; i++)
        rova_free(instance->items[i]);
    rova_free(instance->items);
    map_clear(instance->search);
    rova_free(instance);
}

size_t rova_thread_list_size(const RovaThreadList* instance) {
    rova_check(instance);
    return instance->size;
}

RovaThreadListItem* rova_thread_list_get_at(RovaThreadList* instance, size_t position) {
    rova_check(instance);
    rova_check(position < instance->size);
    return instance->items[position];
}

static RovaThreadListItem* get_or_insert(RovaThreadList* instance, RovaThreadId id) {
    RovaThreadListItem* item = map_get(instance->search, id);
    if(item) return item;
    item = static_cast<RovaThreadListItem*>(rova_malloc(sizeof(RovaThreadListItem)));
    // The item carries its key, so that dropping it also finds its map entry.
    item->thread = id;
    if(instance->size == instance->capacity) {
        instance->capacity = instance->capacity ? instance->capacity * 2 : 16;
        instance->items = static_cast<RovaThreadListItem**>(
            rova_realloc(instance->items, instance->capacity * sizeof(RovaThreadListItem*)));
    }
    instance->items[instance->size++] = item;
    map_put(instance->search, id, item);
    return item;
}

RovaThreadListItem* rova_thread_list_get_or_insert(RovaThreadList* instance, RovaThread* thread) {
    rova_check(instance);
    return get_or_insert(instance, static_cast<RovaThreadId>(thread));
}

float rova_thread_list_get_isr_time(RovaThreadList* instance) {
    rova_check(instance);
    uint64_t runtime = instance->runtime_current - instance->runtime_previous;
    // Unsigned subtraction stays right over one wrap of the 32-bit counter: going from 0xFFFFFFF0
    // to 0x10 gives 32.
    uint32_t isr = instance->isr_current - instance->isr_previous;
    if(runtime == 0) return 0.0f;
    return (float)isr / (float)runtime;
}

bool rova_thread_enumerate(RovaThreadList* instance) {
    rova_check(instance);
    rova_check(!rova_kernel_is_irq_or_masked());

    rova_kernel_lock();
    uint32_t tick = rova_get_tick();
    size_t capacity = kport_task_count();
    KPortTaskStatus* snapshot = static_cast<KPortTaskStatus*>(rova_calloc(capacity, sizeof(KPortTaskStatus)));
    uint64_t total_runtime = 0;
    size_t count = kport_task_snapshot(snapshot, capacity, &total_runtime);

    for(size_t i = 0; i < count; i++) {
        const KPortTaskStatus& task = snapshot[i];
        RovaThreadId id = static_cast<RovaThreadId>(task.handle);
        RovaThreadListItem* item = get_or_insert(instance, id);
        item->thread = id;
        item->app_id = rova_thread_get_appid(id);
        item->name = task.name;
        item->priority = (RovaThreadPriority)task.current_priority;
        item->stack_address = reinterpret_cast<uintptr_t>(task.stack_base);
        size_t heap = memmgr_heap_get_thread_memory(id);
        item->heap = heap == MEMMGR_HEAP_UNKNOWN ? 0 : heap;
        item->stack_size = task.stack_words * 4U;
        item->stack_min_free = task.stack_high_water;
        item->state = kport_task_state_name(task.state);
        // Must come before the new reading is stored; the other way round, both fields would hold
        // the new value and the difference would be 0.
        item->counter_previous = item->counter_current;
        item->counter_current = task.runtime_counter;
        item->tick = tick;
    }
    rova_free(snapshot);

    instance->runtime_previous = instance->runtime_current;
    instance->runtime_current = total_runtime;
    instance->isr_previous = instance->isr_current;
    instance->isr_current = rova_hal_interrupt_get_time_in_isr_total();

    // Compacts the array in place: kept never exceeds i, so survivors only move towards the front,
    // over slots already read.
    size_t kept = 0;
    for(size_t i = 0; i < instance->size; i++) {
        RovaThreadListItem* item = instance->items[i];
        if(item->tick != tick) {
            // The map entry goes first, because its key is read from the item that is freed next.
            map_erase(instance->search, item->thread);
            rova_free(item);
            continue;
        }
        instance->items[kept++] = item;
        uint64_t runtime = instance->runtime_current - instance->runtime_previous;
        uint64_t counter = item->counter_current - item->counter_previous;
        // A zero counter is taken as no sample, and a zero runtime would mean dividing by zero.
        if(item->counter_current == item->counter_previous || item->counter_current == 0 ||
           item->counter_previous == 0 || runtime == 0) {
            item->cpu = 0.0f;
        } else {
            item->cpu = (float)counter / (float)runtime * 100.0f;
            // Implausible shares are shown as 0. A counter that went back, say from 900 to 100,
            // wraps to a huge unsigned difference and is caught here, while 500 out of a runtime
            // of 2000 gives 25 and stays.
            if(item->cpu > 200.0f) item->cpu = 0.0f;
        }
    }
    instance->size = kept;

    rova_kernel_unlock();
    return true;
}

} // extern "C"
