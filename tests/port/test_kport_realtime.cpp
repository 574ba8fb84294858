// The host kernel on real time: the tick follows the wall clock, sleepers are
// woken by the tick source while another task runs, and an interrupt ends a
// timed wait early. Only lower bounds on time are checked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rova/port/kport.h"
#include "targets/host/kernel/kport_host.h"
#include "rova/rova.h"
#include "tests/support/kernel_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

class RealTime : public testing::Test {
protected:
    void SetUp() override {
        KernelTestOptions options;
        options.virtual_time = false;
        ktest::boot(options);
    }
};

long elapsed_ms(Clock::time_point since) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

TEST_F(RealTime, DelayFollowsTheWallClock) {
    ktest::run([] {
        auto wall = Clock::now();
        uint32_t start = rova_get_tick();
        rova_delay_tick(20);
        EXPECT_GE(rova_get_tick() - start, 20u);
        EXPECT_GE(elapsed_ms(wall), 19);
    });
}

TEST_F(RealTime, TimedWaitEndsAtItsTimeout) {
    ktest::run([] {
        RovaSemaphore* s = rova_semaphore_alloc(1, 0);
        uint32_t start = rova_get_tick();
        EXPECT_EQ(rova_semaphore_acquire(s, 15), RovaStatusErrorTimeout);
        EXPECT_GE(rova_get_tick() - start, 15u);
        rova_semaphore_free(s);
    });
}

TEST_F(RealTime, InterruptEndsATimedWaitEarly) {
    ktest::run([] {
        RovaMessageQueue* q = rova_message_queue_alloc(1, sizeof(uint32_t));
        uint32_t start = rova_get_tick();
        {
            ktest::LaterIsr isr([q] {
                uint32_t v = 5;
                rova_message_queue_put(q, &v, 0);
            });
            uint32_t v = 0;
            EXPECT_EQ(rova_message_queue_get(q, &v, 5000), RovaStatusOk);
            EXPECT_EQ(v, 5u);
        }
        EXPECT_LT(rova_get_tick() - start, 5000u);
        rova_message_queue_free(q);
    });
}

TEST_F(RealTime, TimerFiresInTheTimerThread) {
    ktest::run([] {
        std::atomic<uint32_t> fired_at{0};
        RovaTimer* t = rova_timer_alloc(
            [](void* context) { static_cast<std::atomic<uint32_t>*>(context)->store(rova_get_tick()); },
            RovaTimerTypeOnce,
            &fired_at);
        uint32_t start = rova_get_tick();
        rova_timer_start(t, 10);
        rova_delay_tick(30);
        EXPECT_NE(fired_at.load(), 0u);
        EXPECT_GE(fired_at.load() - start, 10u);
        rova_timer_free(t);
    });
}

TEST_F(RealTime, TickWakesAHigherSleeperWhileALowerThreadKeepsRunning) {
    ktest::run([] {
        std::atomic<bool> woke{false};
        RovaThread* sleeper = rova_thread_alloc_ex(
            "Sleeper",
            2048,
            [](void* context) -> int32_t {
                rova_delay_tick(5);
                static_cast<std::atomic<bool>*>(context)->store(true);
                return 0;
            },
            &woke);
        rova_thread_set_priority(sleeper, RovaThreadPriorityHigh);
        rova_thread_start(sleeper);
        // Never blocks: only the tick can hand the CPU to the sleeper, at one of these kernel calls.
        RovaSemaphore* s = rova_semaphore_alloc(1, 0);
        auto wall = Clock::now();
        while(!woke.load() && elapsed_ms(wall) < 2000) {
            EXPECT_EQ(rova_semaphore_acquire(s, 0), RovaStatusErrorResource);
        }
        EXPECT_TRUE(woke.load());
        rova_semaphore_free(s);
        ktest::join_free(sleeper);
    });
}

// The idle runner first watches for work, then sleeps. An interrupt that
// comes just before, during or just after the watch must wake the waiter; a
// lost wake-up would leave it asleep until some later interrupt.
TEST_F(RealTime, InterruptsAroundTheIdleWatchAreNeverMissed) {
    ktest::run([] {
        constexpr int kGives = 300;
        RovaSemaphore* s = rova_semaphore_alloc(1, 0);
        std::atomic<int> taken{0};
        std::atomic<int> stuck{-1};
        kport_isr_source_add();
        std::thread source([&] {
            for(int i = 0; i < kGives && stuck < 0; i++) {
                // 0 to 300 us: on both sides of the watch.
                std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 300));
                kernel_test_isr([&] { rova_semaphore_release(s); });
                // No other interrupt comes until this one was taken.
                const auto deadline = Clock::now() + std::chrono::seconds(5);
                while(taken.load() <= i && Clock::now() < deadline)
                    std::this_thread::yield();
                if(taken.load() <= i) stuck = i;
            }
            kport_isr_source_remove();
            // Lets the waiter go if it is stuck.
            kernel_test_isr([&] { rova_semaphore_release(s); });
        });
        while(taken.load() < kGives && stuck.load() < 0) {
            if(rova_semaphore_acquire(s, RovaWaitForever) == RovaStatusOk) taken++;
        }
        source.join();
        EXPECT_EQ(stuck.load(), -1) << "interrupt " << stuck.load() << " woke nobody";
        EXPECT_EQ(taken.load(), kGives);
        rova_semaphore_free(s);
    });
}

// Interrupt lines the runner takes itself. One line for the whole file:
// lines are never removed, and each test boots the kernel afresh.
struct LineProbe {
    std::atomic<int> runs{0};
    std::atomic<bool> in_isr{false};
    std::atomic<uint32_t> exception{0};
    RovaSemaphore* wake = nullptr;
};

LineProbe probe;

int probe_line() {
    static const int line = kport_irq_line_register(
        [](void*) {
            probe.runs++;
            probe.in_isr = kport_in_isr();
            probe.exception = kport_isr_exception_number();
            if(probe.wake) rova_semaphore_release(probe.wake);
        },
        nullptr,
        42);
    return line;
}

void pend_from_host_thread(int line) {
    std::thread([line] { kport_irq_line_pend(line); }).join();
}

TEST_F(RealTime, APendedLineRunsAsItsInterruptAndWakesAWaiter) {
    ktest::run([] {
        const int line = probe_line();
        probe.runs = 0;
        probe.wake = rova_semaphore_alloc(1, 0);
        kport_isr_source_add();
        // The waiter blocks, the runner idles: the idle runner takes the line.
        std::thread host([line] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            kport_irq_line_pend(line);
        });
        EXPECT_EQ(rova_semaphore_acquire(probe.wake, 5000), RovaStatusOk);
        host.join();
        kport_isr_source_remove();
        EXPECT_EQ(probe.runs.load(), 1);
        EXPECT_TRUE(probe.in_isr.load());
        EXPECT_EQ(probe.exception.load(), 42u);
        rova_semaphore_free(probe.wake);
        probe.wake = nullptr;
    });
}

TEST_F(RealTime, APendedLineWaitsForTheCriticalSectionAndRunsOnceForTwoPends) {
    ktest::run([] {
        const int line = probe_line();
        probe.runs = 0;
        {
            RovaCriticalGuard guard;
            pend_from_host_thread(line);
            pend_from_host_thread(line);
            // A kernel call inside the section does not take it either.
            RovaSemaphore* s = rova_semaphore_alloc(1, 1);
            EXPECT_EQ(rova_semaphore_acquire(s, 0), RovaStatusOk);
            rova_semaphore_free(s);
            EXPECT_EQ(probe.runs.load(), 0);
        }
        EXPECT_EQ(probe.runs.load(), 1);
        // And a kernel call of a running task takes the next one.
        pend_from_host_thread(line);
        rova_thread_yield();
        EXPECT_EQ(probe.runs.load(), 2);
    });
}

} // namespace
