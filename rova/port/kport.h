/**
 * Kernel port: the real-time kernel the rova layer runs on.
 *
 * A preemptive priority kernel with statically allocated objects: the caller
 * owns the storage of every task, queue, semaphore, mutex, event group, stream
 * buffer and timer, so the kernel itself never allocates. The host target
 * implements it in targets/host/kernel/.
 *
 * Context rules: functions without a `_from_isr` suffix are for tasks; the
 * `_from_isr` ones are for interrupt context and never block.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
#define KPORT_ALIGN alignas(8)
#else
#define KPORT_ALIGN _Alignas(8)
#endif

#define KPORT_MAX_PRIORITIES 32U
#define KPORT_WAIT_FOREVER 0xFFFFFFFFU
#define KPORT_NOTIFY_SLOTS 3U
#define KPORT_TASK_NAME_MAX 24U

/* Opaque storage blocks. Sizes are generous on purpose: the host layout
 * carries host pointers, and a device port would shrink them. */
typedef struct {
    KPORT_ALIGN unsigned char opaque[448];
} KPortTaskStatic;
typedef struct {
    KPORT_ALIGN unsigned char opaque[128];
} KPortQueueStatic;
typedef struct {
    KPORT_ALIGN unsigned char opaque[128];
} KPortSemaphoreStatic;
typedef struct {
    KPORT_ALIGN unsigned char opaque[144];
} KPortMutexStatic;
typedef struct {
    KPORT_ALIGN unsigned char opaque[96];
} KPortEventGroupStatic;
typedef struct {
    KPORT_ALIGN unsigned char opaque[144];
} KPortStreamStatic;
typedef struct {
    KPORT_ALIGN unsigned char opaque[128];
} KPortTimerStatic;

typedef struct KPortTask* KPortTaskHandle;
typedef struct KPortQueue* KPortQueueHandle;
typedef struct KPortSemaphore* KPortSemaphoreHandle;
typedef struct KPortMutex* KPortMutexHandle;
typedef struct KPortEventGroup* KPortEventGroupHandle;
typedef struct KPortStream* KPortStreamHandle;
typedef struct KPortTimer* KPortTimerHandle;

typedef void (*KPortTaskEntry)(void* param);
typedef void (*KPortTimerCallback)(KPortTimerHandle timer);
typedef void (*KPortPendedCall)(void* param1, uint32_t param2);
typedef void (*KPortIsrCallback)(void* context);

typedef enum {
    KPortSchedulerNotStarted = 0,
    KPortSchedulerRunning = 1,
    KPortSchedulerSuspended = 2,
} KPortSchedulerState;

typedef enum {
    KPortTaskRunning = 0,
    KPortTaskReady = 1,
    KPortTaskBlocked = 2,
    KPortTaskSuspended = 3,
    KPortTaskDeleted = 4,
    KPortTaskInvalid = 5,
} KPortTaskState;

/* The state as task lists show it. */
static inline const char* kport_task_state_name(KPortTaskState state) {
    switch(state) {
    case KPortTaskRunning:
        return "Running";
    case KPortTaskReady:
        return "Ready";
    case KPortTaskBlocked:
        return "Blocked";
    case KPortTaskSuspended:
        return "Suspended";
    case KPortTaskDeleted:
        return "Deleted";
    case KPortTaskInvalid:
        return "Invalid";
    }
    return "?";
}

typedef enum {
    KPortNotifyNoAction = 0,
    KPortNotifySetBits = 1,
    KPortNotifyIncrement = 2,
    KPortNotifyOverwrite = 3,
} KPortNotifyAction;

/* Start-up configuration and the hooks the kernel calls back into. */
typedef struct {
    /* Memory for the idle and the timer task; null hooks use static storage. */
    void (*get_idle_task_memory)(KPortTaskStatic** tcb, uint32_t** stack, uint32_t* stack_words);
    void (*get_timer_task_memory)(KPortTaskStatic** tcb, uint32_t** stack, uint32_t* stack_words);
    /* Kernel-detected misuse; must not return. Null: print and abort. */
    void (*fatal)(const char* message);
    uint32_t timer_queue_length;
    uint32_t timer_task_priority;
} KPortConfig;

/* ---- Scheduler ---------------------------------------------------------- */

void kport_init(const KPortConfig* config);
/* Starts the scheduler; does not return while the system runs. */
void kport_start(void);
KPortSchedulerState kport_scheduler_state(void);
void kport_suspend_all(void);
/* Returns true when a context switch happened on resume. */
bool kport_resume_all(void);
uint32_t kport_tick(void);
uint64_t kport_tick64(void);
uint64_t kport_runtime_total(void);

/* ---- Interrupt model ---------------------------------------------------- */

/* The one entry by which the board's interrupt sources enter the firmware.
 * Serialised with other interrupts and excluded by critical sections. */
void kport_isr_run(KPortIsrCallback callback, void* context, uint32_t exception_number);

bool kport_in_isr(void);
uint32_t kport_isr_exception_number(void);
/* Interrupt mask (PRIMASK): used before the scheduler runs and by the crash path. */
void kport_irq_disable(void);
void kport_irq_enable(void);
bool kport_irq_masked(void);
/* Priority mask raise for interrupt context (BASEPRI); returns the old mask. */
uint32_t kport_mask_raise(void);
void kport_mask_restore(uint32_t mask);
/* Task-context critical section, nestable. */
void kport_critical_enter(void);
void kport_critical_exit(void);
/* Ask for a context switch when the current interrupt returns. */
void kport_yield_from_isr(bool switch_required);
/* Total microseconds spent in interrupt handlers. */
uint64_t kport_isr_time_total(void);

/* ---- Tasks -------------------------------------------------------------- */

KPortTaskHandle kport_task_create_static(
    KPortTaskEntry entry,
    const char* name,
    uint32_t stack_words,
    void* param,
    uint32_t priority,
    uint32_t* stack_buffer,
    KPortTaskStatic* tcb);
/* Null deletes the calling task (never returns then). */
void kport_task_delete(KPortTaskHandle task);
void kport_task_suspend(KPortTaskHandle task);
void kport_task_resume(KPortTaskHandle task);
/* Returns true when the resumed task should preempt the interrupted one. */
bool kport_task_resume_from_isr(KPortTaskHandle task);
void kport_yield(void);
void kport_task_delay(uint32_t ticks);
/* Sleeps until the absolute tick; false when it is not in the future. */
bool kport_task_delay_until(uint32_t tick);
KPortTaskHandle kport_task_current(void);
KPortTaskHandle kport_task_idle(void);
KPortTaskHandle kport_task_timer(void);
uint32_t kport_task_priority(KPortTaskHandle task);
uint32_t kport_task_base_priority(KPortTaskHandle task);
void kport_task_set_priority(KPortTaskHandle task, uint32_t priority);
void* kport_task_tls_get(KPortTaskHandle task);
void kport_task_tls_set(KPortTaskHandle task, void* value);
const char* kport_task_name(KPortTaskHandle task);
KPortTaskState kport_task_state(KPortTaskHandle task);
/* Lowest free stack ever, in bytes of the task's nominal stack. */
uint32_t kport_task_stack_high_water(KPortTaskHandle task);
uint32_t* kport_task_stack_base(KPortTaskHandle task);
uint32_t kport_task_stack_words(KPortTaskHandle task);

/* Notifications: three 32-bit values per task. */
bool kport_task_notify(KPortTaskHandle task, uint32_t index, uint32_t value, KPortNotifyAction action);
bool kport_task_notify_from_isr(
    KPortTaskHandle task,
    uint32_t index,
    uint32_t value,
    KPortNotifyAction action,
    bool* higher_priority_woken);
/* Waits for a pending notification; true with *value (before exit clearing) when one arrived. */
bool kport_task_notify_wait(
    uint32_t index,
    uint32_t clear_on_entry,
    uint32_t clear_on_exit,
    uint32_t* value,
    uint32_t timeout);
/* Clears bits of the task's value (null: current task) and returns the old value. */
uint32_t kport_task_notify_value_clear(KPortTaskHandle task, uint32_t index, uint32_t bits);
uint32_t kport_task_notify_value_get(KPortTaskHandle task, uint32_t index);

typedef struct {
    KPortTaskHandle handle;
    const char* name;
    KPortTaskState state;
    uint32_t current_priority;
    uint32_t base_priority;
    uint64_t runtime_counter;
    uint32_t* stack_base;
    uint32_t stack_words;
    uint32_t stack_high_water;
} KPortTaskStatus;

/* What a blocked task waits on, for diagnostics: `kind` ("mutex", "queue (to get)",
 * "delay", "notification", ...), the object (null for delay and notification) and,
 * for a mutex, the task holding it. False, and all null, when the task is not blocked. */
typedef struct {
    const char* kind;
    const void* object;
    KPortTaskHandle holder;
} KPortTaskWait;
bool kport_task_wait(KPortTaskHandle task, KPortTaskWait* out);

size_t kport_task_count(void);
/* Fills up to `capacity` entries; returns the count written. */
size_t kport_task_snapshot(KPortTaskStatus* out, size_t capacity, uint64_t* total_runtime);

/* ---- Queues ------------------------------------------------------------- */

KPortQueueHandle kport_queue_create_static(
    uint32_t length,
    uint32_t item_size,
    uint8_t* storage,
    KPortQueueStatic* buffer);
void kport_queue_delete(KPortQueueHandle queue);
bool kport_queue_send(KPortQueueHandle queue, const void* item, uint32_t timeout);
bool kport_queue_send_from_isr(KPortQueueHandle queue, const void* item, bool* higher_priority_woken);
bool kport_queue_receive(KPortQueueHandle queue, void* item, uint32_t timeout);
bool kport_queue_receive_from_isr(KPortQueueHandle queue, void* item, bool* higher_priority_woken);
uint32_t kport_queue_messages_waiting(KPortQueueHandle queue);
uint32_t kport_queue_spaces(KPortQueueHandle queue);
void kport_queue_reset(KPortQueueHandle queue);

/* ---- Semaphores --------------------------------------------------------- */

KPortSemaphoreHandle kport_semaphore_create_static(
    uint32_t max_count,
    uint32_t initial_count,
    KPortSemaphoreStatic* buffer);
void kport_semaphore_delete(KPortSemaphoreHandle sem);
bool kport_semaphore_take(KPortSemaphoreHandle sem, uint32_t timeout);
bool kport_semaphore_take_from_isr(KPortSemaphoreHandle sem, bool* higher_priority_woken);
bool kport_semaphore_give(KPortSemaphoreHandle sem);
bool kport_semaphore_give_from_isr(KPortSemaphoreHandle sem, bool* higher_priority_woken);
uint32_t kport_semaphore_count(KPortSemaphoreHandle sem);
uint32_t kport_semaphore_max(KPortSemaphoreHandle sem);

/* ---- Mutexes (priority inheritance) ------------------------------------- */

KPortMutexHandle kport_mutex_create_static(bool recursive, KPortMutexStatic* buffer);
void kport_mutex_delete(KPortMutexHandle mutex);
bool kport_mutex_take(KPortMutexHandle mutex, uint32_t timeout);
/* False when the caller does not hold it. */
bool kport_mutex_give(KPortMutexHandle mutex);
KPortTaskHandle kport_mutex_holder(KPortMutexHandle mutex);

/* ---- Event groups (24 usable bits) -------------------------------------- */

#define KPORT_EVENT_BITS_MASK 0x00FFFFFFU

KPortEventGroupHandle kport_event_group_create_static(KPortEventGroupStatic* buffer);
void kport_event_group_delete(KPortEventGroupHandle group);
/* Returns the bits after the set, as left by waiters that cleared on exit. */
uint32_t kport_event_group_set(KPortEventGroupHandle group, uint32_t bits);
/* Returns the bits before clearing. */
uint32_t kport_event_group_clear(KPortEventGroupHandle group, uint32_t bits);
uint32_t kport_event_group_get(KPortEventGroupHandle group);
/* Returns the bits at wake-up (or at timeout). */
uint32_t kport_event_group_wait(
    KPortEventGroupHandle group,
    uint32_t bits,
    bool clear_on_exit,
    bool wait_all,
    uint32_t timeout);
/* Interrupt side: deferred to the timer task. False when its queue is full. */
bool kport_event_group_set_from_isr(KPortEventGroupHandle group, uint32_t bits, bool* higher_priority_woken);
bool kport_event_group_clear_from_isr(KPortEventGroupHandle group, uint32_t bits);

/* ---- Stream buffers ----------------------------------------------------- */

/* `storage` holds size + 1 bytes. */
KPortStreamHandle kport_stream_create_static(
    size_t size,
    size_t trigger_level,
    uint8_t* storage,
    KPortStreamStatic* buffer);
void kport_stream_delete(KPortStreamHandle stream);
size_t kport_stream_send(KPortStreamHandle stream, const void* data, size_t length, uint32_t timeout);
size_t kport_stream_send_from_isr(KPortStreamHandle stream, const void* data, size_t length, bool* woken);
size_t kport_stream_receive(KPortStreamHandle stream, void* data, size_t length, uint32_t timeout);
size_t kport_stream_receive_from_isr(KPortStreamHandle stream, void* data, size_t length, bool* woken);
size_t kport_stream_bytes_available(KPortStreamHandle stream);
size_t kport_stream_spaces_available(KPortStreamHandle stream);
/* False when a task is blocked on the stream. */
bool kport_stream_reset(KPortStreamHandle stream);
bool kport_stream_set_trigger_level(KPortStreamHandle stream, size_t level);
size_t kport_stream_trigger_level(KPortStreamHandle stream);

/* ---- Software timers (one timer task, one command queue) ---------------- */

KPortTimerHandle kport_timer_create_static(
    const char* name,
    uint32_t period,
    bool auto_reload,
    void* id,
    KPortTimerCallback callback,
    KPortTimerStatic* buffer);
void* kport_timer_id(KPortTimerHandle timer);
/* Commands are queued for the timer task; false when the queue stays full. */
bool kport_timer_start(KPortTimerHandle timer, uint32_t wait);
bool kport_timer_stop(KPortTimerHandle timer, uint32_t wait);
bool kport_timer_change_period(KPortTimerHandle timer, uint32_t period, uint32_t wait);
bool kport_timer_reset(KPortTimerHandle timer, uint32_t wait);
bool kport_timer_delete(KPortTimerHandle timer, uint32_t wait);
bool kport_timer_is_active(KPortTimerHandle timer);
uint32_t kport_timer_expiry(KPortTimerHandle timer);
uint32_t kport_timer_period(KPortTimerHandle timer);
bool kport_timer_pend_call(KPortPendedCall call, void* param1, uint32_t param2, uint32_t wait);
bool kport_timer_pend_call_from_isr(KPortPendedCall call, void* param1, uint32_t param2, bool* woken);

#ifdef __cplusplus
}
#endif
