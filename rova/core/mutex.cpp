/*
 * Wraps the kernel port's normal and recursive mutexes with status codes, event loop notification
 * and a record of which mutexes exist. Allocation links a mutex into a global doubly linked list
 * and freeing unlinks it, both in critical sections, so the list can be searched for one held by a
 * given thread. Acquire and release notify the link after the port call succeeds. Ownership is not
 * stored here but asked of the port each time.
 */
#include "rova/core/mutex.h"

#include "rova/core/mutex_i.h"

#include "rova/core/check.h"
#include "rova/core/event_loop_link_i.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/port/kport.h"

struct RovaMutex {
    KPortMutexStatic container;
    RovaEventLoopLink event_loop_link;
    RovaMutexType type;
    // Every mutex, so a thread that ends can be told which one it still holds.
    RovaMutex* prev;
    RovaMutex* next;
};

namespace {

// Head of the list, newest mutex first. Read and changed only inside a critical section.
RovaMutex* all_mutexes = nullptr;

void list_add(RovaMutex* m) {
    RovaCriticalGuard critical;
    m->prev = nullptr;
    m->next = all_mutexes;
    if(all_mutexes) all_mutexes->prev = m;
    all_mutexes = m;
}

// A null prev marks the head, so in that case the list head moves on instead of a neighbour's
// next. The removed mutex keeps its stale links, which is harmless only because its memory is
// freed next.
void list_remove(RovaMutex* m) {
    RovaCriticalGuard critical;
    if(m->prev) {
        m->prev->next = m->next;
    } else {
        all_mutexes = m->next;
    }
    if(m->next) m->next->prev = m->prev;
}

KPortMutexHandle handle(RovaMutex* m) {
    return reinterpret_cast<KPortMutexHandle>(&m->container);
}

RovaEventLoopLink* mutex_get_link(RovaEventLoopObject* object) {
    return &static_cast<RovaMutex*>(const_cast<void*>(object))->event_loop_link;
}

// The event is ignored: a mutex is ready exactly when it has no owner.
bool mutex_get_level(RovaEventLoopObject* object, RovaEventLoopEvent) {
    return rova_mutex_get_owner(static_cast<RovaMutex*>(const_cast<void*>(object))) == nullptr;
}

} // namespace

extern "C" const RovaEventLoopContract rova_mutex_event_loop_contract = {
    .get_link = mutex_get_link,
    .get_level = mutex_get_level,
};

extern "C" {

RovaMutex* rova_mutex_alloc(RovaMutexType type) {
    rova_check(!rova_kernel_is_irq_or_masked());
    if(type != RovaMutexTypeNormal && type != RovaMutexTypeRecursive) rova_crash();
    RovaMutex* m = static_cast<RovaMutex*>(rova_malloc(sizeof(RovaMutex)));
    m->type = type;
    kport_mutex_create_static(type == RovaMutexTypeRecursive, &m->container);
    // Listed only once the port mutex exists, because a search of the list asks the port for each
    // holder.
    list_add(m);
    return m;
}

void rova_mutex_free(RovaMutex* instance) {
    rova_check(!rova_kernel_is_irq_or_masked());
    rova_check(instance);
    ROVA_EVENT_LOOP_LINK_CHECK_FREE(instance->event_loop_link);
    // Unlinked before the port mutex is deleted, so a concurrent search cannot query a dead one.
    list_remove(instance);
    kport_mutex_delete(handle(instance));
    rova_free(instance);
}

RovaStatus rova_mutex_acquire(RovaMutex* instance, uint32_t timeout) {
    rova_check(instance);
    if(kport_in_isr()) return RovaStatusErrorISR;
    if(!kport_mutex_take(handle(instance), timeout)) {
        return timeout ? RovaStatusErrorTimeout : RovaStatusErrorResource;
    }
    rova_event_loop_link_notify(&instance->event_loop_link, RovaEventLoopEventOut);
    return RovaStatusOk;
}

RovaStatus rova_mutex_release(RovaMutex* instance) {
    rova_check(instance);
    if(kport_in_isr()) return RovaStatusErrorISR;
    KPortTaskHandle holder = kport_mutex_holder(handle(instance));
    // Releasing a mutex nobody holds is reported as a status, not a failed check.
    if(!holder) return RovaStatusErrorResource;
    // Before the scheduler starts the holder is not compared with a current task. For a recursive
    // mutex the decision is left to the port's give call.
    if(instance->type == RovaMutexTypeNormal && kport_scheduler_state() != KPortSchedulerNotStarted) {
        // Only the holder may release a normal mutex; anything else is a programming error.
        rova_check(holder == kport_task_current());
    }
    if(!kport_mutex_give(handle(instance))) return RovaStatusErrorResource;
    rova_event_loop_link_notify(&instance->event_loop_link, RovaEventLoopEventIn);
    return RovaStatusOk;
}

// Returns the most recently allocated match when the thread holds several. The critical section
// keeps the links stable during the walk, but the result is not protected after it ends.
RovaMutex* rova_mutex_held_by(RovaThreadId thread) {
    RovaCriticalGuard critical;
    for(RovaMutex* m = all_mutexes; m; m = m->next) {
        if(rova_mutex_get_owner(m) == thread) return m;
    }
    return nullptr;
}

RovaThreadId rova_mutex_get_owner(RovaMutex* instance) {
    rova_check(instance);
    return static_cast<RovaThreadId>(kport_mutex_holder(handle(instance)));
}

} // extern "C"
