/*
 * Wraps kernel tasks in thread objects that carry a state, a name, an app id, line-buffered output
 * and push-back input. A thread is configured while Stopped; rova_thread_start creates its task,
 * thread_body runs the callback and then queues the object, and the loop in rova_background
 * deletes the task and sets Stopped again, which rova_thread_join waits for. The queue made by
 * rova_thread_init must therefore exist before a thread ends. The task's local slot points back to
 * the object, so stream calls find the caller's own buffers. Thread flags live in a task
 * notification value, and the stdio functions at the end sit on the streams.
 */
#include "rova/core/thread.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hal/rova_hal_rtc.h"
#include "rova/core/check.h"
#include "rova/core/event_loop_link.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/memmgr_heap.h"
#include "rova/core/message_queue.h"
#include "rova/core/mutex_i.h"
#include "rova/core/string.h"
#include "rova/port/kport.h"

#define TAG "RovaThread"

// Notification slot that holds the thread flags; setting, clearing, reading and waiting must all
// use the same one.
#define THREAD_NOTIFY_INDEX 1U
// In bytes. The task is created with a count of 4-byte words, so this limit is 262140 / 4 = 65535
// words.
#define THREAD_STACK_SIZE_MAX 262140U
#define THREAD_STACK_WATERMARK_MIN 256U
#define THREAD_HEAP_TRACE_SETTLE_MS 33U
#define THREAD_REAPER_QUEUE_LENGTH 8U

typedef struct {
    RovaThreadStdoutWriteCallback write_callback;
    // Output not yet handed over: the start of a line whose newline has not come.
    RovaString* buffer;
    void* context;
} RovaThreadStdout;

typedef struct {
    RovaThreadStdinReadCallback read_callback;
    // Bytes given back by rova_thread_stdin_unread; reads take these before anything from the
    // callback.
    RovaString* unread_buffer;
    void* context;
} RovaThreadStdin;

struct RovaThread {
    KPortTaskStatic container;
    uint32_t* stack_buffer;
    // Volatile because rova_thread_join polls it from another task while the thread and the reaper
    // change it.
    volatile RovaThreadState state;
    // Result of the callback, readable through rova_thread_get_return_code once the thread is
    // Stopped.
    int32_t ret;
    RovaThreadCallback callback;
    void* context;
    RovaThreadStateCallback state_callback;
    void* state_context;
    RovaThreadSignalCallback signal_callback;
    void* signal_context;
    char* name;
    char* appid;
    // Priority for the next start. rova_thread_set_current_priority changes only the running task,
    // so a restart goes back to this value.
    RovaThreadPriority priority;
    size_t stack_size;
    // Memory still allocated to the thread when its callback had returned; written only when heap
    // tracing is enabled.
    size_t heap_size;
    RovaThreadStdout output;
    RovaThreadStdin input;
    bool is_service;
    bool heap_trace_enabled;
};

// rova_thread_start compares the task handle with the thread pointer, and the reaper turns the
// container's address back into a handle. Both need the container to stay the first member.
static_assert(offsetof(RovaThread, container) == 0, "the thread's address is its task handle");

namespace {

// Carries pointers to finished threads from thread_body to rova_background. A thread that finds it
// full blocks until the reaper takes an entry.
RovaMessageQueue* reaper_queue = nullptr;

bool scheduler_started() {
    return kport_scheduler_state() != KPortSchedulerNotStarted;
}

// The state is stored before the callback runs, so a callback that asks for it sees the new one.
// The callback runs on the task that makes the change: the caller of rova_thread_start for
// Starting, the thread itself for Running and Stopping, and the rova_background loop for Stopped.
void set_state(RovaThread* thread, RovaThreadState state) {
    thread->state = state;
    if(thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

// Guards the setters: outside Stopped the task may be using the stack, name and callback they
// replace.
void check_stopped(const RovaThread* thread) {
    rova_check(thread);
    rova_check(thread->state == RovaThreadStateStopped);
}

char* copy_text(const char* text) {
    return text ? rova_strdup(text) : nullptr;
}

// Expects a cleared object in state Stopped, because rova_thread_set_appid checks the state and
// frees the old app id before storing a new one.
void thread_init(RovaThread* thread) {
    thread->output.buffer = rova_string_alloc();
    thread->input.unread_buffer = rova_string_alloc();

    RovaThread* parent = nullptr;
    if(scheduler_started()) {
        parent = rova_thread_get_current();
        // The parent's app id is copied, so the new thread does not depend on the parent's
        // lifetime. A creating task that has no thread object counts as "unknown".
        rova_thread_set_appid(thread, parent && parent->appid ? parent->appid : "unknown");
    } else {
        rova_thread_set_appid(thread, "driver");
    }

    thread->priority = RovaThreadPriorityNormal;

    RovaHalRtcHeapTrackMode mode = rova_hal_rtc_get_heap_track_mode();
    if(mode == RovaHalRtcHeapTrackModeAll) {
        thread->heap_trace_enabled = true;
    } else if(mode == RovaHalRtcHeapTrackModeTree && scheduler_started()) {
        // In tree mode tracing passes from the creating thread to its children, so enabling it on
        // one thread covers the threads that it creates afterwards.
        thread->heap_trace_enabled = parent ? parent->heap_trace_enabled : false;
    } else {
        thread->heap_trace_enabled = false;
    }
}

// Stream functions act on the calling thread only, which is why the buffers need no lock. A call
// from a task that was not started through thread_body stops at this check.
RovaThread* current_thread_checked() {
    RovaThread* thread = rova_thread_get_current();
    rova_check(thread);
    return thread;
}

void stdout_hand_over(RovaThread* thread, const char* data, size_t size) {
    if(size == 0) return;
    if(thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        // Without a callback the output goes to the log transport.
        rova_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

void stdout_flush(RovaThread* thread) {
    RovaString* buffer = thread->output.buffer;
    size_t size = rova_string_size(buffer);
    if(size == 0) return;
    stdout_hand_over(thread, rova_string_get_cstr(buffer), size);
    // The bytes handed over lie in this buffer, so it is released only after the callback has
    // returned.
    rova_string_reset(buffer);
}

// Entry point of every task made by rova_thread_start. It must not return: it ends by suspending
// itself, and the reaper removes it.
void thread_body(void* context) {
    RovaThread* thread = static_cast<RovaThread*>(context);
    rova_check(thread);
    rova_check(kport_task_tls_get(nullptr) == nullptr);
    // From here on rova_thread_get_current works in this task. It has to come before the Running
    // callback and the thread's own callback, which may print or create threads.
    kport_task_tls_set(nullptr, thread);

    rova_check(thread->state == RovaThreadStateStarting);
    set_state(thread, RovaThreadStateRunning);

    RovaThreadId id = rova_thread_get_id(thread);
    if(thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(id);

    thread->ret = thread->callback(thread->context);

    if(thread->is_service) rova_crash("Service threads MUST NOT return");
    // Caught here, in the thread itself, while its name still shows in the crash.
    if(RovaMutex* held = rova_mutex_held_by(id)) {
        ROVA_LOG_E(TAG, "%s returned holding mutex %p", thread->name ? thread->name : "Thread", (void*)held);
        rova_crash("Thread returned holding a mutex");
    }

    // Smallest amount of free stack the task has had, so a shortage is reported even if the stack
    // is nearly empty again by now.
    size_t free_stack = kport_task_stack_high_water(nullptr);
    if(free_stack < THREAD_STACK_WATERMARK_MIN) {
        ROVA_LOG_E(
            thread->name ? thread->name : "Thread",
            "Stack watermark is too low %zu < " "THREAD_STACK_WATERMARK_MIN" ". Increase stack size.",
            free_stack);
    }

    if(thread->heap_trace_enabled) {
        rova_delay_ms(THREAD_HEAP_TRACE_SETTLE_MS);
        thread->heap_size = memmgr_heap_get_thread_memory(id);
        // A balance other than zero means memory was left allocated, and is logged as an error.
        rova_log_print_format(
            thread->heap_size ? RovaLogLevelError : RovaLogLevelInfo,
            TAG,
            "%s allocation balance: %zu",
            thread->name ? thread->name : "Thread",
            thread->heap_size);
        memmgr_heap_disable_thread_trace(id);
    }

    rova_check(thread->state == RovaThreadStateRunning);
    // Hands over an unfinished last line while still on this task, since the write callback runs
    // on the thread that owns the output.
    stdout_flush(thread);
    set_state(thread, RovaThreadStateStopping);

    // The queue copies the pointer itself, not the object, hence the address of a local variable.
    RovaThread* self = thread;
    rova_message_queue_put(reaper_queue, &self, RovaWaitForever);
    // A task cannot release the stack it runs on, so it parks here until the reaper deletes it.
    // The line below is reached only if something resumes it.
    kport_task_suspend(nullptr);
    rova_crash("You are doing it wrong");
}

} // namespace

extern "C" {

void rova_thread_init(void) {
    reaper_queue = rova_message_queue_alloc(THREAD_REAPER_QUEUE_LENGTH, sizeof(RovaThread*));
}

// Endless loop for one task to run. Unless it runs, finished threads stay in Stopping and
// rova_thread_join does not return.
void rova_background(void) {
    for(;;) {
        RovaThread* thread = nullptr;
        rova_check(rova_message_queue_get(reaper_queue, &thread, RovaWaitForever) == RovaStatusOk);
        KPortTaskHandle task = reinterpret_cast<KPortTaskHandle>(&thread->container);
        // The slot is checked before the delete, which invalidates the task.
        rova_check(kport_task_tls_get(task) == thread);
        // Cleared so that a later start of the same object passes the empty-slot check in
        // thread_body.
        kport_task_tls_set(task, nullptr);
        kport_task_delete(task);
        // Comes last because Stopped lets other tasks free, reconfigure or restart the thread, and
        // all of these touch memory that the task used until its deletion.
        set_state(thread, RovaThreadStateStopped);
    }
}

// The result has no stack and no callback yet; rova_thread_start refuses it until both are set.
RovaThread* rova_thread_alloc(void) {
    RovaThread* thread = static_cast<RovaThread*>(rova_malloc(sizeof(RovaThread)));
    thread_init(thread);
    return thread;
}

RovaThread* rova_thread_alloc_ex(const char* name, uint32_t stack_size, RovaThreadCallback callback, void* context) {
    RovaThread* thread = rova_thread_alloc();
    rova_thread_set_name(thread, name);
    rova_thread_set_stack_size(thread, stack_size);
    rova_thread_set_callback(thread, callback);
    rova_thread_set_context(thread, context);
    return thread;
}

// For threads that live as long as the system: object and stack come from the pool, so
// rova_thread_free, rova_thread_join and rova_thread_set_stack_size reject them, and thread_body
// crashes if the callback returns.
RovaThread* rova_thread_alloc_service(const char* name, uint32_t stack_size, RovaThreadCallback callback, void* context) {
    rova_check(stack_size > 0 && stack_size <= THREAD_STACK_SIZE_MAX && stack_size % 4 == 0);
    RovaThread* thread = static_cast<RovaThread*>(memmgr_alloc_from_pool(sizeof(RovaThread)));
    // thread_init needs null pointers here, and the members it does not set, such as the
    // callbacks, must start out empty.
    memset(static_cast<void*>(thread), 0, sizeof(RovaThread));
    thread_init(thread);
    thread->stack_buffer = static_cast<uint32_t*>(memmgr_alloc_from_pool(stack_size));
    thread->stack_size = stack_size;
    thread->is_service = true;
    rova_thread_set_name(thread, name);
    rova_thread_set_callback(thread, callback);
    rova_thread_set_context(thread, context);
    return thread;
}

void rova_thread_free(RovaThread* thread) {
    check_stopped(thread);
    rova_check(!thread->is_service);
    rova_free(thread->name);
    rova_free(thread->appid);
    rova_free(thread->stack_buffer);
    rova_string_free(thread->output.buffer);
    rova_string_free(thread->input.unread_buffer);
    rova_free(thread);
}

void rova_thread_set_name(RovaThread* thread, const char* name) {
    check_stopped(thread);
    rova_free(thread->name);
    // The text is copied, so the caller may reuse its own. A null name stays null, and the
    // messages in thread_body then print "Thread".
    thread->name = copy_text(name);
}

void rova_thread_set_appid(RovaThread* thread, const char* appid) {
    check_stopped(thread);
    rova_free(thread->appid);
    thread->appid = copy_text(appid);
}

void rova_thread_set_stack_size(RovaThread* thread, size_t stack_size) {
    check_stopped(thread);
    rova_check(!thread->is_service);
    rova_check(stack_size > 0 && stack_size <= THREAD_STACK_SIZE_MAX && stack_size % 4 == 0);
    // The old stack goes before the new one is allocated, so the heap never has to hold both.
    rova_free(thread->stack_buffer);
    thread->stack_buffer = static_cast<uint32_t*>(rova_malloc(stack_size));
    thread->stack_size = stack_size;
}

void rova_thread_set_callback(RovaThread* thread, RovaThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

void rova_thread_set_context(RovaThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

void rova_thread_set_priority(RovaThread* thread, RovaThreadPriority priority) {
    check_stopped(thread);
    rova_check((uint32_t)priority <= RovaThreadPriorityIsr);
    thread->priority = priority;
}

void rova_thread_set_state_callback(RovaThread* thread, RovaThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

void rova_thread_set_state_context(RovaThread* thread, void* context) {
    check_stopped(thread);
    thread->state_context = context;
}

void rova_thread_enable_heap_trace(RovaThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = true;
}

void rova_thread_disable_heap_trace(RovaThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = false;
}

void rova_thread_start(RovaThread* thread) {
    rova_check(thread);
    rova_check(thread->callback);
    rova_check(thread->state == RovaThreadStateStopped);
    rova_check(thread->stack_size > 0 && thread->stack_buffer);

    // Set before the task exists: a task of higher priority may run at once, and thread_body
    // checks for Starting.
    set_state(thread, RovaThreadStateStarting);

    KPortTaskHandle task = kport_task_create_static(
        thread_body,
        thread->name,
        (uint32_t)(thread->stack_size / 4U),
        thread,
        thread->priority,
        thread->stack_buffer,
        &thread->container);
    // Compares addresses without reading the object, as the new task may already have run by now.
    rova_check(reinterpret_cast<void*>(task) == static_cast<void*>(thread));
}

// Polls every 2 ticks with no time limit. A thread that was never started is Stopped already, so
// the call returns at once; a thread joining itself would wait forever and is refused.
bool rova_thread_join(RovaThread* thread) {
    rova_check(thread);
    rova_check(!thread->is_service);
    rova_check(rova_thread_get_current() != thread);
    while(thread->state != RovaThreadStateStopped) {
        rova_delay_tick(2);
    }
    return true;
}

RovaThreadState rova_thread_get_state(RovaThread* thread) {
    rova_check(thread);
    return thread->state;
}

int32_t rova_thread_get_return_code(RovaThread* thread) {
    check_stopped(thread);
    return thread->ret;
}

RovaThreadId rova_thread_get_id(RovaThread* thread) {
    rova_check(thread);
    return static_cast<RovaThreadId>(&thread->container);
}

RovaThreadPriority rova_thread_get_priority(RovaThread* thread) {
    rova_check(thread);
    // Asked from the kernel instead of the priority member, so a change made by the running thread
    // shows.
    return (RovaThreadPriority)kport_task_priority(reinterpret_cast<KPortTaskHandle>(&thread->container));
}

size_t rova_thread_get_heap_size(RovaThread* thread) {
    rova_check(thread);
    rova_check(thread->heap_trace_enabled);
    return thread->heap_size;
}

void rova_thread_set_signal_callback(RovaThread* thread, RovaThreadSignalCallback callback, void* context) {
    rova_check(thread);
    rova_check(thread->state == RovaThreadStateStopped || rova_thread_get_current() == thread);
    thread->signal_callback = callback;
    thread->signal_context = context;
}

RovaThreadSignalCallback rova_thread_get_signal_callback(const RovaThread* thread) {
    rova_check(thread);
    return thread->signal_callback;
}

// The handler runs on the task of the caller, not on the signalled thread. False means that no
// handler is set; otherwise the result is the handler's own.
bool rova_thread_signal(const RovaThread* thread, uint32_t signal, void* arg) {
    rova_check(thread);
    if(!thread->signal_callback) return false;
    return thread->signal_callback(signal, arg, thread->signal_context);
}

RovaThreadId rova_thread_get_current_id(void) {
    return static_cast<RovaThreadId>(kport_task_current());
}

// Null when there is no current task, or when the task's slot is empty because it was not started
// through thread_body.
RovaThread* rova_thread_get_current(void) {
    KPortTaskHandle task = kport_task_current();
    if(!task) return nullptr;
    return static_cast<RovaThread*>(kport_task_tls_get(task));
}

RovaThreadPriority rova_thread_get_current_priority(void) {
    KPortTaskHandle task = kport_task_current();
    return task ? (RovaThreadPriority)kport_task_priority(task) : RovaThreadPriorityIdle;
}

void rova_thread_set_current_priority(RovaThreadPriority priority) {
    rova_check((uint32_t)priority <= RovaThreadPriorityIsr);
    kport_task_set_priority(nullptr, priority);
}

void rova_thread_yield(void) {
    rova_check(!rova_kernel_is_irq_or_masked());
    kport_yield();
}

const char* rova_thread_get_name(RovaThreadId thread_id) {
    if(kport_in_isr() || !thread_id) return nullptr;
    return kport_task_name(static_cast<KPortTaskHandle>(thread_id));
}

// The text belongs to the thread object and lasts until the app id is set again or the thread is
// freed; "system" stands in for interrupts, null ids and tasks without a thread object.
const char* rova_thread_get_appid(RovaThreadId thread_id) {
    if(kport_in_isr() || !thread_id) return "system";
    RovaThread* thread = static_cast<RovaThread*>(kport_task_tls_get(static_cast<KPortTaskHandle>(thread_id)));
    if(!thread || !thread->appid) return "system";
    return thread->appid;
}

uint32_t rova_thread_get_stack_space(RovaThreadId thread_id) {
    if(kport_in_isr() || !thread_id) return 0;
    return kport_task_stack_high_water(static_cast<KPortTaskHandle>(thread_id));
}

void rova_thread_suspend(RovaThreadId thread_id) {
    rova_check(thread_id);
    kport_task_suspend(static_cast<KPortTaskHandle>(thread_id));
}

void rova_thread_resume(RovaThreadId thread_id) {
    rova_check(thread_id);
    if(kport_in_isr()) {
        // Resuming reports whether a task switch is due, and the yield makes it happen when the
        // interrupt ends.
        kport_yield_from_isr(kport_task_resume_from_isr(static_cast<KPortTaskHandle>(thread_id)));
    } else {
        kport_task_resume(static_cast<KPortTaskHandle>(thread_id));
    }
}

bool rova_thread_is_suspended(RovaThreadId thread_id) {
    rova_check(thread_id);
    return kport_task_state(static_cast<KPortTaskHandle>(thread_id)) == KPortTaskSuspended;
}

uint32_t rova_thread_flags_set(RovaThreadId thread_id, uint32_t flags) {
    if(!thread_id) return (uint32_t)RovaStatusErrorParameter;
    KPortTaskHandle task = static_cast<KPortTaskHandle>(thread_id);
    uint32_t result;
    if(flags & RovaFlagError) {
        result = (uint32_t)RovaStatusErrorParameter;
    } else if(kport_in_isr()) {
        bool woken = false;
        kport_task_notify_from_isr(task, THREAD_NOTIFY_INDEX, flags, KPortNotifySetBits, &woken);
        result = kport_task_notify_value_get(task, THREAD_NOTIFY_INDEX);
        kport_yield_from_isr(woken);
    } else {
        kport_task_notify(task, THREAD_NOTIFY_INDEX, flags, KPortNotifySetBits);
        // Read after the notification, so the result may already lack bits that a woken waiter has
        // taken.
        result = kport_task_notify_value_get(task, THREAD_NOTIFY_INDEX);
    }
    rova_event_loop_thread_flag_callback(thread_id);
    return result;
}

uint32_t rova_thread_flags_clear(uint32_t flags) {
    if(kport_in_isr()) return (uint32_t)RovaStatusErrorISR;
    if(flags & RovaFlagError) return (uint32_t)RovaStatusErrorParameter;
    KPortTaskHandle task = kport_task_current();
    if(!task) return (uint32_t)RovaStatusError;
    return kport_task_notify_value_clear(task, THREAD_NOTIFY_INDEX, flags);
}

uint32_t rova_thread_flags_get(void) {
    if(kport_in_isr()) return (uint32_t)RovaStatusErrorISR;
    KPortTaskHandle task = kport_task_current();
    if(!task) return (uint32_t)RovaStatusError;
    return kport_task_notify_value_get(task, THREAD_NOTIFY_INDEX);
}

// Returns the collected bits, or a negative status cast to unsigned, which is why flags
// overlapping RovaFlagError are rejected. The result can also hold bits that were set but not
// asked for.
uint32_t rova_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(kport_in_isr()) return (uint32_t)RovaStatusErrorISR;
    if(flags & RovaFlagError) return (uint32_t)RovaStatusErrorParameter;

    const bool wait_all = options & RovaFlagWaitAll;
    // Every wake-up takes the requested bits it saw, satisfied or not.
    const uint32_t clear_on_exit = (options & RovaFlagNoClear) ? 0U : flags;
    auto satisfied = [&](uint32_t collected) {
        return wait_all ? (collected & flags) == flags : (collected & flags) != 0;
    };

    // The bits already there are a wake-up of their own: the kernel wait
    // returns at once only for a set it has not reported yet, so bits set
    // together and waited for one after the other would wait for the next set.
    uint32_t collected = kport_task_notify_value_clear(nullptr, THREAD_NOTIFY_INDEX, clear_on_exit);
    if(satisfied(collected)) return collected;
    // With a zero timeout this is a plain poll, though requested bits already found have been
    // taken even when not all of them were there.
    if(timeout == 0) return (uint32_t)RovaStatusErrorResource;

    const uint32_t start = rova_get_tick();
    uint32_t remaining = timeout;
    for(;;) {
        uint32_t value = 0;
        if(!kport_task_notify_wait(THREAD_NOTIFY_INDEX, 0, clear_on_exit, &value, remaining)) {
            return (uint32_t)RovaStatusErrorTimeout;
        }
        // Bits taken by earlier wake-ups are gone from the task, so they are carried here. Waiting
        // for all of 0x3 with 0x1 already set: the first clear takes 0x1, a later wake-up brings
        // 0x2, and the sum 0x3 satisfies the wait.
        collected = (collected & flags) | value;
        if(satisfied(collected)) return collected;
        if(timeout != RovaWaitForever) {
            // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to
            // 0x10 gives 32 ticks, so a timeout of 100 leaves 68. Without this, each partial
            // wake-up would restart the full timeout.
            uint32_t elapsed = rova_get_tick() - start;
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
    }
}

void rova_thread_set_stdout_callback(RovaThreadStdoutWriteCallback callback, void* context) {
    RovaThread* thread = current_thread_checked();
    // Text written so far goes to the old callback before the new one takes over.
    stdout_flush(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void rova_thread_get_stdout_callback(RovaThreadStdoutWriteCallback* callback, void** context) {
    RovaThread* thread = current_thread_checked();
    rova_check(callback);
    rova_check(context);
    *callback = thread->output.write_callback;
    *context = thread->output.context;
}

void rova_thread_set_stdin_callback(RovaThreadStdinReadCallback callback, void* context) {
    RovaThread* thread = current_thread_checked();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

void rova_thread_get_stdin_callback(RovaThreadStdinReadCallback* callback, void** context) {
    RovaThread* thread = current_thread_checked();
    rova_check(callback);
    rova_check(context);
    *callback = thread->input.read_callback;
    *context = thread->input.context;
}

// Buffers output up to the next newline. A null pointer or a size of zero flushes what is pending
// and returns 0.
size_t rova_thread_stdout_write(const char* data, size_t size) {
    RovaThread* thread = current_thread_checked();
    if(size == 0 || data == nullptr) {
        stdout_flush(thread);
        return 0;
    }
    RovaString* buffer = thread->output.buffer;
    if(data[size - 1] == '\n' && rova_string_size(buffer) == 0) {
        // With nothing pending, text that ends in a newline skips the buffer and goes out in one
        // call, even if it holds several lines.
        stdout_hand_over(thread, data, size);
    } else if(data[size - 1] == '\n') {
        // Completes the buffered line: the whole line goes out in one piece.
        rova_string_cat_bytes(buffer, data, size);
        stdout_flush(thread);
    } else {
        // Line by line, each in one piece as soon as it ends.
        for(size_t at = 0; at < size;) {
            // With "x" pending, writing "a\nb" sends "xa\n" and leaves "b" in the buffer.
            const void* line_end = memchr(data + at, '\n', size - at);
            const size_t next = line_end ? (size_t)(static_cast<const char*>(line_end) - data) + 1 : size;
            rova_string_cat_bytes(buffer, data + at, next - at);
            if(line_end) stdout_flush(thread);
            at = next;
        }
    }
    return size;
}

int32_t rova_thread_stdout_flush(void) {
    stdout_flush(current_thread_checked());
    return 0;
}

// Serves unread bytes first and asks the callback for the rest. With 3 unread bytes and a size of
// 10, the callback gets buffer + 3, room for 7 and the full timeout. If the unread bytes fill the
// request, the callback is not called.
size_t rova_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    RovaThread* thread = current_thread_checked();
    RovaString* unread = thread->input.unread_buffer;
    size_t n = rova_string_size(unread);
    if(n > size) n = size;
    size_t from_callback = 0;
    if(thread->input.read_callback && size > n) {
        from_callback = thread->input.read_callback(buffer + n, size - n, timeout, thread->input.context);
    }
    if(n) {
        memcpy(buffer, rova_string_get_cstr(unread), n);
        rova_string_right(unread, n);
    }
    return n + from_callback;
}

void rova_thread_stdin_unread(const char* buffer, size_t size) {
    RovaThread* thread = current_thread_checked();
    RovaString* joined = rova_string_alloc();
    rova_string_set_strn(joined, buffer, size);
    // New bytes go in front of the older ones: with "cd" waiting, giving back "ab" makes the next
    // read return "abcd".
    rova_string_cat(joined, thread->input.unread_buffer);
    // After the swap the thread owns the joined text, and the free below releases the old one.
    rova_string_swap(joined, thread->input.unread_buffer);
    rova_string_free(joined);
}

// ---- Firmware stdio: the standard library's character I/O for firmware code.

int rova_vprintf(const char* format, va_list args) {
    RovaString* text = rova_string_alloc();
    rova_string_vprintf(text, format, args);
    size_t size = rova_string_size(text);
    // Empty output has size 0 and therefore flushes the pending line.
    rova_thread_stdout_write(rova_string_get_cstr(text), size);
    rova_string_free(text);
    return (int)size;
}

int rova_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = rova_vprintf(format, args);
    va_end(args);
    return result;
}

int rova_puts(const char* text) {
    // "hi" stays in the buffer until the newline below completes it, so the line goes out in one
    // piece.
    rova_thread_stdout_write(text, strlen(text));
    rova_thread_stdout_write("\n", 1);
    return 1;
}

int rova_putchar(int c) {
    char ch = (char)c;
    rova_thread_stdout_write(&ch, 1);
    return (unsigned char)ch;
}

int rova_getchar(void) {
    char c = 0;
    // The cast keeps byte 0xFF as 255, distinct from EOF, which stands for a read that gave no
    // byte.
    return rova_thread_stdin_read(&c, 1, RovaWaitForever) == 0 ? EOF : (unsigned char)c;
}

int rova_ungetc(int c) {
    char ch = (char)c;
    rova_thread_stdin_unread(&ch, 1);
    return (unsigned char)ch;
}

// Keeps the newline and stops after size - 1 bytes: with size 4 and input "abcd" it returns "abc",
// and "d" is left for the next read. Null means that no byte was stored, which includes a size of
// 1; the buffer is then untouched.
char* rova_fgets(char* buffer, int size) {
    if(size <= 0) return nullptr;
    int i = 0;
    while(i < size - 1) {
        int c = rova_getchar();
        if(c == EOF) break;
        buffer[i++] = (char)c;
        if(c == '\n') break;
    }
    if(i == 0) return nullptr;
    buffer[i] = '\0';
    return buffer;
}

} // extern "C"
