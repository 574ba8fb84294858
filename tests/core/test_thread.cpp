// Threads and kernel controls: life cycle, configuration rules, flags, stdio,
// delays, scheduler lock and the thread list. Runs on virtual time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rova/core/memmgr_heap.h"
#include "rova/port/kport.h"
#include "rova/rova.h"
#include "tests/support/kernel_test_util.h"

namespace {

using ktest::EventLog;

// Takes the id of the calling task, so the result names whoever makes the call. log_state relies
// on this to record the context a callback ran in.
const char* current_name() {
    return rova_thread_get_name(rova_thread_get_current_id());
}

// The switch has no default branch, which lets a compiler that warns about unhandled enumerators
// point here when a state is added.
std::string state_name(RovaThreadState state) {
    switch(state) {
    case RovaThreadStateStopped:
        return "Stopped";
    case RovaThreadStateStopping:
        return "Stopping";
    case RovaThreadStateStarting:
        return "Starting";
    case RovaThreadStateRunning:
        return "Running";
    }
    // Reached when the value matches none of the four cases, so a bad state shows up in a log
    // comparison as "?" instead of going unnoticed.
    return "?";
}

// Logs the new state together with the task that runs the callback, which need not be the thread
// whose state changed; that thread is passed as the first argument and ignored. The context must
// be an EventLog that outlives the thread.
void log_state(RovaThread*, RovaThreadState state, void* context) {
    static_cast<EventLog*>(context)->add(state_name(state) + "@" + current_name());
}

// Turns the context pointer back into a number, so a test picks the return code when it allocates
// the thread. Going through intptr_t keeps the sign: a context made from -7 comes back as -7.
int32_t return_context(void* context) {
    return (int32_t)(intptr_t)context;
}

// Blocks until bit 0 of the thread's own flags is set, then returns 0. release_waiting_child sets
// exactly this bit, so the two must change together.
int32_t wait_for_ever(void*) {
    rova_thread_flags_wait(1, RovaFlagWaitAny, RovaWaitForever);
    return 0;
}

// A thread that is running (blocked on its flags) when this returns.
RovaThread* start_waiting_child() {
    RovaThread* thread = rova_thread_alloc_ex("Waiter", 2048, wait_for_ever, nullptr);
    rova_thread_start(thread);
    // Starting a thread of equal priority does not run it yet. Sleeping one tick gives the child
    // time to run up to its wait; without it, callers would see a thread that was started but has
    // not reached its flags.
    rova_delay_tick(1);
    return thread;
}

// Counterpart of start_waiting_child, also used for other threads whose body is wait_for_ever. The
// flag has to be set before the join, since the child would otherwise stay blocked and the join
// would have nothing to wait for. The thread pointer must not be used afterwards.
void release_waiting_child(RovaThread* thread) {
    rova_thread_flags_set(rova_thread_get_id(thread), 1);
    ktest::join_free(thread);
}

// ---- Life cycle -------------------------------------------------------------

TEST(ThreadLifecycle, StatesArriveInOrderAndStoppedComesFromInitSrv) {
    ktest::run([] {
        EventLog log;
        RovaThread* thread = rova_thread_alloc_ex("Child", 2048, return_context, (void*)(intptr_t)5);
        // Callback and context are set while the thread is still stopped, so that the very first
        // change, to Starting, is already logged.
        rova_thread_set_state_callback(thread, log_state);
        rova_thread_set_state_context(thread, &log);
        EXPECT_EQ(rova_thread_get_state(thread), RovaThreadStateStopped);

        rova_thread_start(thread);
        EXPECT_TRUE(rova_thread_join(thread));
        EXPECT_EQ(rova_thread_get_state(thread), RovaThreadStateStopped);
        EXPECT_EQ(rova_thread_get_return_code(thread), 5);
        // The part after the @ is the task that ran the callback. The starter reports Starting,
        // the child itself reports Running and Stopping, and InitSrv reports Stopped, because by
        // then the child no longer runs code of its own.
        EXPECT_EQ(
            log.entries(),
            (std::vector<std::string>{"Starting@Test", "Running@Child", "Stopping@Child", "Stopped@InitSrv"}));
        rova_thread_free(thread);
    });
}

TEST(ThreadLifecycle, StoppedThreadCanBeReconfiguredAndStartedAgain) {
    ktest::run([] {
        RovaThread* thread = rova_thread_alloc_ex("Again", 2048, return_context, (void*)(intptr_t)1);
        rova_thread_start(thread);
        rova_thread_join(thread);
        EXPECT_EQ(rova_thread_get_return_code(thread), 1);

        rova_thread_set_name(thread, "Again2");
        // Name, context and stack size may change here because the join has seen the thread stop;
        // the same call on a running thread is a failed check in kMisuse. The new context makes
        // the second run return -7 where the first gave 1, which shows that the code is not left
        // over.
        rova_thread_set_context(thread, (void*)(intptr_t)-7);
        rova_thread_set_stack_size(thread, 1024);
        rova_thread_start(thread);
        rova_thread_join(thread);
        EXPECT_EQ(rova_thread_get_return_code(thread), -7);
        rova_thread_free(thread);
    });
}

TEST(ThreadLifecycle, JoinOfThreadNeverStartedReturnsAtOnce) {
    ktest::run([] {
        RovaThread* thread = rova_thread_alloc();
        uint32_t start = rova_get_tick();
        EXPECT_TRUE(rova_thread_join(thread));
        // An unchanged tick count shows that the join did not sleep while waiting for a state
        // change that would never come.
        EXPECT_EQ(rova_get_tick(), start);
        rova_thread_free(thread);
    });
}

TEST(ThreadLifecycle, NewThreadDefaults) {
    ktest::run([] {
        RovaThread* thread = rova_thread_alloc();
        EXPECT_EQ(rova_thread_get_state(thread), RovaThreadStateStopped);
        EXPECT_EQ(rova_thread_get_signal_callback(thread), nullptr);
        // The id is the thread pointer under another type. Other tests here build on this when
        // they compare list items with a thread handle.
        EXPECT_EQ(rova_thread_get_id(thread), static_cast<RovaThreadId>(thread));
        rova_thread_free(thread);
    });
}

// Upper edge of the accepted sizes: 262140 gets past the size check, while 262144, four bytes
// more, is stopped by it in kMisuse. The two expected messages tell the cases apart.
TEST(ThreadLifecycle, LargestStackSizePassesTheSizeCheck) {
    // 262140 bytes are more than this board's whole heap: the size check lets
    // it through and the allocation behind it is what fails.
    EXPECT_CHECK_FAILS(ktest::run([] { rova_thread_set_stack_size(rova_thread_alloc(), 262140); }), "out of memory");
}

TEST(ThreadLifecycle, PriorityIsTheRunningPriorityOfTheTask) {
    ktest::run([] {
        EXPECT_EQ(rova_thread_get_current_priority(), RovaThreadPriorityNormal);
        rova_thread_set_current_priority(RovaThreadPriorityHigh);
        EXPECT_EQ(rova_thread_get_current_priority(), RovaThreadPriorityHigh);
        // Reads the same priority through the thread handle, so a change made for the current task
        // must be visible on both paths.
        EXPECT_EQ(rova_thread_get_priority(rova_thread_get_current()), RovaThreadPriorityHigh);

        RovaThread* child = rova_thread_alloc_ex("Prio", 2048, wait_for_ever, nullptr);
        rova_thread_set_priority(child, RovaThreadPriorityLow);
        rova_thread_start(child);
        // The test thread now runs at high priority and the child at low, so the child gets the
        // processor only while this one sleeps.
        rova_delay_tick(1);
        EXPECT_EQ(rova_thread_get_priority(child), RovaThreadPriorityLow);
        release_waiting_child(child);
    });
}

TEST(ThreadLifecycle, HeapTraceMeasuresWhatTheThreadLeftAllocated) {
    // Shared between the test and the thread. The thread stores the leaked block here so that the
    // test can free it after the measurement, and the leak does not outlast the loop pass.
    struct Case {
        size_t leak;
        void* block;
    };
    ktest::run([] {
        for(size_t leak : {size_t(0), size_t(100)}) {
            Case c{leak, nullptr};
            RovaThread* thread = rova_thread_alloc_ex(
                "Leaky",
                2048,
                [](void* context) -> int32_t {
                    Case* job = static_cast<Case*>(context);
                    // Allocated and freed again within the thread, so it must not count. With a
                    // leak of 0 the measured size therefore has to be exactly 0.
                    void* scratch = rova_malloc(64);
                    rova_free(scratch);
                    if(job->leak) job->block = rova_malloc(job->leak);
                    return 0;
                },
                &c);
            // The trace has to be switched on for the thread whose heap size is read later;
            // reading it without a trace is a failed check in kMisuse.
            rova_thread_enable_heap_trace(thread);
            rova_thread_start(thread);
            rova_thread_join(thread);
            if(leak) {
                // Compared with "at least" because an allocator may hand out more than the 100
                // bytes asked for, through rounding or bookkeeping.
                EXPECT_GE(rova_thread_get_heap_size(thread), leak);
            } else {
                EXPECT_EQ(rova_thread_get_heap_size(thread), 0u);
            }
            // The block is returned only after the heap size was read. In the pass without a leak
            // the pointer is still null here.
            rova_free(c.block);
            rova_thread_free(thread);
        }
    });
}

// ---- Application ids ------------------------------------------------------------

TEST(ThreadAppid, ChildInheritsTheAppidOfItsCreator) {
    // Lives outside ktest::run so that the comparisons can be made after the kernel run has ended.
    // The strings hold their own copies of the ids, so they do not depend on the threads that were
    // freed by then.
    struct Result {
        std::string own;
        std::string grandchild;
    } result;
    ktest::run([&] {
        RovaThread* app = rova_thread_alloc_ex(
            "App",
            4096,
            [](void* context) -> int32_t {
                Result* r = static_cast<Result*>(context);
                r->own = rova_thread_get_appid(rova_thread_get_current_id());
                // The worker gets no application id of its own. Whatever it reports must come from
                // App, the thread that created it, and not from the test thread, whose id is
                // "driver".
                RovaThread* worker = rova_thread_alloc_ex(
                    "Worker",
                    2048,
                    [](void* shared) -> int32_t {
                        static_cast<Result*>(shared)->grandchild = rova_thread_get_appid(rova_thread_get_current_id());
                        return 0;
                    },
                    r);
                rova_thread_start(worker);
                // App waits for its worker before it returns, so both fields of the result are
                // filled when the test joins App.
                ktest::join_free(worker);
                return 0;
            },
            &result);
        // Set before the start, so App already carries the id when it reads its own and when it
        // creates the worker.
        rova_thread_set_appid(app, "counter_app");
        rova_thread_start(app);
        ktest::join_free(app);
    });
    EXPECT_EQ(result.own, "counter_app");
    EXPECT_EQ(result.grandchild, "counter_app");
}

TEST(ThreadAppid, ThreadsOfTheStartUpChainAreDrivers) {
    // InitSrv is created before the scheduler runs; the test runner and every
    // test body descend from it.
    ktest::run([] { EXPECT_STREQ(rova_thread_get_appid(rova_thread_get_current_id()), "driver"); });
}

TEST(ThreadAppid, SystemForNullIdTasksWithoutThreadAndInterrupts) {
    ktest::run([] {
        EXPECT_STREQ(rova_thread_get_appid(nullptr), "system");
        EXPECT_STREQ(rova_thread_get_appid(kport_task_idle()), "system");
        EXPECT_STREQ(rova_thread_get_appid(kport_task_timer()), "system");
        RovaThreadId self = rova_thread_get_current_id();
        // Uses the id of a real, running thread, so the fallback answers come from being in an
        // interrupt and not from a bad id. The same id gives "Test" and a stack space above 0 a
        // few lines further down, in thread context.
        ktest::isr_now([self] {
            EXPECT_STREQ(rova_thread_get_appid(self), "system");
            EXPECT_EQ(rova_thread_get_name(self), nullptr);
            EXPECT_EQ(rova_thread_get_stack_space(self), 0u);
        });
        EXPECT_EQ(rova_thread_get_name(nullptr), nullptr);
        EXPECT_EQ(rova_thread_get_stack_space(nullptr), 0u);
        EXPECT_STREQ(rova_thread_get_name(self), "Test");
        EXPECT_GT(rova_thread_get_stack_space(self), 0u);
        EXPECT_EQ(rova_thread_get_current(), static_cast<RovaThread*>(self));
    });
}

// ---- Misuse ---------------------------------------------------------------------

const ktest::MisuseCase kMisuse[] = {
    {"StackSize6", [] { rova_thread_set_stack_size(rova_thread_alloc(), 6); }, "rova_check failed"},
    {"StackSize0", [] { rova_thread_set_stack_size(rova_thread_alloc(), 0); }, "rova_check failed"},
    {"StackSize262144", [] { rova_thread_set_stack_size(rova_thread_alloc(), 262144); }, "rova_check failed"},
    {"StartWithoutCallback",
     [] {
         // Has a stack but no callback. The next row turns this round, with a callback but no
         // stack, so that each of the two requirements is tested alone.
         RovaThread* t = rova_thread_alloc();
         rova_thread_set_stack_size(t, 1024);
         rova_thread_start(t);
     },
     "rova_check failed"},
    {"StartWithoutStack",
     [] {
         RovaThread* t = rova_thread_alloc();
         rova_thread_set_callback(t, return_context);
         rova_thread_start(t);
     },
     "rova_check failed"},
    {"PriorityAbove31", [] { rova_thread_set_priority(rova_thread_alloc(), (RovaThreadPriority)32); }, "rova_check failed"},
    {"CurrentPriorityAbove31", [] { rova_thread_set_current_priority((RovaThreadPriority)32); }, "rova_check failed"},
    {"ConfigureWhileRunning", [] { rova_thread_set_name(start_waiting_child(), "late"); }, "rova_check failed"},
    {"StartWhileRunning", [] { rova_thread_start(start_waiting_child()); }, "rova_check failed"},
    {"FreeWhileRunning", [] { rova_thread_free(start_waiting_child()); }, "rova_check failed"},
    {"ReturnCodeWhileRunning", [] { rova_thread_get_return_code(start_waiting_child()); }, "rova_check failed"},
    {"SignalCallbackFromOtherThreadWhileRunning",
     [] { rova_thread_set_signal_callback(start_waiting_child(), nullptr, nullptr); },
     "rova_check failed"},
    {"JoinSelf", [] { rova_thread_join(rova_thread_get_current()); }, "rova_check failed"},
    {"HeapSizeWithoutTrace", [] { rova_thread_get_heap_size(rova_thread_alloc()); }, "rova_check failed"},
    {"JoinService",
     [] { rova_thread_join(rova_thread_alloc_service("Svc", 1024, return_context, nullptr)); },
     "rova_check failed"},
    {"FreeService",
     [] { rova_thread_free(rova_thread_alloc_service("Svc", 1024, return_context, nullptr)); },
     "rova_check failed"},
    {"StackSizeOfService",
     [] { rova_thread_set_stack_size(rova_thread_alloc_service("Svc", 1024, return_context, nullptr), 2048); },
     "rova_check failed"},
    {"ServiceReturns",
     [] {
         // return_context returns as soon as it runs, which a service may not do. The delay is
         // needed to let the service run at all; without it the test body could end first.
         RovaThread* t = rova_thread_alloc_service("Svc", 1024, return_context, nullptr);
         rova_thread_start(t);
         rova_delay_tick(1);
     },
     "Service threads MUST NOT return"},
    {"StdoutGetterNullCallback",
     [] {
         void* context;
         rova_thread_get_stdout_callback(nullptr, &context);
     },
     "rova_check failed"},
    {"StdinGetterNullContext",
     [] {
         RovaThreadStdinReadCallback callback;
         rova_thread_get_stdin_callback(&callback, nullptr);
     },
     "rova_check failed"},
};

// Each row holds one forbidden call and the text that has to appear when it is made. Rows that
// need a running thread use start_waiting_child, which returns once the child has had a tick to
// reach its wait.
KTEST_MISUSE_SUITE(ThreadMisuse, kMisuse);

// A thread that returns with a mutex still held is stopped in its own
// context: the crash names it, the log line before names the mutex.
struct HeldMutexCase {
    const char* name;
    RovaMutexType type;
    // Number of acquires that the thread makes without a single release before it returns.
    int depth;
};

// Only the recursive mutex is taken twice, as its type allows the owner to take it again. That row
// shows that a nested hold is caught in the same way as a simple one.
const HeldMutexCase kHeldMutexes[] = {
    {"Normal", RovaMutexTypeNormal, 1},
    {"RecursiveTwice", RovaMutexTypeRecursive, 2},
};

class ThreadReturnsHoldingAMutex : public testing::TestWithParam<HeldMutexCase> {};

TEST_P(ThreadReturnsHoldingAMutex, CrashNamesTheThreadAndTheMutex) {
    // The pattern spans two lines of output. [^\n]* skips a prefix without leaving its line, and
    // [\r\n]+ requires the crash line to follow the log line directly. The log line has to carry
    // the mutex address, the crash line the thread's name in brackets.
    EXPECT_CHECK_FAILS(
        ktest::run([] {
            // Static because the thread body below must convert to a plain function pointer and so
            // cannot capture. A static local can be used in it without a capture.
            static HeldMutexCase c;
            // Assigned instead of initialised: a static is initialised only once per process, so
            // an initialiser would keep the first parameter for later cases too. GetParam is a
            // static member in GoogleTest, which is why this lambda can call it without capturing
            // the fixture.
            c = GetParam();
            RovaThread* t = rova_thread_alloc_ex(
                "Grabby",
                2048,
                [](void*) -> int32_t {
                    RovaMutex* m = rova_mutex_alloc(c.type);
                    // A timeout of 0 is enough because the mutex was just created and nobody else
                    // knows it.
                    for(int i = 0; i < c.depth; i++) rova_mutex_acquire(m, 0);
                    return 0;
                },
                nullptr);
            rova_thread_start(t);
            rova_thread_join(t);
        }),
        "\\[E\\]\\[RovaThread\\] [^\n]*Grabby returned holding mutex 0x[0-9a-f]+[\r\n]+"
        "[^\n]*\\[CRASH\\]\\[Grabby\\] Thread returned holding a mutex");
}

INSTANTIATE_TEST_SUITE_P(Types, ThreadReturnsHoldingAMutex, testing::ValuesIn(kHeldMutexes), ktest::CaseName());

TEST(ThreadLifecycle, MutexReleasedBeforeReturningEndsNormally) {
    ktest::run([] {
        RovaMutex* m = rova_mutex_alloc(RovaMutexTypeRecursive);
        RovaThread* t = rova_thread_alloc_ex(
            "Tidy",
            2048,
            [](void* context) -> int32_t {
                // Two acquires are matched by two releases, so the thread holds nothing when it
                // returns. Compare the RecursiveTwice row of kHeldMutexes, which leaves out the
                // releases and crashes.
                RovaMutex* mutex = static_cast<RovaMutex*>(context);
                rova_mutex_acquire(mutex, 0);
                rova_mutex_acquire(mutex, 0);
                rova_mutex_release(mutex);
                rova_mutex_release(mutex);
                return 3;
            },
            m);
        rova_thread_start(t);
        rova_thread_join(t);
        EXPECT_EQ(rova_thread_get_return_code(t), 3);
        rova_thread_free(t);
        rova_mutex_free(m);
    });
}

// ---- Signals ----------------------------------------------------------------------

TEST(ThreadSignal, CallbackRunsInTheSendersContext) {
    // Filled in by the callback. The sender reads it right after rova_thread_signal returns, which
    // works because the callback has already run by then, in the sender's own context.
    struct Seen {
        RovaThreadId caller = nullptr;
        uint32_t signal = 0;
        void* arg = nullptr;
    };
    ktest::run([] {
        Seen seen;
        RovaThread* target = rova_thread_alloc_ex("Target", 2048, wait_for_ever, nullptr);
        // No callback is set yet, so nobody can handle the signal and the answer is false.
        EXPECT_FALSE(rova_thread_signal(target, RovaSignalExit, nullptr));

        // Stored in a variable of the callback type so that the lambda becomes a function pointer,
        // which can be compared with what the getter returns.
        RovaThreadSignalCallback callback = [](uint32_t signal, void* arg, void* context) {
            Seen* s = static_cast<Seen*>(context);
            s->caller = rova_thread_get_current_id();
            s->signal = signal;
            s->arg = arg;
            // The callback's answer is what the sender gets back: true for RovaSignalExit and
            // false for RovaSignalCustom below, although the callback runs and stores the signal
            // in both cases.
            return signal == RovaSignalExit;
        };
        // Done before the start, as another thread may not change the callback of a running one;
        // kMisuse has the row for that.
        rova_thread_set_signal_callback(target, callback, &seen);
        EXPECT_EQ(rova_thread_get_signal_callback(target), callback);
        rova_thread_start(target);
        rova_delay_tick(1);

        int token = 0;
        EXPECT_TRUE(rova_thread_signal(target, RovaSignalExit, &token));
        EXPECT_EQ(seen.caller, rova_thread_get_current_id());
        EXPECT_EQ(seen.signal, RovaSignalExit);
        EXPECT_EQ(seen.arg, &token);
        EXPECT_FALSE(rova_thread_signal(target, RovaSignalCustom, nullptr));
        EXPECT_EQ(seen.signal, RovaSignalCustom);
        release_waiting_child(target);
    });
}

TEST(ThreadSignal, ThreadMayReplaceItsOwnCallbackWhileRunning) {
    ktest::run([] {
        // The running thread changes its own callback, which is the permitted exception to the
        // rule that a running thread cannot be configured. The new callback accepts any signal, so
        // the arbitrary number 7 below is answered with true.
        rova_thread_set_signal_callback(
            rova_thread_get_current(), [](uint32_t, void*, void*) { return true; }, nullptr);
        EXPECT_TRUE(rova_thread_signal(rova_thread_get_current(), 7, nullptr));
    });
}

// ---- Thread flags ---------------------------------------------------------------

constexpr uint32_t kAllFlags = 0x7FFFFFFFU;

// One row sets the preset flags, waits once and then checks three things: the returned value, the
// flags left over and the ticks that passed. The result is either a set of flags or an error
// status cast to uint32_t.
struct FlagWaitCase {
    const char* name;
    uint32_t preset;
    uint32_t wait;
    uint32_t options;
    uint32_t timeout;
    uint32_t result;
    uint32_t left;
    uint32_t elapsed;
};

// Example AllPresentClearsOnlyRequested: with 0x7 set and 0x3 requested, the wait returns all the
// flags it saw, 0x7, but clears only the requested ones, leaving 0x4. A missed wait gives a
// resource error when the timeout is 0 and a timeout error otherwise. Bit 31 in the request is
// refused before any flag is touched, so the preset 0x1 stays.
const FlagWaitCase kFlagWaits[] = {
    {"AnyPresentClears", 0x1, 0x3, RovaFlagWaitAny, 100, 0x1, 0x0, 0},
    {"AnyPresentNoClearKeeps", 0x1, 0x3, RovaFlagWaitAny | RovaFlagNoClear, 100, 0x1, 0x1, 0},
    // Every wake-up takes the requested bits it saw, also when the wait then fails.
    {"AllMissingTimesOutTakesTheBitSeen", 0x1, 0x3, RovaFlagWaitAll, 100, (uint32_t)RovaStatusErrorTimeout, 0x0, 100},
    {"AllMissingNoWaitTakesTheBitSeen", 0x1, 0x3, RovaFlagWaitAll, 0, (uint32_t)RovaStatusErrorResource, 0x0, 0},
    {"AllMissingNoClearKeeps", 0x1, 0x3, RovaFlagWaitAll | RovaFlagNoClear, 0, (uint32_t)RovaStatusErrorResource, 0x1, 0},
    {"AllPresentClearsOnlyRequested", 0x7, 0x3, RovaFlagWaitAll, 0, 0x7, 0x4, 0},
    {"AnyNoneTimesOut", 0x4, 0x3, RovaFlagWaitAny, 50, (uint32_t)RovaStatusErrorTimeout, 0x4, 50},
    {"AnyNoneNoWait", 0x0, 0x1, RovaFlagWaitAny, 0, (uint32_t)RovaStatusErrorResource, 0x0, 0},
    {"Bit31", 0x1, 0x80000001U, RovaFlagWaitAny, 0, (uint32_t)RovaStatusErrorParameter, 0x1, 0},
};

class ThreadFlagWait : public testing::TestWithParam<FlagWaitCase> {};

TEST_P(ThreadFlagWait, ResultFlagsLeftAndTimeTaken) {
    const FlagWaitCase c = GetParam();
    ktest::run([&] {
        // Starts from a known state. kAllFlags stops at bit 30 because bit 31 is not a usable flag
        // and a clear that names it is rejected.
        rova_thread_flags_clear(kAllFlags);
        // A row with preset 0 makes no set call at all, so its wait starts without a wake-up
        // pending.
        if(c.preset) rova_thread_flags_set(rova_thread_get_current_id(), c.preset);
        uint32_t start = rova_get_tick();
        EXPECT_EQ(rova_thread_flags_wait(c.wait, c.options, c.timeout), c.result);
        EXPECT_EQ(rova_get_tick() - start, c.elapsed);
        EXPECT_EQ(rova_thread_flags_get(), c.left);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ThreadFlagWait,
    testing::ValuesIn(kFlagWaits),
    ktest::CaseName());

TEST(ThreadFlags, SetClearGetResults) {
    ktest::run([] {
        RovaThreadId self = rova_thread_get_current_id();
        // A set returns the flags as they are afterwards: first 0x5, then 0x5 | 0x2 = 0x7. The two
        // rejected calls that follow must leave that 0x7 unchanged.
        EXPECT_EQ(rova_thread_flags_set(self, 0x5), 0x5u);
        EXPECT_EQ(rova_thread_flags_set(self, 0x2), 0x7u);
        EXPECT_EQ(rova_thread_flags_set(self, 0x80000000U), (uint32_t)RovaStatusErrorParameter);
        EXPECT_EQ(rova_thread_flags_set(nullptr, 0x1), (uint32_t)RovaStatusErrorParameter);
        EXPECT_EQ(rova_thread_flags_get(), 0x7u);
        // The thread's event loop hears of every set, the rejected one too (its own slot 2).
        kport_task_notify_value_clear(nullptr, 2, 0xFFFFFFFFU);
        rova_thread_flags_set(self, 0x80000000U);
        EXPECT_NE(kport_task_notify_value_get(nullptr, 2), 0u);
        EXPECT_EQ(rova_thread_flags_clear(0x80000000U), (uint32_t)RovaStatusErrorParameter);
        // A clear returns the flags as they were before it, so 0x7 here, and 0x7 without 0x3
        // leaves 0x4 for the get below.
        EXPECT_EQ(rova_thread_flags_clear(0x3), 0x7u);
        EXPECT_EQ(rova_thread_flags_get(), 0x4u);
    });
}

TEST(ThreadFlags, FlagsLeftByNoClearWaitSatisfyTheNextWaitAtOnce) {
    ktest::run([] {
        rova_thread_flags_set(rova_thread_get_current_id(), 0x2);
        EXPECT_EQ(rova_thread_flags_wait(0x2, RovaFlagWaitAny | RovaFlagNoClear, 100), 0x2u);
        uint32_t start = rova_get_tick();
        // The first wait kept the flag and this one takes it. The unchanged tick count shows that
        // no new set was needed to satisfy it.
        EXPECT_EQ(rova_thread_flags_wait(0x2, RovaFlagWaitAll, 100), 0x2u);
        EXPECT_EQ(rova_get_tick(), start);
        EXPECT_EQ(rova_thread_flags_get(), 0u);
    });
}

// A helper thread at lower priority that sets flags of `target` at given ticks.
struct FlagSchedule {
    RovaThreadId target;
    // Each delay counts from the step before it, so {5, 0x1}, {5, 0x8}, {5, 0x2} sets flags at
    // ticks 5, 10 and 15 after the setter starts.
    std::vector<std::pair<uint32_t, uint32_t>> steps; // (delay, flags)
};

// The thread works on the caller's schedule through the pointer, so the schedule must live until
// the setter is joined. The tests keep it on their stack and join the setter before they return.
RovaThread* start_flag_setter(FlagSchedule* schedule) {
    RovaThread* thread = rova_thread_alloc_ex(
        "Setter",
        2048,
        [](void* context) -> int32_t {
            FlagSchedule* s = static_cast<FlagSchedule*>(context);
            for(auto& step : s->steps) {
                rova_delay_tick(step.first);
                rova_thread_flags_set(s->target, step.second);
            }
            return 0;
        },
        schedule);
    // At low priority the setter first runs when the test thread blocks in its wait. No flag can
    // arrive before the wait has begun.
    rova_thread_set_priority(thread, RovaThreadPriorityLow);
    rova_thread_start(thread);
    return thread;
}

TEST(ThreadFlags, WaitAllCollectsBitsArrivingSeparately) {
    ktest::run([] {
        // Bit 0x1 arrives at tick 5, the unrequested 0x8 at tick 10, and 0x2 at tick 15 completes
        // the request of 0x3. The wait must remember 0x1 from its first wake-up, because that bit
        // is already cleared when 0x2 arrives.
        FlagSchedule schedule{rova_thread_get_current_id(), {{5, 0x1}, {5, 0x8}, {5, 0x2}}};
        uint32_t start = rova_get_tick();
        RovaThread* setter = start_flag_setter(&schedule);
        uint32_t result = rova_thread_flags_wait(0x3, RovaFlagWaitAll, 100);
        EXPECT_EQ(rova_get_tick() - start, 15u);
        // Masked because the returned value may also hold 0x8, which was set in the meantime but
        // not asked for.
        EXPECT_EQ(result & 0x3u, 0x3u);
        // Unrequested bits stay.
        EXPECT_EQ(rova_thread_flags_get(), 0x8u);
        ktest::join_free(setter);
    });
}

TEST(ThreadFlags, WaitAllThatTimesOutTakesTheBitsThatArrived) {
    ktest::run([] {
        FlagSchedule schedule{rova_thread_get_current_id(), {{5, 0x1}, {5, 0x10}}};
        uint32_t start = rova_get_tick();
        RovaThread* setter = start_flag_setter(&schedule);
        EXPECT_EQ(rova_thread_flags_wait(0x3, RovaFlagWaitAll, 100), (uint32_t)RovaStatusErrorTimeout);
        // The wake-ups at ticks 5 and 10 must not restart the timeout: it covers the whole wait,
        // so the end comes at 100 and not at 110.
        EXPECT_EQ(rova_get_tick() - start, 100u);
        // The requested bit went with its wake-up; the unrequested one stays.
        EXPECT_EQ(rova_thread_flags_get(), 0x10u);
        ktest::join_free(setter);
    });
}

TEST(ThreadFlags, WaitAllNoClearThatTimesOutKeepsTheBitsThatArrived) {
    ktest::run([] {
        FlagSchedule schedule{rova_thread_get_current_id(), {{5, 0x1}}};
        RovaThread* setter = start_flag_setter(&schedule);
        EXPECT_EQ(
            rova_thread_flags_wait(0x3, RovaFlagWaitAll | RovaFlagNoClear, 100), (uint32_t)RovaStatusErrorTimeout);
        // Same arrival of 0x1 as in the test before, but RovaFlagNoClear leaves the bit in place,
        // so it can still be read after the timeout.
        EXPECT_EQ(rova_thread_flags_get(), 0x1u);
        ktest::join_free(setter);
    });
}

// One set of two bits, then a wait for each: the second finds its bit at once
// although the first wait already took the set's wake-up.
TEST(ThreadFlags, BitsSetTogetherServeWaitsOneAfterAnother) {
    ktest::run([] {
        rova_thread_flags_clear(kAllFlags);
        rova_thread_flags_set(rova_thread_get_current_id(), 0x3);
        // Only 0x1 was requested, yet 0x3 is returned, since the result shows all the flags seen.
        // Only the requested bit is cleared, which leaves 0x2 for the next wait.
        EXPECT_EQ(rova_thread_flags_wait(0x1, RovaFlagWaitAny, 100), 0x3u);
        EXPECT_EQ(rova_thread_flags_get(), 0x2u);
        uint32_t start = rova_get_tick();
        EXPECT_EQ(rova_thread_flags_wait(0x2, RovaFlagWaitAny, 100), 0x2u);
        EXPECT_EQ(rova_get_tick(), start);
        EXPECT_EQ(rova_thread_flags_get(), 0u);
    });
}

TEST(ThreadFlags, UnrelatedBitsDoNotEndOrExtendTheWait) {
    ktest::run([] {
        // Wakes the waiting thread at ticks 10 and 20 with flags it did not ask for. Restarting
        // the 30 ticks at each wake-up would end the wait at tick 50, and giving up at the first
        // would end it at tick 10.
        FlagSchedule schedule{rova_thread_get_current_id(), {{10, 0x10}, {10, 0x20}}};
        uint32_t start = rova_get_tick();
        RovaThread* setter = start_flag_setter(&schedule);
        EXPECT_EQ(rova_thread_flags_wait(0x1, RovaFlagWaitAny, 30), (uint32_t)RovaStatusErrorTimeout);
        EXPECT_EQ(rova_get_tick() - start, 30u);
        EXPECT_EQ(rova_thread_flags_get(), 0x30u);
        ktest::join_free(setter);
    });
}

TEST(ThreadFlags, InterruptRules) {
    ktest::run([] {
        RovaThreadId self = rova_thread_get_current_id();
        // Of the four flag calls only the set works in an interrupt; clear, get and wait answer
        // with an ISR error. The set still checks its flags first, so bit 31 gives a parameter
        // error here as well.
        ktest::isr_now([self] {
            EXPECT_EQ(rova_thread_flags_clear(0x1), (uint32_t)RovaStatusErrorISR);
            EXPECT_EQ(rova_thread_flags_get(), (uint32_t)RovaStatusErrorISR);
            EXPECT_EQ(rova_thread_flags_wait(0x1, RovaFlagWaitAny, 0), (uint32_t)RovaStatusErrorISR);
            EXPECT_EQ(rova_thread_flags_set(self, 0x80000000U), (uint32_t)RovaStatusErrorParameter);
            EXPECT_EQ(rova_thread_flags_set(self, 0x6), 0x6u);
        });
        // Read back in thread context: the set made in the interrupt took effect, and the refused
        // clear and wait removed nothing.
        EXPECT_EQ(rova_thread_flags_get(), 0x6u);
    });
}

TEST(ThreadFlags, InterruptWakesAWaitingThread) {
    ktest::run([] {
        RovaThreadId self = rova_thread_get_current_id();
        // Has to exist before the wait begins, because the wait has no timeout and nothing but
        // this interrupt sets the flag.
        ktest::LaterIsr isr([self] { rova_thread_flags_set(self, 0x4); });
        EXPECT_EQ(rova_thread_flags_wait(0x4, RovaFlagWaitAny, RovaWaitForever), 0x4u);
        EXPECT_EQ(rova_thread_flags_get(), 0u);
    });
}

// ---- Standard output --------------------------------------------------------------

void capture(const char* data, size_t size, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(data, size);
}

// The writes are made in order, then the optional flush. The delivered list has one entry per
// callback call, so its boundaries matter as well as its text.
struct StdoutCase {
    const char* name;
    std::vector<std::string> writes;
    bool flush;
    std::vector<std::string> delivered;
};

// Text that ends in a newline goes out in one piece, even with another newline inside: "q\nr\n" is
// one delivery, and a buffered "p" is put in front to give "pq\nr\n". Text that does not end in
// one is cut after every newline: "a\nb\nc" gives "a\n" and "b\n", and "c" waits in the buffer for
// a flush.
const StdoutCase kStdout[] = {
    {"PiecesJoinIntoOneLine", {"ab", "c\n"}, false, {"abc\n"}},
    {"TextAfterNewlineStaysBuffered", {"x\ny"}, false, {"x\n"}},
    {"FlushDeliversTheRest", {"x\ny"}, true, {"x\n", "y"}},
    {"EveryNewlineInsideFlushes", {"a\nb\nc"}, true, {"a\n", "b\n", "c"}},
    {"LineEndingInNewlineBypassesTheEmptyBuffer", {"q\nr\n", "s\n"}, false, {"q\nr\n", "s\n"}},
    {"LineEndingInNewlineCompletesTheBufferedLine", {"p", "q\nr\n"}, false, {"pq\nr\n"}},
    {"NothingBeforeANewline", {"abc"}, false, {}},
};

class ThreadStdout : public testing::TestWithParam<StdoutCase> {};

TEST_P(ThreadStdout, DeliversLines) {
    const StdoutCase& c = GetParam();
    std::vector<std::string> delivered;
    ktest::run([&] {
        rova_thread_set_stdout_callback(capture, &delivered);
        for(const std::string& w : c.writes) {
            // The full size is reported even when part of the text only went into the buffer.
            EXPECT_EQ(rova_thread_stdout_write(w.data(), w.size()), w.size());
        }
        if(c.flush) rova_thread_stdout_flush();
        // Compared before the callback is removed: replacing a callback flushes the buffer to the
        // old one, so a waiting "y" would otherwise show up as delivered.
        EXPECT_EQ(delivered, c.delivered);
        rova_thread_set_stdout_callback(nullptr, nullptr);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ThreadStdout,
    testing::ValuesIn(kStdout),
    ktest::CaseName());

TEST(ThreadStdoutRules, EmptyOrNullWriteOnlyFlushes) {
    std::vector<std::string> delivered;
    ktest::run([&] {
        rova_thread_set_stdout_callback(capture, &delivered);
        rova_thread_stdout_write("ab", 2);
        // The size is 0, so nothing of "zz" is taken, but the buffered "ab" is pushed out. The
        // null pointer further down has the same effect in spite of its size of 3.
        EXPECT_EQ(rova_thread_stdout_write("zz", 0), 0u);
        EXPECT_EQ(delivered, std::vector<std::string>{"ab"});
        rova_thread_stdout_write("cd", 2);
        EXPECT_EQ(rova_thread_stdout_write(nullptr, 3), 0u);
        EXPECT_EQ(delivered, (std::vector<std::string>{"ab", "cd"}));
        rova_thread_set_stdout_callback(nullptr, nullptr);
    });
}

TEST(ThreadStdoutRules, ReplacingTheCallbackFlushesToTheOldOne) {
    std::vector<std::string> first;
    std::vector<std::string> second;
    ktest::run([&] {
        rova_thread_set_stdout_callback(capture, &first);
        RovaThreadStdoutWriteCallback callback = nullptr;
        void* context = nullptr;
        rova_thread_get_stdout_callback(&callback, &context);
        EXPECT_EQ(callback, capture);
        EXPECT_EQ(context, &first);

        rova_thread_stdout_write("half", 4);
        // "half" has no newline and is still buffered here. It was written for the first receiver,
        // so it must go there before the second takes over.
        rova_thread_set_stdout_callback(capture, &second);
        rova_thread_stdout_write("line\n", 5);
        rova_thread_set_stdout_callback(nullptr, nullptr);
    });
    EXPECT_EQ(first, std::vector<std::string>{"half"});
    EXPECT_EQ(second, std::vector<std::string>{"line\n"});
}

TEST(ThreadStdoutRules, ThreadEndFlushesWhatIsBuffered) {
    std::vector<std::string> delivered;
    ktest::run([&] {
        RovaThread* thread = rova_thread_alloc_ex(
            "Printer",
            2048,
            [](void* context) -> int32_t {
                // The setter works on the calling thread, so the thread has to install the
                // callback itself; the test passes the vector in as context.
                rova_thread_set_stdout_callback(capture, context);
                rova_printf("n=%d\n", 42);
                // Has no newline, so it stays in the buffer when the body returns. Only the flush
                // at the end of the thread can bring it into the list.
                rova_printf("tail");
                return 0;
            },
            &delivered);
        rova_thread_start(thread);
        ktest::join_free(thread);
    });
    EXPECT_EQ(delivered, (std::vector<std::string>{"n=42\n", "tail"}));
}

// ---- Standard input ------------------------------------------------------------------

struct StdinSource {
    std::string data;
    std::vector<size_t> asked;
    std::vector<uint32_t> timeouts;
};

// Returns at most what is left, so a request larger than the data gives a short read and an empty
// source gives 0.
size_t read_source(char* buffer, size_t size, uint32_t timeout, void* context) {
    StdinSource* s = static_cast<StdinSource*>(context);
    s->asked.push_back(size);
    s->timeouts.push_back(timeout);
    size_t n = std::min(size, s->data.size());
    // The copy must come before the erase, which removes the same bytes from the string.
    memcpy(buffer, s->data.data(), n);
    s->data.erase(0, n);
    return n;
}

TEST(ThreadStdin, UnreadBytesComeFirstAndTheCallbackFillsTheRest) {
    ktest::run([] {
        StdinSource source{"abcdefghijkl", {}, {}};
        rova_thread_set_stdin_callback(read_source, &source);
        RovaThreadStdinReadCallback callback = nullptr;
        void* context = nullptr;
        rova_thread_get_stdin_callback(&callback, &context);
        EXPECT_EQ(callback, read_source);
        EXPECT_EQ(context, &source);

        rova_thread_stdin_unread("hi", 2);
        // One byte more than is read, and filled with zeros, so that the ten characters form a
        // terminated string for the comparison.
        char buffer[11] = {};
        EXPECT_EQ(rova_thread_stdin_read(buffer, 10, 77), 10u);
        EXPECT_STREQ(buffer, "hiabcdefgh");
        // Ten bytes are wanted and two come from "hi", so the callback is asked once, for the
        // remaining 8. It supplies "abcdefgh" of its 12 bytes and is given the caller's timeout of
        // 77.
        EXPECT_EQ(source.asked, std::vector<size_t>{8});
        EXPECT_EQ(source.timeouts, std::vector<uint32_t>{77});
        rova_thread_set_stdin_callback(nullptr, nullptr);
    });
}

TEST(ThreadStdin, UnreadGoesInFrontAndShortReadsTakeOnlyFromIt) {
    ktest::run([] {
        StdinSource source{"zz", {}, {}};
        rova_thread_set_stdin_callback(read_source, &source);
        rova_thread_stdin_unread("cd", 2);
        // Put back last, so read first: the unread bytes now stand as "abcd". A read of 3 takes
        // "abc" from them without calling the callback.
        rova_thread_stdin_unread("ab", 2);
        char buffer[8] = {};
        EXPECT_EQ(rova_thread_stdin_read(buffer, 3, 0), 3u);
        EXPECT_EQ(std::string(buffer, 3), "abc");
        EXPECT_TRUE(source.asked.empty());
        // One unread byte, "d", and the two from the source make 3 of the 8 requested. A source
        // that runs dry ends the read early instead of filling the buffer.
        EXPECT_EQ(rova_thread_stdin_read(buffer, 8, 0), 3u);
        EXPECT_EQ(std::string(buffer, 3), "dzz");
        rova_thread_set_stdin_callback(nullptr, nullptr);
    });
}

TEST(ThreadStdin, CharacterInputOnTopOfTheThreadStdin) {
    ktest::run([] {
        char buffer[16] = {};
        // Without a callback only the unread bytes can be read, then end-of-file.
        rova_thread_stdin_unread("ab\ncd", 5);
        EXPECT_STREQ(rova_fgets(buffer, sizeof(buffer)), "ab\n");
        EXPECT_EQ(rova_getchar(), 'c');
        // Puts back a character other than the one just read. It comes out before the "d" that is
        // still waiting.
        EXPECT_EQ(rova_ungetc('x'), 'x');
        EXPECT_EQ(rova_getchar(), 'x');
        // No newline follows, so the line ends where the input does and "d" is still returned.
        // Only the calls after it, which find nothing at all, report the end of input.
        EXPECT_STREQ(rova_fgets(buffer, sizeof(buffer)), "d");
        EXPECT_EQ(rova_getchar(), EOF);
        EXPECT_EQ(rova_fgets(buffer, sizeof(buffer)), nullptr);
    });
}

// ---- Delays and ticks ------------------------------------------------------------------

struct DelayCase {
    const char* name;
    bool in_ms;
    uint32_t amount;
    uint32_t ticks;
};

// A delay in milliseconds sleeps one tick longer than its number, 1 giving 2 and 10 giving 11,
// while a delay in ticks is exact. Zero takes no time in either unit.
const DelayCase kDelays[] = {
    {"Ms0", true, 0, 0},
    {"Ms1SleepsTwoTicks", true, 1, 2},
    {"Ms10", true, 10, 11},
    {"Tick0", false, 0, 0},
    {"Tick1", false, 1, 1},
    {"Tick25", false, 25, 25},
};

class KernelDelay : public testing::TestWithParam<DelayCase> {};

TEST_P(KernelDelay, SleepsTicks) {
    const DelayCase c = GetParam();
    ktest::run([&] {
        uint32_t start = rova_get_tick();
        if(c.in_ms) {
            rova_delay_ms(c.amount);
        } else {
            rova_delay_tick(c.amount);
        }
        EXPECT_EQ(rova_get_tick() - start, c.ticks);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    KernelDelay,
    testing::ValuesIn(kDelays),
    ktest::CaseName());

TEST(KernelDelays, ZeroDelaysYieldToAThreadOfEqualPriority) {
    ktest::run([] {
        for(bool in_ms : {true, false}) {
            // Declared inside the loop so that each of the two passes starts with a peer that has
            // not run.
            bool ran = false;
            RovaThread* peer = rova_thread_alloc_ex(
                "Peer",
                2048,
                [](void* context) -> int32_t {
                    *static_cast<bool*>(context) = true;
                    return 0;
                },
                &ran);
            rova_thread_start(peer);
            // Being of equal priority, the peer does not displace the test thread when it is
            // started. It must wait for the delay below, which takes no time but gives up the
            // processor.
            EXPECT_FALSE(ran);
            if(in_ms) {
                rova_delay_ms(0);
            } else {
                rova_delay_tick(0);
            }
            EXPECT_TRUE(ran);
            ktest::join_free(peer);
        }
    });
}

TEST(KernelDelays, DelayUntilFutureTickOnly) {
    ktest::run([] {
        uint32_t now = rova_get_tick();
        EXPECT_EQ(rova_delay_until_tick(now), RovaStatusErrorParameter);
        EXPECT_EQ(rova_delay_until_tick(now - 1), RovaStatusErrorParameter);
        // The distance is judged with wrap-around: a target half the 32-bit range ahead counts as
        // past, as does now - 1, whose distance is 0xFFFFFFFF.
        EXPECT_EQ(rova_delay_until_tick(now + 0x80000000U), RovaStatusErrorParameter);
        // The three refused calls must return without sleeping.
        EXPECT_EQ(rova_get_tick(), now);
        EXPECT_EQ(rova_delay_until_tick(now + 10), RovaStatusOk);
        EXPECT_EQ(rova_get_tick(), now + 10);
        // One tick ahead, the nearest target that still counts as future, since the tick is now +
        // 10 at this point.
        EXPECT_EQ(rova_delay_until_tick(now + 11), RovaStatusOk);
        EXPECT_EQ(rova_get_tick(), now + 11);
    });
}

TEST(KernelDelays, InInterruptMsDelayBusyWaits) {
    ktest::run([] {
        ktest::isr_now([] {
            uint32_t start = rova_get_tick();
            rova_delay_ms(100);
            // Virtual time moves with the busy wait: 100 000 microseconds.
            EXPECT_EQ(rova_get_tick() - start, 100u);
            rova_delay_ms(0);
            EXPECT_EQ(rova_get_tick() - start, 100u);
        });
    });
}

TEST(KernelDelays, TickUnitIsOneMillisecond) {
    // Called without ktest::run, as neither function needs a running kernel. At 1000 ticks per
    // second the conversion leaves 1234 unchanged.
    EXPECT_EQ(rova_kernel_get_tick_frequency(), 1000u);
    EXPECT_EQ(rova_ms_to_ticks(1234), 1234u);
}

// ---- Scheduler lock ------------------------------------------------------------------------

TEST(KernelLock, LockUnlockAndRestoreResults) {
    ktest::run([] {
        EXPECT_TRUE(rova_kernel_is_running());
        // Lock and unlock return the state before the call, 1 for locked and 0 for unlocked. A
        // locked scheduler also counts as not running.
        EXPECT_EQ(rova_kernel_lock(), 0);
        EXPECT_FALSE(rova_kernel_is_running());
        EXPECT_EQ(rova_kernel_lock(), 1); // no nesting
        // One unlock is enough after two locks, because the lock is a state and not a counter.
        EXPECT_EQ(rova_kernel_unlock(), 1);
        EXPECT_TRUE(rova_kernel_is_running());
        EXPECT_EQ(rova_kernel_unlock(), 0);

        // Unlike lock and unlock, restore returns the state it has set. Values other than 0 and 1
        // give -1 and change nothing, as the check after them shows.
        EXPECT_EQ(rova_kernel_restore_lock(1), 1);
        EXPECT_FALSE(rova_kernel_is_running());
        EXPECT_EQ(rova_kernel_restore_lock(1), 1);
        EXPECT_EQ(rova_kernel_restore_lock(0), 0);
        EXPECT_TRUE(rova_kernel_is_running());
        EXPECT_EQ(rova_kernel_restore_lock(0), 0);
        EXPECT_EQ(rova_kernel_restore_lock(2), -1);
        EXPECT_EQ(rova_kernel_restore_lock(-1), -1);
        EXPECT_TRUE(rova_kernel_is_running());

        // The usual pattern: lock, work, put back what was there.
        int32_t previous = rova_kernel_lock();
        // The scheduler was unlocked before, so previous is 0 and putting it back unlocks. In code
        // that was called with the lock held it would be 1 and the lock would stay, which a plain
        // unlock would not respect.
        EXPECT_EQ(rova_kernel_restore_lock(previous), 0);
        EXPECT_TRUE(rova_kernel_is_running());
        EXPECT_FALSE(rova_kernel_is_irq_or_masked());
    });
}

TEST(KernelLock, LockedSchedulerHoldsBackAHigherPriorityThread) {
    ktest::run([] {
        EventLog log;
        RovaThread* high = rova_thread_alloc_ex(
            "High",
            2048,
            [](void* context) -> int32_t {
                static_cast<EventLog*>(context)->add("high");
                return 0;
            },
            &log);
        // At the highest priority the thread would run as soon as it is started, so only the lock
        // can explain "locked" coming first in the log.
        rova_thread_set_priority(high, RovaThreadPriorityHighest);
        rova_kernel_lock();
        rova_thread_start(high);
        log.add("locked");
        // The waiting thread runs before this call returns, which puts "high" between the two
        // entries of the test thread.
        rova_kernel_unlock();
        log.add("unlocked");
        EXPECT_EQ(log.entries(), (std::vector<std::string>{"locked", "high", "unlocked"}));
        ktest::join_free(high);
    });
}

TEST(KernelCritical, SectionsNestAndExcludeInterrupts) {
    ktest::run([] {
        // Atomic because a separate host thread writes it while the test thread reads it.
        std::atomic<bool> isr_ran{false};
        // Declared outside the block so that it can be joined after the outer section has ended. A
        // join inside the section would wait for an interrupt that the section itself holds back.
        std::thread isr;
        {
            // Each enter returns the information that its own exit needs, so the two have to be
            // kept apart and given back in reverse order.
            __RovaCriticalInfo outer = __rova_critical_enter();
            EXPECT_FALSE(outer.from_isr);
            EXPECT_TRUE(outer.kernel_running);
            __RovaCriticalInfo inner = __rova_critical_enter();
            isr = std::thread([&] { kernel_test_isr([&] { isr_ran = true; }); });
            // Real time, not virtual, to give the host thread a chance to reach the interrupt. If
            // it is slow the check below still holds, so a busy machine cannot make the test fail
            // here.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(isr_ran.load());
            // Leaving the inner section must not let the interrupt in while the outer one is still
            // open.
            __rova_critical_exit(inner);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_FALSE(isr_ran.load());
            __rova_critical_exit(outer);
        }
        isr.join();
        EXPECT_TRUE(isr_ran.load());
        ktest::isr_now([] {
            __RovaCriticalInfo info = __rova_critical_enter();
            EXPECT_TRUE(info.from_isr);
            // The kernel still counts as running inside an interrupt; only from_isr tells this
            // case from the one above.
            EXPECT_TRUE(info.kernel_running);
            __rova_critical_exit(info);
        });
    });
}

// ---- Thread list -------------------------------------------------------------------------------

RovaThreadListItem* find_item(RovaThreadList* list, RovaThreadId id) {
    for(size_t i = 0; i < rova_thread_list_size(list); i++) {
        RovaThreadListItem* item = rova_thread_list_get_at(list, i);
        if(item->thread == id) return item;
    }
    return nullptr;
}

TEST(ThreadList, EnumerationDescribesTheTasks) {
    ktest::run([] {
        RovaThreadList* list = rova_thread_list_alloc();
        EXPECT_EQ(rova_thread_list_size(list), 0u);
        RovaThread* child = rova_thread_alloc_ex("Listed", 3072, wait_for_ever, nullptr);
        rova_thread_set_priority(child, RovaThreadPriorityLow);
        rova_thread_set_appid(child, "lister");
        rova_thread_start(child);
        // Lets the low-priority child run until it blocks on its flags; the "Blocked" expected
        // below depends on it.
        rova_delay_tick(1);

        EXPECT_TRUE(rova_thread_enumerate(list));
        RovaThreadListItem* self = find_item(list, rova_thread_get_current_id());
        // Ends the test body before a null item is read. ASSERT leaves only the enclosing lambda,
        // so the cleanup at its end is skipped too.
        ASSERT_NE(self, nullptr);
        EXPECT_STREQ(self->name, "Test");
        EXPECT_STREQ(self->state, "Running");
        EXPECT_STREQ(self->app_id, "driver");
        EXPECT_EQ(self->priority, RovaThreadPriorityNormal);
        EXPECT_EQ(self->stack_size, 4096u);
        EXPECT_EQ(self->tick, rova_get_tick());

        RovaThreadListItem* item = find_item(list, rova_thread_get_id(child));
        ASSERT_NE(item, nullptr);
        EXPECT_STREQ(item->name, "Listed");
        EXPECT_STREQ(item->state, "Blocked");
        EXPECT_STREQ(item->app_id, "lister");
        EXPECT_EQ(item->priority, RovaThreadPriorityLow);
        EXPECT_EQ(item->stack_size, 3072u);
        EXPECT_GT(item->stack_min_free, 0u);
        EXPECT_LE(item->stack_min_free, 3072u);
        EXPECT_EQ(item->heap, 0u);

        RovaThreadListItem* idle = find_item(list, kport_task_idle());
        ASSERT_NE(idle, nullptr);
        EXPECT_STREQ(idle->app_id, "system");

        rova_thread_suspend(rova_thread_get_id(child));
        rova_thread_enumerate(list);
        // The list is a snapshot: the suspended state appears only because the list was enumerated
        // again after the call.
        EXPECT_STREQ(find_item(list, rova_thread_get_id(child))->state, "Suspended");
        // Resumed, it is ready and goes back to its wait when it runs.
        rova_thread_resume(rova_thread_get_id(child));
        rova_thread_enumerate(list);
        EXPECT_STREQ(find_item(list, rova_thread_get_id(child))->state, "Ready");
        rova_delay_tick(1);
        rova_thread_enumerate(list);
        EXPECT_STREQ(find_item(list, rova_thread_get_id(child))->state, "Blocked");

        for(size_t i = 0; i < rova_thread_list_size(list); i++) {
            float cpu = rova_thread_list_get_at(list, i)->cpu;
            EXPECT_GE(cpu, 0.0f);
            EXPECT_LE(cpu, 200.0f);
        }
        float isr = rova_thread_list_get_isr_time(list);
        EXPECT_GE(isr, 0.0f);
        EXPECT_LE(isr, 1.0f);

        release_waiting_child(child);
        rova_thread_list_free(list);
    });
}

TEST(ThreadList, ThreadThatEndedIsNoLongerListed) {
    ktest::run([] {
        RovaThreadList* list = rova_thread_list_alloc();
        RovaThread* child = start_waiting_child();
        // Saved while the thread exists, as release_waiting_child frees it. Afterwards the id is
        // used only as a value to compare.
        RovaThreadId id = rova_thread_get_id(child);
        rova_thread_enumerate(list);
        size_t before = rova_thread_list_size(list);
        ASSERT_NE(find_item(list, id), nullptr);

        release_waiting_child(child);
        rova_thread_enumerate(list);
        // Exactly one fewer, so the ended child was removed and no other task was lost with it.
        EXPECT_EQ(rova_thread_list_size(list), before - 1);
        EXPECT_EQ(find_item(list, id), nullptr);
        rova_thread_list_free(list);
    });
}

TEST(ThreadList, GetOrInsertAppendsOneZeroFilledItemPerHandle) {
    ktest::run([] {
        RovaThreadList* list = rova_thread_list_alloc();
        // Never started, so it has no task. Its item can come only from the insert below, and the
        // later enumeration has to drop it.
        RovaThread* thread = rova_thread_alloc();
        RovaThreadListItem* item = rova_thread_list_get_or_insert(list, thread);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(rova_thread_list_size(list), 1u);
        EXPECT_EQ(item->thread, static_cast<RovaThreadId>(thread));
        EXPECT_EQ(item->name, nullptr);
        EXPECT_EQ(item->cpu, 0.0f);
        EXPECT_EQ(item->counter_current, 0u);
        // A second call with the same handle finds the existing item instead of adding another:
        // same pointer, and the size stays 1.
        EXPECT_EQ(rova_thread_list_get_or_insert(list, thread), item);
        EXPECT_EQ(rova_thread_list_size(list), 1u);
        EXPECT_EQ(rova_thread_list_get_at(list, 0), item);

        // Many handles: the map grows and every item stays reachable.
        std::vector<RovaThreadListItem*> items;
        for(uintptr_t i = 1; i <= 100; i++) {
            // Made-up addresses that serve only as keys; the test never reads through them.
            // Counting from 1 avoids a null handle.
            items.push_back(rova_thread_list_get_or_insert(list, reinterpret_cast<RovaThread*>(i * 64)));
        }
        EXPECT_EQ(rova_thread_list_size(list), 101u);
        for(uintptr_t i = 1; i <= 100; i++) {
            EXPECT_EQ(rova_thread_list_get_or_insert(list, reinterpret_cast<RovaThread*>(i * 64)), items[i - 1]);
            // Position 0 belongs to the real thread inserted first, so handle i sits at position i
            // while the vector holds it at i - 1. Equal pointers also show that items do not move
            // while the list grows.
            EXPECT_EQ(rova_thread_list_get_at(list, i), items[i - 1]);
        }
        // None of them is a task: one enumeration drops them all.
        rova_thread_enumerate(list);
        EXPECT_EQ(find_item(list, thread), nullptr);
        EXPECT_EQ(rova_thread_list_size(list), kport_task_count());
        // A handle the enumeration dropped gets a fresh item again.
        RovaThreadListItem* again = rova_thread_list_get_or_insert(list, thread);
        ASSERT_EQ(rova_thread_list_size(list), kport_task_count() + 1);
        // The new item goes to the end, behind the items of the real tasks. The size was asserted
        // just before, so the position is known to exist.
        EXPECT_EQ(rova_thread_list_get_at(list, rova_thread_list_size(list) - 1), again);
        rova_thread_list_free(list);
        rova_thread_free(thread);
    });
}

TEST(ThreadListMisuse, PositionPastTheEndIsAFailedCheck) {
    // The list is new and empty, so even position 0 lies past its end.
    EXPECT_CHECK_FAILS(ktest::run([] { rova_thread_list_get_at(rova_thread_list_alloc(), 0); }), "rova_check failed");
}

} // namespace
