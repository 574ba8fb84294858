// Synchronisation primitives and queues: status codes, timeouts, interrupt
// rules, event-loop levels and the timer thread. Runs on virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "rova/core/event_loop_link.h"
#include "rova/port/kport.h"
#include "rova/rova.h"
#include "tests/support/kernel_test_util.h"

extern "C" {
// Exercises mutexes, semaphores, event flags, message queues, stream buffers and timers from
// threads and from interrupts, checking returned statuses together with exact tick counts. Test
// bodies run through ktest::run, where Helper supplies a second thread, isr_now runs code as an
// interrupt at once and LaterIsr delivers one while the test thread waits. Many checks follow a
// call with no delay in between, so they depend on the helper's priority and on the order in which
// threads and interrupts are set up. The contracts declared here let the tests read an object's In
// and Out levels and mark it as watched. The tables towards the end hold calls that must stop in a
// failed check, each matched against an expected message.
extern const RovaEventLoopContract rova_mutex_event_loop_contract;
extern const RovaEventLoopContract rova_semaphore_event_loop_contract;
extern const RovaEventLoopContract rova_event_flag_event_loop_contract;
extern const RovaEventLoopContract rova_message_queue_event_loop_contract;
extern const RovaEventLoopContract rova_stream_buffer_event_loop_contract;
}

namespace {

using ktest::EventLog;

using ktest::Helper;

// ---- Message queue -------------------------------------------------------------

TEST(MessageQueue, FirstInFirstOutByValue) {
    ktest::run([] {
        RovaMessageQueue* q = rova_message_queue_alloc(3, sizeof(uint32_t));
        // Capacity counts messages, not bytes: three messages of four bytes each. Count and space
        // add up to this capacity, so they read 3 and 0 after three puts.
        EXPECT_EQ(rova_message_queue_get_capacity(q), 3u);
        EXPECT_EQ(rova_message_queue_get_message_size(q), 4u);
        for(uint32_t v : {11u, 22u, 33u}) {
            EXPECT_EQ(rova_message_queue_put(q, &v, 0), RovaStatusOk);
            v = 0; // the queue holds a copy
        }
        EXPECT_EQ(rova_message_queue_get_count(q), 3u);
        EXPECT_EQ(rova_message_queue_get_space(q), 0u);
        for(uint32_t expected : {11u, 22u, 33u}) {
            uint32_t v = 0;
            EXPECT_EQ(rova_message_queue_get(q, &v, 0), RovaStatusOk);
            EXPECT_EQ(v, expected);
        }
        EXPECT_EQ(rova_message_queue_get_space(q), 3u);
        rova_message_queue_free(q);
    });
}

// The timeout column is also the expected elapsed time, so a row fits only if its call fails after
// using its whole timeout. A call that succeeds early with a non-zero timeout would need a
// separate elapsed field, as EventWaitCase has.
struct QueueTimeoutCase {
    const char* name;
    bool put; // else get
    uint32_t timeout;
    RovaStatus status;
};

// A zero timeout reports ErrorResource at once, while a non-zero one reports ErrorTimeout after
// exactly that many ticks. The two codes let a caller tell "not now" from "waited and gave up".
const QueueTimeoutCase kQueueTimeouts[] = {
    {"PutFullNoWait", true, 0, RovaStatusErrorResource},
    {"PutFullWait10", true, 10, RovaStatusErrorTimeout},
    {"GetEmptyNoWait", false, 0, RovaStatusErrorResource},
    {"GetEmptyWait10", false, 10, RovaStatusErrorTimeout},
};

class MessageQueueTimeout : public testing::TestWithParam<QueueTimeoutCase> {};

TEST_P(MessageQueueTimeout, StatusAndTimeTaken) {
    const QueueTimeoutCase c = GetParam();
    ktest::run([&] {
        RovaMessageQueue* q = rova_message_queue_alloc(1, sizeof(uint32_t));
        uint32_t v = 7;
        // One message fills the queue of capacity 1, so the measured put meets a full queue. The
        // get rows skip this and meet an empty one.
        if(c.put) rova_message_queue_put(q, &v, 0);
        uint32_t start = rova_get_tick();
        EXPECT_EQ(c.put ? rova_message_queue_put(q, &v, c.timeout) : rova_message_queue_get(q, &v, c.timeout), c.status);
        EXPECT_EQ(rova_get_tick() - start, c.timeout);
        // A failed call must leave the contents alone: the put rows still hold their one message
        // and the get rows still hold none.
        EXPECT_EQ(rova_message_queue_get_count(q), c.put ? 1u : 0u);
        rova_message_queue_reset(q);
        rova_message_queue_free(q);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    MessageQueueTimeout,
    testing::ValuesIn(kQueueTimeouts),
    ktest::CaseName());

TEST(MessageQueue, NullMessageIsAParameterError) {
    ktest::run([] {
        RovaMessageQueue* q = rova_message_queue_alloc(1, 4);
        EXPECT_EQ(rova_message_queue_put(q, nullptr, 0), RovaStatusErrorParameter);
        // The queue is empty here, and a get with no wait would otherwise report ErrorResource.
        // ErrorParameter therefore shows that the null pointer is reported ahead of the empty
        // queue.
        EXPECT_EQ(rova_message_queue_get(q, nullptr, 0), RovaStatusErrorParameter);
        EXPECT_EQ(rova_message_queue_get_count(q), 0u);
        rova_message_queue_free(q);
    });
}

TEST(MessageQueue, WaitingReceiverAndSenderAreReleased) {
    ktest::run([] {
        RovaMessageQueue* q = rova_message_queue_alloc(1, sizeof(uint32_t));
        uint32_t start = rova_get_tick();
        uint32_t v = 0;
        {
            // The producer sleeps to tick 5 and puts 99, which ends the receiver's wait. It then
            // puts 100, which fills the single slot, and blocks with 101 until the receiver takes
            // 100 at tick 10. The Helper is destroyed at the inner closing brace, so the queue is
            // freed only after that.
            Helper producer("Producer", RovaThreadPriorityLow, [q] {
                rova_delay_tick(5);
                for(uint32_t w : {99u, 100u, 101u}) {
                    EXPECT_EQ(rova_message_queue_put(q, &w, RovaWaitForever), RovaStatusOk);
                }
                return 0;
            });
            // The receiver waits for the first message.
            EXPECT_EQ(rova_message_queue_get(q, &v, RovaWaitForever), RovaStatusOk);
            EXPECT_EQ(v, 99u);
            EXPECT_EQ(rova_get_tick() - start, 5u);
            // Now the producer fills the queue and waits with its third message.
            rova_delay_tick(5);
            EXPECT_EQ(rova_message_queue_get_count(q), 1u);
            EXPECT_EQ(rova_message_queue_get(q, &v, 0), RovaStatusOk);
            EXPECT_EQ(v, 100u);
            // A wait of up to 100 ticks is allowed but must not be used. The total stays at 10, so
            // the blocked put of 101 completes in the same tick in which 100 was taken.
            EXPECT_EQ(rova_message_queue_get(q, &v, 100), RovaStatusOk);
            EXPECT_EQ(v, 101u);
            EXPECT_EQ(rova_get_tick() - start, 10u);
        }
        rova_message_queue_free(q);
    });
}

TEST(MessageQueue, ResetEmptiesAndReleasesAWaitingSender) {
    ktest::run([] {
        RovaMessageQueue* q = rova_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t v = 1;
        rova_message_queue_put(q, &v, 0);
        rova_message_queue_put(q, &v, 0);
        std::atomic<bool> sent{false};
        {
            // The sender has to run ahead of the test thread, hence the High priority: it must be
            // blocked on the full queue before the reset, and must have set the flag by the time
            // the reset returns. No delay stands before either check of sent.
            Helper sender("Sender", RovaThreadPriorityHigh, [&] {
                uint32_t w = 5;
                EXPECT_EQ(rova_message_queue_put(q, &w, RovaWaitForever), RovaStatusOk);
                sent = true;
                return 0;
            });
            EXPECT_FALSE(sent.load());
            EXPECT_EQ(rova_message_queue_reset(q), RovaStatusOk);
            EXPECT_TRUE(sent.load());
        }
        // Both old messages with value 1 are gone. The one message left is the 5 that the blocked
        // sender could store once the reset had made room.
        EXPECT_EQ(rova_message_queue_get_count(q), 1u);
        EXPECT_EQ(rova_message_queue_get(q, &v, 0), RovaStatusOk);
        EXPECT_EQ(v, 5u);
        rova_message_queue_free(q);
    });
}

TEST(MessageQueue, InterruptRules) {
    RovaMessageQueue* q = nullptr;
    // The queue is created in one kernel run, used by the interrupt between runs and freed in a
    // second run. That is why q lives outside the lambdas and is captured by reference.
    ktest::run([&] { q = rova_message_queue_alloc(1, sizeof(uint32_t)); });
    kernel_test_isr([&] {
        uint32_t v = 42;
        EXPECT_EQ(rova_message_queue_get(q, &v, 0), RovaStatusErrorResource);
        // A non-zero timeout is refused in an interrupt even if no waiting would be needed: the
        // queue is empty here and the put would fit at once. The count of 0 on the next line shows
        // that nothing was stored.
        EXPECT_EQ(rova_message_queue_put(q, &v, 5), RovaStatusErrorParameter);
        EXPECT_EQ(rova_message_queue_get_count(q), 0u);
        EXPECT_EQ(rova_message_queue_put(q, &v, 0), RovaStatusOk);
        EXPECT_EQ(rova_message_queue_put(q, &v, 0), RovaStatusErrorResource);
        // The same rule holds for get. A message is ready, yet the timeout of 5 alone makes the
        // call fail and the message stays queued.
        EXPECT_EQ(rova_message_queue_get(q, &v, 5), RovaStatusErrorParameter);
        // Reset has its own interrupt error and leaves the stored message in place, so the count
        // is still 1 afterwards and the thread below can read 42.
        EXPECT_EQ(rova_message_queue_reset(q), RovaStatusErrorISR);
        EXPECT_EQ(rova_message_queue_get_count(q), 1u);
        EXPECT_EQ(rova_message_queue_get_space(q), 0u);
    });
    ktest::run([&] {
        uint32_t v = 0;
        EXPECT_EQ(rova_message_queue_get(q, &v, 0), RovaStatusOk);
        EXPECT_EQ(v, 42u);
        rova_message_queue_free(q);
    });
}

TEST(MessageQueue, InterruptPutWakesAWaitingReceiver) {
    ktest::run([] {
        RovaMessageQueue* q = rova_message_queue_alloc(1, sizeof(uint32_t));
        {
            // The interrupt must be set up before the get, because the get waits without limit and
            // nothing else would end it. The message is a local of the handler, so the receiver
            // can only see 77 if the put copied it.
            ktest::LaterIsr isr([q] {
                uint32_t v = 77;
                EXPECT_EQ(rova_message_queue_put(q, &v, 0), RovaStatusOk);
            });
            uint32_t v = 0;
            EXPECT_EQ(rova_message_queue_get(q, &v, RovaWaitForever), RovaStatusOk);
            EXPECT_EQ(v, 77u);
        }
        rova_message_queue_free(q);
    });
}

// ---- Semaphore ---------------------------------------------------------------------

TEST(Semaphore, BinaryGivenOnceAtCreation) {
    ktest::run([] {
        // The first argument is the maximum and the second the initial count, so this semaphore
        // starts full and the first acquire succeeds without a release.
        RovaSemaphore* s = rova_semaphore_alloc(1, 1);
        EXPECT_EQ(rova_semaphore_get_count(s), 1u);
        EXPECT_EQ(rova_semaphore_acquire(s, 0), RovaStatusOk);
        EXPECT_EQ(rova_semaphore_acquire(s, 0), RovaStatusErrorResource);
        uint32_t start = rova_get_tick();
        EXPECT_EQ(rova_semaphore_acquire(s, 10), RovaStatusErrorTimeout);
        EXPECT_EQ(rova_get_tick() - start, 10u);
        EXPECT_EQ(rova_semaphore_release(s), RovaStatusOk);
        // A release at the maximum is refused instead of being silently absorbed, and the count
        // stays at 1.
        EXPECT_EQ(rova_semaphore_release(s), RovaStatusErrorResource);
        EXPECT_EQ(rova_semaphore_get_count(s), 1u);
        rova_semaphore_free(s);

        s = rova_semaphore_alloc(1, 0);
        EXPECT_EQ(rova_semaphore_acquire(s, 0), RovaStatusErrorResource);
        rova_semaphore_free(s);
    });
}

TEST(Semaphore, CountingCountAndSpace) {
    ktest::run([] {
        // With a maximum of 3 and an initial count of 1, the space is 3 - 1 = 2. Two releases
        // therefore succeed and the third is refused.
        RovaSemaphore* s = rova_semaphore_alloc(3, 1);
        EXPECT_EQ(rova_semaphore_get_count(s), 1u);
        EXPECT_EQ(rova_semaphore_get_space(s), 2u);
        EXPECT_EQ(rova_semaphore_release(s), RovaStatusOk);
        EXPECT_EQ(rova_semaphore_release(s), RovaStatusOk);
        EXPECT_EQ(rova_semaphore_release(s), RovaStatusErrorResource);
        EXPECT_EQ(rova_semaphore_get_count(s), 3u);
        EXPECT_EQ(rova_semaphore_get_space(s), 0u);
        // Three acquires drain exactly the full count. The fourth, after the loop, must find
        // nothing, which shows that the refused release above added no hidden unit.
        for(int i = 0; i < 3; i++)
            EXPECT_EQ(rova_semaphore_acquire(s, 0), RovaStatusOk);
        EXPECT_EQ(rova_semaphore_acquire(s, 0), RovaStatusErrorResource);
        rova_semaphore_free(s);
    });
}

TEST(Semaphore, ReleaseFromAnotherThreadEndsTheWait) {
    ktest::run([] {
        RovaSemaphore* s = rova_semaphore_alloc(1, 0);
        uint32_t start = rova_get_tick();
        {
            // The acquire starts at tick 0 of the measurement with a count of 0, so it can end
            // only through this release at tick 7.
            Helper giver("Giver", RovaThreadPriorityLow, [s] {
                rova_delay_tick(7);
                return (int32_t)rova_semaphore_release(s);
            });
            EXPECT_EQ(rova_semaphore_acquire(s, RovaWaitForever), RovaStatusOk);
            EXPECT_EQ(rova_get_tick() - start, 7u);
        }
        rova_semaphore_free(s);
    });
}

// A completion signal: the woken waiter frees the semaphore at once, while
// the giver is still inside its release (caught under ./nimbal test --asan).
TEST(Semaphore, WaiterMayFreeItAsSoonAsItIsGiven) {
    ktest::run([] {
        RovaSemaphore* s = rova_semaphore_alloc(1, 0);
        // There is no inner block here, unlike in the test above: the Helper is destroyed when the
        // lambda ends, which is after the semaphore is freed. Nothing in the test makes the giver
        // leave its release first. Adding a scope or a join before the free would remove the
        // situation under test.
        Helper giver("Giver", RovaThreadPriorityLow, [s] {
            rova_delay_tick(3);
            return (int32_t)rova_semaphore_release(s);
        });
        EXPECT_EQ(rova_semaphore_acquire(s, RovaWaitForever), RovaStatusOk);
        rova_semaphore_free(s);
    });
}

TEST(Semaphore, InterruptRules) {
    ktest::run([] {
        RovaSemaphore* s = rova_semaphore_alloc(2, 0);
        ktest::isr_now([s] {
            // As with the queue, a non-zero timeout is a parameter error in an interrupt, while a
            // zero timeout is accepted and reports ErrorResource on an empty semaphore.
            EXPECT_EQ(rova_semaphore_acquire(s, 5), RovaStatusErrorParameter);
            EXPECT_EQ(rova_semaphore_acquire(s, 0), RovaStatusErrorResource);
            EXPECT_EQ(rova_semaphore_release(s), RovaStatusOk);
            EXPECT_EQ(rova_semaphore_release(s), RovaStatusOk);
            EXPECT_EQ(rova_semaphore_release(s), RovaStatusErrorResource);
            EXPECT_EQ(rova_semaphore_get_count(s), 2u);
            EXPECT_EQ(rova_semaphore_get_space(s), 0u);
            EXPECT_EQ(rova_semaphore_acquire(s, 0), RovaStatusOk);
        });
        // Two accepted releases and one acquire leave 2 - 1 = 1. The thread must see the count
        // that the interrupt left behind.
        EXPECT_EQ(rova_semaphore_get_count(s), 1u);
        {
            ktest::LaterIsr isr([s] { EXPECT_EQ(rova_semaphore_release(s), RovaStatusOk); });
            // This takes the unit left over from the interrupt above. Without it the next acquire
            // could succeed on that unit and would not need the later interrupt's release.
            EXPECT_EQ(rova_semaphore_acquire(s, 0), RovaStatusOk);
            EXPECT_EQ(rova_semaphore_acquire(s, RovaWaitForever), RovaStatusOk);
        }
        rova_semaphore_free(s);
    });
}

// ---- Mutex -----------------------------------------------------------------------------

TEST(Mutex, OwnerAndRecursion) {
    ktest::run([] {
        RovaThreadId self = rova_thread_get_current_id();
        // Ownership of a recursive mutex is counted. Two acquires raise the depth to 2, the first
        // release lowers it to 1 and the owner stays, and the second release lowers it to 0 and
        // clears the owner. A third release has nothing to undo and is refused.
        RovaMutex* m = rova_mutex_alloc(RovaMutexTypeRecursive);
        EXPECT_EQ(rova_mutex_get_owner(m), nullptr);
        EXPECT_EQ(rova_mutex_acquire(m, 0), RovaStatusOk);
        EXPECT_EQ(rova_mutex_acquire(m, 0), RovaStatusOk);
        EXPECT_EQ(rova_mutex_get_owner(m), self);
        EXPECT_EQ(rova_mutex_release(m), RovaStatusOk);
        EXPECT_EQ(rova_mutex_get_owner(m), self);
        EXPECT_EQ(rova_mutex_release(m), RovaStatusOk);
        EXPECT_EQ(rova_mutex_get_owner(m), nullptr);
        EXPECT_EQ(rova_mutex_release(m), RovaStatusErrorResource);
        rova_mutex_free(m);

        m = rova_mutex_alloc(RovaMutexTypeNormal);
        EXPECT_EQ(rova_mutex_release(m), RovaStatusErrorResource); // nobody holds it
        EXPECT_EQ(rova_mutex_acquire(m, 0), RovaStatusOk);
        EXPECT_EQ(rova_mutex_acquire(m, 0), RovaStatusErrorResource); // not recursive
        // An interrupt may ask who holds the mutex and gets the holding thread. Acquire and
        // release are refused with ErrorISR whether or not the mutex could be taken or given.
        ktest::isr_now([m, self] {
            EXPECT_EQ(rova_mutex_get_owner(m), self);
            EXPECT_EQ(rova_mutex_acquire(m, 0), RovaStatusErrorISR);
            EXPECT_EQ(rova_mutex_release(m), RovaStatusErrorISR);
        });
        // The holder can still release once, so the interrupt's refused release changed nothing.
        // The second release fails because the mutex is free again.
        EXPECT_EQ(rova_mutex_release(m), RovaStatusOk);
        EXPECT_EQ(rova_mutex_release(m), RovaStatusErrorResource);
        rova_mutex_free(m);
    });
}

TEST(Mutex, HeldByAnotherThread) {
    ktest::run([] {
        for(RovaMutexType type : {RovaMutexTypeNormal, RovaMutexTypeRecursive}) {
            RovaMutex* m = rova_mutex_alloc(type);
            RovaSemaphore* done = rova_semaphore_alloc(1, 0);
            // High priority makes the holder take the mutex before the test thread goes on, since
            // the owner is checked next without a delay. It then parks on the semaphore, so the
            // mutex stays held through the timeout checks.
            Helper holder("Holder", RovaThreadPriorityHigh, [m, done] {
                rova_mutex_acquire(m, RovaWaitForever);
                rova_semaphore_acquire(done, RovaWaitForever);
                rova_mutex_release(m);
                return 0;
            });
            EXPECT_EQ(rova_mutex_get_owner(m), rova_thread_get_id(holder.thread));
            EXPECT_EQ(rova_mutex_acquire(m, 0), RovaStatusErrorResource);
            uint32_t start = rova_get_tick();
            EXPECT_EQ(rova_mutex_acquire(m, 10), RovaStatusErrorTimeout);
            EXPECT_EQ(rova_get_tick() - start, 10u);
            // Only the recursive type answers a release by a non-holder with a status. For the
            // normal type the same call is a failed check that ends the program, so it is covered
            // by the NormalMutexReleasedByNonHolder row instead.
            if(type == RovaMutexTypeRecursive) {
                EXPECT_EQ(rova_mutex_release(m), RovaStatusErrorResource); // not the holder
            }
            // The order matters from here on. Giving the semaphore lets the holder release the
            // mutex, the acquire then waits for that, and the join makes sure the holder has
            // returned before both objects it uses are freed.
            rova_semaphore_release(done);
            EXPECT_EQ(rova_mutex_acquire(m, RovaWaitForever), RovaStatusOk);
            EXPECT_EQ(rova_mutex_release(m), RovaStatusOk);
            rova_thread_join(holder.thread);
            rova_semaphore_free(done);
            rova_mutex_free(m);
        }
    });
}

// ---- Event flag ----------------------------------------------------------------------------

TEST(EventFlag, SetClearGet) {
    ktest::run([] {
        RovaEventFlag* f = rova_event_flag_alloc();
        EXPECT_EQ(rova_event_flag_get(f), 0u);
        // In a thread, set returns the flags after the change, so the second set reports 0x800005
        // with both calls combined.
        EXPECT_EQ(rova_event_flag_set(f, 0x800000), 0x800000u);
        EXPECT_EQ(rova_event_flag_set(f, 0x5), 0x800005u);
        // Clear returns the flags as they were before the change, unlike set. The result is
        // 0x800005, and removing 0x800001 from it leaves the 0x4 read on the next line.
        EXPECT_EQ(rova_event_flag_clear(f, 0x800001), 0x800005u);
        EXPECT_EQ(rova_event_flag_get(f), 0x4u);
        rova_event_flag_free(f);
    });
}

// The result field holds either flag bits or a status cast to uint32_t, because the wait returns
// both through one value. Elapsed is separate from timeout since a wait that is already satisfied
// returns at once: AllPresent allows 10 ticks and uses 0.
struct EventWaitCase {
    const char* name;
    uint32_t preset;
    uint32_t wait;
    uint32_t options;
    uint32_t timeout;
    uint32_t result;
    uint32_t left;
    uint32_t elapsed;
};

// A successful wait returns the whole flag value from before its own clearing, then clears only
// the requested bits. With 0x5 set and 0x3 requested, the result is 0x5 and 0x5 & ~0x3 = 0x4 is
// left; RovaFlagNoClear leaves 0x5. A wait that fails clears nothing, so a partial match such as
// 0x1 of 0x3 stays set.
const EventWaitCase kEventWaits[] = {
    {"AllMissingNoWait", 0x1, 0x3, RovaFlagWaitAll, 0, (uint32_t)RovaStatusErrorResource, 0x1, 0},
    {"AllMissingTimesOut", 0x1, 0x3, RovaFlagWaitAll, 20, (uint32_t)RovaStatusErrorTimeout, 0x1, 20},
    {"AnyPresentClearsRequested", 0x5, 0x3, RovaFlagWaitAny, 0, 0x5, 0x4, 0},
    {"AnyPresentNoClear", 0x5, 0x3, RovaFlagWaitAny | RovaFlagNoClear, 0, 0x5, 0x5, 0},
    {"AllPresent", 0x7, 0x3, RovaFlagWaitAll, 10, 0x7, 0x4, 0},
    {"AnyNoneTimesOut", 0x8, 0x3, RovaFlagWaitAny, 15, (uint32_t)RovaStatusErrorTimeout, 0x8, 15},
};

class EventFlagWait : public testing::TestWithParam<EventWaitCase> {};

TEST_P(EventFlagWait, ResultFlagsLeftAndTimeTaken) {
    const EventWaitCase c = GetParam();
    ktest::run([&] {
        RovaEventFlag* f = rova_event_flag_alloc();
        if(c.preset) rova_event_flag_set(f, c.preset);
        uint32_t start = rova_get_tick();
        EXPECT_EQ(rova_event_flag_wait(f, c.wait, c.options, c.timeout), c.result);
        EXPECT_EQ(rova_get_tick() - start, c.elapsed);
        // Read after the wait, this tells clearing from not clearing. The returned value alone
        // cannot, as both AnyPresent rows return 0x5.
        EXPECT_EQ(rova_event_flag_get(f), c.left);
        rova_event_flag_free(f);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    EventFlagWait,
    testing::ValuesIn(kEventWaits),
    ktest::CaseName());

TEST(EventFlag, SetReportsTheFlagsThatWaitersLeft) {
    ktest::run([] {
        RovaEventFlag* f = rova_event_flag_alloc();
        uint32_t seen = 0;
        {
            // High priority makes the waiter block before the test thread sets the flags, and lets
            // it finish its wait inside that set call. Both the returned value and the immediate
            // read of seen depend on this.
            Helper waiter("Waiter", RovaThreadPriorityHigh, [&] {
                seen = rova_event_flag_wait(f, 0x1, RovaFlagWaitAny, RovaWaitForever);
                return 0;
            });
            // The waiter clears bit 0 on its way out; bit 1 stays.
            EXPECT_EQ(rova_event_flag_set(f, 0x3), 0x2u);
            // The waiter asked for bit 0 only but is given the full value 0x3, taken before its
            // bit was cleared. The setter sees the value after the clearing, which is why the two
            // differ.
            EXPECT_EQ(seen, 0x3u);
        }
        EXPECT_EQ(rova_event_flag_get(f), 0x2u);
        rova_event_flag_free(f);
    });
}

TEST(EventFlag, WaitAllEndsWhenTheLastBitArrives) {
    ktest::run([] {
        RovaEventFlag* f = rova_event_flag_alloc();
        uint32_t start = rova_get_tick();
        {
            Helper setter("Setter", RovaThreadPriorityLow, [f] {
                rova_delay_tick(4);
                // Bit 1 arrives at tick 4 and does not satisfy a wait for all of 0x3, so the
                // waiter must keep waiting. Bit 0 at tick 8 completes the set, both bits are
                // returned and both are cleared.
                rova_event_flag_set(f, 0x2);
                rova_delay_tick(4);
                rova_event_flag_set(f, 0x1);
                return 0;
            });
            EXPECT_EQ(rova_event_flag_wait(f, 0x3, RovaFlagWaitAll, RovaWaitForever), 0x3u);
            EXPECT_EQ(rova_get_tick() - start, 8u);
            EXPECT_EQ(rova_event_flag_get(f), 0u);
        }
        rova_event_flag_free(f);
    });
}

TEST(EventFlag, InterruptSideIsDeferredToTheTimerThread) {
    ktest::run([] {
        RovaEventFlag* f = rova_event_flag_alloc();
        rova_event_flag_set(f, 0x10);
        ktest::isr_now([f] {
            // From an interrupt the change is only queued, so set returns the bits it was given. A
            // thread would have got 0x13 here, as 0x10 is already set.
            EXPECT_EQ(rova_event_flag_set(f, 0x3), 0x3u);
            EXPECT_EQ(rova_event_flag_clear(f, 0x10), 0x10u);
        });
        // The flush waits until the timer thread has applied the queued changes. They land in
        // order: 0x10 | 0x3 = 0x13, then clearing 0x10 leaves 0x3. Reading the flags without it
        // could show the old value.
        rova_timer_flush();
        EXPECT_EQ(rova_event_flag_get(f), 0x3u);

        ktest::LaterIsr isr([f] { rova_event_flag_set(f, 0x100); });
        // The result carries the 0x3 left from the first part along with the awaited 0x100. Only
        // the requested bit is cleared, so 0x3 remains afterwards.
        EXPECT_EQ(rova_event_flag_wait(f, 0x100, RovaFlagWaitAny, RovaWaitForever), 0x103u);
        EXPECT_EQ(rova_event_flag_get(f), 0x3u);
        rova_event_flag_free(f);
    });
}

TEST(EventFlag, FreeWaitsForInterruptChangesStillQueued) {
    ktest::run([] {
        RovaEventFlag* f = rova_event_flag_alloc();
        ktest::isr_now([f] {
            rova_event_flag_set(f, 0xFF);
            rova_event_flag_clear(f, 0x0F);
        });
        // Two changes to this object were queued by the interrupt and no flush precedes the free.
        // The free itself must see them through or they would write to memory that no longer
        // belongs to the flag.
        rova_event_flag_free(f);
        // Whatever takes the memory next must not see the queued changes land.
        constexpr size_t kSize = sizeof(KPortEventGroupStatic);
        // The block has the size of the event group's own storage, so the allocator can hand back
        // the memory just freed. Filling it with 0x5A makes a late write to it visible.
        uint8_t* reuse = static_cast<uint8_t*>(rova_malloc(kSize));
        memset(reuse, 0x5A, kSize);
        // This gives the timer thread its chance to apply anything still queued before the bytes
        // are scanned. Without it a late write could come after the check.
        rova_timer_flush();
        size_t changed = 0;
        for(size_t i = 0; i < kSize; i++) changed += reuse[i] != 0x5A;
        EXPECT_EQ(changed, 0u);
        rova_free(reuse);
    });
}

TEST(EventFlag, FullDeferralQueueIsAResourceError) {
    ktest::run([] {
        RovaEventFlag* f = rova_event_flag_alloc();
        // Starts from an empty timer queue, so that the interrupt below can fill it with its own
        // requests and at least one is accepted.
        rova_timer_flush();
        uint32_t accepted = 0;
        uint32_t expected = 0;
        ktest::isr_now([&] {
            // The timer thread cannot run during the interrupt, so its queue fills up.
            for(uint32_t i = 0; i < 100; i++) {
                // Only bits 0 to 23 may be set, since bit 24 fails a check, so the loop cycles
                // through them: i = 23 gives bit 23 and i = 24 gives bit 0 again.
                uint32_t bit = 1U << (i % 24);
                uint32_t r = rova_event_flag_set(f, bit);
                // The status shares the return value with the flag bits, so it has to be compared
                // as uint32_t. An accepted request returns just its own bit.
                if(r == (uint32_t)RovaStatusErrorResource) break;
                EXPECT_EQ(r, bit);
                expected |= bit;
                accepted++;
            }
            // Clear goes through the same queue, so once set has been refused a clear is refused
            // as well.
            EXPECT_EQ(rova_event_flag_clear(f, 0x1), (uint32_t)RovaStatusErrorResource);
        });
        EXPECT_GT(accepted, 0u);
        // The bounds show that the queue really filled before the loop ran out, without tying the
        // test to a particular queue length.
        EXPECT_LT(accepted, 100u);
        rova_timer_flush();
        // Every accepted request must land and the refused ones must leave no trace. The expected
        // value was therefore collected only from accepted bits.
        EXPECT_EQ(rova_event_flag_get(f), expected);
        rova_event_flag_free(f);
    });
}

// ---- Stream buffer ------------------------------------------------------------------------------

TEST(StreamBuffer, SendReceiveAndCounts) {
    ktest::run([] {
        RovaStreamBuffer* s = rova_stream_buffer_alloc(8, 1);
        EXPECT_TRUE(rova_stream_buffer_is_empty(s));
        EXPECT_FALSE(rova_stream_buffer_is_full(s));
        char out[16] = {};
        // Stream calls return byte counts, not statuses, so an empty buffer with no wait is
        // reported as 0.
        EXPECT_EQ(rova_stream_buffer_receive(s, out, sizeof(out), 0), 0u);
        EXPECT_EQ(rova_stream_buffer_send(s, "hello", 5, 0), 5u);
        EXPECT_EQ(rova_stream_buffer_bytes_available(s), 5u);
        EXPECT_EQ(rova_stream_buffer_spaces_available(s), 3u);
        // Only what fits is written.
        EXPECT_EQ(rova_stream_buffer_send(s, "world", 5, 0), 3u);
        EXPECT_TRUE(rova_stream_buffer_is_full(s));
        // The buffer holds "hello" plus the "wor" that fitted, eight bytes in all. Reading 6 gives
        // "hellow" across the boundary between the two sends, which the stream does not keep, and
        // the next read gets the remaining "or".
        EXPECT_EQ(rova_stream_buffer_receive(s, out, 6, 0), 6u);
        EXPECT_EQ(std::string(out, 6), "hellow");
        EXPECT_EQ(rova_stream_buffer_receive(s, out, sizeof(out), 0), 2u);
        EXPECT_EQ(std::string(out, 2), "or");
        // Wrap round the end of the storage.
        for(int round = 0; round < 5; round++) {
            // Each round moves 6 bytes through an 8-byte buffer, 30 bytes over five rounds, so the
            // data has to cross the end of the storage and still come out in order.
            EXPECT_EQ(rova_stream_buffer_send(s, "abcdef", 6, 0), 6u);
            EXPECT_EQ(rova_stream_buffer_receive(s, out, 6, 0), 6u);
            EXPECT_EQ(std::string(out, 6), "abcdef");
        }
        rova_stream_buffer_free(s);
    });
}

TEST(StreamBuffer, ReceiveTimesOutWithNothing) {
    ktest::run([] {
        RovaStreamBuffer* s = rova_stream_buffer_alloc(4, 1);
        char out[4];
        uint32_t start = rova_get_tick();
        // A timeout also shows up as 0 bytes. Only the elapsed 10 ticks tell it apart from a call
        // that did not wait.
        EXPECT_EQ(rova_stream_buffer_receive(s, out, 4, 10), 0u);
        EXPECT_EQ(rova_get_tick() - start, 10u);
        rova_stream_buffer_free(s);
    });
}

TEST(StreamBuffer, TriggerLevelWakesTheReader) {
    ktest::run([] {
        RovaStreamBuffer* s = rova_stream_buffer_alloc(16, 3);
        EXPECT_EQ(rova_stream_get_trigger_level(s), 3u);
        // A trigger level above the buffer size of 16 is refused and the old level stays. A level
        // equal to the size is accepted, as the next set shows.
        EXPECT_FALSE(rova_stream_set_trigger_level(s, 17));
        EXPECT_EQ(rova_stream_get_trigger_level(s), 3u);
        EXPECT_TRUE(rova_stream_set_trigger_level(s, 16));
        EXPECT_TRUE(rova_stream_set_trigger_level(s, 3));
        uint32_t start = rova_get_tick();
        {
            // The single byte at tick 5 is below the trigger level of 3, so the reader keeps
            // waiting. The two bytes at tick 10 bring the total to 3 and release it. It gets those
            // 3 bytes although it asked for up to 8.
            Helper writer("Writer", RovaThreadPriorityLow, [s] {
                rova_delay_tick(5);
                rova_stream_buffer_send(s, "a", 1, 0);
                rova_delay_tick(5);
                rova_stream_buffer_send(s, "bc", 2, 0);
                return 0;
            });
            char out[8] = {};
            EXPECT_EQ(rova_stream_buffer_receive(s, out, sizeof(out), RovaWaitForever), 3u);
            EXPECT_EQ(std::string(out, 3), "abc");
            EXPECT_EQ(rova_get_tick() - start, 10u);
        }
        rova_stream_buffer_free(s);
    });
}

TEST(StreamBuffer, SendLargerThanTheBufferDoesNotWaitForever) {
    ktest::run([] {
        RovaStreamBuffer* s = rova_stream_buffer_alloc(4, 1);
        std::string received;
        {
            // Only this thread appends to received. The test compares the string after the inner
            // closing brace, when the Helper has been destroyed.
            Helper reader("Reader", RovaThreadPriorityLow, [&] {
                char out[4];
                while(received.size() < 10) {
                    size_t n = rova_stream_buffer_receive(s, out, sizeof(out), RovaWaitForever);
                    received.append(out, n);
                }
                return 0;
            });
            const char* data = "0123456789";
            size_t sent = 0;
            // Ten bytes cannot fit into a buffer of 4 at once, so one send may take only a part
            // even with an unlimited wait. The test does not fix how much each call takes, only
            // that it makes progress, and advances by the returned count.
            while(sent < 10) {
                size_t n = rova_stream_buffer_send(s, data + sent, 10 - sent, RovaWaitForever);
                EXPECT_GT(n, 0u);
                sent += n;
            }
        }
        EXPECT_EQ(received, "0123456789");
        rova_stream_buffer_free(s);
    });
}

TEST(StreamBuffer, ResetRefusedWhileAThreadWaits) {
    ktest::run([] {
        RovaStreamBuffer* s = rova_stream_buffer_alloc(4, 1);
        rova_stream_buffer_send(s, "xy", 2, 0);
        EXPECT_EQ(rova_stream_buffer_reset(s), RovaStatusOk);
        EXPECT_TRUE(rova_stream_buffer_is_empty(s));
        {
            // High priority gets the reader into its wait before the test thread tries the reset,
            // which follows without a delay.
            Helper reader("Reader", RovaThreadPriorityHigh, [s] {
                char c;
                return (int32_t)rova_stream_buffer_receive(s, &c, 1, RovaWaitForever);
            });
            EXPECT_EQ(rova_stream_buffer_reset(s), RovaStatusError);
            // The refused reset left the reader waiting, so it still needs a byte to finish. The
            // join then makes its return code, the number of bytes received, available to read.
            rova_stream_buffer_send(s, "z", 1, 0);
            rova_thread_join(reader.thread);
            EXPECT_EQ(rova_thread_get_return_code(reader.thread), 1);
        }
        rova_stream_buffer_free(s);
    });
}

TEST(StreamBuffer, InterruptSideNeverWaits) {
    ktest::run([] {
        RovaStreamBuffer* s = rova_stream_buffer_alloc(4, 1);
        ktest::isr_now([s] {
            char out[4];
            // Here the timeout of 100 is ignored, not refused as it is for queues and semaphores.
            // The call returns at once with what is possible: 0 bytes read from an empty buffer,
            // and 4 of the 6 offered bytes written to a buffer of 4.
            EXPECT_EQ(rova_stream_buffer_receive(s, out, 4, 100), 0u);
            EXPECT_EQ(rova_stream_buffer_send(s, "abcdef", 6, 100), 4u);
        });
        char out[4];
        EXPECT_EQ(rova_stream_buffer_receive(s, out, 4, 0), 4u);
        EXPECT_EQ(std::string(out, 4), "abcd");
        {
            ktest::LaterIsr isr([s] { rova_stream_buffer_send(s, "q", 1, 0); });
            EXPECT_EQ(rova_stream_buffer_receive(s, out, 4, RovaWaitForever), 1u);
            EXPECT_EQ(out[0], 'q');
        }
        rova_stream_buffer_free(s);
    });
}

// ---- Event-loop levels and the watched-object rule --------------------------------------------

TEST(EventLoopLevel, EachObjectReportsInAndOut) {
    // In stands for "something can be taken" and Out for "something can be given". Both helpers
    // ask the contract for the current level and change nothing, so they can be called between any
    // two steps.
    auto in = [](const RovaEventLoopContract& c, const void* o) { return c.get_level(o, RovaEventLoopEventIn); };
    auto out = [](const RovaEventLoopContract& c, const void* o) { return c.get_level(o, RovaEventLoopEventOut); };
    ktest::run([&] {
        const RovaEventLoopContract& mc = rova_mutex_event_loop_contract;
        RovaMutex* m = rova_mutex_alloc(RovaMutexTypeNormal);
        // A mutex has one state for both directions: a free one reports In and Out, a held one
        // reports neither. The other objects below can report one without the other.
        EXPECT_TRUE(in(mc, m));
        EXPECT_TRUE(out(mc, m));
        rova_mutex_acquire(m, 0);
        EXPECT_FALSE(in(mc, m));
        EXPECT_FALSE(out(mc, m));
        rova_mutex_release(m);
        rova_mutex_free(m);

        const RovaEventLoopContract& sc = rova_semaphore_event_loop_contract;
        // In is up while the count is above 0, Out while it is below the maximum of 2. Counts 0, 1
        // and 2 therefore give Out only, both, and In only.
        RovaSemaphore* s = rova_semaphore_alloc(2, 0);
        EXPECT_FALSE(in(sc, s));
        EXPECT_TRUE(out(sc, s));
        rova_semaphore_release(s);
        EXPECT_TRUE(in(sc, s));
        EXPECT_TRUE(out(sc, s));
        rova_semaphore_release(s);
        EXPECT_TRUE(in(sc, s));
        EXPECT_FALSE(out(sc, s));
        rova_semaphore_free(s);

        const RovaEventLoopContract& fc = rova_event_flag_event_loop_contract;
        RovaEventFlag* f = rova_event_flag_alloc();
        EXPECT_FALSE(in(fc, f));
        EXPECT_TRUE(out(fc, f));
        // One set bit is enough for In, while Out stays up as long as some bit of the mask is
        // still clear. Only setting the whole mask takes Out down.
        rova_event_flag_set(f, 0x800000);
        EXPECT_TRUE(in(fc, f));
        EXPECT_TRUE(out(fc, f));
        rova_event_flag_set(f, ROVA_EVENT_FLAG_MASK);
        EXPECT_TRUE(in(fc, f));
        EXPECT_FALSE(out(fc, f));
        rova_event_flag_free(f);

        const RovaEventLoopContract& qc = rova_message_queue_event_loop_contract;
        // With room for one message there is no state in which both levels are up: a single put
        // turns In on and Out off.
        RovaMessageQueue* q = rova_message_queue_alloc(1, 1);
        EXPECT_FALSE(in(qc, q));
        EXPECT_TRUE(out(qc, q));
        uint8_t b = 1;
        rova_message_queue_put(q, &b, 0);
        EXPECT_TRUE(in(qc, q));
        EXPECT_FALSE(out(qc, q));
        rova_message_queue_free(q);

        const RovaEventLoopContract& bc = rova_stream_buffer_event_loop_contract;
        // Two bytes are enough to pass through all three states: empty, partly filled with both
        // levels up, and full.
        RovaStreamBuffer* sb = rova_stream_buffer_alloc(2, 1);
        EXPECT_FALSE(in(bc, sb));
        EXPECT_TRUE(out(bc, sb));
        rova_stream_buffer_send(sb, "a", 1, 0);
        EXPECT_TRUE(in(bc, sb));
        EXPECT_TRUE(out(bc, sb));
        rova_stream_buffer_send(sb, "b", 1, 0);
        EXPECT_TRUE(in(bc, sb));
        EXPECT_FALSE(out(bc, sb));
        rova_stream_buffer_free(sb);
    });
}

// Marks an object as watched for one direction, as a subscription would.
void watch(const RovaEventLoopContract& contract, const void* object, bool in_direction) {
    RovaEventLoopLink* link = contract.get_link(object);
    // The link's own address serves as a non-null marker and does not point to a real item. It
    // must not be dereferenced as one, so this helper suits only tests in which the free stops at
    // its check.
    RovaEventLoopItem* item = reinterpret_cast<RovaEventLoopItem*>(link);
    (in_direction ? link->item_in : link->item_out) = item;
}

// ---- Timers ----------------------------------------------------------------------------------------

void noop_timer(void*) {
}

// Both vectors grow together in record_fire, so entry i of each describes the same call: the tick
// it ran at and the thread it ran in.
struct Fires {
    std::vector<uint32_t> ticks;
    std::vector<RovaThreadId> threads;
};

void record_fire(void* context) {
    Fires* f = static_cast<Fires*>(context);
    f->ticks.push_back(rova_get_tick());
    f->threads.push_back(rova_thread_get_current_id());
}

TEST(Timer, OnceFiresOnceInTheTimerThread) {
    ktest::run([] {
        Fires fires;
        RovaTimer* t = rova_timer_alloc(record_fire, RovaTimerTypeOnce, &fires);
        EXPECT_EQ(rova_timer_is_running(t), 0u);
        uint32_t start = rova_get_tick();
        EXPECT_EQ(rova_timer_start(t, 10), RovaStatusOk);
        // Start only queues a command for the timer thread. The flush waits until it has been
        // carried out, so the running state and the expiry time read next are settled.
        rova_timer_flush();
        EXPECT_EQ(rova_timer_is_running(t), 1u);
        EXPECT_EQ(rova_timer_get_expire_time(t), start + 10);
        // Fifty ticks would hold five periods of 10, so a one-shot timer that wrongly reloaded
        // would show more than the single entry.
        rova_delay_tick(50);
        EXPECT_EQ(fires.ticks, std::vector<uint32_t>{start + 10});
        EXPECT_EQ(fires.threads, std::vector<RovaThreadId>{kport_task_timer()});
        EXPECT_EQ(rova_timer_is_running(t), 0u);
        rova_timer_free(t);
    });
}

TEST(Timer, PeriodicReloadsUntilStopped) {
    ktest::run([] {
        Fires fires;
        RovaTimer* t = rova_timer_alloc(record_fire, RovaTimerTypePeriodic, &fires);
        uint32_t start = rova_get_tick();
        rova_timer_start(t, 10);
        // Waiting 35 ticks covers the expiries at 10, 20 and 30 and stops well short of 40. The
        // further 50 ticks after the stop would reveal any later call.
        rova_delay_tick(35);
        EXPECT_EQ(rova_timer_stop(t), RovaStatusOk);
        rova_timer_flush();
        EXPECT_EQ(rova_timer_is_running(t), 0u);
        rova_delay_tick(50);
        EXPECT_EQ(fires.ticks, (std::vector<uint32_t>{start + 10, start + 20, start + 30}));
        rova_timer_free(t);
    });
}

TEST(Timer, StartingARunningTimerRestartsItsPeriod) {
    ktest::run([] {
        Fires fires;
        RovaTimer* t = rova_timer_alloc(record_fire, RovaTimerTypeOnce, &fires);
        uint32_t start = rova_get_tick();
        rova_timer_start(t, 10);
        rova_delay_tick(6);
        // The second start at tick 6 replaces the pending expiry at 10 with 6 + 10 = 16. The timer
        // is one-shot, so only that one call is expected.
        rova_timer_start(t, 10);
        rova_delay_tick(30);
        EXPECT_EQ(fires.ticks, std::vector<uint32_t>{start + 16});
        rova_timer_free(t);
    });
}

TEST(Timer, RestartTakesTheNewPeriodFromNow) {
    ktest::run([] {
        Fires fires;
        RovaTimer* t = rova_timer_alloc(record_fire, RovaTimerTypePeriodic, &fires);
        uint32_t start = rova_get_tick();
        rova_timer_start(t, 100);
        rova_delay_tick(5);
        // Restarting at tick 5 drops the period of 100 and gives 5 + 20 = 25, then 45. The
        // following delay of 41 ends at tick 46, just past the second call and well before a third
        // at 65.
        EXPECT_EQ(rova_timer_restart(t, 20), RovaStatusOk);
        rova_delay_tick(41);
        rova_timer_stop(t);
        EXPECT_EQ(fires.ticks, (std::vector<uint32_t>{start + 25, start + 45}));
        rova_timer_free(t);
    });
}

TEST(Timer, StopBeforeExpiryPreventsTheCall) {
    ktest::run([] {
        Fires fires;
        RovaTimer* t = rova_timer_alloc(record_fire, RovaTimerTypeOnce, &fires);
        rova_timer_start(t, 10);
        // Stops one tick before the expiry. The next 20 ticks pass the old deadline, so a stop
        // that came too late or had no effect would leave an entry.
        rova_delay_tick(9);
        rova_timer_stop(t);
        rova_delay_tick(20);
        EXPECT_TRUE(fires.ticks.empty());
        // A stopped timer can be started again.
        rova_timer_start(t, 3);
        rova_delay_tick(5);
        EXPECT_EQ(fires.ticks.size(), 1u);
        rova_timer_free(t);
    });
}

TEST(Timer, NoCallbackAfterFreeReturns) {
    ktest::run([] {
        // The free lands right at the expiry tick, before and after the timer thread got there.
        for(RovaTimerThreadPriority priority : {RovaTimerThreadPriorityNormal, RovaTimerThreadPriorityElevated}) {
            // The timer expires at tick 10. A wait of 9 frees it one tick early and a wait of 10
            // frees it in the expiry tick. Both waits run under each timer thread priority,
            // because that priority influences which thread gets to the tick first.
            for(uint32_t wait : {9u, 10u}) {
                rova_timer_set_thread_priority(priority);
                std::atomic<int> calls{0};
                RovaTimer* t = rova_timer_alloc(
                    [](void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); },
                    RovaTimerTypePeriodic,
                    &calls);
                rova_timer_start(t, 10);
                rova_delay_tick(wait);
                rova_timer_free(t);
                // The counter is a local of the loop body, so a callback after the free could
                // reach it once it is gone. The value at this moment must hold for the next 50
                // ticks, five periods, and may be 1 at most because only the first expiry can have
                // been reached.
                int at_return = calls.load();
                rova_delay_tick(50);
                EXPECT_EQ(calls.load(), at_return);
                EXPECT_LE(at_return, 1);
            }
        }
        // The timer thread is shared by all tests, so its priority is put back for whatever runs
        // next.
        rova_timer_set_thread_priority(RovaTimerThreadPriorityNormal);
    });
}

TEST(Timer, PendingCallbacksRunInOrderWithTimerCommands) {
    ktest::run([] {
        EventLog log;
        struct Ctx {
            EventLog* log;
            RovaTimer* timer;
        } ctx{&log, nullptr};
        auto pended = [](void* context, uint32_t arg) {
            Ctx* c = static_cast<Ctx*>(context);
            c->log->add("pended " + std::to_string(arg) + " running=" + std::to_string(rova_timer_is_running(c->timer)));
        };
        // The handle is stored in the context before the first callback is posted, because each
        // posted callback asks this timer whether it is running.
        ctx.timer = rova_timer_alloc(
            [](void* context) { static_cast<Ctx*>(context)->log->add("timer"); }, RovaTimerTypeOnce, &ctx);
        // Posted callbacks and timer commands share one queue and are handled in posting order.
        // Each callback sees the state left by the commands before it: 0 before the start, 1 after
        // it and 0 again after the stop. Reordering these calls changes the expected log.
        rova_timer_pending_callback(pended, &ctx, 1);
        rova_timer_start(ctx.timer, 5);
        rova_timer_pending_callback(pended, &ctx, 2);
        rova_timer_stop(ctx.timer);
        rova_timer_pending_callback(pended, &ctx, 3);
        rova_timer_start(ctx.timer, 2);
        rova_timer_flush();
        EXPECT_EQ(
            log.entries(), (std::vector<std::string>{"pended 1 running=0", "pended 2 running=1", "pended 3 running=0"}));
        // The last start has a period of 2 ticks, so its entry is not in the log at the flush
        // above and appears only after this delay.
        rova_delay_tick(10);
        EXPECT_EQ(log.entries().back(), "timer");
        rova_timer_free(ctx.timer);
    });
}

TEST(Timer, PendingCallbackFromAnInterrupt) {
    ktest::run([] {
        std::atomic<uint32_t> seen{0};
        RovaThreadId thread = nullptr;
        // The callback is a plain function pointer and cannot capture, so its outputs travel
        // through this context. The struct lives on the test's stack and must stay valid until the
        // flush below has seen the callback run.
        struct Ctx {
            std::atomic<uint32_t>* seen;
            RovaThreadId* thread;
        } ctx{&seen, &thread};
        ktest::isr_now([&] {
            rova_timer_pending_callback(
                [](void* context, uint32_t arg) {
                    Ctx* c = static_cast<Ctx*>(context);
                    *c->thread = rova_thread_get_current_id();
                    c->seen->store(arg);
                },
                &ctx,
                1234);
        });
        rova_timer_flush();
        EXPECT_EQ(seen.load(), 1234u);
        EXPECT_EQ(thread, kport_task_timer());
    });
}

TEST(Timer, CommandThatCannotBeQueuedIsAResourceError) {
    ktest::run([] {
        RovaTimer* t = rova_timer_alloc(noop_timer, RovaTimerTypeOnce, nullptr);
        rova_timer_flush();
        // The timer thread cannot run during the interrupt: its queue fills up.
        ktest::isr_now([] {
            // The port call wants somewhere to report that a thread was woken. The test has no use
            // for the answer.
            bool woken = false;
            // Posts do-nothing callbacks until one is refused, which leaves the queue exactly full
            // whatever its length.
            while(kport_timer_pend_call_from_isr([](void*, uint32_t) {}, nullptr, 0, &woken)) {
            }
        });
        // With the queue full, the thread's start and restart report the failure as a status.
        // Posting a callback from an interrupt into a full queue fails a check instead, as the
        // PendingCallbackQueueFull row shows.
        EXPECT_EQ(rova_timer_start(t, 5), RovaStatusErrorResource);
        EXPECT_EQ(rova_timer_restart(t, 5), RovaStatusErrorResource);
        // Lets the timer thread drain the filler callbacks, after which the same start is
        // accepted. The earlier failures left the timer usable.
        rova_timer_flush();
        EXPECT_EQ(rova_timer_start(t, 5), RovaStatusOk);
        rova_timer_free(t);
    });
}

TEST(Timer, ThreadPriorityNormalAndElevated) {
    ktest::run([] {
        EXPECT_EQ(kport_task_priority(kport_task_timer()), 2u);
        rova_timer_set_thread_priority(RovaTimerThreadPriorityElevated);
        // The priority is read from the kernel task itself, so the setting must have reached the
        // timer thread by the time the call returns. The last step checks that going back restores
        // 2.
        EXPECT_EQ(kport_task_priority(kport_task_timer()), 31u);
        rova_timer_set_thread_priority(RovaTimerThreadPriorityNormal);
        EXPECT_EQ(kport_task_priority(kport_task_timer()), 2u);
    });
}

TEST(ApiLock, RequestWaitsUntilTheServiceUnlocks) {
    ktest::run([] {
        // The queue carries the lock handle itself by value, so the service works on the same lock
        // that the requester waits on.
        RovaMessageQueue* requests = rova_message_queue_alloc(1, sizeof(RovaApiLock));
        bool done = false;
        {
            Helper service("Service", RovaThreadPriorityLow, [&] {
                RovaApiLock lock;
                rova_message_queue_get(requests, &lock, RovaWaitForever);
                rova_delay_tick(3);
                // This must be set before the unlock, since the requester reads it as soon as its
                // wait ends. The 3-tick delay makes a wait that returned too early visible as
                // false.
                done = true;
                api_lock_unlock(lock);
                return 0;
            });
            RovaApiLock lock = api_lock_alloc_locked();
            rova_message_queue_put(requests, &lock, RovaWaitForever);
            // Waiting and freeing are one call on the requester's side, so the service must not
            // touch the lock after unlocking it.
            api_lock_wait_unlock_and_free(lock);
            EXPECT_TRUE(done);
        }
        rova_message_queue_free(requests);
    });
}

// ---- Failed checks -----------------------------------------------------------------------------------

const ktest::MisuseCase kSyncMisuse[] = {
    {"QueueZeroCount", [] { rova_message_queue_alloc(0, 4); }, "rova_check failed"},
    {"QueueZeroSize", [] { rova_message_queue_alloc(4, 0); }, "rova_check failed"},
    {"SemaphoreZeroMax", [] { rova_semaphore_alloc(0, 0); }, "rova_check failed"},
    {"SemaphoreInitialAboveMax", [] { rova_semaphore_alloc(2, 3); }, "rova_check failed"},
    {"MutexUnknownType", [] { rova_mutex_alloc((RovaMutexType)2); }, "Fatal Error"},
    {"EventFlagSetBit24", [] { rova_event_flag_set(rova_event_flag_alloc(), 0x1000000); }, "rova_check failed"},
    {"EventFlagClearBit24", [] { rova_event_flag_clear(rova_event_flag_alloc(), 0x1000000); }, "rova_check failed"},
    {"EventFlagWaitBit24",
     [] { rova_event_flag_wait(rova_event_flag_alloc(), 0x1000000, RovaFlagWaitAny, 0); },
     "rova_check failed"},
    {"StreamZeroSize", [] { rova_stream_buffer_alloc(0, 1); }, "rova_check failed"},
    {"TimerNullCallback", [] { rova_timer_alloc(nullptr, RovaTimerTypeOnce, nullptr); }, "rova_check failed"},
    {"TimerStartForever",
     [] { rova_timer_start(rova_timer_alloc(noop_timer, RovaTimerTypeOnce, nullptr), RovaWaitForever); },
     "rova_check failed"},
    {"TimerRestartForever",
     [] { rova_timer_restart(rova_timer_alloc(noop_timer, RovaTimerTypeOnce, nullptr), RovaWaitForever); },
     "rova_check failed"},
    {"TimerUnknownThreadPriority", [] { rova_timer_set_thread_priority((RovaTimerThreadPriority)2); }, "Fatal Error"},
    {"PendingNullCallback", [] { rova_timer_pending_callback(nullptr, nullptr, 0); }, "rova_check failed"},
    {"FlushFromTheTimerThread",
     [] {
         // The callback runs in the timer thread, where a flush would mean waiting for that same
         // thread to work through its queue. The delay on the next line gives it the chance to run
         // and fail.
         rova_timer_pending_callback([](void*, uint32_t) { rova_timer_flush(); }, nullptr, 0);
         rova_delay_tick(1);
     },
     "rova_check failed"},
    {"NormalMutexReleasedByNonHolder",
     [] {
         // The thread body is a plain function pointer without captures, so the mutex is static to
         // be reachable from it.
         static RovaMutex* m = rova_mutex_alloc(RovaMutexTypeNormal);
         RovaThread* holder = rova_thread_alloc_ex(
             "Holder",
             2048,
             [](void*) -> int32_t {
                 rova_mutex_acquire(m, RovaWaitForever);
                 // Parks the holder after it has taken the mutex. If it returned instead, the
                 // release below would not meet a mutex held by a live thread.
                 rova_thread_flags_wait(1, RovaFlagWaitAny, RovaWaitForever);
                 return 0;
             },
             nullptr);
         rova_thread_start(holder);
         // Gives the holder time to run and take the mutex. Without it the test thread could
         // release a mutex that nobody holds, which yields only ErrorResource and no failed check.
         rova_delay_tick(1);
         rova_mutex_release(m);
     },
     "rova_check failed"},
    {"FreeWatchedQueueIn",
     [] {
         // An object that is marked as watched must not be freed. The queue is tested once for
         // each direction, as either mark alone has to stop the free; the other objects below are
         // tested with one direction each.
         RovaMessageQueue* q = rova_message_queue_alloc(1, 1);
         watch(rova_message_queue_event_loop_contract, q, true);
         rova_message_queue_free(q);
     },
     "rova_check failed"},
    {"FreeWatchedQueueOut",
     [] {
         RovaMessageQueue* q = rova_message_queue_alloc(1, 1);
         watch(rova_message_queue_event_loop_contract, q, false);
         rova_message_queue_free(q);
     },
     "rova_check failed"},
    {"FreeWatchedMutex",
     [] {
         RovaMutex* m = rova_mutex_alloc(RovaMutexTypeNormal);
         watch(rova_mutex_event_loop_contract, m, true);
         rova_mutex_free(m);
     },
     "rova_check failed"},
    {"FreeWatchedSemaphore",
     [] {
         RovaSemaphore* s = rova_semaphore_alloc(1, 0);
         watch(rova_semaphore_event_loop_contract, s, false);
         rova_semaphore_free(s);
     },
     "rova_check failed"},
    {"FreeWatchedEventFlag",
     [] {
         RovaEventFlag* f = rova_event_flag_alloc();
         watch(rova_event_flag_event_loop_contract, f, true);
         rova_event_flag_free(f);
     },
     "rova_check failed"},
    {"FreeWatchedStreamBuffer",
     [] {
         RovaStreamBuffer* s = rova_stream_buffer_alloc(4, 1);
         watch(rova_stream_buffer_event_loop_contract, s, false);
         rova_stream_buffer_free(s);
     },
     "rova_check failed"},
};

KTEST_MISUSE_SUITE(SyncMisuse, kSyncMisuse);

// A thread that blocks on `object` with `wait` for good; the caller frees the object under it.
void start_waiter(void (*wait)(void* object), void* object) {
    struct Ctx {
        void (*wait)(void*);
        void* object;
    };
    // Static because the waiter receives its address and runs independently of this function's
    // stack frame. There is only one copy, so a second call in the same program would overwrite
    // the first waiter's data.
    static Ctx ctx;
    ctx = {wait, object};
    RovaThread* waiter = rova_thread_alloc_ex(
        "Waiter",
        2048,
        [](void* context) -> int32_t {
            Ctx* c = static_cast<Ctx*>(context);
            c->wait(c->object);
            return 0;
        },
        &ctx);
    rova_thread_start(waiter);
    // Lets the waiter start and block before the caller goes on to the free. Without this tick the
    // object could be freed with nobody waiting and the expected check would not fail.
    rova_delay_tick(1);
}

// Freeing an object a thread still waits on fails a check in the freeing
// thread, and the message names the object kind.
const ktest::MisuseCase kFreedWhileWaited[] = {
    {"EventFlag",
     [] {
         // This pattern demands the full sentence, whereas the rows below only ask for the object
         // kind later on the same line, since [^\n]* cannot cross a line break. The Test tag ties
         // the failure to the freeing thread and not to Waiter.
         RovaEventFlag* f = rova_event_flag_alloc();
         start_waiter([](void* o) { rova_event_flag_wait(static_cast<RovaEventFlag*>(o), 1, RovaFlagWaitAny, RovaWaitForever); }, f);
         rova_event_flag_free(f);
     },
     "\\[CRASH\\]\\[Test\\] Event flag freed while a thread waits on it"},
    {"Mutex",
     [] {
         RovaMutex* m = rova_mutex_alloc(RovaMutexTypeNormal);
         // The test thread takes the mutex first so that the waiter really blocks. The other rows
         // get the same effect from an object that starts out empty.
         rova_mutex_acquire(m, 0);
         start_waiter([](void* o) { rova_mutex_acquire(static_cast<RovaMutex*>(o), RovaWaitForever); }, m);
         rova_mutex_free(m);
     },
     "\\[CRASH\\]\\[Test\\] [^\n]*mutex"},
    {"Semaphore",
     [] {
         RovaSemaphore* sem = rova_semaphore_alloc(1, 0);
         start_waiter([](void* o) { rova_semaphore_acquire(static_cast<RovaSemaphore*>(o), RovaWaitForever); }, sem);
         rova_semaphore_free(sem);
     },
     "\\[CRASH\\]\\[Test\\] [^\n]*semaphore"},
    {"MessageQueue",
     [] {
         RovaMessageQueue* q = rova_message_queue_alloc(1, 4);
         start_waiter(
             [](void* o) {
                 uint32_t v;
                 rova_message_queue_get(static_cast<RovaMessageQueue*>(o), &v, RovaWaitForever);
             },
             q);
         rova_message_queue_free(q);
     },
     "\\[CRASH\\]\\[Test\\] [^\n]*queue"},
    {"StreamBuffer",
     [] {
         RovaStreamBuffer* b = rova_stream_buffer_alloc(4, 1);
         start_waiter(
             [](void* o) {
                 uint8_t byte;
                 rova_stream_buffer_receive(static_cast<RovaStreamBuffer*>(o), &byte, 1, RovaWaitForever);
             },
             b);
         rova_stream_buffer_free(b);
     },
     "\\[CRASH\\]\\[Test\\] [^\n]*stream"},
};

KTEST_MISUSE_SUITE(SyncFreedWhileWaited, kFreedWhileWaited);

// Object handles made in a thread, misused from an interrupt.
struct IsrMisuseCase {
    // The handler is a plain function pointer without arguments, so these rows suit calls that
    // need no existing object. Calls on an object are covered by the test at the end.
    const char* name;
    void (*isr)();
};

const IsrMisuseCase kIsrMisuse[] = {
    {"QueueAlloc", [] { rova_message_queue_alloc(1, 1); }},
    {"SemaphoreAlloc", [] { rova_semaphore_alloc(1, 1); }},
    {"MutexAlloc", [] { rova_mutex_alloc(RovaMutexTypeNormal); }},
    {"EventFlagAlloc", [] { rova_event_flag_alloc(); }},
    {"StreamAlloc", [] { rova_stream_buffer_alloc(4, 1); }},
    {"TimerAlloc", [] { rova_timer_alloc(noop_timer, RovaTimerTypeOnce, nullptr); }},
    {"TimerFlush", [] { rova_timer_flush(); }},
    {"PendingCallbackQueueFull",
     [] {
         // The timer thread cannot drain its queue during the interrupt, so 1000 posts are meant
         // to overrun it. The call that finds it full fails a check, because this function reports
         // no status to its caller.
         for(int i = 0; i < 1000; i++)
             rova_timer_pending_callback([](void*, uint32_t) {}, nullptr, 0);
     }},
};

class SyncIsrMisuse : public testing::TestWithParam<IsrMisuseCase> {};

TEST_P(SyncIsrMisuse, IsAFailedCheck) {
    // The whole kernel run is inside the expectation, since the failed check ends that run instead
    // of returning to the test.
    EXPECT_CHECK_FAILS(ktest::run([] { ktest::isr_now(GetParam().isr); }), "rova_check failed");
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    SyncIsrMisuse,
    testing::ValuesIn(kIsrMisuse),
    ktest::CaseName());

// Objects made first, then freed or used from an interrupt.
TEST(SyncIsrMisuseOnObjects, FreeAndThreadOnlyOperations) {
    // make runs first, in the thread, and its result is handed to isr. They are separate because
    // the allocation calls themselves fail a check in an interrupt.
    struct Case {
        const char* name;
        void (*isr)(void* object);
        void* (*make)();
    };
    // The timeout of 0 in the EventFlagWait row is deliberate: event flags cannot be waited on
    // from an interrupt even without blocking, unlike queue gets and semaphore acquires. Timer
    // start, stop and the running query are thread-only too.
    const Case cases[] = {
        {"QueueFree",
         [](void* o) { rova_message_queue_free(static_cast<RovaMessageQueue*>(o)); },
         [] { return (void*)rova_message_queue_alloc(1, 1); }},
        {"SemaphoreFree",
         [](void* o) { rova_semaphore_free(static_cast<RovaSemaphore*>(o)); },
         [] { return (void*)rova_semaphore_alloc(1, 1); }},
        {"MutexFree",
         [](void* o) { rova_mutex_free(static_cast<RovaMutex*>(o)); },
         [] { return (void*)rova_mutex_alloc(RovaMutexTypeNormal); }},
        {"EventFlagFree",
         [](void* o) { rova_event_flag_free(static_cast<RovaEventFlag*>(o)); },
         [] { return (void*)rova_event_flag_alloc(); }},
        {"EventFlagWait",
         [](void* o) { rova_event_flag_wait(static_cast<RovaEventFlag*>(o), 1, RovaFlagWaitAny, 0); },
         [] { return (void*)rova_event_flag_alloc(); }},
        {"StreamFree",
         [](void* o) { rova_stream_buffer_free(static_cast<RovaStreamBuffer*>(o)); },
         [] { return (void*)rova_stream_buffer_alloc(4, 1); }},
        {"TimerStart",
         [](void* o) { rova_timer_start(static_cast<RovaTimer*>(o), 5); },
         [] { return (void*)rova_timer_alloc(noop_timer, RovaTimerTypeOnce, nullptr); }},
        {"TimerStop",
         [](void* o) { rova_timer_stop(static_cast<RovaTimer*>(o)); },
         [] { return (void*)rova_timer_alloc(noop_timer, RovaTimerTypeOnce, nullptr); }},
        {"TimerFree",
         [](void* o) { rova_timer_free(static_cast<RovaTimer*>(o)); },
         [] { return (void*)rova_timer_alloc(noop_timer, RovaTimerTypeOnce, nullptr); }},
        {"TimerIsRunning",
         [](void* o) { rova_timer_is_running(static_cast<RovaTimer*>(o)); },
         [] { return (void*)rova_timer_alloc(noop_timer, RovaTimerTypeOnce, nullptr); }},
    };
    for(const Case& c : cases) {
        // The rows run in a plain loop and not as separate tests, so this adds the row's name to a
        // failure report.
        SCOPED_TRACE(c.name);
        EXPECT_CHECK_FAILS(
            ktest::run([&] {
                // Must stay outside the interrupt. An allocation made inside it would fail with
                // the same message, and the row would pass without reaching the call it is about.
                void* object = c.make();
                ktest::isr_now([&] { c.isr(object); });
            }),
            "rova_check failed");
    }
}

} // namespace
