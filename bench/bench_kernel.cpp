/**
 * Cost of a task-to-task round trip on the host kernel, each beside its peers
 * measured on the same number of round trips in the same iteration:
 * - a message queue request and reply between two tasks,
 * - a service call with an API lock (flag allocated, request queued, service
 *   sets the flag, caller waits and frees it);
 * peers: a raw swapcontext ping-pong between two contexts (the floor for a
 * user-space switch) and a std::mutex/std::condition_variable ping-pong
 * between two host threads (what a thread-per-task port pays).
 * The kernel runs on real time; the firmware side is timed inside a task.
 */
#include <benchmark/benchmark.h>
#include <ucontext.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "rova/rova.h"
#include "bench_support.h"
#include "tests/support/kernel_fixture.h"

namespace {

using bench::boot_real_time;
using bench::Clock;
using bench::kStop;

constexpr int kBatch = 2000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Peers ---------------------------------------------------------------------

struct SwapPair {
    ucontext_t main_ctx;
    ucontext_t echo_ctx;
    int turns = 0;
};
SwapPair* g_swap = nullptr;

void swap_echo() {
    for(;;) {
        g_swap->turns++;
        swapcontext(&g_swap->echo_ctx, &g_swap->main_ctx);
    }
}

double swapcontext_round_trips(int count) {
    static char stack[64 * 1024];
    SwapPair pair;
    g_swap = &pair;
    getcontext(&pair.echo_ctx);
    pair.echo_ctx.uc_stack.ss_sp = stack;
    pair.echo_ctx.uc_stack.ss_size = sizeof(stack);
    pair.echo_ctx.uc_link = nullptr;
    makecontext(&pair.echo_ctx, swap_echo, 0);
    auto start = Clock::now();
    for(int i = 0; i < count; i++)
        swapcontext(&pair.main_ctx, &pair.echo_ctx);
    double seconds = seconds_since(start);
    if(pair.turns != count) abort();
    return seconds;
}

double condvar_round_trips(int count) {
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
        for(int i = 0; i < count; i++) {
            turn = 1;
            cv.notify_all();
            cv.wait(lock, [&] { return turn == 0; });
        }
    }
    double seconds = seconds_since(start);
    {
        std::lock_guard<std::mutex> lock(mutex);
        turn = -1;
    }
    cv.notify_all();
    echo.join();
    return seconds;
}

// Runs the firmware batch and both peers in every iteration; reports each
// per round trip and the firmware's ratio to each peer.
void run_with_peers(benchmark::State& state, const std::function<double()>& firmware_batch) {
    boot_real_time();
    double own = 0, swap = 0, condvar = 0;
    for(auto _ : state) {
        double seconds = firmware_batch();
        own += seconds;
        swap += swapcontext_round_trips(kBatch);
        condvar += condvar_round_trips(kBatch);
        state.SetIterationTime(seconds);
    }
    const double trips = (double)state.iterations() * kBatch;
    state.counters["us"] = own * 1e6 / trips;
    state.counters["swapctx_us"] = swap * 1e6 / trips;
    state.counters["x_swapctx"] = own / swap;
    state.counters["condvar_us"] = condvar * 1e6 / trips;
    state.counters["x_condvar"] = own / condvar;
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

double message_queue_batch() {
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
        seconds = seconds_since(start);
        uint32_t stop = kStop;
        rova_message_queue_put(echo.requests, &stop, RovaWaitForever);
        rova_thread_join(thread);
        rova_thread_free(thread);
        rova_message_queue_free(echo.requests);
        rova_message_queue_free(echo.replies);
    });
    return seconds;
}

void BM_KernelMessageQueueRoundTrip(benchmark::State& state) {
    run_with_peers(state, message_queue_batch);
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

double api_lock_batch() {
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
        seconds = seconds_since(start);
        RovaApiLock stop = nullptr;
        rova_message_queue_put(requests, &stop, RovaWaitForever);
        rova_thread_join(thread);
        rova_thread_free(thread);
        rova_message_queue_free(requests);
    });
    return seconds;
}

void BM_KernelApiLockRoundTrip(benchmark::State& state) {
    run_with_peers(state, api_lock_batch);
}
BENCHMARK(BM_KernelApiLockRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
