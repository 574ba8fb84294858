/**
 * Cost of a task-to-task round trip on the host kernel, against the same
 * ping-pong between two plain host threads:
 * - a message queue request and reply between two tasks,
 * - a service call with an API lock (flag allocated, request queued, service
 *   sets the flag, caller waits and frees it),
 * - std::mutex and std::condition_variable between two host threads.
 * The kernel runs on real time; each iteration times a batch of round trips
 * inside a firmware thread and reports it with manual timing.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "rova/rova.h"
#include "bench/bench_support.h"
#include "tests/support/kernel_fixture.h"

namespace {

using bench::boot_real_time;
using bench::Clock;
using bench::kStop;

constexpr int kBatch = 2000;

void report(benchmark::State& state) {
    bench::report(state, kBatch, "per_round_trip");
}

// ---- Message queue: request on one queue, reply on another ------------------

struct Echo {
    RovaMessageQueue* requests;
    RovaMessageQueue* replies;
};

int32_t echo_thread(void* context) {
    Echo* echo = static_cast<Echo*>(context);
    for(;;) {
        uint32_t v = 0;
        rova_message_queue_get(echo->requests, &v, RovaWaitForever);
        if(v == kStop) return 0;
        v++;
        rova_message_queue_put(echo->replies, &v, RovaWaitForever);
    }
}

void BM_KernelMessageQueueRoundTrip(benchmark::State& state) {
    boot_real_time();
    for(auto _ : state) {
        double seconds = 0;
        kernel_test_run([&] {
            Echo echo{rova_message_queue_alloc(1, sizeof(uint32_t)), rova_message_queue_alloc(1, sizeof(uint32_t))};
            RovaThread* thread = rova_thread_alloc_ex("Echo", 2048, echo_thread, &echo);
            rova_thread_start(thread);
            auto start = Clock::now();
            for(uint32_t i = 0; i < (uint32_t)kBatch; i++) {
                uint32_t v = i;
                rova_message_queue_put(echo.requests, &v, RovaWaitForever);
                rova_message_queue_get(echo.replies, &v, RovaWaitForever);
                benchmark::DoNotOptimize(v);
            }
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            uint32_t stop = kStop;
            rova_message_queue_put(echo.requests, &stop, RovaWaitForever);
            rova_thread_join(thread);
            rova_thread_free(thread);
            rova_message_queue_free(echo.requests);
            rova_message_queue_free(echo.replies);
        });
        state.SetIterationTime(seconds);
    }
    report(state);
}
BENCHMARK(BM_KernelMessageQueueRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Service call with an API lock ------------------------------------------------

int32_t service_thread(void* context) {
    RovaMessageQueue* requests = static_cast<RovaMessageQueue*>(context);
    for(;;) {
        RovaApiLock lock = nullptr;
        rova_message_queue_get(requests, &lock, RovaWaitForever);
        if(!lock) return 0;
        api_lock_unlock(lock);
    }
}

void BM_KernelApiLockRoundTrip(benchmark::State& state) {
    boot_real_time();
    for(auto _ : state) {
        double seconds = 0;
        kernel_test_run([&] {
            RovaMessageQueue* requests = rova_message_queue_alloc(4, sizeof(RovaApiLock));
            RovaThread* thread = rova_thread_alloc_ex("Service", 2048, service_thread, requests);
            rova_thread_start(thread);
            auto start = Clock::now();
            for(int i = 0; i < kBatch; i++) {
                RovaApiLock lock = api_lock_alloc_locked();
                rova_message_queue_put(requests, &lock, RovaWaitForever);
                api_lock_wait_unlock_and_free(lock);
            }
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            RovaApiLock stop = nullptr;
            rova_message_queue_put(requests, &stop, RovaWaitForever);
            rova_thread_join(thread);
            rova_thread_free(thread);
            rova_message_queue_free(requests);
        });
        state.SetIterationTime(seconds);
    }
    report(state);
}
BENCHMARK(BM_KernelApiLockRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Host threads: mutex and condition variable ping-pong --------------------------

void BM_HostMutexCondvarRoundTrip(benchmark::State& state) {
    for(auto _ : state) {
        std::mutex mutex;
        std::condition_variable cv;
        int turn = 0; // 0: caller, 1: echo, -1: stop
        std::thread echo([&] {
            std::unique_lock<std::mutex> lock(mutex);
            for(;;) {
                cv.wait(lock, [&] { return turn != 0; });
                if(turn < 0) return;
                turn = 0;
                cv.notify_all();
            }
        });
        auto start = Clock::now();
        {
            std::unique_lock<std::mutex> lock(mutex);
            for(int i = 0; i < kBatch; i++) {
                turn = 1;
                cv.notify_all();
                cv.wait(lock, [&] { return turn == 0; });
            }
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        {
            std::lock_guard<std::mutex> lock(mutex);
            turn = -1;
        }
        cv.notify_all();
        echo.join();
        state.SetIterationTime(seconds);
    }
    report(state);
}
BENCHMARK(BM_HostMutexCondvarRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
