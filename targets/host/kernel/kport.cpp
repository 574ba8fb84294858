// Host kernel port: a single-runner priority scheduler on host threads.
//
// Every task has its own host thread, but only the task named by K.current may
// run; all others wait on their own condition variable. Switches happen inside
// kernel calls, under the kernel lock K.m. Host threads that model hardware
// enter through kport_isr_run(), which holds the interrupt lock: critical
// sections take the same lock, so they shut interrupts out. Wake-ups from
// interrupts and from the tick only mark a pending preemption, honoured at the
// running task's next kernel call (or at once when the CPU idles).

#include "targets/host/kernel/kport_host.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

constexpr uint32_t kTaskMagic = 0x7A5C0DE1U;
constexpr uint8_t kStackPaint = 0xA5;
// Host code needs far more stack than the device; the nominal size drives the
// accounting and host usage is scaled down by this factor for the watermark.
constexpr size_t kHostStackScale = 8;
constexpr size_t kHostStackSlack = 256 * 1024;
constexpr uint64_t kForever = UINT64_MAX;
constexpr unsigned kSpinMicroseconds = 100;

[[noreturn]] void fatal(const char* message);

struct Task;

// Intrusive doubly linked list node; a task has one for the scheduler lists
// (ready, delayed) and one for the object it waits on.
struct Node {
    Task* owner = nullptr;
    Node* prev = nullptr;
    Node* next = nullptr;
    struct List* list = nullptr;
};

struct List {
    Node* head = nullptr;
    Node* tail = nullptr;
    uint32_t count = 0;

    bool empty() const {
        return head == nullptr;
    }
    void push_back(Node* n) {
        n->list = this;
        n->next = nullptr;
        n->prev = tail;
        if(tail)
            tail->next = n;
        else
            head = n;
        tail = n;
        count++;
    }
    void push_front(Node* n) {
        n->list = this;
        n->prev = nullptr;
        n->next = head;
        if(head)
            head->prev = n;
        else
            tail = n;
        head = n;
        count++;
    }
    void insert_before(Node* pos, Node* n) {
        if(!pos) {
            push_back(n);
            return;
        }
        n->list = this;
        n->next = pos;
        n->prev = pos->prev;
        if(pos->prev)
            pos->prev->next = n;
        else
            head = n;
        pos->prev = n;
        count++;
    }
    void remove(Node* n) {
        if(n->prev)
            n->prev->next = n->next;
        else
            head = n->next;
        if(n->next)
            n->next->prev = n->prev;
        else
            tail = n->prev;
        n->prev = n->next = nullptr;
        n->list = nullptr;
        count--;
    }
};

void unlink(Node* n) {
    if(n->list) n->list->remove(n);
}

struct Mutex;

// Host-side resources of a task; owned by its host thread, outlives the TCB.
struct HostCtx {
    std::condition_variable cv;
    std::atomic<bool> deleted{false};
    Task* task = nullptr;
    uint8_t* stack_low = nullptr; // lowest painted byte
    uint8_t* stack_top = nullptr; // stack pointer at entry
};

enum WakeReason : uint8_t {
    WakeNone = 0,
    WakeObject = 1,
    WakeTimeout = 2,
};

enum NotifyState : uint8_t {
    NotifyIdle = 0,
    NotifyWaiting = 1,
    NotifyReceived = 2,
};

struct Task {
    uint32_t magic;
    char name[KPORT_TASK_NAME_MAX];
    uint32_t base_priority;
    uint32_t priority;
    KPortTaskState state;
    bool suspended;
    Node sched_node; // ready list or delayed list
    Node event_node; // wait list of an object
    uint64_t wake_tick;
    WakeReason wake_reason;
    Mutex* waiting_mutex;
    void* tls;
    uint32_t notify_value[KPORT_NOTIFY_SLOTS];
    NotifyState notify_state[KPORT_NOTIFY_SLOTS];
    // Event group wait parameters and result.
    uint32_t eg_bits;
    bool eg_all;
    bool eg_clear;
    uint32_t eg_result;
    uint32_t* stack_base;
    uint32_t stack_words;
    KPortTaskEntry entry;
    void* param;
    HostCtx* host;
    uint64_t runtime_us;
    uint64_t run_start_us;
    Mutex* held_mutexes;
    Task* all_next;
    Task* all_prev;
    uint32_t stack_high_water_cache;
};
static_assert(sizeof(Task) <= sizeof(KPortTaskStatic), "KPortTaskStatic too small");

// Wait list: tasks ordered by priority, first in first out within one.
struct WaitList {
    List list;

    void insert(Task* t) {
        Node* pos = list.head;
        while(pos && pos->owner->priority >= t->priority)
            pos = pos->next;
        list.insert_before(pos, &t->event_node);
    }
    Task* first() const {
        return list.head ? list.head->owner : nullptr;
    }
    bool empty() const {
        return list.empty();
    }
};

struct Queue {
    uint32_t length;
    uint32_t item_size;
    uint8_t* storage;
    uint32_t head; // next to read
    uint32_t count;
    WaitList senders;
    WaitList receivers;
};
static_assert(sizeof(Queue) <= sizeof(KPortQueueStatic), "KPortQueueStatic too small");

struct Semaphore {
    uint32_t max;
    uint32_t count;
    WaitList takers;
};
static_assert(sizeof(Semaphore) <= sizeof(KPortSemaphoreStatic), "KPortSemaphoreStatic too small");

struct Mutex {
    bool recursive;
    Task* holder;
    uint32_t depth;
    WaitList waiters;
    Mutex* next_held;
};
static_assert(sizeof(Mutex) <= sizeof(KPortMutexStatic), "KPortMutexStatic too small");

struct EventGroup {
    uint32_t bits;
    WaitList waiters;
};
static_assert(sizeof(EventGroup) <= sizeof(KPortEventGroupStatic), "KPortEventGroupStatic too small");

struct Stream {
    size_t size; // capacity in bytes; storage holds size + 1
    size_t trigger;
    uint8_t* storage;
    size_t head;
    size_t tail;
    WaitList readers;
    WaitList writers;
};
static_assert(sizeof(Stream) <= sizeof(KPortStreamStatic), "KPortStreamStatic too small");

struct Timer {
    uint32_t magic;
    char name[KPORT_TASK_NAME_MAX];
    uint32_t period;
    bool auto_reload;
    bool active;
    void* id;
    KPortTimerCallback callback;
    uint64_t expiry;
    Timer* next_active;
};
static_assert(sizeof(Timer) <= sizeof(KPortTimerStatic), "KPortTimerStatic too small");

enum TimerCommandKind : uint32_t {
    TimerCmdStart,
    TimerCmdStop,
    TimerCmdChangePeriod,
    TimerCmdReset,
    TimerCmdDelete,
    TimerCmdPendCall,
};

struct TimerCommand {
    TimerCommandKind kind;
    Timer* timer;
    uint64_t issued;
    uint32_t value;
    KPortPendedCall call;
    void* param1;
};

struct Kernel {
    std::mutex m;
    std::atomic<Task*> current{nullptr};
    List ready[KPORT_MAX_PRIORITIES];
    uint32_t ready_bitmap = 0;
    List delayed; // sorted by wake_tick
    Task* all_head = nullptr;
    size_t task_count = 0;
    int suspend_nesting = 0;
    std::atomic<bool> preempt_pending{false};
    std::atomic<bool> slice_pending{false};
    std::atomic<KPortSchedulerState> state{KPortSchedulerNotStarted};
    KPortConfig config{};
    KPortHostConfig host{};
    bool virtual_time = false;
    std::atomic<uint64_t> virtual_us{0};
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    std::condition_variable systick_cv;
    std::condition_variable shutdown_cv;
    bool shutdown = false;
    std::recursive_mutex irq_lock;
    std::atomic<int> isr_sources{0};
    std::atomic<uint64_t> isr_time_us{0};
    Task* idle = nullptr;
    Task* timer_task = nullptr;
    Queue* timer_queue = nullptr;
    Timer* active_timers = nullptr; // sorted by expiry
    bool all_blocked_reported = false;
};

Kernel& K = *new Kernel; // never destroyed: host threads may outlive static destruction

thread_local Task* tl_self = nullptr;
thread_local bool tl_in_isr = false;
thread_local uint32_t tl_exception = 0;
thread_local int tl_critical = 0;
thread_local int tl_primask = 0;

using Lock = std::unique_lock<std::mutex>;

// Stands for the start-up code as a mutex holder before the scheduler runs.
Task& boot_task() {
    static Task t = [] {
        Task b{};
        b.magic = kTaskMagic;
        strcpy(b.name, "main");
        b.state = KPortTaskRunning;
        return b;
    }();
    return t;
}

Task* caller() {
    if(tl_self) return tl_self;
    return K.state.load() == KPortSchedulerNotStarted ? &boot_task() : nullptr;
}

void fatal(const char* message) {
    if(K.config.fatal) K.config.fatal(message);
    fprintf(stderr, "kport: %s\n", message);
    abort();
}

uint64_t real_us() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now() - K.t0)
        .count();
}

uint64_t clock_us() {
    return K.virtual_time ? K.virtual_us.load(std::memory_order_relaxed) : real_us();
}

uint64_t tick_now() {
    return (uint64_t)K.host.start_tick + clock_us() / 1000U;
}

// Deadline for a relative timeout, 64-bit so it never wraps.
uint64_t deadline_after(uint32_t ticks) {
    return ticks == KPORT_WAIT_FOREVER ? kForever : tick_now() + ticks;
}

Task* as_task(KPortTaskHandle h) {
    Task* t = reinterpret_cast<Task*>(h);
    if(!t || t->magic != kTaskMagic) fatal("invalid task handle");
    return t;
}

// ---- Ready lists -----------------------------------------------------------

void ready_push(Task* t, bool front) {
    t->state = KPortTaskReady;
    List& l = K.ready[t->priority];
    if(front)
        l.push_front(&t->sched_node);
    else
        l.push_back(&t->sched_node);
    K.ready_bitmap |= 1U << t->priority;
}

void sched_unlink(Task* t) {
    Node* n = &t->sched_node;
    if(!n->list) return;
    List* l = n->list;
    l->remove(n);
    if(l >= &K.ready[0] && l < &K.ready[KPORT_MAX_PRIORITIES] && l->empty()) {
        K.ready_bitmap &= ~(1U << (uint32_t)(l - &K.ready[0]));
    }
}

int highest_ready_priority() {
    return K.ready_bitmap ? 31 - __builtin_clz(K.ready_bitmap) : -1;
}

Task* pop_highest_ready() {
    int p = highest_ready_priority();
    if(p < 0) return nullptr;
    Task* t = K.ready[p].head->owner;
    sched_unlink(t);
    return t;
}

void delayed_insert(Task* t, uint64_t wake) {
    t->wake_tick = wake;
    Node* pos = K.delayed.head;
    while(pos && pos->owner->wake_tick <= wake)
        pos = pos->next;
    K.delayed.insert_before(pos, &t->sched_node);
    K.systick_cv.notify_one();
}

bool in_delayed(Task* t) {
    return t->sched_node.list == &K.delayed;
}

void wake_current_cpu() {
    Task* c = K.current.load();
    if(c && c->host) c->host->cv.notify_one();
}

// Makes a blocked task ready; notes a pending preemption when it outranks the running task.
void wake(Task* t, WakeReason reason) {
    unlink(&t->event_node);
    if(in_delayed(t)) sched_unlink(t);
    t->wake_reason = reason;
    if(t->suspended) {
        t->state = KPortTaskSuspended;
        return;
    }
    ready_push(t, false);
    Task* c = K.current.load();
    if(c && t->priority > c->priority) {
        K.preempt_pending.store(true);
        wake_current_cpu();
    }
}

void process_timeouts() {
    uint64_t now = tick_now();
    while(K.delayed.head && K.delayed.head->owner->wake_tick <= now) {
        wake(K.delayed.head->owner, WakeTimeout);
    }
}

void account_switch(Task* from, Task* to) {
    uint64_t now = real_us();
    if(from) from->runtime_us += now - from->run_start_us;
    to->run_start_us = now;
}

void host_thread_exit(HostCtx* h);

// The calling task gives the CPU to `next` and waits until it is chosen again.
// CPUs this process may run on (taskset and cgroup-limited runners count less).
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if(sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return (unsigned)CPU_COUNT(&set);
}

// A task that just gave the CPU away spins briefly before sleeping: in a
// request/reply exchange the CPU comes back within microseconds, and a host
// futex wake-up costs far more than that. Only with cores to spare.
bool spin_until_current(Lock& lk, Task* self, HostCtx* h) {
    static const bool enabled = usable_cpus() >= 4 && !RUNNING_ON_VALGRIND;
    if(!enabled) return false;
    lk.unlock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
    bool mine = false;
    for(unsigned i = 0;; i++) {
        if(K.current.load(std::memory_order_acquire) == self || h->deleted.load(std::memory_order_acquire)) {
            mine = true;
            break;
        }
        if((i & 63U) == 63U && std::chrono::steady_clock::now() >= until) break;
        __builtin_ia32_pause();
    }
    lk.lock();
    return mine;
}

void switch_to(Lock& lk, Task* self, Task* next) {
    account_switch(self, next);
    next->state = KPortTaskRunning;
    K.current.store(next);
    next->host->cv.notify_one();
    HostCtx* h = self->host;
    if(!spin_until_current(lk, self, h) || (K.current.load() != self && !h->deleted)) {
        h->cv.wait(lk, [&] { return K.current.load() == self || h->deleted; });
    }
    if(h->deleted) {
        lk.unlock();
        host_thread_exit(h);
    }
}

// Picks the highest ready task; `self` must already be in its new list.
void reschedule(Lock& lk, Task* self) {
    Task* next = pop_highest_ready();
    if(!next) fatal("no task ready (idle task missing)");
    if(next == self) {
        self->state = KPortTaskRunning;
        return;
    }
    switch_to(lk, self, next);
}

bool switching_allowed() {
    return K.state.load() == KPortSchedulerRunning && K.suspend_nesting == 0 && tl_critical == 0;
}

// Kernel-call preemption point for the running task.
void preempt_point(Lock& lk) {
    Task* self = tl_self;
    if(!self || K.current.load() != self) return;
    process_timeouts();
    if(!switching_allowed()) return;
    int hp = highest_ready_priority();
    bool slice = K.slice_pending.exchange(false);
    K.preempt_pending.store(false);
    if(hp > (int)self->priority) {
        ready_push(self, true);
        reschedule(lk, self);
    } else if(slice && hp == (int)self->priority) {
        ready_push(self, false);
        reschedule(lk, self);
    }
}

void check_task_context(const char* what) {
    if(tl_in_isr) fatal(what);
    if(K.state.load() != KPortSchedulerNotStarted && tl_self != K.current.load()) {
        fatal("kernel call from a host thread that is not the running task");
    }
}

// Blocks the running task until woken, its deadline passes, or a spurious
// wake-up (suspend/resume). Callers re-check their condition in a loop.
WakeReason block(Lock& lk, WaitList* wl, uint64_t deadline) {
    Task* self = tl_self;
    if(K.state.load() != KPortSchedulerRunning || !self) fatal("blocking call before the scheduler runs");
    if(K.suspend_nesting) fatal("blocking call with the scheduler suspended");
    if(tl_critical) fatal("blocking call inside a critical section");
    if(self == K.idle) fatal("the idle task must not block");
    if(deadline != kForever && deadline <= tick_now()) return WakeTimeout;
    self->wake_reason = WakeNone;
    if(wl) wl->insert(self);
    if(deadline != kForever) delayed_insert(self, deadline);
    self->state = KPortTaskBlocked;
    reschedule(lk, self);
    return self->wake_reason;
}

bool timed_out(uint64_t deadline) {
    return deadline != kForever && tick_now() >= deadline;
}

// Wakes the first waiter of a list; true when one was woken.
bool wake_first(WaitList& wl) {
    Task* t = wl.first();
    if(!t) return false;
    wake(t, WakeObject);
    return true;
}

// After a task-side operation that may have readied a higher-priority task.
void maybe_switch(Lock& lk) {
    if(tl_in_isr) return;
    preempt_point(lk);
}

bool isr_woke_higher() {
    Task* c = K.current.load();
    int hp = highest_ready_priority();
    return c && hp > (int)c->priority;
}

// ---- Priority inheritance --------------------------------------------------

void set_effective_priority(Task* t, uint32_t p);

uint32_t inherited_priority(Task* t) {
    uint32_t p = t->base_priority;
    for(Mutex* m = t->held_mutexes; m; m = m->next_held) {
        Task* w = m->waiters.first();
        if(w && w->priority > p) p = w->priority;
    }
    return p;
}

void recompute_priority(Task* t) {
    set_effective_priority(t, inherited_priority(t));
}

void set_effective_priority(Task* t, uint32_t p) {
    if(t->priority == p) return;
    t->priority = p;
    if(t->sched_node.list && t->sched_node.list != &K.delayed) {
        sched_unlink(t);
        ready_push(t, false);
    }
    if(t->event_node.list) {
        // Re-sort within the object's wait list.
        List* l = t->event_node.list;
        l->remove(&t->event_node);
        WaitList* wl = reinterpret_cast<WaitList*>(l);
        wl->insert(t);
    }
    if(t->waiting_mutex && t->waiting_mutex->holder) recompute_priority(t->waiting_mutex->holder);
    Task* c = K.current.load();
    if(c && t != c && t->state == KPortTaskReady && t->priority > c->priority) K.preempt_pending.store(true);
}

void mutex_unlink_held(Task* t, Mutex* m) {
    Mutex** pp = &t->held_mutexes;
    while(*pp && *pp != m)
        pp = &(*pp)->next_held;
    if(*pp) *pp = m->next_held;
    m->next_held = nullptr;
}

// ---- Host threads ----------------------------------------------------------

__attribute__((no_sanitize("address", "thread"))) __attribute__((noinline)) void paint_stack(HostCtx* h) {
    // Valgrind rightly objects to writes below the stack pointer; no watermark there.
    if(RUNNING_ON_VALGRIND) return;
    pthread_attr_t attr;
    if(pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    size_t guard = 0;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    uint8_t* sp = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    uint8_t* low = (uint8_t*)addr + guard + 4096;
    uint8_t* high = sp - 512;
    if(high <= low) return;
    for(volatile uint8_t* p = low; p < high; p++)
        *p = kStackPaint;
    h->stack_low = low;
    h->stack_top = sp;
}

__attribute__((no_sanitize("address", "thread"))) uint32_t measure_high_water(const Task* t) {
    HostCtx* h = t->host;
    uint32_t nominal = t->stack_words * 4U;
    if(!h || !h->stack_low) return nominal;
    const volatile uint8_t* p = h->stack_low;
    while(p < h->stack_top && *p == kStackPaint)
        p++;
    size_t used_host = (size_t)(h->stack_top - (const uint8_t*)p);
    size_t used = used_host / kHostStackScale;
    return used >= nominal ? 0 : (uint32_t)(nominal - used);
}

void host_thread_exit(HostCtx* h) {
    delete h;
    tl_self = nullptr;
    pthread_exit(nullptr);
}

void* host_task_main(void* arg) {
    HostCtx* h = static_cast<HostCtx*>(arg);
    if(K.host.host_thread_start) K.host.host_thread_start();
    paint_stack(h);
    KPortTaskEntry entry;
    void* param;
    {
        Lock lk(K.m);
        h->cv.wait(lk, [&] { return h->deleted || (h->task && K.current.load() == h->task); });
        if(h->deleted) {
            lk.unlock();
            host_thread_exit(h);
        }
        tl_self = h->task;
        entry = h->task->entry;
        param = h->task->param;
    }
    entry(param);
    fatal("a task returned from its entry function");
}

void spawn_host_thread(HostCtx* h, uint32_t stack_words) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t size = kHostStackSlack + (size_t)stack_words * 4U * kHostStackScale;
    size = (size + 4095) & ~(size_t)4095;
    pthread_attr_setstacksize(&attr, size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    // Tasks start with every signal the host program handles on its own threads blocked.
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGSEGV);
    sigdelset(&all, SIGBUS);
    sigdelset(&all, SIGILL);
    sigdelset(&all, SIGFPE);
    sigdelset(&all, SIGABRT);
    sigdelset(&all, SIGTRAP);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int rc = pthread_create(&th, &attr, host_task_main, h);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if(rc != 0) fatal("cannot create a host thread");
}

void all_list_add(Task* t) {
    t->all_prev = nullptr;
    t->all_next = K.all_head;
    if(K.all_head) K.all_head->all_prev = t;
    K.all_head = t;
    K.task_count++;
}

void all_list_remove(Task* t) {
    if(t->all_prev)
        t->all_prev->all_next = t->all_next;
    else
        K.all_head = t->all_next;
    if(t->all_next) t->all_next->all_prev = t->all_prev;
    K.task_count--;
}

// ---- Idle and tick ---------------------------------------------------------

void idle_entry(void*) {
    Task* self = tl_self;
    Lock lk(K.m);
    for(;;) {
        process_timeouts();
        K.preempt_pending.store(false);
        if(highest_ready_priority() >= 0 && switching_allowed()) {
            ready_push(self, false);
            reschedule(lk, self);
            continue;
        }
        if(K.virtual_time) {
            if(!K.delayed.empty()) {
                uint64_t wake = K.delayed.head->owner->wake_tick;
                uint64_t target_us = (wake - K.host.start_tick) * 1000U;
                if(target_us > K.virtual_us.load()) K.virtual_us.store(target_us);
                continue;
            }
            if(K.isr_sources.load() == 0 && !K.all_blocked_reported) {
                K.all_blocked_reported = true;
                if(K.host.all_blocked) {
                    lk.unlock();
                    K.host.all_blocked();
                    lk.lock();
                } else {
                    fprintf(stderr, "kport: every task is blocked for ever\n");
                }
            }
            self->host->cv.wait(lk, [&] { return highest_ready_priority() >= 0 || !K.delayed.empty(); });
            K.all_blocked_reported = false;
            continue;
        }
        if(!K.delayed.empty()) {
            uint64_t wake = K.delayed.head->owner->wake_tick;
            uint64_t now = tick_now();
            if(wake > now) {
                auto until = K.t0 + std::chrono::milliseconds(wake - K.host.start_tick);
                self->host->cv.wait_until(lk, until);
            }
        } else {
            self->host->cv.wait(lk);
        }
    }
}

// Real-time tick source: wakes at the next deadline, or every tick while
// equal-priority tasks share the CPU.
void systick_main() {
    Lock lk(K.m);
    while(!K.shutdown) {
        auto until = std::chrono::steady_clock::time_point::max();
        if(!K.delayed.empty()) {
            uint64_t wake = K.delayed.head->owner->wake_tick;
            until = K.t0 + std::chrono::milliseconds(wake - K.host.start_tick);
        }
        Task* c = K.current.load();
        if(c && c != K.idle && !K.ready[c->priority].empty()) {
            auto next_tick = K.t0 + std::chrono::milliseconds(tick_now() + 1 - K.host.start_tick);
            until = std::min(until, next_tick);
            K.slice_pending.store(true);
        }
        if(until == std::chrono::steady_clock::time_point::max()) {
            K.systick_cv.wait(lk);
        } else {
            K.systick_cv.wait_until(lk, until);
        }
        process_timeouts();
        if(isr_woke_higher()) {
            K.preempt_pending.store(true);
        }
        wake_current_cpu();
    }
}

// ---- Timer task ------------------------------------------------------------

constexpr uint32_t kTimerMagic = 0x71E3E7A5U;

void timer_unlink_active(Timer* t) {
    Timer** pp = &K.active_timers;
    while(*pp && *pp != t)
        pp = &(*pp)->next_active;
    if(*pp) *pp = t->next_active;
    t->next_active = nullptr;
    t->active = false;
}

void timer_insert_active(Timer* t, uint64_t expiry) {
    timer_unlink_active(t);
    t->expiry = expiry;
    t->active = true;
    Timer** pp = &K.active_timers;
    while(*pp && (*pp)->expiry <= expiry)
        pp = &(*pp)->next_active;
    t->next_active = *pp;
    *pp = t;
}

void timer_process_command(const TimerCommand& cmd) {
    Timer* t = cmd.timer;
    switch(cmd.kind) {
    case TimerCmdStart:
    case TimerCmdReset:
        timer_insert_active(t, cmd.issued + t->period);
        break;
    case TimerCmdChangePeriod:
        t->period = cmd.value;
        timer_insert_active(t, cmd.issued + t->period);
        break;
    case TimerCmdStop:
        timer_unlink_active(t);
        break;
    case TimerCmdDelete:
        timer_unlink_active(t);
        t->magic = 0;
        break;
    case TimerCmdPendCall:
        cmd.call(cmd.param1, cmd.value);
        break;
    }
}

void timer_entry(void*) {
    TimerCommand cmd;
    for(;;) {
        uint32_t wait = KPORT_WAIT_FOREVER;
        {
            Lock lk(K.m);
            uint64_t now = tick_now();
            // Expired timers first, in expiry order; callbacks run without the kernel lock.
            while(K.active_timers && K.active_timers->expiry <= now) {
                Timer* t = K.active_timers;
                uint64_t expiry = t->expiry;
                if(t->auto_reload && t->period > 0) {
                    timer_insert_active(t, expiry + t->period);
                } else {
                    timer_unlink_active(t);
                }
                lk.unlock();
                t->callback(reinterpret_cast<KPortTimerHandle>(t));
                lk.lock();
                now = tick_now();
            }
            if(K.active_timers) {
                uint64_t d = K.active_timers->expiry - now;
                wait = d >= KPORT_WAIT_FOREVER ? KPORT_WAIT_FOREVER - 1 : (uint32_t)d;
            }
        }
        if(kport_queue_receive(reinterpret_cast<KPortQueueHandle>(K.timer_queue), &cmd, wait)) {
            timer_process_command(cmd);
            while(kport_queue_receive(reinterpret_cast<KPortQueueHandle>(K.timer_queue), &cmd, 0)) {
                timer_process_command(cmd);
            }
        }
    }
}

bool timer_send(const TimerCommand& cmd, uint32_t wait) {
    return kport_queue_send(reinterpret_cast<KPortQueueHandle>(K.timer_queue), &cmd, wait);
}

// Static storage when the start-up code supplies none.
KPortTaskStatic g_idle_tcb;
uint32_t g_idle_stack[128];
KPortTaskStatic g_timer_tcb;
uint32_t g_timer_stack[256];
KPortQueueStatic g_timer_queue_buffer;

// ---- Object helpers --------------------------------------------------------

void queue_copy_in(Queue* q, const void* item, bool front) {
    uint32_t slot;
    if(front) {
        q->head = (q->head + q->length - 1) % q->length;
        slot = q->head;
    } else {
        slot = (q->head + q->count) % q->length;
    }
    if(q->item_size) memcpy(q->storage + (size_t)slot * q->item_size, item, q->item_size);
    q->count++;
}

void queue_copy_out(Queue* q, void* item) {
    if(q->item_size) memcpy(item, q->storage + (size_t)q->head * q->item_size, q->item_size);
    q->head = (q->head + 1) % q->length;
    q->count--;
}

size_t stream_available(const Stream* s) {
    return (s->tail + s->size + 1 - s->head) % (s->size + 1);
}

size_t stream_space(const Stream* s) {
    return s->size - stream_available(s);
}

size_t stream_write(Stream* s, const uint8_t* data, size_t length) {
    size_t n = std::min(length, stream_space(s));
    for(size_t i = 0; i < n; i++) {
        s->storage[s->tail] = data[i];
        s->tail = (s->tail + 1) % (s->size + 1);
    }
    return n;
}

size_t stream_read(Stream* s, uint8_t* data, size_t length) {
    size_t n = std::min(length, stream_available(s));
    for(size_t i = 0; i < n; i++) {
        data[i] = s->storage[s->head];
        s->head = (s->head + 1) % (s->size + 1);
    }
    return n;
}

bool eg_satisfied(uint32_t bits, uint32_t want, bool all) {
    return all ? (bits & want) == want : (bits & want) != 0;
}

// Sets bits and releases every waiter it satisfies; bits they asked to clear go afterwards.
uint32_t eg_set_locked(EventGroup* g, uint32_t bits) {
    g->bits |= bits & KPORT_EVENT_BITS_MASK;
    uint32_t clear = 0;
    Node* n = g->waiters.list.head;
    while(n) {
        Node* next = n->next;
        Task* t = n->owner;
        if(eg_satisfied(g->bits, t->eg_bits, t->eg_all)) {
            t->eg_result = g->bits;
            if(t->eg_clear) clear |= t->eg_bits;
            wake(t, WakeObject);
        }
        n = next;
    }
    g->bits &= ~clear;
    return g->bits;
}

void pended_eg_set(void* group, uint32_t bits) {
    Lock lk(K.m);
    eg_set_locked(static_cast<EventGroup*>(group), bits);
    maybe_switch(lk);
}

void pended_eg_clear(void* group, uint32_t bits) {
    Lock lk(K.m);
    static_cast<EventGroup*>(group)->bits &= ~bits;
}

Task* notify_locked(Task* t, uint32_t index, uint32_t value, KPortNotifyAction action) {
    switch(action) {
    case KPortNotifyNoAction:
        break;
    case KPortNotifySetBits:
        t->notify_value[index] |= value;
        break;
    case KPortNotifyIncrement:
        t->notify_value[index]++;
        break;
    case KPortNotifyOverwrite:
        t->notify_value[index] = value;
        break;
    }
    NotifyState old = t->notify_state[index];
    t->notify_state[index] = NotifyReceived;
    if(old == NotifyWaiting && t->state == KPortTaskBlocked) {
        wake(t, WakeObject);
        return t;
    }
    return nullptr;
}

} // namespace

// ============================================================================
// Scheduler
// ============================================================================

extern "C" {

void kport_init(const KPortConfig* config) {
    if(K.state.load() != KPortSchedulerNotStarted) fatal("kport_init after start");
    if(config) K.config = *config;
    if(K.config.timer_queue_length == 0) K.config.timer_queue_length = 32;
    if(K.config.timer_task_priority == 0) K.config.timer_task_priority = 2;
}

void kport_host_setup(const KPortHostConfig* config) {
    if(K.state.load() != KPortSchedulerNotStarted) fatal("kport_host_setup after start");
    if(config) K.host = *config;
    K.virtual_time = K.host.virtual_time;
    K.virtual_us.store(0);
    K.t0 = std::chrono::steady_clock::now();
}

void kport_start(void) {
    if(K.state.load() != KPortSchedulerNotStarted) fatal("scheduler started twice");
    KPortTaskStatic* tcb = &g_idle_tcb;
    uint32_t* stack = g_idle_stack;
    uint32_t words = (uint32_t)(sizeof(g_idle_stack) / sizeof(g_idle_stack[0]));
    if(K.config.get_idle_task_memory) K.config.get_idle_task_memory(&tcb, &stack, &words);
    K.idle = reinterpret_cast<Task*>(kport_task_create_static(idle_entry, "IDLE", words, nullptr, 0, stack, tcb));

    size_t qlen = K.config.timer_queue_length;
    uint8_t* qstorage = static_cast<uint8_t*>(calloc(qlen, sizeof(TimerCommand)));
    K.timer_queue = reinterpret_cast<Queue*>(kport_queue_create_static(
        (uint32_t)qlen, sizeof(TimerCommand), qstorage, &g_timer_queue_buffer));
    tcb = &g_timer_tcb;
    stack = g_timer_stack;
    words = (uint32_t)(sizeof(g_timer_stack) / sizeof(g_timer_stack[0]));
    if(K.config.get_timer_task_memory) K.config.get_timer_task_memory(&tcb, &stack, &words);
    K.timer_task = reinterpret_cast<Task*>(kport_task_create_static(
        timer_entry, "Tmr Svc", words, nullptr, K.config.timer_task_priority, stack, tcb));

    {
        Lock lk(K.m);
        K.state.store(K.suspend_nesting ? KPortSchedulerSuspended : KPortSchedulerRunning);
        Task* first = pop_highest_ready();
        account_switch(nullptr, first);
        first->state = KPortTaskRunning;
        K.current.store(first);
        first->host->cv.notify_one();
    }
    std::thread systick;
    if(!K.virtual_time) systick = std::thread(systick_main);
    Lock lk(K.m);
    K.shutdown_cv.wait(lk, [] { return K.shutdown; });
    lk.unlock();
    K.systick_cv.notify_all();
    if(systick.joinable()) systick.detach();
}

void kport_shutdown(void) {
    Lock lk(K.m);
    K.shutdown = true;
    K.shutdown_cv.notify_all();
    K.systick_cv.notify_all();
}

KPortSchedulerState kport_scheduler_state(void) {
    KPortSchedulerState s = K.state.load();
    if(s == KPortSchedulerNotStarted) return s;
    return K.suspend_nesting ? KPortSchedulerSuspended : KPortSchedulerRunning;
}

void kport_suspend_all(void) {
    if(tl_in_isr) fatal("suspend-all from an interrupt");
    Lock lk(K.m);
    K.suspend_nesting++;
}

bool kport_resume_all(void) {
    if(tl_in_isr) fatal("resume-all from an interrupt");
    Lock lk(K.m);
    if(K.suspend_nesting <= 0) fatal("resume-all without suspend-all");
    K.suspend_nesting--;
    if(K.suspend_nesting == 0 && K.state.load() != KPortSchedulerNotStarted) {
        Task* self = tl_self;
        if(self && K.current.load() == self && tl_critical == 0) {
            process_timeouts();
            if(highest_ready_priority() > (int)self->priority) {
                ready_push(self, true);
                reschedule(lk, self);
                return true;
            }
        }
    }
    return false;
}

uint32_t kport_tick(void) {
    return (uint32_t)tick_now();
}

uint64_t kport_tick64(void) {
    return tick_now();
}

uint64_t kport_runtime_total(void) {
    return real_us();
}

// ============================================================================
// Interrupts and critical sections
// ============================================================================

void kport_isr_run(KPortIsrCallback callback, void* context, uint32_t exception_number) {
    if(tl_self) fatal("kport_isr_run from a task thread");
    std::lock_guard<std::recursive_mutex> irq(K.irq_lock);
    bool nested = tl_in_isr;
    uint32_t old_exc = tl_exception;
    tl_in_isr = true;
    tl_exception = exception_number;
    uint64_t start = real_us();
    callback(context);
    K.isr_time_us.fetch_add(real_us() - start);
    tl_exception = old_exc;
    tl_in_isr = nested;
    if(!nested && K.preempt_pending.load()) {
        Lock lk(K.m);
        wake_current_cpu();
    }
}

bool kport_in_isr(void) {
    return tl_in_isr;
}

uint32_t kport_isr_exception_number(void) {
    return tl_in_isr ? tl_exception : 0;
}

void kport_irq_disable(void) {
    K.irq_lock.lock();
    tl_primask++;
}

void kport_irq_enable(void) {
    if(tl_primask <= 0) return;
    tl_primask--;
    K.irq_lock.unlock();
}

bool kport_irq_masked(void) {
    return tl_primask > 0;
}

uint32_t kport_mask_raise(void) {
    K.irq_lock.lock();
    return (uint32_t)tl_critical++;
}

void kport_mask_restore(uint32_t mask) {
    tl_critical = (int)mask;
    K.irq_lock.unlock();
}

void kport_critical_enter(void) {
    K.irq_lock.lock();
    tl_critical++;
}

void kport_critical_exit(void) {
    if(tl_critical <= 0) fatal("critical exit without enter");
    tl_critical--;
    K.irq_lock.unlock();
    if(tl_critical == 0 && !tl_in_isr && tl_self && K.preempt_pending.load()) {
        Lock lk(K.m);
        preempt_point(lk);
    }
}

void kport_yield_from_isr(bool switch_required) {
    if(switch_required) {
        K.preempt_pending.store(true);
    }
}

uint64_t kport_isr_time_total(void) {
    return K.isr_time_us.load();
}

// ============================================================================
// Tasks
// ============================================================================

KPortTaskHandle kport_task_create_static(
    KPortTaskEntry entry,
    const char* name,
    uint32_t stack_words,
    void* param,
    uint32_t priority,
    uint32_t* stack_buffer,
    KPortTaskStatic* tcb) {
    if(!entry || !tcb || stack_words == 0) fatal("bad task parameters");
    if(priority >= KPORT_MAX_PRIORITIES) fatal("task priority out of range");
    if(tl_in_isr) fatal("task creation from an interrupt");
    Task* t = new(tcb) Task{};
    t->magic = kTaskMagic;
    if(name) {
        strncpy(t->name, name, sizeof(t->name) - 1);
    }
    t->base_priority = t->priority = priority;
    t->sched_node.owner = t;
    t->event_node.owner = t;
    t->stack_base = stack_buffer;
    t->stack_words = stack_words;
    t->entry = entry;
    t->param = param;
    HostCtx* h = new HostCtx;
    h->task = t;
    t->host = h;
    spawn_host_thread(h, stack_words);
    Lock lk(K.m);
    all_list_add(t);
    ready_push(t, false);
    if(K.state.load() != KPortSchedulerNotStarted) maybe_switch(lk);
    return reinterpret_cast<KPortTaskHandle>(t);
}

void kport_task_delete(KPortTaskHandle handle) {
    check_task_context("task deletion from an interrupt");
    Lock lk(K.m);
    Task* self = tl_self;
    Task* t = handle ? as_task(handle) : self;
    if(!t) fatal("delete of no task");
    if(t->held_mutexes) fatal("deleting a task that holds a mutex");
    unlink(&t->event_node);
    sched_unlink(t);
    all_list_remove(t);
    t->state = KPortTaskDeleted;
    t->magic = 0;
    HostCtx* h = t->host;
    t->host = nullptr;
    h->task = nullptr;
    if(t == self && K.state.load() != KPortSchedulerNotStarted) {
        Task* next = pop_highest_ready();
        account_switch(nullptr, next);
        next->state = KPortTaskRunning;
        K.current.store(next);
        next->host->cv.notify_one();
        lk.unlock();
        host_thread_exit(h);
    }
    h->deleted = true;
    h->cv.notify_one();
}

void kport_task_suspend(KPortTaskHandle handle) {
    check_task_context("task suspend from an interrupt");
    Lock lk(K.m);
    Task* self = tl_self;
    Task* t = handle ? as_task(handle) : self;
    if(t->suspended) return;
    t->suspended = true;
    if(t == self && K.current.load() == self) {
        if(!switching_allowed()) fatal("self-suspend with switching disabled");
        t->state = KPortTaskSuspended;
        reschedule(lk, self);
        return;
    }
    unlink(&t->event_node);
    sched_unlink(t);
    t->wake_reason = WakeNone;
    t->state = KPortTaskSuspended;
}

static bool resume_locked(Task* t) {
    if(!t->suspended) return false;
    t->suspended = false;
    if(t->state == KPortTaskSuspended) {
        ready_push(t, false);
        Task* c = K.current.load();
        if(c && t->priority > c->priority) {
            K.preempt_pending.store(true);
            return true;
        }
    }
    return false;
}

void kport_task_resume(KPortTaskHandle handle) {
    check_task_context("task resume in task context from an interrupt");
    Lock lk(K.m);
    resume_locked(as_task(handle));
    maybe_switch(lk);
}

bool kport_task_resume_from_isr(KPortTaskHandle handle) {
    Lock lk(K.m);
    bool woke = resume_locked(as_task(handle));
    if(woke) wake_current_cpu();
    return woke;
}

void kport_yield(void) {
    check_task_context("yield from an interrupt");
    Lock lk(K.m);
    Task* self = tl_self;
    if(!self || K.state.load() == KPortSchedulerNotStarted) return;
    process_timeouts();
    if(!switching_allowed()) return;
    K.preempt_pending.store(false);
    K.slice_pending.store(false);
    ready_push(self, false);
    reschedule(lk, self);
}

void kport_task_delay(uint32_t ticks) {
    check_task_context("delay from an interrupt");
    if(ticks == 0) {
        kport_yield();
        return;
    }
    Lock lk(K.m);
    uint64_t deadline = deadline_after(ticks);
    while(!timed_out(deadline)) {
        block(lk, nullptr, deadline);
    }
}

bool kport_task_delay_until(uint32_t tick) {
    check_task_context("delay from an interrupt");
    Lock lk(K.m);
    uint64_t now = tick_now();
    int32_t diff = (int32_t)(tick - (uint32_t)now);
    if(diff < 1) return false;
    uint64_t deadline = now + (uint64_t)diff;
    while(!timed_out(deadline)) {
        block(lk, nullptr, deadline);
    }
    return true;
}

KPortTaskHandle kport_task_current(void) {
    if(tl_self) return reinterpret_cast<KPortTaskHandle>(tl_self);
    if(K.state.load() == KPortSchedulerNotStarted) return nullptr;
    return reinterpret_cast<KPortTaskHandle>(K.current.load());
}

KPortTaskHandle kport_task_idle(void) {
    return reinterpret_cast<KPortTaskHandle>(K.idle);
}

KPortTaskHandle kport_task_timer(void) {
    return reinterpret_cast<KPortTaskHandle>(K.timer_task);
}

uint32_t kport_task_priority(KPortTaskHandle handle) {
    Lock lk(K.m);
    return as_task(handle)->priority;
}

uint32_t kport_task_base_priority(KPortTaskHandle handle) {
    Lock lk(K.m);
    return as_task(handle)->base_priority;
}

void kport_task_set_priority(KPortTaskHandle handle, uint32_t priority) {
    check_task_context("priority change from an interrupt");
    if(priority >= KPORT_MAX_PRIORITIES) fatal("task priority out of range");
    Lock lk(K.m);
    Task* t = handle ? as_task(handle) : tl_self;
    t->base_priority = priority;
    recompute_priority(t);
    Task* self = tl_self;
    if(!self || K.state.load() == KPortSchedulerNotStarted || !switching_allowed()) return;
    if(highest_ready_priority() > (int)self->priority) {
        ready_push(self, t == self ? false : true);
        reschedule(lk, self);
    }
}

void* kport_task_tls_get(KPortTaskHandle handle) {
    Task* t = handle ? as_task(handle) : tl_self;
    return t ? t->tls : nullptr;
}

void kport_task_tls_set(KPortTaskHandle handle, void* value) {
    Task* t = handle ? as_task(handle) : tl_self;
    if(!t) fatal("tls set without a task");
    t->tls = value;
}

const char* kport_task_name(KPortTaskHandle handle) {
    Task* t = handle ? as_task(handle) : tl_self;
    return t ? t->name : nullptr;
}

KPortTaskState kport_task_state(KPortTaskHandle handle) {
    Lock lk(K.m);
    Task* t = reinterpret_cast<Task*>(handle);
    if(!t || t->magic != kTaskMagic) return KPortTaskDeleted;
    if(t == K.current.load() && K.state.load() != KPortSchedulerNotStarted) return KPortTaskRunning;
    if(t->suspended) return KPortTaskSuspended;
    return t->state;
}

uint32_t kport_task_stack_high_water(KPortTaskHandle handle) {
    Task* t = handle ? as_task(handle) : tl_self;
    if(!t) return 0;
    return measure_high_water(t);
}

uint32_t* kport_task_stack_base(KPortTaskHandle handle) {
    return as_task(handle)->stack_base;
}

uint32_t kport_task_stack_words(KPortTaskHandle handle) {
    return as_task(handle)->stack_words;
}

bool kport_task_notify(KPortTaskHandle handle, uint32_t index, uint32_t value, KPortNotifyAction action) {
    if(index >= KPORT_NOTIFY_SLOTS) fatal("notification index out of range");
    if(tl_in_isr) return kport_task_notify_from_isr(handle, index, value, action, nullptr);
    Lock lk(K.m);
    notify_locked(as_task(handle), index, value, action);
    maybe_switch(lk);
    return true;
}

bool kport_task_notify_from_isr(
    KPortTaskHandle handle,
    uint32_t index,
    uint32_t value,
    KPortNotifyAction action,
    bool* higher_priority_woken) {
    if(index >= KPORT_NOTIFY_SLOTS) fatal("notification index out of range");
    Lock lk(K.m);
    notify_locked(as_task(handle), index, value, action);
    if(higher_priority_woken) *higher_priority_woken = isr_woke_higher();
    return true;
}

bool kport_task_notify_wait(
    uint32_t index,
    uint32_t clear_on_entry,
    uint32_t clear_on_exit,
    uint32_t* value,
    uint32_t timeout) {
    if(index >= KPORT_NOTIFY_SLOTS) fatal("notification index out of range");
    check_task_context("notification wait from an interrupt");
    Lock lk(K.m);
    Task* self = tl_self;
    if(!self) fatal("notification wait without a task");
    preempt_point(lk);
    if(self->notify_state[index] != NotifyReceived) {
        self->notify_value[index] &= ~clear_on_entry;
        self->notify_state[index] = NotifyWaiting;
        uint64_t deadline = deadline_after(timeout);
        while(self->notify_state[index] != NotifyReceived && timeout != 0 && !timed_out(deadline)) {
            block(lk, nullptr, deadline);
        }
    }
    bool got = self->notify_state[index] == NotifyReceived;
    if(value) *value = self->notify_value[index];
    if(got) self->notify_value[index] &= ~clear_on_exit;
    self->notify_state[index] = NotifyIdle;
    return got;
}

uint32_t kport_task_notify_value_clear(KPortTaskHandle handle, uint32_t index, uint32_t bits) {
    if(index >= KPORT_NOTIFY_SLOTS) fatal("notification index out of range");
    Lock lk(K.m);
    Task* t = handle ? as_task(handle) : tl_self;
    uint32_t old = t->notify_value[index];
    t->notify_value[index] &= ~bits;
    return old;
}

uint32_t kport_task_notify_value_get(KPortTaskHandle handle, uint32_t index) {
    if(index >= KPORT_NOTIFY_SLOTS) fatal("notification index out of range");
    Lock lk(K.m);
    Task* t = handle ? as_task(handle) : tl_self;
    return t->notify_value[index];
}

size_t kport_task_count(void) {
    Lock lk(K.m);
    return K.task_count;
}

size_t kport_task_snapshot(KPortTaskStatus* out, size_t capacity, uint64_t* total_runtime) {
    Lock lk(K.m);
    uint64_t now = real_us();
    size_t n = 0;
    Task* cur = K.current.load();
    for(Task* t = K.all_head; t && n < capacity; t = t->all_next) {
        KPortTaskStatus& s = out[n++];
        s.handle = reinterpret_cast<KPortTaskHandle>(t);
        s.name = t->name;
        s.state = (t == cur) ? KPortTaskRunning : (t->suspended ? KPortTaskSuspended : t->state);
        s.current_priority = t->priority;
        s.base_priority = t->base_priority;
        s.runtime_counter = t->runtime_us + ((t == cur) ? now - t->run_start_us : 0);
        s.stack_base = t->stack_base;
        s.stack_words = t->stack_words;
        s.stack_high_water = measure_high_water(t);
    }
    if(total_runtime) *total_runtime = now;
    return n;
}

// ============================================================================
// Queues
// ============================================================================

KPortQueueHandle kport_queue_create_static(
    uint32_t length,
    uint32_t item_size,
    uint8_t* storage,
    KPortQueueStatic* buffer) {
    if(!buffer || length == 0 || (item_size && !storage)) fatal("bad queue parameters");
    Queue* q = new(buffer) Queue{};
    q->length = length;
    q->item_size = item_size;
    q->storage = storage;
    return reinterpret_cast<KPortQueueHandle>(q);
}

void kport_queue_delete(KPortQueueHandle handle) {
    Lock lk(K.m);
    Queue* q = reinterpret_cast<Queue*>(handle);
    if(!q->senders.empty() || !q->receivers.empty()) fatal("deleting a queue with waiting tasks");
    q->~Queue();
}

bool kport_queue_send(KPortQueueHandle handle, const void* item, uint32_t timeout) {
    check_task_context("queue send from an interrupt");
    Queue* q = reinterpret_cast<Queue*>(handle);
    Lock lk(K.m);
    preempt_point(lk);
    uint64_t deadline = deadline_after(timeout);
    while(q->count >= q->length) {
        if(timeout == 0 || timed_out(deadline)) return false;
        block(lk, &q->senders, deadline);
    }
    queue_copy_in(q, item, false);
    wake_first(q->receivers);
    maybe_switch(lk);
    return true;
}

bool kport_queue_send_from_isr(KPortQueueHandle handle, const void* item, bool* higher_priority_woken) {
    Queue* q = reinterpret_cast<Queue*>(handle);
    Lock lk(K.m);
    if(higher_priority_woken) *higher_priority_woken = false;
    if(q->count >= q->length) return false;
    queue_copy_in(q, item, false);
    wake_first(q->receivers);
    if(higher_priority_woken) *higher_priority_woken = isr_woke_higher();
    return true;
}

bool kport_queue_receive(KPortQueueHandle handle, void* item, uint32_t timeout) {
    check_task_context("queue receive from an interrupt");
    Queue* q = reinterpret_cast<Queue*>(handle);
    Lock lk(K.m);
    preempt_point(lk);
    uint64_t deadline = deadline_after(timeout);
    while(q->count == 0) {
        if(timeout == 0 || timed_out(deadline)) return false;
        block(lk, &q->receivers, deadline);
    }
    queue_copy_out(q, item);
    wake_first(q->senders);
    maybe_switch(lk);
    return true;
}

bool kport_queue_receive_from_isr(KPortQueueHandle handle, void* item, bool* higher_priority_woken) {
    Queue* q = reinterpret_cast<Queue*>(handle);
    Lock lk(K.m);
    if(higher_priority_woken) *higher_priority_woken = false;
    if(q->count == 0) return false;
    queue_copy_out(q, item);
    wake_first(q->senders);
    if(higher_priority_woken) *higher_priority_woken = isr_woke_higher();
    return true;
}

uint32_t kport_queue_messages_waiting(KPortQueueHandle handle) {
    Lock lk(K.m);
    return reinterpret_cast<Queue*>(handle)->count;
}

uint32_t kport_queue_spaces(KPortQueueHandle handle) {
    Lock lk(K.m);
    Queue* q = reinterpret_cast<Queue*>(handle);
    return q->length - q->count;
}

void kport_queue_reset(KPortQueueHandle handle) {
    Lock lk(K.m);
    Queue* q = reinterpret_cast<Queue*>(handle);
    q->head = 0;
    q->count = 0;
    // Senders blocked on a full queue may proceed now.
    while(wake_first(q->senders)) {
    }
    maybe_switch(lk);
}

// ============================================================================
// Semaphores
// ============================================================================

KPortSemaphoreHandle kport_semaphore_create_static(
    uint32_t max_count,
    uint32_t initial_count,
    KPortSemaphoreStatic* buffer) {
    if(!buffer || max_count == 0 || initial_count > max_count) fatal("bad semaphore parameters");
    Semaphore* s = new(buffer) Semaphore{};
    s->max = max_count;
    s->count = initial_count;
    return reinterpret_cast<KPortSemaphoreHandle>(s);
}

void kport_semaphore_delete(KPortSemaphoreHandle handle) {
    Lock lk(K.m);
    Semaphore* s = reinterpret_cast<Semaphore*>(handle);
    if(!s->takers.empty()) fatal("deleting a semaphore with waiting tasks");
    s->~Semaphore();
}

bool kport_semaphore_take(KPortSemaphoreHandle handle, uint32_t timeout) {
    check_task_context("semaphore take from an interrupt");
    Semaphore* s = reinterpret_cast<Semaphore*>(handle);
    Lock lk(K.m);
    preempt_point(lk);
    uint64_t deadline = deadline_after(timeout);
    while(s->count == 0) {
        if(timeout == 0 || timed_out(deadline)) return false;
        block(lk, &s->takers, deadline);
    }
    s->count--;
    return true;
}

bool kport_semaphore_take_from_isr(KPortSemaphoreHandle handle, bool* higher_priority_woken) {
    Semaphore* s = reinterpret_cast<Semaphore*>(handle);
    Lock lk(K.m);
    if(higher_priority_woken) *higher_priority_woken = false;
    if(s->count == 0) return false;
    s->count--;
    return true;
}

bool kport_semaphore_give(KPortSemaphoreHandle handle) {
    if(tl_in_isr) return kport_semaphore_give_from_isr(handle, nullptr);
    Semaphore* s = reinterpret_cast<Semaphore*>(handle);
    Lock lk(K.m);
    if(s->count >= s->max) return false;
    s->count++;
    wake_first(s->takers);
    maybe_switch(lk);
    return true;
}

bool kport_semaphore_give_from_isr(KPortSemaphoreHandle handle, bool* higher_priority_woken) {
    Semaphore* s = reinterpret_cast<Semaphore*>(handle);
    Lock lk(K.m);
    if(higher_priority_woken) *higher_priority_woken = false;
    if(s->count >= s->max) return false;
    s->count++;
    wake_first(s->takers);
    if(higher_priority_woken) *higher_priority_woken = isr_woke_higher();
    return true;
}

uint32_t kport_semaphore_count(KPortSemaphoreHandle handle) {
    Lock lk(K.m);
    return reinterpret_cast<Semaphore*>(handle)->count;
}

uint32_t kport_semaphore_max(KPortSemaphoreHandle handle) {
    return reinterpret_cast<Semaphore*>(handle)->max;
}

// ============================================================================
// Mutexes
// ============================================================================

KPortMutexHandle kport_mutex_create_static(bool recursive, KPortMutexStatic* buffer) {
    if(!buffer) fatal("bad mutex parameters");
    Mutex* m = new(buffer) Mutex{};
    m->recursive = recursive;
    return reinterpret_cast<KPortMutexHandle>(m);
}

void kport_mutex_delete(KPortMutexHandle handle) {
    Lock lk(K.m);
    Mutex* m = reinterpret_cast<Mutex*>(handle);
    if(!m->waiters.empty()) fatal("deleting a mutex with waiting tasks");
    if(m->holder) mutex_unlink_held(m->holder, m);
    m->~Mutex();
}

bool kport_mutex_take(KPortMutexHandle handle, uint32_t timeout) {
    check_task_context("mutex take from an interrupt");
    Mutex* m = reinterpret_cast<Mutex*>(handle);
    Lock lk(K.m);
    Task* self = caller();
    preempt_point(lk);
    if(m->holder == self && self) {
        if(m->recursive) {
            m->depth++;
            return true;
        }
    }
    uint64_t deadline = deadline_after(timeout);
    while(m->holder) {
        if(timeout == 0 || timed_out(deadline)) return false;
        self->waiting_mutex = m;
        Task* holder = m->holder;
        if(holder->priority < self->priority) {
            set_effective_priority(holder, self->priority);
        }
        block(lk, &m->waiters, deadline);
        self->waiting_mutex = nullptr;
        // A waiter that gave up may leave the holder with too high a priority.
        if(m->holder) recompute_priority(m->holder);
    }
    m->holder = self;
    m->depth = 1;
    m->next_held = self ? self->held_mutexes : nullptr;
    if(self) self->held_mutexes = m;
    if(self) recompute_priority(self);
    return true;
}

bool kport_mutex_give(KPortMutexHandle handle) {
    check_task_context("mutex give from an interrupt");
    Mutex* m = reinterpret_cast<Mutex*>(handle);
    Lock lk(K.m);
    Task* self = caller();
    if(!m->holder || m->holder != self) return false;
    if(--m->depth > 0) return true;
    mutex_unlink_held(self, m);
    m->holder = nullptr;
    if(self) recompute_priority(self);
    wake_first(m->waiters);
    maybe_switch(lk);
    return true;
}

KPortTaskHandle kport_mutex_holder(KPortMutexHandle handle) {
    Lock lk(K.m);
    return reinterpret_cast<KPortTaskHandle>(reinterpret_cast<Mutex*>(handle)->holder);
}

// ============================================================================
// Event groups
// ============================================================================

KPortEventGroupHandle kport_event_group_create_static(KPortEventGroupStatic* buffer) {
    if(!buffer) fatal("bad event group parameters");
    EventGroup* g = new(buffer) EventGroup{};
    return reinterpret_cast<KPortEventGroupHandle>(g);
}

void kport_event_group_delete(KPortEventGroupHandle handle) {
    Lock lk(K.m);
    EventGroup* g = reinterpret_cast<EventGroup*>(handle);
    // Waiters are released with the bits as they are, as a deleted group cannot satisfy them.
    while(Task* t = g->waiters.first()) {
        t->eg_result = g->bits;
        wake(t, WakeObject);
    }
    g->~EventGroup();
    maybe_switch(lk);
}

uint32_t kport_event_group_set(KPortEventGroupHandle handle, uint32_t bits) {
    check_task_context("event group set from an interrupt");
    Lock lk(K.m);
    uint32_t result = eg_set_locked(reinterpret_cast<EventGroup*>(handle), bits);
    maybe_switch(lk);
    return result;
}

uint32_t kport_event_group_clear(KPortEventGroupHandle handle, uint32_t bits) {
    Lock lk(K.m);
    EventGroup* g = reinterpret_cast<EventGroup*>(handle);
    uint32_t old = g->bits;
    g->bits &= ~bits;
    return old;
}

uint32_t kport_event_group_get(KPortEventGroupHandle handle) {
    Lock lk(K.m);
    return reinterpret_cast<EventGroup*>(handle)->bits;
}

uint32_t kport_event_group_wait(
    KPortEventGroupHandle handle,
    uint32_t bits,
    bool clear_on_exit,
    bool wait_all,
    uint32_t timeout) {
    check_task_context("event group wait from an interrupt");
    EventGroup* g = reinterpret_cast<EventGroup*>(handle);
    Lock lk(K.m);
    Task* self = tl_self;
    preempt_point(lk);
    if(eg_satisfied(g->bits, bits, wait_all)) {
        uint32_t result = g->bits;
        if(clear_on_exit) g->bits &= ~bits;
        return result;
    }
    if(timeout == 0) return g->bits;
    uint64_t deadline = deadline_after(timeout);
    self->eg_bits = bits;
    self->eg_all = wait_all;
    self->eg_clear = clear_on_exit;
    for(;;) {
        WakeReason r = block(lk, &g->waiters, deadline);
        if(r == WakeObject) return self->eg_result;
        if(eg_satisfied(g->bits, bits, wait_all)) {
            uint32_t result = g->bits;
            if(clear_on_exit) g->bits &= ~bits;
            return result;
        }
        if(timed_out(deadline)) return g->bits;
    }
}

bool kport_event_group_set_from_isr(KPortEventGroupHandle handle, uint32_t bits, bool* higher_priority_woken) {
    return kport_timer_pend_call_from_isr(pended_eg_set, handle, bits, higher_priority_woken);
}

bool kport_event_group_clear_from_isr(KPortEventGroupHandle handle, uint32_t bits) {
    return kport_timer_pend_call_from_isr(pended_eg_clear, handle, bits, nullptr);
}

// ============================================================================
// Stream buffers
// ============================================================================

KPortStreamHandle kport_stream_create_static(
    size_t size,
    size_t trigger_level,
    uint8_t* storage,
    KPortStreamStatic* buffer) {
    if(!buffer || !storage || size == 0) fatal("bad stream parameters");
    Stream* s = new(buffer) Stream{};
    s->size = size;
    s->trigger = trigger_level == 0 ? 1 : trigger_level;
    s->storage = storage;
    return reinterpret_cast<KPortStreamHandle>(s);
}

void kport_stream_delete(KPortStreamHandle handle) {
    Lock lk(K.m);
    Stream* s = reinterpret_cast<Stream*>(handle);
    if(!s->readers.empty() || !s->writers.empty()) fatal("deleting a stream with waiting tasks");
    s->~Stream();
}

size_t kport_stream_send(KPortStreamHandle handle, const void* data, size_t length, uint32_t timeout) {
    if(tl_in_isr) return kport_stream_send_from_isr(handle, data, length, nullptr);
    Stream* s = reinterpret_cast<Stream*>(handle);
    Lock lk(K.m);
    preempt_point(lk);
    uint64_t deadline = deadline_after(timeout);
    // Wait for room for the whole message, then write what fits. A message
    // longer than the buffer waits for an empty buffer: it could never fit.
    const size_t wanted = std::min(length, s->size);
    while(stream_space(s) < wanted && timeout != 0 && !timed_out(deadline)) {
        block(lk, &s->writers, deadline);
    }
    size_t n = stream_write(s, static_cast<const uint8_t*>(data), length);
    if(n && stream_available(s) >= s->trigger) wake_first(s->readers);
    maybe_switch(lk);
    return n;
}

size_t kport_stream_send_from_isr(KPortStreamHandle handle, const void* data, size_t length, bool* woken) {
    Stream* s = reinterpret_cast<Stream*>(handle);
    Lock lk(K.m);
    size_t n = stream_write(s, static_cast<const uint8_t*>(data), length);
    if(n && stream_available(s) >= s->trigger) wake_first(s->readers);
    if(woken) *woken = isr_woke_higher();
    return n;
}

size_t kport_stream_receive(KPortStreamHandle handle, void* data, size_t length, uint32_t timeout) {
    if(tl_in_isr) return kport_stream_receive_from_isr(handle, data, length, nullptr);
    Stream* s = reinterpret_cast<Stream*>(handle);
    Lock lk(K.m);
    preempt_point(lk);
    uint64_t deadline = deadline_after(timeout);
    // Block while empty; a sender wakes the reader once the trigger level is reached.
    while(stream_available(s) == 0 && timeout != 0 && !timed_out(deadline)) {
        block(lk, &s->readers, deadline);
    }
    size_t n = stream_read(s, static_cast<uint8_t*>(data), length);
    if(n) wake_first(s->writers);
    maybe_switch(lk);
    return n;
}

size_t kport_stream_receive_from_isr(KPortStreamHandle handle, void* data, size_t length, bool* woken) {
    Stream* s = reinterpret_cast<Stream*>(handle);
    Lock lk(K.m);
    size_t n = stream_read(s, static_cast<uint8_t*>(data), length);
    if(n) wake_first(s->writers);
    if(woken) *woken = isr_woke_higher();
    return n;
}

size_t kport_stream_bytes_available(KPortStreamHandle handle) {
    Lock lk(K.m);
    return stream_available(reinterpret_cast<Stream*>(handle));
}

size_t kport_stream_spaces_available(KPortStreamHandle handle) {
    Lock lk(K.m);
    return stream_space(reinterpret_cast<Stream*>(handle));
}

bool kport_stream_reset(KPortStreamHandle handle) {
    Lock lk(K.m);
    Stream* s = reinterpret_cast<Stream*>(handle);
    if(!s->readers.empty() || !s->writers.empty()) return false;
    s->head = s->tail = 0;
    return true;
}

bool kport_stream_set_trigger_level(KPortStreamHandle handle, size_t level) {
    Lock lk(K.m);
    Stream* s = reinterpret_cast<Stream*>(handle);
    if(level > s->size) return false;
    s->trigger = level == 0 ? 1 : level;
    return true;
}

size_t kport_stream_trigger_level(KPortStreamHandle handle) {
    Lock lk(K.m);
    return reinterpret_cast<Stream*>(handle)->trigger;
}

// ============================================================================
// Timers
// ============================================================================

KPortTimerHandle kport_timer_create_static(
    const char* name,
    uint32_t period,
    bool auto_reload,
    void* id,
    KPortTimerCallback callback,
    KPortTimerStatic* buffer) {
    if(!buffer || !callback) fatal("bad timer parameters");
    Timer* t = new(buffer) Timer{};
    t->magic = kTimerMagic;
    if(name) strncpy(t->name, name, sizeof(t->name) - 1);
    t->period = period;
    t->auto_reload = auto_reload;
    t->id = id;
    t->callback = callback;
    return reinterpret_cast<KPortTimerHandle>(t);
}

void* kport_timer_id(KPortTimerHandle handle) {
    return reinterpret_cast<Timer*>(handle)->id;
}

static bool timer_command(KPortTimerHandle handle, TimerCommandKind kind, uint32_t value, uint32_t wait) {
    Timer* t = reinterpret_cast<Timer*>(handle);
    if(!t || t->magic != kTimerMagic) fatal("invalid timer");
    if(!K.timer_queue) fatal("timer command before the scheduler starts");
    TimerCommand cmd{kind, t, tick_now(), value, nullptr, nullptr};
    return timer_send(cmd, wait);
}

bool kport_timer_start(KPortTimerHandle timer, uint32_t wait) {
    return timer_command(timer, TimerCmdStart, 0, wait);
}

bool kport_timer_stop(KPortTimerHandle timer, uint32_t wait) {
    return timer_command(timer, TimerCmdStop, 0, wait);
}

bool kport_timer_change_period(KPortTimerHandle timer, uint32_t period, uint32_t wait) {
    return timer_command(timer, TimerCmdChangePeriod, period, wait);
}

bool kport_timer_reset(KPortTimerHandle timer, uint32_t wait) {
    return timer_command(timer, TimerCmdReset, 0, wait);
}

bool kport_timer_delete(KPortTimerHandle timer, uint32_t wait) {
    return timer_command(timer, TimerCmdDelete, 0, wait);
}

bool kport_timer_is_active(KPortTimerHandle handle) {
    Lock lk(K.m);
    return reinterpret_cast<Timer*>(handle)->active;
}

uint32_t kport_timer_expiry(KPortTimerHandle handle) {
    Lock lk(K.m);
    return (uint32_t)reinterpret_cast<Timer*>(handle)->expiry;
}

uint32_t kport_timer_period(KPortTimerHandle handle) {
    Lock lk(K.m);
    return reinterpret_cast<Timer*>(handle)->period;
}

bool kport_timer_pend_call(KPortPendedCall call, void* param1, uint32_t param2, uint32_t wait) {
    if(!K.timer_queue) fatal("pended call before the scheduler starts");
    TimerCommand cmd{TimerCmdPendCall, nullptr, 0, param2, call, param1};
    return timer_send(cmd, wait);
}

bool kport_timer_pend_call_from_isr(KPortPendedCall call, void* param1, uint32_t param2, bool* woken) {
    if(!K.timer_queue) fatal("pended call before the scheduler starts");
    TimerCommand cmd{TimerCmdPendCall, nullptr, 0, param2, call, param1};
    return kport_queue_send_from_isr(reinterpret_cast<KPortQueueHandle>(K.timer_queue), &cmd, woken);
}

// ============================================================================
// Host helpers
// ============================================================================

void kport_busy_wait_us(uint32_t us) {
    if(K.virtual_time) {
        K.virtual_us.fetch_add(us);
        return;
    }
    // The CPU is held for the whole wait, as on the device; sleeping the host
    // thread is equivalent because no other task may run meanwhile.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while(std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_until(until);
    }
}

void kport_virtual_advance(uint32_t ticks) {
    if(!K.virtual_time) return;
    K.virtual_us.fetch_add((uint64_t)ticks * 1000U);
    Lock lk(K.m);
    process_timeouts();
    if(isr_woke_higher()) K.preempt_pending.store(true);
    wake_current_cpu();
}

bool kport_virtual_time(void) {
    return K.virtual_time;
}

void kport_isr_source_add(void) {
    K.isr_sources.fetch_add(1);
}

void kport_isr_source_remove(void) {
    K.isr_sources.fetch_sub(1);
}

} // extern "C"
