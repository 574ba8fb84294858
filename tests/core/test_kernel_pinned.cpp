// Kernel behaviours every port must keep: who a released object goes to,
// priority inheritance through a recursive mutex, exact short timeouts,
// timers under starvation, reaping of low-priority threads, stack watermarks
// and how interrupts meet the running task. Runs on virtual time, so tick
// counts are exact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rova/core/event_loop.h"
#include "rova/core/log.h"
#include "rova/port/kport.h"
#include "rova/rova.h"
#include "tests/support/kernel_test_util.h"

namespace {

using ktest::EventLog;

// Passed to ktest::run so that the body outranks every waiter. Handing something out then never
// costs the body the CPU, and a served waiter runs only once the body sleeps, which keeps arrivals
// and hand-outs apart.
constexpr RovaThreadPriority kBodyAboveAll = (RovaThreadPriority)20;

using ktest::Helper;

// Spins (no kernel call) until `done` holds; false when real time runs out
// first, so a port that never delivers fails instead of hanging.
bool spin_until(const std::function<bool()>& done) {
    // The limit is on the host's steady clock, as asking the kernel for its tick would be a kernel
    // call, which this loop must avoid.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while(!done()) {
        // The condition is tested before the clock, so one that already holds gives true whatever
        // the time is.
        if(std::chrono::steady_clock::now() > limit) return false;
    }
    return true;
}

// ---- Waiters: highest priority first, then first come ----------------------------

// One object kind: a resource none is available of, a way for a waiter to
// block until it gets one, and a way for the body to hand out one more.
struct WaitObject {
    // Each case's setup fills in the one handle it uses; the others stay null.
    RovaMutex* mutex = nullptr;
    RovaSemaphore* semaphore = nullptr;
    RovaMessageQueue* queue = nullptr;
    RovaEventFlag* flag = nullptr;
};

// The entries are lambdas without captures, so plain function pointers can hold them and all state
// travels through WaitObject. A case has either `give` or `after`. When `give` is null the test
// releases `mutex` itself, so such a case must be built on a mutex.
struct WaiterOrderCase {
    const char* name;
    void (*setup)(WaitObject& o);
    void (*take)(WaitObject& o);  // in the waiter; returns once served
    void (*after)(WaitObject& o); // in the waiter once its turn is logged (null: nothing)
    void (*give)(WaitObject& o);  // in the body; serves one waiter (null: `after` serves the next)
    void (*teardown)(WaitObject& o);
};

const WaiterOrderCase kWaiterOrders[] = {
    {"Mutex",
     [](WaitObject& o) {
         // The body takes the mutex during setup, so all waiters block. Being the owner it can
         // release only once, and every served waiter has to pass the mutex on through `after`.
         o.mutex = rova_mutex_alloc(RovaMutexTypeNormal);
         rova_mutex_acquire(o.mutex, 0);
     },
     [](WaitObject& o) { EXPECT_EQ(rova_mutex_acquire(o.mutex, RovaWaitForever), RovaStatusOk); },
     [](WaitObject& o) { EXPECT_EQ(rova_mutex_release(o.mutex), RovaStatusOk); },
     nullptr,
     [](WaitObject& o) { rova_mutex_free(o.mutex); }},
    {"Semaphore",
     [](WaitObject& o) { o.semaphore = rova_semaphore_alloc(8, 0); },
     [](WaitObject& o) { EXPECT_EQ(rova_semaphore_acquire(o.semaphore, RovaWaitForever), RovaStatusOk); },
     nullptr,
     [](WaitObject& o) { EXPECT_EQ(rova_semaphore_release(o.semaphore), RovaStatusOk); },
     [](WaitObject& o) { rova_semaphore_free(o.semaphore); }},
    {"QueueGet",
     [](WaitObject& o) { o.queue = rova_message_queue_alloc(1, sizeof(uint32_t)); },
     [](WaitObject& o) {
         uint32_t v;
         EXPECT_EQ(rova_message_queue_get(o.queue, &v, RovaWaitForever), RovaStatusOk);
     },
     nullptr,
     [](WaitObject& o) {
         uint32_t v = 1;
         EXPECT_EQ(rova_message_queue_put(o.queue, &v, 0), RovaStatusOk);
     },
     [](WaitObject& o) { rova_message_queue_free(o.queue); }},
    {"QueuePut",
     [](WaitObject& o) {
         // The only slot is filled here, so each waiter's put has to wait for room.
         o.queue = rova_message_queue_alloc(1, sizeof(uint32_t));
         uint32_t v = 0;
         rova_message_queue_put(o.queue, &v, 0);
     },
     [](WaitObject& o) {
         uint32_t v = 2;
         EXPECT_EQ(rova_message_queue_put(o.queue, &v, RovaWaitForever), RovaStatusOk);
     },
     nullptr,
     [](WaitObject& o) {
         // Each get frees the slot for one blocked put, whose message fills it again, so the next
         // `give` finds something to take.
         uint32_t v;
         EXPECT_EQ(rova_message_queue_get(o.queue, &v, 0), RovaStatusOk);
     },
     [](WaitObject& o) {
         // Six messages go in (one from setup, five from the waiters) and five come out. The last
         // one is dropped here before the queue is freed.
         rova_message_queue_reset(o.queue);
         rova_message_queue_free(o.queue);
     }},
    // Each set is taken by the one waiter it serves (clear on exit).
    {"EventFlag",
     [](WaitObject& o) { o.flag = rova_event_flag_alloc(); },
     [](WaitObject& o) { EXPECT_EQ(rova_event_flag_wait(o.flag, 0x1, RovaFlagWaitAny, RovaWaitForever), 0x1u); },
     nullptr,
     [](WaitObject& o) { rova_event_flag_set(o.flag, 0x1); },
     [](WaitObject& o) { rova_event_flag_free(o.flag); }},
};

class KernelWaiterOrder : public testing::TestWithParam<WaiterOrderCase> {};

// Five threads block on the same object one after another, then it is handed out five times. The
// log of who got it must follow priority, and arrival order among equals.
TEST_P(KernelWaiterOrder, HighestPriorityFirstThenFirstCome) {
    const WaiterOrderCase c = GetParam();
    ktest::run(
        [&] {
            struct Arrival {
                const char* name;
                RovaThreadPriority priority;
            };
            // Arrival order; every waiter is below the body.
            const Arrival arrivals[] = {
                {"Low1", RovaThreadPriorityLow},
                {"High1", RovaThreadPriorityHigh},
                {"Normal1", RovaThreadPriorityNormal},
                {"High2", RovaThreadPriorityHigh},
                {"Low2", RovaThreadPriorityLow},
            };
            // The waiters' lambdas refer to this object and to the log below, so both must outlive
            // the threads.
            WaitObject object;
            c.setup(object);
            EventLog served;
            std::vector<std::unique_ptr<Helper>> waiters;
            for(const Arrival& a : arrivals) {
                // Captured by value: this local ends with the iteration, while the waiter still
                // needs the name when it is served much later.
                const char* name = a.name;
                waiters.push_back(std::make_unique<Helper>(name, a.priority, [&, name] {
                    c.take(object);
                    // Logged before `after` passes the mutex on, so the next waiter cannot get its
                    // name in first.
                    served.add(name);
                    if(c.after) c.after(object);
                    return 0;
                }));
                // Lets it run up to its wait, so arrival order is the order above.
                rova_delay_tick(1);
            }
            // An empty log shows that all five waiters really blocked and none got through while
            // arriving.
            EXPECT_TRUE(served.entries().empty());
            if(c.give) {
                // One hand-out per tick: the sleep lets the served waiter run and log before the
                // next one. Without it, a second put with timeout 0 could find the one-slot queue
                // still full.
                for(size_t i = 0; i < std::size(arrivals); i++) {
                    c.give(object);
                    rova_delay_tick(1);
                }
            } else {
                // One release is enough here. High1 takes the mutex, logs and releases it, then
                // High2 does the same, and so on down to Low2, all while the body sleeps.
                rova_mutex_release(object.mutex);
                rova_delay_tick(1);
            }
            // The Helpers are destroyed before the log is read and the object freed, since their
            // threads use both.
            waiters.clear();
            // Low1 came first of all but is served fourth: both High waiters and Normal1 go ahead
            // of it, and it goes ahead of Low2 by arrival.
            EXPECT_EQ(served.entries(), (std::vector<std::string>{"High1", "High2", "Normal1", "Low1", "Low2"}));
            c.teardown(object);
        },
        kBodyAboveAll);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KernelWaiterOrder, testing::ValuesIn(kWaiterOrders), ktest::CaseName());

// ---- Priority inheritance through a recursive mutex ------------------------------

TEST(KernelInheritance, RecursiveMutexKeepsTheBoostUntilTheLastRelease) {
    ktest::run([] {
        RovaMutex* mutex = rova_mutex_alloc(RovaMutexTypeRecursive);
        std::vector<uint32_t> holder_priority; // seen by the holder after each step
        Helper holder("Holder", RovaThreadPriorityLow, [&] {
            // Timeout 0 is enough both times: the mutex is free for the first acquire, and the
            // second one only deepens the ownership to 2.
            EXPECT_EQ(rova_mutex_acquire(mutex, 0), RovaStatusOk);
            EXPECT_EQ(rova_mutex_acquire(mutex, 0), RovaStatusOk);
            // First reading, taken before the waiter exists, so it shows the holder's own
            // priority.
            holder_priority.push_back(rova_thread_get_current_priority());
            for(int release = 0; release < 2; release++) {
                // Each release waits for a flag from the body, which can therefore look at the
                // mutex while the depth is still 1.
                rova_thread_flags_wait(1, RovaFlagWaitAny, RovaWaitForever);
                EXPECT_EQ(rova_mutex_release(mutex), RovaStatusOk);
                holder_priority.push_back(rova_thread_get_current_priority());
            }
            return 0;
        });
        // The holder is below the body and gets the CPU only during this sleep. It must own the
        // mutex before the waiter is created, or the waiter would simply take it.
        rova_delay_tick(1);
        RovaThreadId holder_id = holder.id();
        EXPECT_EQ(rova_mutex_get_owner(mutex), holder_id);

        // Stays null until the waiter owns the mutex, so a null after the first release proves
        // that it is still blocked.
        RovaThreadId waiter_owner_seen = nullptr;
        Helper waiter("Waiter", RovaThreadPriorityHigh, [&] {
            EXPECT_EQ(rova_mutex_acquire(mutex, RovaWaitForever), RovaStatusOk);
            waiter_owner_seen = rova_mutex_get_owner(mutex);
            rova_mutex_release(mutex);
            return 0;
        });
        // The waiter blocked at once (it is above the body) and lifted the holder.
        EXPECT_EQ(rova_thread_get_priority(holder.thread), (uint32_t)RovaThreadPriorityHigh);

        rova_thread_flags_set(holder_id, 1); // depth 2 -> 1
        rova_delay_tick(1);
        EXPECT_EQ(rova_mutex_get_owner(mutex), holder_id);
        EXPECT_EQ(rova_thread_get_priority(holder.thread), (uint32_t)RovaThreadPriorityHigh);
        EXPECT_EQ(waiter_owner_seen, nullptr);

        rova_thread_flags_set(holder_id, 1); // depth 1 -> 0: the waiter takes it
        rova_delay_tick(1);
        EXPECT_EQ(waiter_owner_seen, waiter.id());
        // Low before anyone waited, High after the first release because the mutex is still held,
        // and Low again once the last release has ended the boost.
        EXPECT_EQ(
            holder_priority,
            (std::vector<uint32_t>{RovaThreadPriorityLow, RovaThreadPriorityHigh, RovaThreadPriorityLow}));
        // Both Helpers are still in scope here, so the free relies on their threads being done
        // with the mutex: the waiter has released it, and the holder has made both its releases.
        rova_mutex_free(mutex);
    });
}

// ---- Timeouts of 0, 1 and 2 ticks on every blocking object ------------------------

// Objects with nothing to give and no room to take; a holder keeps the mutex.
struct Blocked {
    RovaMutex* mutex;
    RovaSemaphore* semaphore;
    RovaMessageQueue* full;
    RovaMessageQueue* empty;
    RovaEventFlag* flag;
    RovaStreamBuffer* stream_full;
    RovaStreamBuffer* stream_empty;
};

// Result of one blocking call: a status, or for streams the byte count.
using BlockingCall = int64_t (*)(Blocked& b, uint32_t timeout);

// One signature serves all calls because int64_t holds a status as well as a byte count. The flag
// waits return an unsigned word, so the table casts them to int32_t first: the sign of an error
// status then survives the widening and compares equal to the enum value.
struct BlockingKind {
    const char* name;
    BlockingCall call;
    bool counts_bytes; // returns a byte count (0 when nothing moved) instead of a status
};

const BlockingKind kBlockingKinds[] = {
    {"MutexAcquire", [](Blocked& b, uint32_t t) -> int64_t { return rova_mutex_acquire(b.mutex, t); }, false},
    {"SemaphoreAcquire",
     [](Blocked& b, uint32_t t) -> int64_t { return rova_semaphore_acquire(b.semaphore, t); },
     false},
    {"QueuePut",
     [](Blocked& b, uint32_t t) -> int64_t {
         uint32_t v = 5;
         return rova_message_queue_put(b.full, &v, t);
     },
     false},
    {"QueueGet",
     [](Blocked& b, uint32_t t) -> int64_t {
         uint32_t v;
         return rova_message_queue_get(b.empty, &v, t);
     },
     false},
    {"EventFlagWait",
     [](Blocked& b, uint32_t t) -> int64_t { return (int32_t)rova_event_flag_wait(b.flag, 0x1, RovaFlagWaitAny, t); },
     false},
    {"ThreadFlagsWait",
     [](Blocked&, uint32_t t) -> int64_t { return (int32_t)rova_thread_flags_wait(0x1, RovaFlagWaitAny, t); },
     false},
    {"StreamSend",
     [](Blocked& b, uint32_t t) -> int64_t {
         const uint8_t byte = 1;
         return (int64_t)rova_stream_buffer_send(b.stream_full, &byte, 1, t);
     },
     true},
    {"StreamReceive",
     [](Blocked& b, uint32_t t) -> int64_t {
         uint8_t byte;
         return (int64_t)rova_stream_buffer_receive(b.stream_empty, &byte, 1, t);
     },
     true},
};

// The parameter is a kind paired with a timeout. Eight kinds times the timeouts 0, 1 and 2 give 24
// tests.
class KernelShortTimeout : public testing::TestWithParam<std::tuple<BlockingKind, uint32_t>> {};

TEST_P(KernelShortTimeout, ZeroIsResourceOthersTimeOutAfterExactlyThatManyTicks) {
    const BlockingKind kind = std::get<0>(GetParam());
    const uint32_t timeout = std::get<1>(GetParam());
    ktest::run([&] {
        Blocked b{};
        b.mutex = rova_mutex_alloc(RovaMutexTypeNormal);
        b.semaphore = rova_semaphore_alloc(1, 0);
        b.full = rova_message_queue_alloc(1, sizeof(uint32_t));
        uint32_t v = 1;
        // Takes the queue's only slot, so QueuePut finds no room.
        rova_message_queue_put(b.full, &v, 0);
        b.empty = rova_message_queue_alloc(1, sizeof(uint32_t));
        b.flag = rova_event_flag_alloc();
        b.stream_full = rova_stream_buffer_alloc(4, 1);
        // Four bytes fill the four-byte buffer, so sending one more has to wait.
        rova_stream_buffer_send(b.stream_full, "abcd", 4, 0);
        b.stream_empty = rova_stream_buffer_alloc(4, 1);
        // ThreadFlagsWait waits on the body's own flags. A bit left set from before would let it
        // return at once, so every bit but the top one is cleared.
        rova_thread_flags_clear(0x7FFFFFFF);
        {
            // Another thread has to own the mutex so that the body's acquire meets a foreign
            // owner. The holder is below the body and takes the mutex during the one-tick sleep
            // that follows.
            Helper holder("Holder", RovaThreadPriorityLow, [&] {
                rova_mutex_acquire(b.mutex, 0);
                rova_thread_flags_wait(1, RovaFlagWaitAny, RovaWaitForever);
                rova_mutex_release(b.mutex);
                return 0;
            });
            rova_delay_tick(1);

            // Read straight after the sleep and right before the call, with no other kernel call
            // between them that could let time pass.
            const uint32_t start = rova_get_tick();
            const int64_t result = kind.call(b, timeout);
            // Unsigned subtraction stays right even if the tick counter wraps. With timeout 2 the
            // call must return at start + 2, and with timeout 0 within the same tick.
            EXPECT_EQ(rova_get_tick() - start, timeout);
            if(kind.counts_bytes) {
                // A stream reports only how much it moved, so the count is 0 for all three
                // timeouts and only the tick check tells them apart.
                EXPECT_EQ(result, 0);
            } else {
                // Timeout 0 means the caller never waited and gets the resource error; 1 and 2
                // mean it waited in vain and gets the timeout error.
                EXPECT_EQ(result, (int64_t)(timeout == 0 ? RovaStatusErrorResource : RovaStatusErrorTimeout));
            }
            // Lets the holder release the mutex and return. The inner block then ends the Helper
            // before the mutex is freed.
            rova_thread_flags_set(holder.id(), 1);
        }
        rova_mutex_free(b.mutex);
        rova_semaphore_free(b.semaphore);
        // The message put in during setup is still there, as no case takes from this queue.
        rova_message_queue_reset(b.full);
        rova_message_queue_free(b.full);
        rova_message_queue_free(b.empty);
        rova_event_flag_free(b.flag);
        rova_stream_buffer_free(b.stream_full);
        rova_stream_buffer_free(b.stream_empty);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds,
    KernelShortTimeout,
    testing::Combine(testing::ValuesIn(kBlockingKinds), testing::Values(0u, 1u, 2u)),
    [](const testing::TestParamInfo<std::tuple<BlockingKind, uint32_t>>& case_info) {
        return std::string(std::get<0>(case_info.param).name) + "Ticks" + std::to_string(std::get<1>(case_info.param));
    });

// ---- Periodic timers whose thread was kept from running --------------------------

struct StarvedTimerCase {
    const char* name;
    // Starts a 100-tick periodic timer, keeps its thread busy for 350 ticks
    // right after, and returns the ticks of the first calls relative to the start.
    std::vector<uint32_t> (*run)();
    std::vector<uint32_t> calls;
};

std::vector<uint32_t> starve_kernel_timer() {
    struct Seen {
        uint32_t start;
        std::vector<uint32_t> ticks;
    } seen{rova_get_tick(), {}};
    RovaTimer* timer = rova_timer_alloc(
        [](void* context) {
            Seen* s = static_cast<Seen*>(context);
            s->ticks.push_back(rova_get_tick() - s->start);
        },
        RovaTimerTypePeriodic,
        &seen);
    // The timer thread cannot take this command until the body sleeps at tick 350, yet the periods
    // count from this call. Those due at 100, 200 and 300 are late by then and give three calls at
    // 350, while the one due at 400 comes on time.
    rova_timer_start(timer, 100);
    // Holds the CPU (the timer thread is far below) while the clock runs on.
    rova_delay_us(350 * 1000);
    // Ends at 350 + 60 = 410, which is past the call due at 400 and well before the one due at
    // 500.
    rova_delay_tick(60);
    rova_timer_stop(timer);
    // The callback's context is a local variable, so the timer has to be gone before this function
    // returns.
    rova_timer_free(timer);
    return seen.ticks;
}

std::vector<uint32_t> starve_event_loop_timer() {
    struct Seen {
        RovaEventLoop* loop;
        uint32_t start;
        std::vector<uint32_t> ticks;
    } seen{rova_event_loop_alloc(), rova_get_tick(), {}};
    RovaEventLoopTimer* timer = rova_event_loop_timer_alloc(
        seen.loop,
        [](void* context) {
            Seen* s = static_cast<Seen*>(context);
            s->ticks.push_back(rova_get_tick() - s->start);
            // Ends the run from inside the callback. The call at 350 is below 400 and lets the
            // loop go on; the one at 400 stops it, so exactly these two are recorded.
            if(rova_get_tick() - s->start >= 400) rova_event_loop_stop(s->loop);
        },
        RovaEventLoopTimerTypePeriodic,
        &seen);
    rova_event_loop_timer_start(timer, 100);
    // Queued before the loop runs, so the sleep happens on the loop's own thread. Other threads
    // may run meanwhile, but the loop cannot serve its timer until tick 350.
    rova_event_loop_pend_callback(seen.loop, [](void*) { rova_delay_tick(350); }, nullptr);
    rova_event_loop_run(seen.loop);
    // The timer belongs to the loop and is freed first.
    rova_event_loop_timer_free(timer);
    rova_event_loop_free(seen.loop);
    return seen.ticks;
}

const StarvedTimerCase kStarvedTimers[] = {
    // One call per missed period as soon as the thread runs; the phase stays.
    {"KernelTimerCatchesUp", starve_kernel_timer, {350, 350, 350, 400}},
    // Missed periods are skipped; the phase stays.
    {"EventLoopTimerSkips", starve_event_loop_timer, {350, 400}},
};

class KernelStarvedTimer : public testing::TestWithParam<StarvedTimerCase> {};

TEST_P(KernelStarvedTimer, CallsAfterABusySpell) {
    const StarvedTimerCase c = GetParam();
    // The case functions make kernel calls, so they are called inside the body and not while the
    // parameters are built.
    ktest::run([&] { EXPECT_EQ(c.run(), c.calls); });
}

INSTANTIATE_TEST_SUITE_P(Kinds, KernelStarvedTimer, testing::ValuesIn(kStarvedTimers), ktest::CaseName());

// ---- Kernel timer queries and a period of 0 ---------------------------------------

void count_call(void* context) {
    // Records absolute ticks; a test that wants to check the moment of a call compares it with a
    // start tick of its own.
    static_cast<std::vector<uint32_t>*>(context)->push_back(rova_get_tick());
}

TEST(KernelTimer, RunningStateFollowsTheTimerThreadNotTheCaller) {
    ktest::run([] {
        std::vector<uint32_t> calls;
        RovaTimer* timer = rova_timer_alloc(count_call, RovaTimerTypePeriodic, &calls);
        // The command waits in the queue until the timer thread (far below) takes it.
        EXPECT_EQ(rova_timer_start(timer, 10), RovaStatusOk);
        EXPECT_EQ(rova_timer_is_running(timer), 0u);
        // The flush gives the timer thread the chance to work off the queued start, so the state
        // read next already reflects it.
        rova_timer_flush();
        EXPECT_EQ(rova_timer_is_running(timer), 1u);
        EXPECT_EQ(rova_timer_stop(timer), RovaStatusOk);
        // A queued stop changes nothing yet either: the timer counts as running until the next
        // flush.
        EXPECT_EQ(rova_timer_is_running(timer), 1u);
        rova_timer_flush();
        EXPECT_EQ(rova_timer_is_running(timer), 0u);
        // Nothing above sleeps for the 10-tick period, so no call came due between start and stop.
        EXPECT_TRUE(calls.empty());
        rova_timer_free(timer);
    });
}

struct ZeroPeriodCase {
    const char* name;
    RovaTimerType type;
};

const ZeroPeriodCase kZeroPeriods[] = {
    {"Once", RovaTimerTypeOnce},
    {"Periodic", RovaTimerTypePeriodic},
};

class KernelTimerZeroPeriod : public testing::TestWithParam<ZeroPeriodCase> {};

// Both timer types must behave alike here: with period 0 even a periodic timer makes a single call
// and is then no longer running.
TEST_P(KernelTimerZeroPeriod, FiresOnceAtOnceAndStops) {
    const ZeroPeriodCase c = GetParam();
    ktest::run([&] {
        std::vector<uint32_t> calls;
        RovaTimer* timer = rova_timer_alloc(count_call, c.type, &calls);
        // Read before the start command, so the expected stamp means that no tick passes before
        // the call.
        const uint32_t start = rova_get_tick();
        EXPECT_EQ(rova_timer_start(timer, 0), RovaStatusOk);
        // Lets the timer thread run and leaves 20 ticks in which any further call would show up.
        rova_delay_tick(20);
        // The braces make a list with one element of value `start`, not a vector of that many
        // zeros.
        EXPECT_EQ(calls, std::vector<uint32_t>{start});
        EXPECT_EQ(rova_timer_is_running(timer), 0u);
        rova_timer_free(timer);
    });
}

INSTANTIATE_TEST_SUITE_P(Types, KernelTimerZeroPeriod, testing::ValuesIn(kZeroPeriods), ktest::CaseName());

// ---- Reaping of threads below InitSrv ----------------------------------------------

struct ReapCase {
    const char* name;
    uint32_t priority;
};

// Below InitSrv the reaper preempts the ending thread as soon as it queues
// itself: the task is deleted while ready, before it suspends itself.
const ReapCase kReaps[] = {
    {"Priority1", 1},
    {"Priority3", 3},
    {"NormalForContrast", RovaThreadPriorityNormal},
};

class KernelReap : public testing::TestWithParam<ReapCase> {};

// The state callback notes each new state with the thread it was reported from, so the log shows
// who moved the thread along. The order must be the same at every priority, and again on a second
// start.
TEST_P(KernelReap, EndsStoppedAndCanRunAgain) {
    const ReapCase c = GetParam();
    ktest::run([&] {
        EventLog log;
        // The thread returns its context as exit code, so the 7 passed here must come back from
        // rova_thread_get_return_code.
        RovaThread* thread = rova_thread_alloc_ex("Short", 2048, [](void* context) -> int32_t {
            return (int32_t)(intptr_t)context;
        }, (void*)(intptr_t)7);
        rova_thread_set_priority(thread, (RovaThreadPriority)c.priority);
        rova_thread_set_state_callback(thread, [](RovaThread*, RovaThreadState state, void* context) {
            // Callbacks run on the thread that makes the change, so the current thread names the
            // one responsible.
            const char* who = rova_thread_get_name(rova_thread_get_current_id());
            static_cast<EventLog*>(context)->add(std::to_string(state) + "@" + (who ? who : "?"));
        });
        // Callback and context are both set before the first start, because Starting is reported
        // during the start call itself.
        rova_thread_set_state_context(thread, &log);
        // The second round reuses the same thread object without a new allocation, which works
        // only if the reaper left it fully stopped.
        for(int round = 0; round < 2; round++) {
            rova_thread_start(thread);
            EXPECT_TRUE(rova_thread_join(thread));
            EXPECT_EQ(rova_thread_get_state(thread), RovaThreadStateStopped);
            EXPECT_EQ(rova_thread_get_return_code(thread), 7);
        }
        // The body reports Starting, the thread itself Running and Stopping, and InitSrv has the
        // last word with Stopped. A thread never reports its own end.
        const std::vector<std::string> one_round = {
            std::to_string(RovaThreadStateStarting) + "@Test",
            std::to_string(RovaThreadStateRunning) + "@Short",
            std::to_string(RovaThreadStateStopping) + "@Short",
            std::to_string(RovaThreadStateStopped) + "@InitSrv",
        };
        // Two rounds of four entries make eight, with nothing extra between the rounds.
        std::vector<std::string> expected = one_round;
        expected.insert(expected.end(), one_round.begin(), one_round.end());
        EXPECT_EQ(log.entries(), expected);
        rova_thread_free(thread);
    });
}

INSTANTIATE_TEST_SUITE_P(Priorities, KernelReap, testing::ValuesIn(kReaps), ktest::CaseName());

// ---- Stack watermark ------------------------------------------------------------------

struct LogCapture {
    // Guards the appends, since log output may come from several threads. The test reads the text
    // only after the handler has been removed.
    std::mutex lock;
    std::string text;
    static void callback(const uint8_t* data, size_t size, void* context) {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->text.append(reinterpret_cast<const char*>(data), size);
    }
};

// Goes deeper one frame at a time until the watermark is below `target`,
// recording each figure on the way.
__attribute__((noinline)) void use_stack(uint32_t target, std::vector<uint32_t>* figures, int depth) {
    // Each level costs at least these 192 bytes. The array is volatile so that the writes really
    // happen, and it is read again after the recursive call, which keeps the frame alive and stops
    // the compiler from turning the recursion into a loop.
    volatile uint8_t frame[192];
    for(auto& byte : frame) byte = (uint8_t)depth;
    uint32_t figure = rova_thread_get_stack_space(rova_thread_get_current_id());
    // Recorded before the check, so the last entry is the figure that ended the descent.
    figures->push_back(figure);
    // The depth limit ends the recursion if the figure never falls. The last figure is then still
    // at or above the target, and the test fails.
    if(figure >= target && depth < 400) use_stack(target, figures, depth + 1);
    (void)frame[0];
}

struct WatermarkCase {
    const char* name;
    uint32_t target; // go deeper while the watermark is at or above this
    bool too_low_line;
};

// Of a stack of 1024, the target 900 is passed once more than 124 are used, and 160 only once more
// than 864 are.
const WatermarkCase kWatermarks[] = {
    {"LightUseLogsNothing", 900, false},
    {"MostOfTheStackUsedIsLogged", 160, true},
};

class KernelStackWatermark : public testing::TestWithParam<WatermarkCase> {};

TEST_P(KernelStackWatermark, FiguresAndTooLowLine) {
    const WatermarkCase c = GetParam();
    constexpr uint32_t kStack = 1024;
    ktest::run([&] {
        LogCapture capture;
        ASSERT_TRUE(rova_log_add_handler({LogCapture::callback, &capture}));
        std::vector<uint32_t> figures;
        struct Ctx {
            uint32_t target;
            std::vector<uint32_t>* figures;
        } ctx{c.target, &figures};
        RovaThread* thread = rova_thread_alloc_ex("Deep", kStack, [](void* context) -> int32_t {
            Ctx* x = static_cast<Ctx*>(context);
            use_stack(x->target, x->figures, 0);
            return 0;
        }, &ctx);
        rova_thread_start(thread);
        // Joined before the handler goes, so that everything logged up to the thread's end is
        // captured.
        ktest::join_free(thread);
        rova_log_remove_handler({LogCapture::callback, &capture});

        ASSERT_FALSE(figures.empty());
        EXPECT_LE(figures.front(), kStack);
        EXPECT_GT(figures.front(), 0u);
        // A watermark is the least free space seen so far, so it can fall or stay equal from one
        // level to the next, but never rise.
        for(size_t i = 1; i < figures.size(); i++) EXPECT_LE(figures[i], figures[i - 1]) << "at depth " << i;
        EXPECT_LT(figures.back(), c.target);

        // Contains level, tag and reset code, so it matches only an error line tagged with this
        // thread's name. The logged figure follows directly.
        const std::string marker = "[E][Deep] \033[0mStack watermark is too low ";
        const size_t at = capture.text.find(marker);
        EXPECT_EQ(at != std::string::npos, c.too_low_line) << capture.text;
        if(at != std::string::npos) {
            const unsigned long logged = std::strtoul(capture.text.c_str() + at + marker.size(), nullptr, 10);
            // The logged figure is taken after the last one in the list, and a watermark cannot go
            // up in between.
            EXPECT_LE(logged, figures.back());
            EXPECT_NE(
                capture.text.find(" < THREAD_STACK_WATERMARK_MIN. Increase stack size.\r\n", at), std::string::npos);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Uses, KernelStackWatermark, testing::ValuesIn(kWatermarks), ktest::CaseName());

// ---- Interrupts beside the running task ---------------------------------------------

struct IsrExclusionCase {
    // `enter` stores what `exit` needs through the pointer. Only the critical section uses it; the
    // other cases ignore it.
    const char* name;
    void (*enter)(__RovaCriticalInfo* info);
    void (*exit)(__RovaCriticalInfo info);
    bool excluded; // the interrupt waits until `exit`
};

// Locking the scheduler stops task switches but not interrupts, so only the critical section is
// expected to keep the interrupt out.
const IsrExclusionCase kIsrExclusions[] = {
    {"NothingHeld", [](__RovaCriticalInfo*) {}, [](__RovaCriticalInfo) {}, false},
    {"SchedulerLocked",
     [](__RovaCriticalInfo*) { rova_kernel_lock(); },
     [](__RovaCriticalInfo) { rova_kernel_unlock(); },
     false},
    {"CriticalSection",
     [](__RovaCriticalInfo* info) { *info = __rova_critical_enter(); },
     [](__RovaCriticalInfo info) { __rova_critical_exit(info); },
     true},
};

class KernelIsrBesideTask : public testing::TestWithParam<IsrExclusionCase> {};

TEST_P(KernelIsrBesideTask, RunsWhileTheTaskSpinsUnlessExcluded) {
    const IsrExclusionCase c = GetParam();
    ktest::run([&] {
        // Written by the interrupt and polled by the task without any kernel call, so it has to be
        // atomic.
        std::atomic<bool> isr_ran{false};
        __RovaCriticalInfo info{};
        // Comes before the source thread is created, so the interrupt cannot slip in ahead of the
        // hold.
        c.enter(&info);
        std::thread source([&] { kernel_test_isr([&] { isr_ran = true; }); });
        if(c.excluded) {
            // A negative cannot be proved; a while of spinning shows the usual case.
            bool ran_inside = false;
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
            while(std::chrono::steady_clock::now() < until && !ran_inside) ran_inside = isr_ran.load();
            // Leaves the critical section before anything is checked, as the interrupt can only
            // run from here on.
            c.exit(info);
            EXPECT_FALSE(ran_inside);
            // The interrupt must have been held back and not lost, so it has to arrive once the
            // section is left.
            EXPECT_TRUE(spin_until([&] { return isr_ran.load(); }));
        } else {
            // Waits for the interrupt while the hold is still in place; leaving first would prove
            // nothing.
            EXPECT_TRUE(spin_until([&] { return isr_ran.load(); }));
            c.exit(info);
        }
        // The source refers to locals of this body, so it must end first. Joining before `exit`
        // would deadlock in the excluded case, where it waits for the section to be left.
        source.join();
    });
}

INSTANTIATE_TEST_SUITE_P(Holds, KernelIsrBesideTask, testing::ValuesIn(kIsrExclusions), ktest::CaseName());

} // namespace
