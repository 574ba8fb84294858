/*
 * Keeps a registry of named pointers through which one part of the system publishes an object and
 * others wait for it. A mutex guards the hash table, while an event flag in each record signals
 * that its data is set. Opening a missing name creates an empty entry and waits, and a later
 * create fills that same entry and wakes the waiters. The holder count covers waiting and
 * successful opens alike, and destroy refuses while it is above zero. Initialisation must run once
 * before any other use of the registry.
 */
#include "rova/core/record.h"

#include <string.h>

#include "rova/core/check.h"
#include "rova/core/event_flag.h"
#include "rova/core/memmgr.h"
#include "rova/core/mutex.h"

namespace {

constexpr uint32_t kRecordFlagReady = 1U << 0;
constexpr size_t kMinBuckets = 16;

struct RovaRecordData {
    RovaEventFlag* flags;
    void* data;
    // Counts opens not yet closed, including those still waiting for the data.
    size_t holders_count;
};

struct Entry {
    char* name;
    RovaRecordData record;
    Entry* next;
};

// Hash map from name to entry, with chaining. Entries never move, so a
// record stays put while the table grows or shrinks around it.
struct RovaRecord {
    RovaMutex* mutex;
    Entry** buckets;
    size_t bucket_count;
    size_t count;
};

RovaRecord* g_records = nullptr;

size_t hash_of(const char* name) {
    return rova_record_hash(name);
}

// Relinks the existing entries into a new bucket array without allocating or moving them, so
// record pointers held by waiting threads stay valid.
void rehash(RovaRecord* r, size_t bucket_count) {
    Entry** buckets = static_cast<Entry**>(rova_calloc(bucket_count, sizeof(Entry*)));
    for(size_t i = 0; i < r->bucket_count; i++) {
        Entry* e = r->buckets[i];
        while(e) {
            // Saved first, because relinking overwrites e->next.
            Entry* next = e->next;
            size_t at = hash_of(e->name) % bucket_count;
            e->next = buckets[at];
            buckets[at] = e;
            e = next;
        }
    }
    rova_free(r->buckets);
    r->buckets = buckets;
    r->bucket_count = bucket_count;
}

// Returns the pointer that leads to the match, or the null link at the end of the chain. One
// result thus serves lookup, appending and unlinking.
Entry** find_link(RovaRecord* r, const char* name) {
    Entry** link = &r->buckets[hash_of(name) % r->bucket_count];
    while(*link && strcmp((*link)->name, name) != 0) link = &(*link)->next;
    return link;
}

RovaRecordData* find(RovaRecord* r, const char* name) {
    Entry* e = *find_link(r, name);
    return e ? &e->record : nullptr;
}

RovaRecordData* find_or_create(RovaRecord* r, const char* name) {
    Entry** link = find_link(r, name);
    if(*link) return &(*link)->record;
    Entry* e = static_cast<Entry*>(rova_malloc(sizeof(Entry)));
    e->name = rova_strdup(name);
    e->record = RovaRecordData{rova_event_flag_alloc(), nullptr, 0};
    e->next = nullptr;
    *link = e;
    // With 16 buckets, 12 entries still fit (48 is not above 48); the 13th gives 52 and doubles
    // the table to 32.
    r->count++;
    // Upper limit: three entries for every four buckets.
    if(r->count * 4 > r->bucket_count * 3) rehash(r, r->bucket_count * 2);
    return &e->record;
}

// The name must be present, since the link is followed unchecked, and the holder count must be
// zero, so that no open is waiting on the flags freed here.
void erase(RovaRecord* r, const char* name) {
    Entry** link = find_link(r, name);
    Entry* e = *link;
    *link = e->next;
    // With 32 buckets, 4 entries stay (32 is not below 32); dropping to 3 gives 24 and halves the
    // table. That is far below the growth limit of 16 buckets, so the size does not flip back and
    // forth.
    r->count--;
    rova_event_flag_free(e->record.flags);
    rova_free(e->name);
    rova_free(e);
    // Lower limit: one entry for every eight buckets.
    if(r->bucket_count > kMinBuckets && r->count * 8 < r->bucket_count) rehash(r, r->bucket_count / 2);
}

// Holds the registry mutex for its scope, early returns included. The mutex is not recursive, so
// code inside such a scope must use the helpers that take the registry, not the public functions
// that lock.
class Locked {
public:
    explicit Locked(const char* name) {
        rova_check(name);
        rova_check(g_records, "Records are not initialised");
        rova_check(rova_mutex_acquire(g_records->mutex, RovaWaitForever) == RovaStatusOk);
    }
    ~Locked() {
        rova_check(rova_mutex_release(g_records->mutex) == RovaStatusOk);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    RovaRecord* registry() const {
        return g_records;
    }
};

} // namespace

extern "C" {

void rova_record_init(void) {
    rova_check(!g_records);
    RovaRecord* r = static_cast<RovaRecord*>(rova_malloc(sizeof(RovaRecord)));
    r->mutex = rova_mutex_alloc(RovaMutexTypeNormal);
    r->buckets = static_cast<Entry**>(rova_calloc(kMinBuckets, sizeof(Entry*)));
    r->bucket_count = kMinBuckets;
    r->count = 0;
    // Set last, so the pointer never refers to a partly built registry.
    g_records = r;
}

void rova_record_create(const char* name, void* data) {
    Locked r(name);
    rova_check(data);
    RovaRecordData* record = find_or_create(r.registry(), name);
    // The entry may already exist because an open is waiting for it; only non-null data marks it
    // as published. That is why null data is rejected above.
    rova_check(record->data == nullptr, "Record already exists");
    record->data = data;
    // The data must be stored before this, as a waiter reads it without the lock once the flag is
    // up.
    rova_event_flag_set(record->flags, kRecordFlagReady);
}

void* rova_record_open(const char* name) {
    RovaRecordData* record;
    {
        Locked r(name);
        record = find_or_create(r.registry(), name);
        // Counted before the wait, so destroy cannot free the flags this thread is about to wait
        // on.
        record->holders_count++;
    }
    // Never with the registry locked: creators must get in while we wait.
    uint32_t flags = rova_event_flag_wait(record->flags, kRecordFlagReady, RovaFlagNoClear, RovaWaitForever);
    rova_check(flags == kRecordFlagReady);
    // Holding the record keeps it from being destroyed, so it is still there.
    return record->data;
}

// Never waits and never creates an entry. The holder count rises only on success, so a null result
// must not be matched by a close.
void* rova_record_try_open(const char* name) {
    Locked r(name);
    RovaRecordData* record = find(r.registry(), name);
    if(!record || !(rova_event_flag_get(record->flags) & kRecordFlagReady)) return nullptr;
    record->holders_count++;
    return record->data;
}

void rova_record_close(const char* name) {
    Locked r(name);
    RovaRecordData* record = find(r.registry(), name);
    rova_check(record, "Record does not exist");
    rova_check(record->holders_count > 0, "Record closed more often than opened");
    record->holders_count--;
}

// Also true for an entry made by an open that is still waiting for its data.
bool rova_record_exists(const char* name) {
    Locked r(name);
    return find(r.registry(), name) != nullptr;
}

// Returns false and changes nothing while holders remain; an unknown name is a failed check.
bool rova_record_destroy(const char* name) {
    Locked r(name);
    RovaRecordData* record = find(r.registry(), name);
    rova_check(record, "Record does not exist");
    if(record->holders_count != 0) return false;
    erase(r.registry(), name);
    return true;
}

uint32_t rova_record_hash(const char* name) {
    // FNV-1a
    uint32_t h = 2166136261U;
    // Bytes are read as unsigned so values above 127 are not sign-extended: 0xC3 is mixed in as
    // 0xC3, not 0xFFFFFFC3, whatever the signedness of char.
    for(const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
        h = (h ^ *p) * 16777619U;
    }
    return h;
}

} // extern "C"
