// Host kernel port: scheduling order, preemption points, priority
// inheritance, timer ordering, suspend and resume, interrupt-side rules.
// Runs on virtual time.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rova/port/kport.h"
#include "targets/host/kernel/kport_host.h"
#include "rova/rova.h"
#include "tests/support/kernel_test_util.h"

namespace {

using ktest::EventLog;
using Entries = std::vector<std::string>;

// A thread that logs its name once it runs; the caller joins and frees it.
struct Logger {
    // Borrowed: the log belongs to the test body and has to live until the thread has been joined.
    EventLog* log;
    // Its characters are also handed to the kernel as the thread name.
    std::string name;
};

// Returns the thread set up but not started, so a test picks the moment and the order of the
// starts. The thread keeps only a pointer to `logger`, so the caller must hold that object in
// place until the join. The tests do this with locals of the body that outlive `join_free`.
RovaThread* logging_thread(Logger* logger, RovaThreadPriority priority) {
    RovaThread* thread = rova_thread_alloc_ex(
        logger->name.c_str(),
        2048,
        [](void* context) -> int32_t {
            // The entry is a plain function pointer and cannot capture, so everything it needs
            // comes through the context pointer.
            Logger* l = static_cast<Logger*>(context);
            l->log->add(l->name);
            return 0;
        },
        logger);
    rova_thread_set_priority(thread, priority);
    return thread;
}

// ---- Scheduling order ----------------------------------------------------------

TEST(KportScheduling, HighestPriorityFirstAndFifoWithinAPriority) {
    ktest::run(
        [] {
            EventLog log;
            // The start order mixes the priorities, 17, 20, 18, 20, 17, 20, so a scheduler that
            // went by start order alone would give a different log.
            Logger loggers[] = {
                {&log, "p17"}, {&log, "p20a"}, {&log, "p18"}, {&log, "p20b"}, {&log, "p17b"}, {&log, "p20c"}};
            const RovaThreadPriority priorities[] = {
                (RovaThreadPriority)17,
                (RovaThreadPriority)20,
                (RovaThreadPriority)18,
                (RovaThreadPriority)20,
                (RovaThreadPriority)17,
                (RovaThreadPriority)20};
            std::vector<RovaThread*> threads;
            for(size_t i = 0; i < 6; i++) {
                threads.push_back(logging_thread(&loggers[i], priorities[i]));
                rova_thread_start(threads.back());
            }
            // All are below the body: none has run yet.
            EXPECT_TRUE(log.entries().empty());
            // The first join is on p17, one of the lowest. Blocking there lets all six go in
            // scheduler order, since p17 only gets its turn once the three at 20 and the one at 18
            // are through.
            for(RovaThread* t : threads)
                ktest::join_free(t);
            // The three at 20 come first in the order they were started (indexes 1, 3, 5), then
            // the one at 18 (index 2), then the two at 17 (indexes 0 and 4).
            EXPECT_EQ(log.entries(), (Entries{"p20a", "p20b", "p20c", "p18", "p17", "p17b"}));
        },
        (RovaThreadPriority)25);
}

// The body sits between the two threads in priority. The start of the high one therefore returns
// only after that thread has logged, while the low one stays ready until the body blocks in a
// join.
TEST(KportScheduling, StartingAHigherPriorityThreadRunsItAtOnce) {
    ktest::run([] {
        EventLog log;
        Logger logger{&log, "high"};
        RovaThread* high = logging_thread(&logger, RovaThreadPriorityHigh);
        rova_thread_start(high);
        log.add("after start");
        Logger low_logger{&log, "low"};
        RovaThread* low = logging_thread(&low_logger, RovaThreadPriorityLow);
        rova_thread_start(low);
        log.add("after low start");
        // High has already finished, so it is the join on low that gives low the CPU and produces
        // the last entry.
        ktest::join_free(high);
        ktest::join_free(low);
        EXPECT_EQ(log.entries(), (Entries{"high", "after start", "after low start", "low"}));
    });
}

TEST(KportScheduling, LoweringOwnPriorityBelowAReadyThreadSwitchesAtOnce) {
    ktest::run([] {
        EventLog log;
        Logger logger{&log, "peer"};
        RovaThread* peer = logging_thread(&logger, RovaThreadPriorityLow);
        rova_thread_start(peer);
        // The peer at Low is ready and now outranks the body, so it runs to its end inside this
        // call. That is why "peer" stands before "lowered" although the body does not block here.
        rova_thread_set_current_priority(RovaThreadPriorityLowest);
        log.add("lowered");
        // Back to Normal before the join, so the log shows the effect of the lowering alone.
        rova_thread_set_current_priority(RovaThreadPriorityNormal);
        ktest::join_free(peer);
        EXPECT_EQ(log.entries(), (Entries{"peer", "lowered"}));
    });
}

TEST(KportScheduling, EqualPrioritiesTakeTurnsOnYield) {
    // One per thread. A thread gets a pointer into the `turns` array, which outlives it because
    // the body joins all three before returning.
    struct Turn {
        EventLog* log;
        const char* name;
    };
    ktest::run(
        [] {
            EventLog log;
            Turn turns[] = {{&log, "A"}, {&log, "B"}, {&log, "C"}};
            std::vector<RovaThread*> threads;
            // The body runs at High, above the three, so each is queued in array order before the
            // first of them runs. At a lower body priority A could use up its turns before B was
            // started.
            for(Turn& turn : turns) {
                RovaThread* t = rova_thread_alloc_ex(
                    turn.name,
                    2048,
                    [](void* context) -> int32_t {
                        Turn* self = static_cast<Turn*>(context);
                        for(int i = 0; i < 3; i++) {
                            self->log->add(self->name);
                            // Goes behind the other ready threads of the same priority. With A, B
                            // and C queued, each yield of A lets B and then C log before A comes
                            // round again, which gives the three equal rounds checked below.
                            rova_thread_yield();
                        }
                        return 0;
                    },
                    &turn);
                rova_thread_set_priority(t, RovaThreadPriorityNormal);
                rova_thread_start(t);
                threads.push_back(t);
            }
            for(RovaThread* t : threads)
                ktest::join_free(t);
            EXPECT_EQ(log.entries(), (Entries{"A", "B", "C", "A", "B", "C", "A", "B", "C"}));
        },
        RovaThreadPriorityHigh);
}

// Tasks share one host thread; each still keeps its own errno across a switch,
// as a device C library keeps it per task.
TEST(KportScheduling, EachTaskKeepsItsOwnErrnoAcrossSwitches) {
    // The body and the other thread share one priority, so each yield hands over to the other. The
    // body sets 1234 and yields, the other sets 99 and yields, and the body must then still read
    // 1234. With one shared errno it would read 99.
    ktest::run(
        [] {
            RovaThread* other = rova_thread_alloc_ex(
                "Other",
                2048,
                [](void*) -> int32_t {
                    for(int i = 0; i < 3; i++) {
                        errno = 99;
                        rova_thread_yield();
                        // By now the body has written 1234 in its own turn, so a value leaking
                        // across the switch shows up here as well.
                        EXPECT_EQ(errno, 99);
                    }
                    return 0;
                },
                nullptr);
            rova_thread_set_priority(other, RovaThreadPriorityNormal);
            rova_thread_start(other);
            for(int i = 0; i < 3; i++) {
                errno = 1234;
                rova_thread_yield();
                EXPECT_EQ(errno, 1234);
            }
            ktest::join_free(other);
        },
        RovaThreadPriorityNormal);
}

// ---- Preemption -------------------------------------------------------------------

TEST(KportPreemption, WakingAHigherPriorityWaiterSwitchesBeforeTheCallReturns) {
    ktest::run([] {
        EventLog log;
        RovaMessageQueue* q = rova_message_queue_alloc(1, sizeof(uint32_t));
        // Lives on the body's stack, so the join below has to come before the lambda returns.
        struct Ctx {
            EventLog* log;
            RovaMessageQueue* q;
        } ctx{&log, q};
        RovaThread* high = rova_thread_alloc_ex(
            "High",
            2048,
            [](void* context) -> int32_t {
                Ctx* c = static_cast<Ctx*>(context);
                uint32_t v;
                // The queue is empty when High starts, so it blocks here and control returns to
                // the body, which then logs "put".
                rova_message_queue_get(c->q, &v, RovaWaitForever);
                c->log->add("high got " + std::to_string(v));
                return 0;
            },
            &ctx);
        rova_thread_set_priority(high, RovaThreadPriorityHigh);
        rova_thread_start(high);
        log.add("put");
        uint32_t v = 3;
        // The timeout of 0 is enough because the single slot is free. High is woken, takes the 3
        // and logs it before this call returns, so its entry lands ahead of "put returned".
        rova_message_queue_put(q, &v, 0);
        log.add("put returned");
        ktest::join_free(high);
        rova_message_queue_free(q);
        EXPECT_EQ(log.entries(), (Entries{"put", "high got 3", "put returned"}));
    });
}

TEST(KportPreemption, InterruptWakeUpIsHonouredAtTheNextKernelCall) {
    ktest::run([] {
        EventLog log;
        RovaSemaphore* s = rova_semaphore_alloc(1, 0);
        // Nobody waits on this queue. It only gives the body a kernel call that has nothing to do
        // with the semaphore, so the switch seen there must come from the earlier interrupt.
        RovaMessageQueue* other = rova_message_queue_alloc(1, 1);
        struct Ctx {
            EventLog* log;
            RovaSemaphore* s;
        } ctx{&log, s};
        RovaThread* high = rova_thread_alloc_ex(
            "High",
            2048,
            [](void* context) -> int32_t {
                Ctx* c = static_cast<Ctx*>(context);
                rova_semaphore_acquire(c->s, RovaWaitForever);
                c->log->add("high");
                return 0;
            },
            &ctx);
        rova_thread_set_priority(high, RovaThreadPriorityHigh);
        // High outranks the body, so it is already waiting on the semaphore when this returns. The
        // interrupt below thus finds a waiter to wake.
        rova_thread_start(high);

        // The release makes High ready, but the switch stays pending: the body goes on to its next
        // log line first.
        ktest::isr_now([s] { rova_semaphore_release(s); });
        // No kernel call since the interrupt: the body still runs.
        log.add("body after interrupt");
        uint8_t b = 0;
        // The put itself cannot block, as the slot is free. High runs within this call and logs
        // before the body continues.
        rova_message_queue_put(other, &b, 0);
        log.add("body after kernel call");

        ktest::join_free(high);
        rova_message_queue_free(other);
        rova_semaphore_free(s);
        EXPECT_EQ(log.entries(), (Entries{"body after interrupt", "high", "body after kernel call"}));
    });
}

TEST(KportPreemption, InterruptWakeUpOfALowerThreadDoesNotPreempt) {
    ktest::run([] {
        EventLog log;
        RovaSemaphore* s = rova_semaphore_alloc(1, 0);
        struct Ctx {
            EventLog* log;
            RovaSemaphore* s;
        } ctx{&log, s};
        RovaThread* low = rova_thread_alloc_ex(
            "Low",
            2048,
            [](void* context) -> int32_t {
                Ctx* c = static_cast<Ctx*>(context);
                rova_semaphore_acquire(c->s, RovaWaitForever);
                c->log->add("low");
                return 0;
            },
            &ctx);
        rova_thread_set_priority(low, RovaThreadPriorityLow);
        // The body outranks Low, so the start alone does not get Low to the semaphore. The one
        // tick delay that follows does.
        rova_thread_start(low);
        rova_delay_tick(1); // low now waits
        ktest::isr_now([s] { rova_semaphore_release(s); });
        rova_thread_yield(); // equal priority only: low stays behind
        log.add("body");
        // The body blocks for the first time since the interrupt, and only now does Low log.
        ktest::join_free(low);
        rova_semaphore_free(s);
        EXPECT_EQ(log.entries(), (Entries{"body", "low"}));
    });
}

// ---- Priority inheritance -------------------------------------------------------------

struct InheritanceCtx {
    // Taken by both thread functions below. The body frees it after it has joined them.
    RovaMutex* mutex;
    // Starts at zero. It parks the holder with the mutex in hand until the body has lined up the
    // waiters and checked the lifted priority.
    RovaSemaphore* go;
    // How many times the holder takes the mutex. More than 1 needs the recursive type.
    int depth;
    EventLog* log;
    // One reading before each release and one after the last, so depth + 1 entries. The body reads
    // it after joining the holder.
    std::vector<uint32_t> holder_priorities;
};

// Takes the mutex `depth` times, parks on `go`, then gives it back one level at a time and notes
// its own priority at each step. A test starts its waiters while this thread is parked, so the
// lift can be seen both from outside and in these readings.
int32_t low_holder(void* context) {
    InheritanceCtx* c = static_cast<InheritanceCtx*>(context);
    for(int i = 0; i < c->depth; i++)
        rova_mutex_acquire(c->mutex, RovaWaitForever);
    rova_semaphore_acquire(c->go, RovaWaitForever);
    for(int i = 0; i < c->depth; i++) {
        // Read and logged ahead of the release, because the last release drops the lift and can
        // switch to the waiter before it returns.
        c->holder_priorities.push_back(rova_thread_get_current_priority());
        c->log->add("low release");
        rova_mutex_release(c->mutex);
    }
    // With the mutex fully given back this is the thread's own priority, 10 in these tests.
    c->holder_priorities.push_back(rova_thread_get_current_priority());
    return 0;
}

// Blocks on the mutex while the holder is parked. That wait is what lifts the holder to this
// thread's priority.
int32_t high_taker(void* context) {
    InheritanceCtx* c = static_cast<InheritanceCtx*>(context);
    rova_mutex_acquire(c->mutex, RovaWaitForever);
    c->log->add("high got it");
    rova_mutex_release(c->mutex);
    return 0;
}

TEST(KportInheritance, HolderRunsAtTheWaitersPriorityUntilItReleases) {
    ktest::run([] {
        for(RovaMutexType type : {RovaMutexTypeNormal, RovaMutexTypeRecursive}) {
            SCOPED_TRACE(type == RovaMutexTypeNormal ? "normal" : "recursive");
            EventLog log;
            // Depth 2 for the recursive type puts one release in the middle that must not end the
            // lift. The normal type is taken once.
            InheritanceCtx ctx{
                rova_mutex_alloc(type), rova_semaphore_alloc(1, 0), type == RovaMutexTypeRecursive ? 2 : 1, &log, {}};
            RovaThread* low = rova_thread_alloc_ex("Low", 2048, low_holder, &ctx);
            rova_thread_set_priority(low, (RovaThreadPriority)10);
            rova_thread_start(low);
            rova_delay_tick(1); // low takes the mutex and waits for `go`
            EXPECT_EQ(rova_mutex_get_owner(ctx.mutex), rova_thread_get_id(low));

            RovaThread* high = rova_thread_alloc_ex("High", 2048, high_taker, &ctx);
            rova_thread_set_priority(high, (RovaThreadPriority)20);
            rova_thread_start(high); // runs at once and blocks on the mutex
            // Low still waits for `go`, so the lift reaches a holder that is itself blocked.
            EXPECT_EQ(rova_thread_get_priority(low), 20);
            EXPECT_EQ(rova_thread_get_priority(high), 20);

            // Lifted to 20, low outranks the body as soon as it is ready.
            rova_semaphore_release(ctx.go);
            // Comes last in the log: Low at 20 releases, High takes the mutex and finishes, and
            // Low, back at 10, is behind the body again. Low's final reading of 10 is then made
            // while the body waits in the join.
            log.add("body");

            ktest::join_free(high);
            ktest::join_free(low);
            if(type == RovaMutexTypeNormal) {
                EXPECT_EQ(ctx.holder_priorities, (std::vector<uint32_t>{20, 10}));
                EXPECT_EQ(log.entries(), (Entries{"low release", "high got it", "body"}));
            } else {
                // Still held after the first release: the lift stays until the last one.
                EXPECT_EQ(ctx.holder_priorities, (std::vector<uint32_t>{20, 20, 10}));
                EXPECT_EQ(log.entries(), (Entries{"low release", "low release", "high got it", "body"}));
            }
            // Both threads have used the semaphore or the mutex, so the frees come after the two
            // joins.
            rova_semaphore_free(ctx.go);
            rova_mutex_free(ctx.mutex);
        }
    });
}

TEST(KportInheritance, WaiterThatGivesUpTakesTheLiftBack) {
    ktest::run([] {
        EventLog log;
        InheritanceCtx ctx{rova_mutex_alloc(RovaMutexTypeNormal), rova_semaphore_alloc(1, 0), 1, &log, {}};
        RovaThread* low = rova_thread_alloc_ex("Low", 2048, low_holder, &ctx);
        rova_thread_set_priority(low, (RovaThreadPriority)10);
        rova_thread_start(low);
        rova_delay_tick(1);

        // The status starts as Ok, so the timeout checked later can only have come from the
        // acquire.
        struct Timed {
            RovaMutex* mutex;
            RovaStatus status;
        } timed{ctx.mutex, RovaStatusOk};
        RovaThread* high = rova_thread_alloc_ex(
            "High",
            2048,
            [](void* context) -> int32_t {
                Timed* t = static_cast<Timed*>(context);
                // The holder is parked on `go`, which the body has not released yet, so the mutex
                // cannot come free within these 10 ticks and the wait must time out.
                t->status = rova_mutex_acquire(t->mutex, 10);
                return 0;
            },
            &timed);
        rova_thread_set_priority(high, (RovaThreadPriority)20);
        rova_thread_start(high);
        EXPECT_EQ(rova_thread_get_priority(low), 20);
        // Joined but not yet freed. Once the join returns, the waiter has given up and ended, and
        // the holder must be back at 10 although it still owns the mutex.
        rova_thread_join(high);
        EXPECT_EQ(timed.status, RovaStatusErrorTimeout);
        EXPECT_EQ(rova_thread_get_priority(low), 10);
        rova_thread_free(high);

        // Only now may the holder go on. It has to release the mutex and end before the objects
        // are freed.
        rova_semaphore_release(ctx.go);
        ktest::join_free(low);
        rova_semaphore_free(ctx.go);
        rova_mutex_free(ctx.mutex);
    });
}

TEST(KportInheritance, HighestOfSeveralWaitersCounts) {
    ktest::run([] {
        EventLog log;
        InheritanceCtx ctx{rova_mutex_alloc(RovaMutexTypeRecursive), rova_semaphore_alloc(1, 0), 1, &log, {}};
        RovaThread* low = rova_thread_alloc_ex("Low", 2048, low_holder, &ctx);
        rova_thread_set_priority(low, (RovaThreadPriority)10);
        rova_thread_start(low);
        rova_delay_tick(1);

        std::vector<RovaThread*> takers;
        // The highest priority is started in the middle. A lift that followed just the first
        // waiter would show 18, and one that followed just the latest would show 20, so 22 proves
        // that the maximum counts.
        for(uint32_t priority : {18u, 22u, 20u}) {
            RovaThread* t = rova_thread_alloc_ex("Taker", 2048, high_taker, &ctx);
            rova_thread_set_priority(t, (RovaThreadPriority)priority);
            rova_thread_start(t);
            takers.push_back(t);
        }
        EXPECT_EQ(rova_thread_get_priority(low), 22);
        rova_semaphore_release(ctx.go);
        for(RovaThread* t : takers)
            ktest::join_free(t);
        ktest::join_free(low);
        // The single release drops the holder from 22 straight to 10, without a stop at the
        // priorities of the waiters still queued.
        EXPECT_EQ(ctx.holder_priorities, (std::vector<uint32_t>{22, 10}));
        rova_semaphore_free(ctx.go);
        rova_mutex_free(ctx.mutex);
    });
}

// ---- Timer thread ordering -------------------------------------------------------------

TEST(KportTimers, SameExpiryFiresInStartOrderAndShorterFirst) {
    struct Named {
        EventLog* log;
        const char* name;
    };
    ktest::run([] {
        EventLog log;
        // C4 is started third but has the shortest period, so the expected log differs from the
        // start order. The other three share a period and tell whether ties keep the start order.
        Named named[] = {{&log, "A10"}, {&log, "B10"}, {&log, "C4"}, {&log, "D10"}};
        const uint32_t periods[] = {10, 10, 4, 10};
        std::vector<RovaTimer*> timers;
        for(size_t i = 0; i < 4; i++) {
            RovaTimer* t = rova_timer_alloc(
                [](void* context) {
                    Named* n = static_cast<Named*>(context);
                    n->log->add(n->name);
                },
                RovaTimerTypeOnce,
                &named[i]);
            rova_timer_start(t, periods[i]);
            timers.push_back(t);
        }
        // The body has to block for the timer thread to get the CPU, and 20 ticks cover the
        // longest period of 10.
        rova_delay_tick(20);
        EXPECT_EQ(log.entries(), (Entries{"C4", "A10", "B10", "D10"}));
        for(RovaTimer* t : timers)
            rova_timer_free(t);
    });
}

TEST(KportTimers, CommandsQueuedBeforeAFlushAreDone) {
    ktest::run([] {
        std::atomic<int> calls{0};
        RovaTimer* t = rova_timer_alloc(
            [](void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }, RovaTimerTypePeriodic, &calls);
        // The timer thread is below the body: nothing is carried out yet.
        rova_timer_start(t, 5);
        // The start is only a queued command so far, so the timer does not count as running even
        // though the call has returned.
        EXPECT_EQ(rova_timer_is_running(t), 0u);
        // Blocks the body until the timer thread has worked through the commands queued before it,
        // so the start has taken effect on return.
        rova_timer_flush();
        EXPECT_EQ(rova_timer_is_running(t), 1u);
        rova_timer_stop(t);
        // The stop is queued in the same way: the timer still counts as running until the next
        // flush.
        EXPECT_EQ(rova_timer_is_running(t), 1u);
        rova_timer_flush();
        EXPECT_EQ(rova_timer_is_running(t), 0u);
        // The body does not delay between start and stop, so the period of 5 ticks has not passed
        // and the callback has not run.
        EXPECT_EQ(calls.load(), 0);
        rova_timer_free(t);
    });
}

// ---- Suspend and resume ---------------------------------------------------------------------

TEST(KportSuspend, SuspendedThreadDoesNotRunUntilResumed) {
    ktest::run([] {
        EventLog log;
        Logger logger{&log, "peer"};
        RovaThread* peer = logging_thread(&logger, RovaThreadPriorityLow);
        rova_thread_start(peer);
        RovaThreadId id = rova_thread_get_id(peer);
        // The peer is below the body and has not run yet, so this suspends a thread that is ready,
        // not one that waits.
        rova_thread_suspend(id);
        EXPECT_TRUE(rova_thread_is_suspended(id));
        // The body is out of the way for 10 ticks. A ready peer would run and log in that time, so
        // the empty log shows that the suspension holds.
        rova_delay_tick(10);
        EXPECT_TRUE(log.entries().empty());
        rova_thread_resume(id);
        EXPECT_FALSE(rova_thread_is_suspended(id));
        // Resuming a lower thread only makes it ready. The body has to block once before it runs.
        rova_delay_tick(1);
        EXPECT_EQ(log.entries(), Entries{"peer"});
        ktest::join_free(peer);
    });
}

TEST(KportSuspend, SleeperSuspendedPastItsWakeTickRunsOnResume) {
    ktest::run([] {
        // 0 stands for not yet woken. The value stored later is the tick at which the sleeper
        // really ran again.
        std::atomic<uint32_t> woke_at{0};
        RovaThread* sleeper = rova_thread_alloc_ex(
            "Sleeper",
            2048,
            [](void* context) -> int32_t {
                rova_delay_tick(5);
                static_cast<std::atomic<uint32_t>*>(context)->store(rova_get_tick());
                return 0;
            },
            &woke_at);
        rova_thread_set_priority(sleeper, RovaThreadPriorityHigh);
        uint32_t start = rova_get_tick();
        rova_thread_start(sleeper); // sleeps at once
        // The sleeper is in its 5 tick delay here. Its wake tick, start + 5, passes during the
        // body's 20 tick delay while it is suspended.
        rova_thread_suspend(rova_thread_get_id(sleeper));
        rova_delay_tick(20);
        EXPECT_EQ(woke_at.load(), 0u);
        rova_thread_resume(rova_thread_get_id(sleeper)); // higher: runs now
        // The sleeper stores the tick inside the resume call, so it reads start + 20 and not start
        // + 5. The exact match relies on virtual time, where the tick does not follow the wall
        // clock.
        EXPECT_EQ(woke_at.load(), start + 20);
        ktest::join_free(sleeper);
    });
}

TEST(KportSuspend, ThreadSuspendsItselfAndAnInterruptResumesIt) {
    ktest::run([] {
        EventLog log;
        struct Ctx {
            EventLog* log;
        } ctx{&log};
        RovaThread* worker = rova_thread_alloc_ex(
            "Worker",
            2048,
            [](void* context) -> int32_t {
                Ctx* c = static_cast<Ctx*>(context);
                c->log->add("suspending");
                // Stops the worker right here. The start call in the body returns, and "resumed"
                // is logged only once someone else resumes the thread.
                rova_thread_suspend(rova_thread_get_current_id());
                c->log->add("resumed");
                return 0;
            },
            &ctx);
        rova_thread_set_priority(worker, RovaThreadPriorityHigh);
        rova_thread_start(worker);
        RovaThreadId id = rova_thread_get_id(worker);
        EXPECT_TRUE(rova_thread_is_suspended(id));
        log.add("body");

        // The resume makes the worker ready but does not switch to it, so the body logs once more
        // before its yield lets the worker in.
        ktest::isr_now([id] { rova_thread_resume(id); });
        log.add("body after interrupt");
        rova_thread_yield(); // a kernel call: the resumed, higher thread goes first
        log.add("body after yield");
        ktest::join_free(worker);
        EXPECT_EQ(
            log.entries(), (Entries{"suspending", "body", "body after interrupt", "resumed", "body after yield"}));
    });
}

// No task can move things on by itself: the worker is suspended and the body waits without a
// timeout. The interrupt resumes the worker, the worker releases `done`, and that wakes the body.
TEST(KportSuspend, InterruptResumesAThreadWhileEveryThreadWaits) {
    ktest::run([] {
        RovaSemaphore* done = rova_semaphore_alloc(1, 0);
        RovaThread* worker = rova_thread_alloc_ex(
            "Worker",
            2048,
            [](void* context) -> int32_t {
                rova_thread_suspend(rova_thread_get_current_id());
                rova_semaphore_release(static_cast<RovaSemaphore*>(context));
                return 0;
            },
            done);
        rova_thread_set_priority(worker, RovaThreadPriorityHigh);
        rova_thread_start(worker);
        RovaThreadId id = rova_thread_get_id(worker);
        {
            // The inner scope ends the interrupt helper before the worker is joined and freed, as
            // its callback uses the worker's id.
            ktest::LaterIsr isr([id] { rova_thread_resume(id); });
            EXPECT_EQ(rova_semaphore_acquire(done, RovaWaitForever), RovaStatusOk);
        }
        ktest::join_free(worker);
        rova_semaphore_free(done);
    });
}

// ---- Scheduler lock at port level ---------------------------------------------------------

TEST(KportLock, UnlockLeavingANestedLockReportsMinusOne) {
    ktest::run([] {
        kport_suspend_all();
        kport_suspend_all();
        // The first unlock takes the nesting from 2 to 1. The scheduler is still locked, hence -1
        // and not running. The second one reaches 0 and reports 1, the state before that call.
        EXPECT_EQ(rova_kernel_unlock(), -1);
        EXPECT_FALSE(rova_kernel_is_running());
        EXPECT_EQ(rova_kernel_unlock(), 1);
        EXPECT_TRUE(rova_kernel_is_running());

        kport_suspend_all();
        kport_suspend_all();
        // Asking for the unlocked state takes off one level per call. With two levels the first
        // call still leaves a lock and gives -1, the second gives 0.
        EXPECT_EQ(rova_kernel_restore_lock(0), -1);
        EXPECT_EQ(rova_kernel_restore_lock(0), 0);
        EXPECT_TRUE(rova_kernel_is_running());
    });
}

// An interrupt reads the scheduler state while the running task locks and
// unlocks it; under the thread sanitizer this is the race check.
TEST(KportLock, InterruptReadsTheStateWhileATaskLocks) {
    ktest::run([] {
        std::atomic<bool> done{false};
        // Counts readings other than running or suspended. It is atomic because the reader is a
        // real host thread and not a kernel task.
        std::atomic<int> odd{0};
        std::thread reader([&] {
            while(!done) {
                kernel_test_isr([&] {
                    KPortSchedulerState s = kport_scheduler_state();
                    if(s != KPortSchedulerRunning && s != KPortSchedulerSuspended) odd++;
                });
            }
        });
        // Each lock is paired with an unlock, so the scheduler is left running whatever the reader
        // sees in between.
        for(int i = 0; i < 20000; i++) {
            kport_suspend_all();
            kport_resume_all();
        }
        done = true;
        // The reader captures `done` and `odd` by reference, so it has to end before they go out
        // of scope, and the count is final only after this.
        reader.join();
        EXPECT_EQ(odd.load(), 0);
    });
}

// ---- Interrupt-side rules --------------------------------------------------------------------

// Virtual time: with every task blocked the idle runner takes a pended line
// instead of reporting that nothing can happen.
TEST(KportIsr, APendedLineWakesATaskWhileEveryTaskIsBlocked) {
    // Static because the line's handler captures nothing and is registered with a null context, so
    // this is its way to the semaphore.
    static RovaSemaphore* wake = nullptr;
    // A function-local static, so the line is registered once even if the test is repeated in the
    // same process.
    static const int line = kport_irq_line_register([](void*) { rova_semaphore_release(wake); }, nullptr, 43);
    ktest::run([] {
        wake = rova_semaphore_alloc(1, 0);
        // Declared before the body blocks, so the runner knows that an interrupt may still come
        // from outside, and withdrawn only after the host thread has been joined.
        kport_isr_source_add();
        std::thread host([] {
            // Gives the body time to block first, so that it is the idle runner that finds the
            // pended line.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            kport_irq_line_pend(line);
        });
        EXPECT_EQ(rova_semaphore_acquire(wake, RovaWaitForever), RovaStatusOk);
        host.join();
        kport_isr_source_remove();
        rova_semaphore_free(wake);
        // The handler outlives this run, so the pointer to the freed semaphore is cleared.
        wake = nullptr;
    });
}

TEST(KportIsr, InterruptContextIsVisible) {
    ktest::run([] {
        EXPECT_FALSE(rova_kernel_is_irq_or_masked());
        ktest::isr_now([] {
            EXPECT_TRUE(kport_in_isr());
            EXPECT_TRUE(rova_kernel_is_irq_or_masked());
            // Both ways of reading the tick have to agree inside an interrupt.
            EXPECT_EQ(rova_get_tick(), kport_tick());
        });
        EXPECT_FALSE(kport_in_isr());
    });
}

struct IsrRuleCase {
    const char* name;
    // A plain function pointer, so the entries in the tables below are lambdas without captures.
    void (*isr)();
};

const IsrRuleCase kIsrForbidden[] = {
    {"KernelLock", [] { rova_kernel_lock(); }},
    {"KernelUnlock", [] { rova_kernel_unlock(); }},
    {"KernelRestoreLock", [] { rova_kernel_restore_lock(0); }},
    {"DelayTick", [] { rova_delay_tick(1); }},
    {"DelayUntil", [] { rova_delay_until_tick(rova_get_tick() + 5); }},
    {"Yield", [] { rova_thread_yield(); }},
};

// A fixture type of its own keeps these cases apart from the masked ones, which share the
// parameter type and the `Cases` prefix.
class KportIsrForbidden : public testing::TestWithParam<IsrRuleCase> {};

TEST_P(KportIsrForbidden, IsAFailedCheck) {
    // The whole run sits inside the macro, because the check fails in the interrupt while the
    // kernel is running. `GetParam` is static, so the lambdas can call it without a capture.
    EXPECT_CHECK_FAILS(ktest::run([] { ktest::isr_now(GetParam().isr); }), "rova_check failed");
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    KportIsrForbidden,
    testing::ValuesIn(kIsrForbidden),
    ktest::CaseName());

// Masked interrupts count as interrupt context for the thread-only operations.
const IsrRuleCase kMaskedForbidden[] = {
    {"KernelLock", [] { rova_kernel_lock(); }},
    {"DelayTick", [] { rova_delay_tick(1); }},
    {"QueueAlloc", [] { rova_message_queue_alloc(1, 1); }},
    {"TimerFlush", [] { rova_timer_flush(); }},
};

class KportMaskedForbidden : public testing::TestWithParam<IsrRuleCase> {};

// Here the call is made by the body itself with interrupts masked, not from an interrupt, although
// the field is named `isr`. The mask is not undone, because the call is expected to end in the
// failed check.
TEST_P(KportMaskedForbidden, IsAFailedCheck) {
    EXPECT_CHECK_FAILS(
        ktest::run([] {
            kport_irq_disable();
            EXPECT_TRUE(rova_kernel_is_irq_or_masked());
            GetParam().isr();
        }),
        "rova_check failed");
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    KportMaskedForbidden,
    testing::ValuesIn(kMaskedForbidden),
    ktest::CaseName());

} // namespace
