// Notification sequence start latency: a sequence posted until the first
// change reaches the board's outputs model, beside a message queue round
// trip between two threads in the same run.
#include <benchmark/benchmark.h>

#include "applications/services/notification/notification_app.h"
#include "bench/bench_peer.h"
#include "bench/bench_support.h"
#include "rova/core/kernel.h"
#include "rova/core/message_queue.h"
#include "rova/core/semaphore.h"
#include "rova/core/thread.h"
#include "targets/host/hal/outputs_host.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/notification_fixture.h"

namespace {

struct Echo {
    RovaMessageQueue* to;
    RovaMessageQueue* from;
};

int32_t echo_thread(void* context) {
    Echo* echo = static_cast<Echo*>(context);
    for(;;) {
        uint32_t value;
        rova_message_queue_get(echo->to, &value, RovaWaitForever);
        rova_message_queue_put(echo->from, &value, RovaWaitForever);
    }
}

void BM_NotificationSequenceStart(benchmark::State& state) {
    bench::boot_real_time();
    kernel_test_run([&] {
        NotificationApp* app = notification_test_start();
        notification_message_block(app, &sequence_reset_rgb);
        static RovaSemaphore* changed = rova_semaphore_alloc(1, 0);
        // Called in the service thread at each output change.
        host_outputs_set_listener([](void*) { rova_semaphore_release(changed); }, nullptr);
        static Echo echo = {rova_message_queue_alloc(1, 4), rova_message_queue_alloc(1, 4)};
        rova_thread_start(rova_thread_alloc_ex("BenchEcho", 1024, echo_thread, &echo));
        rova_delay_ms(20);
        while(rova_semaphore_acquire(changed, 0) == RovaStatusOk) {
        }

        bench::PeerPair pair;
        for(auto _ : state) {
            const double ours = pair.round(
                [&] {
                    notification_message(app, &sequence_set_red_255);
                    rova_semaphore_acquire(changed, RovaWaitForever);
                },
                [&] {
                    uint32_t value = 1;
                    rova_message_queue_put(echo.to, &value, RovaWaitForever);
                    rova_message_queue_get(echo.from, &value, RovaWaitForever);
                });
            state.SetIterationTime(ours);
            notification_message_block(app, &sequence_reset_red);
            while(rova_semaphore_acquire(changed, 0) == RovaStatusOk) {
            }
        }
        host_outputs_set_listener(nullptr, nullptr);
        pair.report(state, "queue_round_trip", 1);
    });
}
// Figures in millions of sequences (round trips) a second: the inverse of the latency.
BENCHMARK(BM_NotificationSequenceStart)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
