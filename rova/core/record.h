/**
 * Record registry: services publish their objects under fixed names; other
 * threads open a record by name, which waits until the record has data, so
 * services may start in any order.
 */
#pragma once

#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the registry; once, during kernel initialisation. */
void rova_record_init(void);
/* Publishes data (not null) under name and wakes every thread waiting to open
 * it. A name carries data at most once. */
void rova_record_create(const char* name, void* data);
/* Counts one holder and waits without limit until the record has data. */
void* rova_record_open(const char* name);
/* The data, counted as one holder, when the record was created; null
 * otherwise, without waiting and without adding an entry. For callers that
 * must not wait on a service that may itself wait on them. */
void* rova_record_try_open(const char* name);
/* Gives back a handle from rova_record_open or rova_record_try_open. */
void rova_record_close(const char* name);
/* True once anyone created or started waiting to open the name. */
bool rova_record_exists(const char* name);
/* Removes the record; false, changing nothing, while it has holders. The
 * record must exist. The object itself stays with its owner. */
bool rova_record_destroy(const char* name);
/* The registry's hash of a name (FNV-1a, 32 bits), for other small tables. */
uint32_t rova_record_hash(const char* name);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/** Borrows the record `name` for a scope: opened (waiting for it) and closed on every path out. */
template <typename T>
class RovaRecordHold {
public:
    explicit RovaRecordHold(const char* name)
        : name_(name)
        , object_(static_cast<T*>(rova_record_open(name))) {
    }
    ~RovaRecordHold() {
        rova_record_close(name_);
    }
    RovaRecordHold(const RovaRecordHold&) = delete;
    RovaRecordHold& operator=(const RovaRecordHold&) = delete;
    T* get() const {
        return object_;
    }

private:
    const char* name_;
    T* object_;
};
#endif
