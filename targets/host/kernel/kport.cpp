// Host kernel port: a single-runner priority scheduler on fibers.
//
// Every task is a user-space context (a fiber) with its own stack mapping; one
// host thread, the runner, runs them, so a task switch is a function call and
// never a thread wake-up. Switches happen inside kernel calls, under the kernel
// lock K.m. Host threads that model hardware enter through kport_isr_run(),
// which holds the interrupt lock: critical sections take the same lock, so they
// shut interrupts out. Or they pend an interrupt line, whose handler the runner
// runs itself when it releases the kernel lock outside a critical section, or
// when it idles. Wake-ups from interrupts and from the tick only mark a
// pending preemption, honoured at the running task's next kernel call (or at
// once when the CPU idles). With only the idle task ready the runner sleeps on
// a condition variable until an interrupt or a timeout wakes it.

#include "targets/host/kernel/kport_host.h"
#include "targets/host/kernel/host_mutex.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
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
#define VALGRIND_STACK_REGISTER(low, high) 0U
#define VALGRIND_STACK_DEREGISTER(id) ((void)(id))
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(NIMBAL_ASAN)
#define KPORT_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#else
#define KPORT_ASAN 0
#endif
#if defined(__SANITIZE_THREAD__) || defined(NIMBAL_TSAN)
#define KPORT_TSAN 1
#include <sanitizer/tsan_interface.h>
#else
#define KPORT_TSAN 0
#endif

// The hand-written switch saves only what the ABI says a call preserves; other
// hosts, or a build that asks for it, use the C library's contexts.
#if defined(__x86_64__) && !defined(KPORT_FIBER_UCONTEXT)
#define KPORT_ASM_SWITCH 1
#else
#define KPORT_ASM_SWITCH 0
#include <ucontext.h>
#endif

namespace {

constexpr uint32_t kTaskMagic = 0x7A5C0DE1U;
// Host code needs far more stack than the device; the nominal size drives the
// accounting and host usage is scaled down by this factor for the watermark.
constexpr size_t kHostStackScale = 8;
constexpr size_t kHostStackSlack = 256 * 1024;
// Large enough that one big frame cannot step over it.
constexpr size_t kGuardBytes = 64 * 1024;
constexpr size_t kPageBytes = 4096;
constexpr uint64_t kForever = UINT64_MAX;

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

// Host side of a task: its fiber. Lives at the top of the task's stack mapping.
struct HostCtx {
    void* sp = nullptr; // saved stack pointer while switched out (the gdb command reads it)
#if !KPORT_ASM_SWITCH
    ucontext_t uc;
#endif
    uint8_t* map = nullptr; // the whole mapping, guard included
    size_t map_size = 0;
    uint8_t* stack_low = nullptr; // lowest usable byte, just above the guard
    uint8_t* stack_top = nullptr; // stack pointer at entry
    Task* task = nullptr;
    int saved_errno = 0; // errno is per thread on the host, per task on the device
    void* asan_fake = nullptr;
    void* tsan_fiber = nullptr;
    unsigned valgrind_id = 0;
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
    // What the object is and where, for kport_task_wait (diagnostics only).
    const char* kind = "object";
    const void* owner = nullptr;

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
    WaitList senders{{}, "queue (to put)", this};
    WaitList receivers{{}, "queue (to get)", this};
};
static_assert(sizeof(Queue) <= sizeof(KPortQueueStatic), "KPortQueueStatic too small");

struct Semaphore {
    uint32_t max;
    uint32_t count;
    WaitList takers{{}, "semaphore", this};
};
static_assert(sizeof(Semaphore) <= sizeof(KPortSemaphoreStatic), "KPortSemaphoreStatic too small");

struct Mutex {
    bool recursive;
    Task* holder;
    uint32_t depth;
    WaitList waiters{{}, "mutex", this};
    Mutex* next_held;
};
static_assert(sizeof(Mutex) <= sizeof(KPortMutexStatic), "KPortMutexStatic too small");

struct EventGroup {
    uint32_t bits;
    WaitList waiters{{}, "event group", this};
};
static_assert(sizeof(EventGroup) <= sizeof(KPortEventGroupStatic), "KPortEventGroupStatic too small");

struct Stream {
    size_t size; // capacity in bytes; storage holds size + 1
    size_t trigger;
    uint8_t* storage;
    size_t head;
    size_t tail;
    WaitList readers{{}, "stream buffer (to read)", this};
    WaitList writers{{}, "stream buffer (to write)", this};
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

struct IrqLine {
    KPortIsrCallback handler = nullptr;
    void* context = nullptr;
    uint32_t exception_number = 0;
};

struct Kernel {
    host::SpinThenWaitMutex m;
    std::atomic<Task*> current{nullptr};
    List ready[KPORT_MAX_PRIORITIES];
    uint32_t ready_bitmap = 0;
    List delayed; // sorted by wake_tick
    Task* all_head = nullptr;
    size_t task_count = 0;
    // Changed by the running task only; interrupts read it for the scheduler state.
    std::atomic<int> suspend_nesting{0};
    std::atomic<bool> preempt_pending{false};
    std::atomic<bool> slice_pending{false};
    std::atomic<KPortSchedulerState> state{KPortSchedulerNotStarted};
    KPortConfig config{};
    KPortHostConfig host{};
    bool virtual_time = false;
    std::atomic<uint64_t> virtual_us{0};
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    // Real time: the tick thread sleeps until this tick (kForever: until told).
    std::condition_variable_any systick_cv;
    uint64_t systick_until = kForever;
    // The runner sleeps here while only the idle task is ready.
    std::condition_variable_any idle_cv;
    // Written under the lock; read without it by host threads that pend an
    // interrupt line, which only then need the lock to notify.
    std::atomic<bool> idle_sleeping{false};
    // Bumped by every wake-up of the runner: an idle runner that spins, and
    // so is not waiting on idle_cv, watches it instead.
    std::atomic<uint32_t> kicks{0};
    std::condition_variable_any shutdown_cv;
    bool shutdown = false;
    bool stopped = false;
    host::RecursiveSpinThenWaitMutex irq_lock;
    std::atomic<int> isr_sources{0};
    // Interrupt lines the runner takes itself: a bit per pending line.
    IrqLine irq_lines[KPORT_HOST_IRQ_LINES];
    std::atomic<uint32_t> irq_line_count{0};
    std::atomic<uint32_t> irq_pending{0};
    std::atomic<uint64_t> isr_time_us{0};
    Task* idle = nullptr;
    Task* timer_task = nullptr;
    Queue* timer_queue = nullptr;
    Timer* active_timers = nullptr; // sorted by expiry
    bool all_blocked_reported = false;
    HostCtx runner_ctx;           // the runner thread's own stack, left by the first switch
    HostCtx* zombie = nullptr;    // a task that deleted itself; freed by the next one to run
    long runner_tid = 0;          // threads started by tasks inherit the runner's name; this does not
};

Kernel& K = *new Kernel; // never destroyed: host threads may outlive static destruction

// Read by tools/gdb_kport.py.
[[maybe_unused]] Kernel* volatile g_kport_kernel = &K;

thread_local bool tl_runner = false; // this host thread runs the tasks
thread_local bool tl_in_isr = false;
thread_local uint32_t tl_exception = 0;
thread_local int tl_critical = 0;
thread_local int tl_primask = 0;

void run_pending_irqs();
void run_pending_irqs_if_allowed();

// The kernel lock. Releasing it ends a piece of kernel work: interrupt lines
// pended meanwhile are taken there, as a device takes them when the CPU
// leaves a masked section.
class Lock : public std::unique_lock<host::SpinThenWaitMutex> {
public:
    using unique_lock::unique_lock;
    ~Lock() {
        if(owns_lock()) unlock();
        run_pending_irqs_if_allowed();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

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

// The calling task; null on every other host thread.
Task* self_task() {
    return tl_runner ? K.current.load(std::memory_order_relaxed) : nullptr;
}

Task* caller() {
    if(tl_runner) return K.current.load(std::memory_order_relaxed);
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

// `handle`, or the calling task for a null one, which outside a task is a fault.
Task* task_or_self(KPortTaskHandle handle) {
    Task* t = handle ? as_task(handle) : self_task();
    if(!t) fatal("no task: null handle outside a task");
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
    // The tick thread needs telling only when this deadline comes before its own.
    if(wake < K.systick_until) {
        K.systick_until = wake;
        K.systick_cv.notify_one();
    }
}

bool in_delayed(Task* t) {
    return t->sched_node.list == &K.delayed;
}


// Wakes the runner when it sleeps in the idle task; the caller holds K.m.
void kick_runner() {
    K.kicks.fetch_add(1, std::memory_order_release);
    if(K.idle_sleeping && K.current.load(std::memory_order_relaxed) == K.idle) K.idle_cv.notify_one();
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
    Task* c = K.current.load(std::memory_order_relaxed);
    if(c && t->priority > c->priority) K.preempt_pending.store(true);
    kick_runner();
}

void process_timeouts() {
    uint64_t now = tick_now();
    while(K.delayed.head && K.delayed.head->owner->wake_tick <= now) {
        wake(K.delayed.head->owner, WakeTimeout);
    }
}

// Kernel-call side of timeouts. In real time the tick thread wakes timed-out
// tasks when their deadline passes, so a kernel call never reads the host
// clock for that; virtual time is a variable and checked here.
void poll_timeouts() {
    if(K.virtual_time && K.delayed.head) process_timeouts();
}

void account_switch(Task* from, Task* to) {
    uint64_t now = real_us();
    if(from) from->runtime_us += now - from->run_start_us;
    to->run_start_us = now;
}

// ---- Fibers ----------------------------------------------------------------

void reap_zombie();

#if KPORT_ASM_SWITCH
extern "C" void kport_fiber_switch(void** save_sp, void* load_sp);
extern "C" void kport_fiber_start();

// Saves the callee-saved registers and the SSE and x87 control words on the
// current stack, stores the stack pointer, and restores the same from the
// other stack. The layout (low to high: control words, r15, r14, r13, r12,
// rbx, rbp, return address) is what tools/gdb_kport.py unwinds.
asm(R"(
    .text
    .globl kport_fiber_switch
    .type kport_fiber_switch, @function
kport_fiber_switch:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    pushq %r12
    .cfi_adjust_cfa_offset 8
    pushq %r13
    .cfi_adjust_cfa_offset 8
    pushq %r14
    .cfi_adjust_cfa_offset 8
    pushq %r15
    .cfi_adjust_cfa_offset 8
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    .cfi_adjust_cfa_offset -8
    popq %r15
    .cfi_adjust_cfa_offset -8
    popq %r14
    .cfi_adjust_cfa_offset -8
    popq %r13
    .cfi_adjust_cfa_offset -8
    popq %r12
    .cfi_adjust_cfa_offset -8
    popq %rbx
    .cfi_adjust_cfa_offset -8
    popq %rbp
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size kport_fiber_switch, .-kport_fiber_switch

    .globl kport_fiber_start
    .type kport_fiber_start, @function
kport_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    call kport_host_fiber_main
    ud2
    .cfi_endproc
    .size kport_fiber_start, .-kport_fiber_start
)");
#endif

extern "C" [[noreturn]] void kport_host_fiber_main(void* fiber);

#if !KPORT_ASM_SWITCH
void fiber_start_uc(unsigned high, unsigned low) {
    kport_host_fiber_main(reinterpret_cast<void*>(((uintptr_t)high << 32) | (uintptr_t)low));
}
#endif

// Leaves `from` for `to`. The kernel lock is released across the switch and
// taken again on return, so that every fiber locks and unlocks in pairs
// (what the thread sanitizer expects). `leaving`: `from` never runs again.
void context_switch(Lock& lk, HostCtx* from, HostCtx* to, bool leaving) {
    from->saved_errno = errno;
    lk.unlock();
#if KPORT_ASAN
    __sanitizer_start_switch_fiber(
        leaving ? nullptr : &from->asan_fake, to->stack_low, (size_t)(to->stack_top - to->stack_low));
#else
    (void)leaving;
#endif
#if KPORT_TSAN
    __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
#if KPORT_ASM_SWITCH
    kport_fiber_switch(&from->sp, to->sp);
#else
    swapcontext(&from->uc, &to->uc);
#endif
#if KPORT_ASAN
    __sanitizer_finish_switch_fiber(from->asan_fake, nullptr, nullptr);
#endif
    lk.lock();
    reap_zombie();
    errno = from->saved_errno;
}

HostCtx* fiber_alloc(uint32_t stack_words, const char* name) {
    size_t usable = kHostStackSlack + (size_t)stack_words * 4U * kHostStackScale;
    usable = (usable + kPageBytes - 1) & ~(kPageBytes - 1);
    size_t total = usable + kGuardBytes;
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if(map == MAP_FAILED) fatal("cannot map a task stack");
    // An overflow runs into this page and faults at once, on the task's name.
    if(mprotect(map, kGuardBytes, PROT_NONE) != 0) fatal("cannot protect a task stack guard");
    uint8_t* base = static_cast<uint8_t*>(map);
    uint8_t* record = base + total - ((sizeof(HostCtx) + 63) & ~(size_t)63);
    HostCtx* h = new(record) HostCtx;
    h->map = base;
    h->map_size = total;
    h->stack_low = base + kGuardBytes;
    h->stack_top = record;
    // Single pages keep the untouched part of the stack out of memory and the watermark honest.
    madvise(h->stack_low, usable, MADV_NOHUGEPAGE);
    h->valgrind_id = VALGRIND_STACK_REGISTER(h->stack_low, h->stack_top);
#if KPORT_ASAN
    // Pointers that parked tasks hold on their stacks keep their blocks alive.
    __lsan_register_root_region(h->stack_low, (size_t)(h->map + total - h->stack_low));
#endif
#if KPORT_TSAN
    h->tsan_fiber = __tsan_create_fiber(0);
    __tsan_set_fiber_name(h->tsan_fiber, name);
#else
    (void)name;
#endif
#if KPORT_ASM_SWITCH
    // The frame kport_fiber_switch pops: default control words, r12 = h, then
    // kport_fiber_start as the return address, 16-byte aligned after the return.
    uint64_t* top = reinterpret_cast<uint64_t*>(h->stack_top);
    top[-1] = reinterpret_cast<uint64_t>(&kport_fiber_start);
    for(int i = 2; i <= 7; i++)
        top[-i] = 0;
    top[-4] = reinterpret_cast<uint64_t>(h);
    top[-8] = 0x1F80U | ((uint64_t)0x037FU << 32);
    h->sp = &top[-8];
#else
    if(getcontext(&h->uc) != 0) fatal("cannot create a task context");
    h->uc.uc_stack.ss_sp = h->stack_low;
    h->uc.uc_stack.ss_size = (size_t)(h->stack_top - h->stack_low);
    h->uc.uc_link = nullptr;
    uintptr_t bits = reinterpret_cast<uintptr_t>(h);
    makecontext(&h->uc, reinterpret_cast<void (*)()>(fiber_start_uc), 2, (unsigned)(bits >> 32), (unsigned)bits);
#endif
    return h;
}

// The fiber must not be running.
void fiber_free(HostCtx* h) {
#if KPORT_ASAN
    // Frames that never returned leave poisoned shadow behind.
    __asan_unpoison_memory_region(h->stack_low, (size_t)(h->stack_top - h->stack_low));
    __lsan_unregister_root_region(h->stack_low, (size_t)(h->map + h->map_size - h->stack_low));
#endif
#if KPORT_TSAN
    __tsan_destroy_fiber(h->tsan_fiber);
#endif
    VALGRIND_STACK_DEREGISTER(h->valgrind_id);
    void* map = h->map;
    size_t size = h->map_size;
    h->~HostCtx();
    munmap(map, size);
}

void reap_zombie() {
    if(HostCtx* z = K.zombie) {
        K.zombie = nullptr;
        fiber_free(z);
    }
}

// Gives the CPU to `next`; returns when the calling task runs again.
void switch_to(Lock& lk, Task* self, Task* next) {
    account_switch(self, next);
    next->state = KPortTaskRunning;
    K.current.store(next, std::memory_order_relaxed);
    context_switch(lk, self->host, next->host, false);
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
    return K.state.load(std::memory_order_relaxed) == KPortSchedulerRunning &&
        K.suspend_nesting.load(std::memory_order_relaxed) == 0 && tl_critical == 0;
}

// Kernel-call preemption point for the running task.
void preempt_point(Lock& lk) {
    Task* self = self_task();
    if(!self) return;
    poll_timeouts();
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
    if(!tl_runner && K.state.load() != KPortSchedulerNotStarted) {
        fatal("kernel call from a host thread that is not the running task");
    }
}

// Blocks the running task until woken, its deadline passes, or a spurious
// wake-up (suspend/resume). Callers re-check their condition in a loop.
WakeReason block(Lock& lk, WaitList* wl, uint64_t deadline) {
    Task* self = self_task();
    if(K.state.load() != KPortSchedulerRunning || !self) fatal("blocking call before the scheduler runs");
    if(K.suspend_nesting.load(std::memory_order_relaxed)) fatal("blocking call with the scheduler suspended");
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

// The end of a relative timeout, taken from the clock only once a wait needs
// it: a call whose object is ready at once never reads the host clock.
class Deadline {
public:
    explicit Deadline(uint32_t ticks)
        : ticks_(ticks) {
    }
    uint64_t at() {
        if(!known_) {
            at_ = deadline_after(ticks_);
            known_ = true;
        }
        return at_;
    }
    bool passed() {
        return ticks_ != KPORT_WAIT_FOREVER && tick_now() >= at();
    }

private:
    uint32_t ticks_;
    uint64_t at_ = 0;
    bool known_ = false;
};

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
    Task* c = K.current.load(std::memory_order_relaxed);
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

// ---- Task stacks -----------------------------------------------------------

// Lowest page of the stack that was ever touched: fresh mappings are zero and
// not resident, so the kernel's page table is the watermark's first estimate.
const uint8_t* lowest_touched_page(const HostCtx* h) {
    unsigned char pages[256];
    for(const uint8_t* p = h->stack_low; p < h->stack_top;) {
        size_t len = std::min((size_t)(h->stack_top - p), sizeof(pages) * kPageBytes);
        if(mincore(const_cast<uint8_t*>(p), len, pages) != 0) return h->stack_low;
        for(size_t i = 0; i < (len + kPageBytes - 1) / kPageBytes; i++) {
            if(pages[i] & 1U) return p + i * kPageBytes;
        }
        p += len;
    }
    return h->stack_top;
}

// The stack starts zeroed: the lowest non-zero word marks the deepest use.
__attribute__((no_sanitize("address", "thread"))) uint32_t measure_high_water(const Task* t) {
    HostCtx* h = t->host;
    uint32_t nominal = t->stack_words * 4U;
    if(!h || !h->stack_low) return nominal;
    const volatile uint64_t* p = reinterpret_cast<const uint64_t*>(lowest_touched_page(h));
    const uint64_t* end = reinterpret_cast<const uint64_t*>(h->stack_top);
    // Valgrind rightly objects to reads below the stack pointer: pages only there.
    while(!RUNNING_ON_VALGRIND && p < end && *p == 0)
        p++;
    size_t used_host = (size_t)(h->stack_top - (const uint8_t*)p);
    size_t used = used_host / kHostStackScale;
    return used >= nominal ? 0 : (uint32_t)(nominal - used);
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

// ---- Idle, tick and runner -------------------------------------------------

void idle_sleep(Lock& lk) {
    K.idle_sleeping = true;
    // Against a pend that looked before the flag went up.
    if(!K.irq_pending.load()) K.idle_cv.wait(lk);
    K.idle_sleeping = false;
}

// How long an idle runner watches for work before it sleeps. A host thread's
// wake-up costs several microseconds; during a transfer the next interrupt
// comes sooner than that, so the runner stays awake for it. On one CPU or
// under valgrind a spinning runner would only hold up the others.
constexpr uint64_t kIdleSpinUs = 100;

// Real time only: true when a wake-up came within the spin.
bool idle_spin(Lock& lk) {
    if(!host::spinning_helps()) return false;
    const uint32_t kicks = K.kicks.load(std::memory_order_acquire);
    lk.unlock();
    const uint64_t until = real_us() + kIdleSpinUs;
    bool kicked = false;
    for(uint32_t i = 0;; i++) {
        if(K.kicks.load(std::memory_order_acquire) != kicks) {
            kicked = true;
            break;
        }
        // The clock is read now and then: a pause costs far less.
        if((i & 15) == 15 && real_us() >= until) break;
        host::cpu_relax();
    }
    lk.lock();
    // A kick between the last look and the lock came under the lock, so it shows now.
    return kicked || K.kicks.load(std::memory_order_acquire) != kicks;
}

// Back to the runner thread's own stack; the tasks stay parked.
void leave_runner(Lock& lk, Task* self) {
    K.current.store(nullptr, std::memory_order_relaxed);
    context_switch(lk, self->host, &K.runner_ctx, false);
    fatal("the idle task resumed after shutdown");
}

void idle_entry(void*) {
    Task* self = K.idle;
    Lock lk(K.m);
    for(;;) {
        if(K.shutdown) leave_runner(lk, self);
        if(K.irq_pending.load(std::memory_order_relaxed)) {
            lk.unlock();
            run_pending_irqs();
            lk.lock();
            continue;
        }
        poll_timeouts();
        K.preempt_pending.store(false);
        if(highest_ready_priority() >= 0 && switching_allowed()) {
            ready_push(self, false);
            reschedule(lk, self);
            continue;
        }
        if(!K.virtual_time) {
            // The tick thread and the interrupt sources wake the runner.
            if(!idle_spin(lk)) idle_sleep(lk);
            continue;
        }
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
        while(highest_ready_priority() < 0 && K.delayed.empty() && !K.shutdown && !K.irq_pending.load())
            idle_sleep(lk);
        K.all_blocked_reported = false;
    }
}

std::chrono::steady_clock::time_point tick_time(uint64_t tick) {
    return K.t0 + std::chrono::milliseconds(tick - K.host.start_tick);
}

// Real-time tick source: wakes at the next deadline and releases the tasks
// whose timeout passed, or every tick while equal-priority tasks share the CPU.
void systick_main() {
    Lock lk(K.m);
    while(!K.shutdown) {
        uint64_t until = K.delayed.empty() ? kForever : K.delayed.head->owner->wake_tick;
        Task* c = K.current.load(std::memory_order_relaxed);
        bool sharing = c && c != K.idle && !K.ready[c->priority].empty();
        if(sharing) until = std::min(until, tick_now() + 1);
        K.systick_until = until;
        if(until == kForever) {
            K.systick_cv.wait(lk);
        } else {
            K.systick_cv.wait_until(lk, tick_time(until));
        }
        K.systick_until = kForever;
        if(sharing) K.slice_pending.store(true);
        process_timeouts();
        if(isr_woke_higher()) K.preempt_pending.store(true);
    }
}

// Signals the host program handles stay with its own threads.
sigset_t block_host_signals() {
    sigset_t all, old;
    sigfillset(&all);
    for(int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP})
        sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    return old;
}

void runner_main() {
    tl_runner = true;
    pthread_setname_np(pthread_self(), "kport runner");
    K.runner_tid = (long)gettid();
    if(K.host.host_thread_start) K.host.host_thread_start();
    pthread_attr_t attr;
    if(pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
        K.runner_ctx.stack_low = static_cast<uint8_t*>(addr);
        K.runner_ctx.stack_top = static_cast<uint8_t*>(addr) + size;
    }
#if KPORT_TSAN
    K.runner_ctx.tsan_fiber = __tsan_get_current_fiber();
#endif
    Lock lk(K.m);
    K.state.store(K.suspend_nesting.load() ? KPortSchedulerSuspended : KPortSchedulerRunning);
    Task* first = pop_highest_ready();
    if(!first) fatal("no task ready at start (idle task missing)");
    account_switch(nullptr, first);
    first->state = KPortTaskRunning;
    K.current.store(first, std::memory_order_relaxed);
    context_switch(lk, &K.runner_ctx, first->host, false);
    // Here again only once the scheduler stopped.
    K.stopped = true;
    K.shutdown_cv.notify_all();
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

// The ring has size + 1 slots, so full and empty differ; each copy is at most
// two pieces, the second from the start of the storage.
size_t stream_write(Stream* s, const uint8_t* data, size_t length) {
    const size_t slots = s->size + 1;
    const size_t n = std::min(length, stream_space(s));
    if(n == 0) return 0;
    const size_t first = std::min(n, slots - s->tail);
    memcpy(s->storage + s->tail, data, first);
    memcpy(s->storage, data + first, n - first);
    s->tail = (s->tail + n) % slots;
    return n;
}

size_t stream_read(Stream* s, uint8_t* data, size_t length) {
    const size_t slots = s->size + 1;
    const size_t n = std::min(length, stream_available(s));
    if(n == 0) return 0;
    const size_t first = std::min(n, slots - s->head);
    memcpy(data, s->storage + s->head, first);
    memcpy(data + first, s->storage, n - first);
    s->head = (s->head + n) % slots;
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

// Runs the pended lines' handlers as their interrupts, on the runner, in the
// running task's context; interrupts stay serialised with those host threads
// raise. A line pended again meanwhile runs again at the next chance.
void run_pending_irqs() {
    uint32_t pending = K.irq_pending.exchange(0);
    if(!pending) return;
    const int saved_errno = errno;
    std::lock_guard<host::RecursiveSpinThenWaitMutex> irq(K.irq_lock);
    const uint64_t start = real_us();
    tl_in_isr = true;
    while(pending) {
        const int line = __builtin_ctz(pending);
        pending &= pending - 1;
        const IrqLine& l = K.irq_lines[line];
        tl_exception = l.exception_number;
        l.handler(l.context);
    }
    tl_exception = 0;
    tl_in_isr = false;
    K.isr_time_us.fetch_add(real_us() - start);
    errno = saved_errno;
}

// Where a task may be interrupted: on the runner, outside interrupts, with
// interrupts unmasked. A woken task waits for the next preemption point, as
// with interrupts from host threads.
void run_pending_irqs_if_allowed() {
    if(!K.irq_pending.load(std::memory_order_relaxed)) return;
    if(!tl_runner || tl_in_isr || tl_critical || tl_primask) return;
    if(K.state.load(std::memory_order_relaxed) == KPortSchedulerNotStarted || !K.current.load(std::memory_order_relaxed)) return;
    run_pending_irqs();
}

} // namespace

// First code of every task, on its own stack.
extern "C" [[noreturn]] __attribute__((used)) void kport_host_fiber_main(void* fiber) {
    HostCtx* h = static_cast<HostCtx*>(fiber);
#if KPORT_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    KPortTaskEntry entry;
    void* param;
    {
        Lock lk(K.m);
        reap_zombie();
        entry = h->task->entry;
        param = h->task->param;
    }
    errno = 0;
    entry(param);
    fatal("a task returned from its entry function");
}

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

    sigset_t old = block_host_signals();
    std::thread runner(runner_main);
    std::thread systick;
    if(!K.virtual_time) systick = std::thread(systick_main);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    Lock lk(K.m);
    K.shutdown_cv.wait(lk, [] { return K.stopped; });
    lk.unlock();
    K.systick_cv.notify_all();
    runner.join();
    if(systick.joinable()) systick.detach();
}

void kport_shutdown(void) {
    Lock lk(K.m);
    K.shutdown = true;
    K.idle_cv.notify_all();
    K.systick_cv.notify_all();
}

KPortSchedulerState kport_scheduler_state(void) {
    KPortSchedulerState s = K.state.load();
    if(s == KPortSchedulerNotStarted) return s;
    return K.suspend_nesting.load(std::memory_order_relaxed) ? KPortSchedulerSuspended : KPortSchedulerRunning;
}

void kport_suspend_all(void) {
    if(tl_in_isr) fatal("suspend-all from an interrupt");
    // One writer (the running task): no read-modify-write needed.
    K.suspend_nesting.store(K.suspend_nesting.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool kport_resume_all(void) {
    if(tl_in_isr) fatal("resume-all from an interrupt");
    int before = K.suspend_nesting.load(std::memory_order_relaxed);
    if(before <= 0) fatal("resume-all without suspend-all");
    K.suspend_nesting.store(before - 1, std::memory_order_relaxed);
    if(before != 1 || K.state.load() == KPortSchedulerNotStarted) return false;
    // Whatever was readied above the running task while suspended left this
    // flag set: without it the lock is not needed (the heap lives on this path).
    if(!K.preempt_pending.load() && !K.virtual_time) return false;
    Lock lk(K.m);
    Task* self = self_task();
    if(self && tl_critical == 0 && K.suspend_nesting.load(std::memory_order_relaxed) == 0) {
        poll_timeouts();
        if(highest_ready_priority() > (int)self->priority) {
            ready_push(self, true);
            reschedule(lk, self);
            return true;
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
    if(tl_runner) fatal("kport_isr_run from a task thread");
    std::lock_guard<host::RecursiveSpinThenWaitMutex> irq(K.irq_lock);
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
        kick_runner();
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
    run_pending_irqs_if_allowed();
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
    run_pending_irqs_if_allowed();
}

void kport_critical_enter(void) {
    K.irq_lock.lock();
    tl_critical++;
}

void kport_critical_exit(void) {
    if(tl_critical <= 0) fatal("critical exit without enter");
    tl_critical--;
    K.irq_lock.unlock();
    run_pending_irqs_if_allowed();
    if(tl_critical == 0 && !tl_in_isr && tl_runner && K.preempt_pending.load()) {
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
    HostCtx* h = fiber_alloc(stack_words, t->name);
    h->task = t;
    t->host = h;
    Lock lk(K.m);
    all_list_add(t);
    ready_push(t, false);
    if(K.state.load() != KPortSchedulerNotStarted) maybe_switch(lk);
    return reinterpret_cast<KPortTaskHandle>(t);
}

void kport_task_delete(KPortTaskHandle handle) {
    check_task_context("task deletion from an interrupt");
    Lock lk(K.m);
    Task* self = self_task();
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
    if(t == self) {
        Task* next = pop_highest_ready();
        if(!next) fatal("no task ready (idle task missing)");
        account_switch(nullptr, next);
        next->state = KPortTaskRunning;
        K.current.store(next, std::memory_order_relaxed);
        // Its stack is in use until the switch; the next task frees it.
        K.zombie = h;
        context_switch(lk, h, next->host, true);
        fatal("a deleted task resumed");
    }
    lk.unlock();
    fiber_free(h);
}

void kport_task_suspend(KPortTaskHandle handle) {
    check_task_context("task suspend from an interrupt");
    Lock lk(K.m);
    Task* self = self_task();
    Task* t = task_or_self(handle);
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
    kick_runner();
    return woke;
}

void kport_yield(void) {
    check_task_context("yield from an interrupt");
    Lock lk(K.m);
    Task* self = self_task();
    if(!self || K.state.load() == KPortSchedulerNotStarted) return;
    poll_timeouts();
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
    if(!tl_runner && K.state.load() == KPortSchedulerNotStarted) return nullptr;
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
    Task* t = task_or_self(handle);
    t->base_priority = priority;
    recompute_priority(t);
    Task* self = self_task();
    if(!self || K.state.load() == KPortSchedulerNotStarted || !switching_allowed()) return;
    if(highest_ready_priority() > (int)self->priority) {
        ready_push(self, t == self ? false : true);
        reschedule(lk, self);
    }
}

void* kport_task_tls_get(KPortTaskHandle handle) {
    Task* t = handle ? as_task(handle) : self_task();
    return t ? t->tls : nullptr;
}

void kport_task_tls_set(KPortTaskHandle handle, void* value) {
    Task* t = handle ? as_task(handle) : self_task();
    if(!t) fatal("tls set without a task");
    t->tls = value;
}

const char* kport_task_name(KPortTaskHandle handle) {
    Task* t = handle ? as_task(handle) : self_task();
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
    Task* t = handle ? as_task(handle) : self_task();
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
    Task* self = self_task();
    if(!self) fatal("notification wait without a task");
    preempt_point(lk);
    if(self->notify_state[index] != NotifyReceived) {
        self->notify_value[index] &= ~clear_on_entry;
        self->notify_state[index] = NotifyWaiting;
        Deadline deadline(timeout);
        while(self->notify_state[index] != NotifyReceived && timeout != 0 && !deadline.passed()) {
            block(lk, nullptr, deadline.at());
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
    Task* t = task_or_self(handle);
    uint32_t old = t->notify_value[index];
    t->notify_value[index] &= ~bits;
    return old;
}

uint32_t kport_task_notify_value_get(KPortTaskHandle handle, uint32_t index) {
    if(index >= KPORT_NOTIFY_SLOTS) fatal("notification index out of range");
    Lock lk(K.m);
    Task* t = task_or_self(handle);
    return t->notify_value[index];
}

bool kport_task_wait(KPortTaskHandle handle, KPortTaskWait* out) {
    Lock lk(K.m);
    Task* t = as_task(handle);
    *out = KPortTaskWait{nullptr, nullptr, nullptr};
    if(t->state != KPortTaskBlocked) return false;
    if(t->event_node.list) {
        const WaitList* wl = reinterpret_cast<const WaitList*>(t->event_node.list);
        out->kind = wl->kind;
        out->object = wl->owner;
        if(t->waiting_mutex) out->holder = reinterpret_cast<KPortTaskHandle>(t->waiting_mutex->holder);
    } else {
        bool notify = false;
        for(uint32_t i = 0; i < KPORT_NOTIFY_SLOTS; i++) notify = notify || t->notify_state[i] == NotifyWaiting;
        out->kind = notify ? "notification" : "delay";
    }
    return true;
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
    Deadline deadline(timeout);
    while(q->count >= q->length) {
        if(timeout == 0 || deadline.passed()) return false;
        block(lk, &q->senders, deadline.at());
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
    Deadline deadline(timeout);
    while(q->count == 0) {
        if(timeout == 0 || deadline.passed()) return false;
        block(lk, &q->receivers, deadline.at());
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
    Deadline deadline(timeout);
    while(s->count == 0) {
        if(timeout == 0 || deadline.passed()) return false;
        block(lk, &s->takers, deadline.at());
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
    Deadline deadline(timeout);
    while(m->holder) {
        if(timeout == 0 || deadline.passed()) return false;
        self->waiting_mutex = m;
        Task* holder = m->holder;
        if(holder->priority < self->priority) {
            set_effective_priority(holder, self->priority);
        }
        block(lk, &m->waiters, deadline.at());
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
    Task* self = self_task();
    preempt_point(lk);
    if(eg_satisfied(g->bits, bits, wait_all)) {
        uint32_t result = g->bits;
        if(clear_on_exit) g->bits &= ~bits;
        return result;
    }
    if(timeout == 0) return g->bits;
    Deadline deadline(timeout);
    self->eg_bits = bits;
    self->eg_all = wait_all;
    self->eg_clear = clear_on_exit;
    for(;;) {
        WakeReason r = block(lk, &g->waiters, deadline.at());
        if(r == WakeObject) return self->eg_result;
        if(eg_satisfied(g->bits, bits, wait_all)) {
            uint32_t result = g->bits;
            if(clear_on_exit) g->bits &= ~bits;
            return result;
        }
        if(deadline.passed()) return g->bits;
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
    Deadline deadline(timeout);
    // Wait for room for the whole message, then write what fits. A message
    // longer than the buffer waits for an empty buffer: it could never fit.
    const size_t wanted = std::min(length, s->size);
    while(stream_space(s) < wanted && timeout != 0 && !deadline.passed()) {
        block(lk, &s->writers, deadline.at());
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
    Deadline deadline(timeout);
    // Block while empty; a sender wakes the reader once the trigger level is reached.
    while(stream_available(s) == 0 && timeout != 0 && !deadline.passed()) {
        block(lk, &s->readers, deadline.at());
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
    // What came during the wait is taken now.
    run_pending_irqs_if_allowed();
}

void kport_virtual_advance(uint32_t ticks) {
    if(!K.virtual_time) return;
    K.virtual_us.fetch_add((uint64_t)ticks * 1000U);
    Lock lk(K.m);
    process_timeouts();
    if(isr_woke_higher()) K.preempt_pending.store(true);
    kick_runner();
}

bool kport_virtual_time(void) {
    return K.virtual_time;
}

int kport_irq_line_register(KPortIsrCallback handler, void* context, uint32_t exception_number) {
    if(!handler) fatal("interrupt line without a handler");
    const uint32_t line = K.irq_line_count.fetch_add(1);
    if(line >= KPORT_HOST_IRQ_LINES) fatal("too many interrupt lines");
    K.irq_lines[line] = {handler, context, exception_number};
    return (int)line;
}

void kport_irq_line_pend(int line) {
    if(line < 0 || (uint32_t)line >= K.irq_line_count.load()) fatal("pend of an unknown interrupt line");
    if(K.irq_pending.fetch_or(1U << line) & (1U << line)) return;
    // The idle runner watches the kicks while it spins; asleep, it is told under the lock.
    K.kicks.fetch_add(1, std::memory_order_release);
    if(K.idle_sleeping.load()) {
        Lock lk(K.m);
        K.idle_cv.notify_one();
    }
}

void kport_isr_source_add(void) {
    K.isr_sources.fetch_add(1);
}

void kport_isr_source_remove(void) {
    K.isr_sources.fetch_sub(1);
}

} // extern "C"
