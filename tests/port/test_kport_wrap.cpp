// The 32-bit tick counter wrapping round: every timeout, delay and timer must
// measure across it. Boots on virtual time just below the wrap; each case
// first moves to a fixed distance before the next wrap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rova/port/kport.h"
#include "rova/rova.h"
#include "tests/support/kernel_test_util.h"

namespace {

// Moves the tick counter to 20 ticks short of zero and checks that waits of 50 ticks end 50 ticks
// later, on the far side of the wrap. TickWrap boots the kernel, go_before_wrap sleeps up to the
// margin, and the case then compares ticks by unsigned subtraction, which stays right when the end
// is numerically below the start. The table kWaits feeds one parameterised case; absolute delays,
// thread flags and timers have cases of their own.
constexpr uint32_t kStartTick = 0xFFFFFFFFU - 1000U;
constexpr uint32_t kBeforeWrap = 20;
constexpr uint32_t kTimeout = 50;

class TickWrap : public testing::Test {
protected:
    void SetUp() override {
        KernelTestOptions options;
        options.virtual_time = true;
        options.start_tick = kStartTick;
        ktest::boot(options);
    }
};

// Sleeps until `margin` ticks before the counter next wraps.
void go_before_wrap(uint32_t margin) {
    // A margin of 20 gives the target 0xFFFFFFEC. From tick 5 that is 0xFFFFFFE7 ticks away, more
    // than a signed distance can express, so the loop first sleeps 0x7FFFFFFF ticks; the remaining
    // 0x7FFFFFE8 then go to the absolute delay.
    const uint32_t target = 0U - margin;
    for(;;) {
        uint32_t distance = target - rova_get_tick();
        if(distance == 0) return;
        if(distance < 0x7FFFFFFFU) {
            // A failed assertion leaves just this function; the calling case runs on.
            ASSERT_EQ(rova_delay_until_tick(target), RovaStatusOk);
            return;
        }
        rova_delay_tick(0x7FFFFFFFU);
    }
}

TEST_F(TickWrap, BootsAtTheConfiguredTick) {
    ktest::run([] {
        uint32_t now = rova_get_tick();
        EXPECT_GE(now, kStartTick);
        EXPECT_LT(now - kStartTick, 1000u);
    });
}

struct TimedWaitCase {
    // A plain function pointer, so the lambdas in kWaits can't capture; what they need comes in
    // through the start tick.
    const char* name;
    // Waits kTimeout ticks in some way; true when the outcome was the expected one.
    bool (*wait)(uint32_t start);
};

const TimedWaitCase kWaits[] = {
    {"DelayTick",
     [](uint32_t) {
         rova_delay_tick(kTimeout);
         return true;
     }},
    {"DelayMs",
     [](uint32_t) {
         // The case expects 50 elapsed ticks from 49 ms, so the millisecond delay has to last one
         // tick longer than the number asked for.
         rova_delay_ms(kTimeout - 1);
         return true;
     }},
    {"DelayUntil", [](uint32_t start) { return rova_delay_until_tick(start + kTimeout) == RovaStatusOk; }},
    {"QueueGet",
     [](uint32_t) {
         RovaMessageQueue* q = rova_message_queue_alloc(1, 4);
         uint32_t v;
         bool ok = rova_message_queue_get(q, &v, kTimeout) == RovaStatusErrorTimeout;
         rova_message_queue_free(q);
         return ok;
     }},
    {"SemaphoreAcquire",
     [](uint32_t) {
         RovaSemaphore* s = rova_semaphore_alloc(1, 0);
         bool ok = rova_semaphore_acquire(s, kTimeout) == RovaStatusErrorTimeout;
         rova_semaphore_free(s);
         return ok;
     }},
    {"MutexAcquire",
     [](uint32_t) {
         // A normal mutex is not taken twice, not even by its holder.
         RovaMutex* m = rova_mutex_alloc(RovaMutexTypeNormal);
         rova_mutex_acquire(m, 0);
         bool ok = rova_mutex_acquire(m, kTimeout) == RovaStatusErrorTimeout;
         rova_mutex_release(m);
         rova_mutex_free(m);
         return ok;
     }},
    {"EventFlagWait",
     [](uint32_t) {
         RovaEventFlag* f = rova_event_flag_alloc();
         // The wait returns flags or an error in one unsigned value, so the status is cast before
         // it is compared.
         bool ok = rova_event_flag_wait(f, 1, RovaFlagWaitAny, kTimeout) == (uint32_t)RovaStatusErrorTimeout;
         rova_event_flag_free(f);
         return ok;
     }},
    {"ThreadFlagsWait",
     [](uint32_t) { return rova_thread_flags_wait(1, RovaFlagWaitAny, kTimeout) == (uint32_t)RovaStatusErrorTimeout; }},
    {"StreamReceive",
     [](uint32_t) {
         RovaStreamBuffer* s = rova_stream_buffer_alloc(4, 1);
         char c;
         bool ok = rova_stream_buffer_receive(s, &c, 1, kTimeout) == 0;
         rova_stream_buffer_free(s);
         return ok;
     }},
};

class TickWrapWait : public TickWrap, public testing::WithParamInterface<TimedWaitCase> {};

TEST_P(TickWrapWait, LastsExactlyItsTicksAcrossTheWrap) {
    ktest::run([] {
        go_before_wrap(kBeforeWrap);
        // Starts at 0xFFFFFFEC and must end at tick 30: the subtraction gives 50 although 30 is
        // the smaller number. Equality leaves no slack, which virtual time makes possible.
        uint32_t start = rova_get_tick();
        EXPECT_TRUE(GetParam().wait(start));
        uint32_t end = rova_get_tick();
        EXPECT_EQ(end - start, kTimeout);
        EXPECT_LT(end, start); // the counter did wrap
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    TickWrapWait,
    testing::ValuesIn(kWaits),
    ktest::CaseName());

// At 0xFFFFFFEC the target 30 ticks back is refused without sleeping, while tick 5 is accepted
// although it is numerically far below now. A plain comparison of the two numbers would take tick
// 5 for the past.
TEST_F(TickWrap, DelayUntilJudgesThePastBySignedDistance) {
    ktest::run([] {
        go_before_wrap(kBeforeWrap);
        uint32_t now = rova_get_tick();
        EXPECT_EQ(rova_delay_until_tick(now - 30), RovaStatusErrorParameter);
        EXPECT_EQ(rova_get_tick(), now);
        EXPECT_EQ(rova_delay_until_tick(5), RovaStatusOk); // past the wrap, 25 ahead
        EXPECT_EQ(rova_get_tick(), 5u);
    });
}

TEST_F(TickWrap, ThreadFlagsWaitKeepsItsDeadlineWhenBitsArriveAcrossTheWrap) {
    ktest::run([] {
        go_before_wrap(kBeforeWrap);
        struct Ctx {
            RovaThreadId target;
        } ctx{rova_thread_get_current_id()};
        RovaThread* setter = rova_thread_alloc_ex(
            "Setter",
            2048,
            [](void* context) -> int32_t {
                RovaThreadId target = static_cast<Ctx*>(context)->target;
                rova_delay_tick(10);
                rova_thread_flags_set(target, 0x1);
                rova_delay_tick(20); // now past the wrap
                rova_thread_flags_set(target, 0x4);
                return 0;
            },
            &ctx);
        rova_thread_set_priority(setter, RovaThreadPriorityLow);
        rova_thread_start(setter);
        uint32_t start = rova_get_tick();
        // Nothing sets bit 1, so the wait for both bits has to time out. Bit 0 wakes it about 10
        // ticks in; if it then began its 50 ticks afresh, the elapsed time would come to about 60.
        EXPECT_EQ(rova_thread_flags_wait(0x3, RovaFlagWaitAll, kTimeout), (uint32_t)RovaStatusErrorTimeout);
        EXPECT_EQ(rova_get_tick() - start, kTimeout);
        // Bit 0 went with the wake-up that saw it; bit 2 was not asked for.
        EXPECT_EQ(rova_thread_flags_get(), 0x4u);
        // The setter reads ctx from this stack frame, so it is joined before the frame ends.
        ktest::join_free(setter);
    });
}

void record_tick(void* context) {
    static_cast<std::vector<uint32_t>*>(context)->push_back(rova_get_tick());
}

TEST_F(TickWrap, TimersExpireAcrossTheWrap) {
    ktest::run([] {
        go_before_wrap(kBeforeWrap);
        uint32_t start = rova_get_tick();
        std::vector<uint32_t> once_ticks;
        std::vector<uint32_t> periodic_ticks;
        RovaTimer* once = rova_timer_alloc(record_tick, RovaTimerTypeOnce, &once_ticks);
        RovaTimer* periodic = rova_timer_alloc(record_tick, RovaTimerTypePeriodic, &periodic_ticks);
        rova_timer_start(once, kTimeout);
        rova_timer_start(periodic, 15);
        rova_timer_flush();
        EXPECT_EQ(rova_timer_get_expire_time(once), start + kTimeout);
        EXPECT_LT(rova_timer_get_expire_time(once), start);
        // One tick past the single shot at 50 lets its callback run, and stopping at 51 comes
        // before the periodic timer's fourth expiry at 60. That leaves the three at 15, 30 and 45,
        // the first before the wrap and the others after it.
        rova_delay_tick(kTimeout + 1);
        rova_timer_stop(periodic);
        EXPECT_EQ(once_ticks, std::vector<uint32_t>{start + kTimeout});
        EXPECT_EQ(periodic_ticks, (std::vector<uint32_t>{start + 15, start + 30, start + 45}));
        rova_timer_free(once);
        rova_timer_free(periodic);
    });
}

} // namespace
