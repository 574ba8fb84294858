/**
 * Threads: life cycle, configuration, signals, flags, per-thread stdio.
 */
#pragma once

#include "rova/core/base.h"

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The numbers do not follow the life cycle: Stopping is 1, below Starting at 2. Compare states for
   equality, not with less-than. */
typedef enum {
    RovaThreadStateStopped = 0,
    RovaThreadStateStopping = 1,
    RovaThreadStateStarting = 2,
    RovaThreadStateRunning = 3,
} RovaThreadState;

/* The values fit the kernel's 32 levels, 0 to 31. The thread list casts raw kernel priorities to
   this type, so a value between the names can turn up, such as 2 for the timer thread at its
   normal setting. */
typedef enum {
    RovaThreadPriorityIdle = 0,
    RovaThreadPriorityInit = 4,
    RovaThreadPriorityLowest = 14,
    RovaThreadPriorityLow = 15,
    RovaThreadPriorityNormal = 16,
    RovaThreadPriorityHigh = 17,
    RovaThreadPriorityHighest = 18,
    RovaThreadPriorityIsr = 31,
} RovaThreadPriority;

/* Exit is signal 0, so zero is a real signal and cannot stand for no signal. */
#define RovaSignalExit 0U
#define RovaSignalCustom 100U

typedef struct RovaThread RovaThread;
/* An untyped handle. The thread list casts both a RovaThread pointer and a kernel task handle to
   it and compares the results as keys, so a thread finds its own entry only while the two share
   one address. */
typedef void* RovaThreadId;

typedef int32_t (*RovaThreadCallback)(void* context);
typedef void (*RovaThreadStateCallback)(RovaThread* thread, RovaThreadState state, void* context);
typedef bool (*RovaThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*RovaThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*RovaThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout, void* context);

RovaThread* rova_thread_alloc(void);
RovaThread* rova_thread_alloc_ex(const char* name, uint32_t stack_size, RovaThreadCallback callback, void* context);
RovaThread* rova_thread_alloc_service(const char* name, uint32_t stack_size, RovaThreadCallback callback, void* context);
void rova_thread_free(RovaThread* thread);

void rova_thread_set_name(RovaThread* thread, const char* name);
void rova_thread_set_appid(RovaThread* thread, const char* appid);
void rova_thread_set_stack_size(RovaThread* thread, size_t stack_size);
void rova_thread_set_callback(RovaThread* thread, RovaThreadCallback callback);
void rova_thread_set_context(RovaThread* thread, void* context);
void rova_thread_set_priority(RovaThread* thread, RovaThreadPriority priority);
void rova_thread_set_state_callback(RovaThread* thread, RovaThreadStateCallback callback);
void rova_thread_set_state_context(RovaThread* thread, void* context);
void rova_thread_enable_heap_trace(RovaThread* thread);
void rova_thread_disable_heap_trace(RovaThread* thread);

void rova_thread_start(RovaThread* thread);
bool rova_thread_join(RovaThread* thread);
RovaThreadState rova_thread_get_state(RovaThread* thread);
int32_t rova_thread_get_return_code(RovaThread* thread);
RovaThreadId rova_thread_get_id(RovaThread* thread);
RovaThreadPriority rova_thread_get_priority(RovaThread* thread);
size_t rova_thread_get_heap_size(RovaThread* thread);

void rova_thread_set_signal_callback(RovaThread* thread, RovaThreadSignalCallback callback, void* context);
RovaThreadSignalCallback rova_thread_get_signal_callback(const RovaThread* thread);
bool rova_thread_signal(const RovaThread* thread, uint32_t signal, void* arg);

RovaThreadId rova_thread_get_current_id(void);
RovaThread* rova_thread_get_current(void);
RovaThreadPriority rova_thread_get_current_priority(void);
void rova_thread_set_current_priority(RovaThreadPriority priority);
void rova_thread_yield(void);

const char* rova_thread_get_name(RovaThreadId thread_id);
const char* rova_thread_get_appid(RovaThreadId thread_id);
uint32_t rova_thread_get_stack_space(RovaThreadId thread_id);
void rova_thread_suspend(RovaThreadId thread_id);
void rova_thread_resume(RovaThreadId thread_id);
bool rova_thread_is_suspended(RovaThreadId thread_id);

uint32_t rova_thread_flags_set(RovaThreadId thread_id, uint32_t flags);
/* Clear, get and wait take no thread id; of the flag functions, only rova_thread_flags_set can be
   aimed at another thread. */
uint32_t rova_thread_flags_clear(uint32_t flags);
uint32_t rova_thread_flags_get(void);
/* Bits already set count at once. Unless RovaFlagNoClear, every wake-up takes
 * the requested bits it saw, also those of a WaitAll that then times out. */
uint32_t rova_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

void rova_thread_set_stdout_callback(RovaThreadStdoutWriteCallback callback, void* context);
void rova_thread_get_stdout_callback(RovaThreadStdoutWriteCallback* callback, void** context);
void rova_thread_set_stdin_callback(RovaThreadStdinReadCallback callback, void* context);
void rova_thread_get_stdin_callback(RovaThreadStdinReadCallback* callback, void** context);
size_t rova_thread_stdout_write(const char* data, size_t size);
int32_t rova_thread_stdout_flush(void);
size_t rova_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);
void rova_thread_stdin_unread(const char* buffer, size_t size);

/* The standard library's character I/O for firmware code, through the current thread's stdio. */
int rova_printf(const char* format, ...) ROVA_PRINTF(1, 2);
/* The second index is 0 because the arguments sit in a va_list, where the compiler cannot check
   them against the format. */
int rova_vprintf(const char* format, va_list args) ROVA_PRINTF(1, 0);
int rova_puts(const char* text);
int rova_putchar(int c);
int rova_getchar(void);
int rova_ungetc(int c);
char* rova_fgets(char* buffer, int size);

/* Kernel initialisation (reaper queue) and the reaper loop of InitSrv. */
void rova_thread_init(void);
ROVA_NORETURN void rova_background(void);

/* Thread list for the process viewer. */
typedef struct {
    RovaThreadId thread;
    /* app_id and name are borrowed pointers, refreshed by each enumeration that sees the thread.
       Freeing the item leaves the strings alone, so they must live as long as the item is read. */
    const char* app_id;
    const char* name;
    RovaThreadPriority priority;
    uintptr_t stack_address;
    /* Also 0 when the heap has no figure for the thread, so 0 does not prove that it holds no
       memory. */
    size_t heap;
    uint32_t stack_size;
    uint32_t stack_min_free;
    const char* state;
    /* Percent of the runtime between the last two enumerations, so 25.0 is a quarter. It is 0
       while there is no usable pair of samples. */
    float cpu;
    uint64_t counter_previous;
    uint64_t counter_current;
    /* Stamp of the last enumeration that saw the thread; an item with a different stamp is dropped
       at the end of a pass. */
    uint32_t tick;
} RovaThreadListItem;

typedef struct RovaThreadList RovaThreadList;

RovaThreadList* rova_thread_list_alloc(void);
void rova_thread_list_free(RovaThreadList* instance);
size_t rova_thread_list_size(const RovaThreadList* instance);
/* The item belongs to the list. The next rova_thread_enumerate can free it and shift positions, so
   do not keep the pointer or the index across that call. */
RovaThreadListItem* rova_thread_list_get_at(RovaThreadList* instance, size_t position);
RovaThreadListItem* rova_thread_list_get_or_insert(RovaThreadList* instance, RovaThread* thread);
/* A fraction taken over the last two enumerations, unlike the cpu field, which is a percentage:
   0.05 here means 5 percent. */
float rova_thread_list_get_isr_time(RovaThreadList* instance);
bool rova_thread_enumerate(RovaThreadList* instance);

#ifdef __cplusplus
}
#endif
