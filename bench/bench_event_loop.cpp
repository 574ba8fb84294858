/**
 * Cost of the event loop and of publish-subscribe on the host kernel:
 * - a publish to 1 and to 8 subscribers (callbacks that only count), beside
 *   a mutex-guarded loop over the same callbacks,
 * - a queue message round trip between two threads that each run an event
 *   loop (request dispatched in one loop, reply in the other), beside the
 *   same round trip on the raw port queues, so the loop's own share can be
 *   read off (the kernel-layer queue round trip is in bench_kernel).
 * Ours and the peer run alternately in each iteration.
 * The kernel runs on real time; each iteration times a batch inside a
 * firmware thread and reports it with manual timing.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include "rova/core/event_loop.h"
#include "rova/core/pubsub.h"
#include "rova/port/kport.h"
#include "rova/rova.h"
#include "bench_peer.h"
#include "bench_support.h"
#include "tests/support/kernel_fixture.h"

namespace {

using bench::boot_real_time;
using bench::kStop;
using bench::PeerPair;
using bench::report;

constexpr int kBatch = 2000;
// Thread hand-offs on a shared machine vary from run to run: the median of
// many repetitions is the figure to read.
#define REPEATED MinTime(0.2)->Repetitions(15)->ReportAggregatesOnly(true)
constexpr int kPublishBatch = 20000;

// ---- Publish ---------------------------------------------------------------------------

// The peer: what a hand-written observer list does, a mutex and a loop of calls.
struct PlainObservers {
    std::mutex mutex;
    void (*callbacks[8])(const void*, void*);
    void* contexts[8];
    int count = 0;
    void publish(const void* message) {
        std::lock_guard<std::mutex> lock(mutex);
        for(int i = 0; i < count; i++) callbacks[i](message, contexts[i]);
    }
};

void BM_PubSubPublish(benchmark::State& state) {
    boot_real_time();
    const int subscribers = (int)state.range(0);
    PeerPair pair;
    for(auto _ : state) {
        double seconds = 0;
        kernel_test_run([&] {
            RovaPubSub* pubsub = rova_pubsub_alloc();
            RovaPubSubSubscription* subs[8];
            uint32_t counter = 0;
            auto count = [](const void*, void* context) { (*static_cast<uint32_t*>(context))++; };
            PlainObservers plain;
            for(int i = 0; i < subscribers; i++) {
                subs[i] = rova_pubsub_subscribe(pubsub, count, &counter);
                plain.callbacks[plain.count] = count;
                plain.contexts[plain.count++] = &counter;
            }
            uint32_t message = 1;
            seconds = pair.round(
                [&] {
                    for(int i = 0; i < kPublishBatch; i++) rova_pubsub_publish(pubsub, &message);
                },
                [&] {
                    for(int i = 0; i < kPublishBatch; i++) plain.publish(&message);
                });
            benchmark::DoNotOptimize(counter);
            for(int i = 0; i < subscribers; i++) rova_pubsub_unsubscribe(pubsub, subs[i]);
            rova_pubsub_free(pubsub);
        });
        state.SetIterationTime(seconds);
    }
    report(state, kPublishBatch, "per_publish");
    pair.report(state, "mutex_loop", kPublishBatch);
}
BENCHMARK(BM_PubSubPublish)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->REPEATED;

// ---- Round trip through two event loops -----------------------------------------------

struct LoopEcho {
    RovaMessageQueue* requests;
    RovaMessageQueue* replies;
    RovaEventLoop* loop;
};

void echo_on_request(void* object, void* context) {
    LoopEcho* echo = static_cast<LoopEcho*>(context);
    uint32_t v = 0;
    rova_message_queue_get(static_cast<RovaMessageQueue*>(object), &v, 0);
    if(v == kStop) {
        rova_event_loop_stop(echo->loop);
        return;
    }
    v++;
    rova_message_queue_put(echo->replies, &v, RovaWaitForever);
}

int32_t loop_echo_thread(void* context) {
    LoopEcho* echo = static_cast<LoopEcho*>(context);
    echo->loop = rova_event_loop_alloc();
    rova_event_loop_subscribe_message_queue(echo->loop, echo->requests, RovaEventLoopEventIn, echo_on_request, echo);
    rova_event_loop_run(echo->loop);
    rova_event_loop_unsubscribe(echo->loop, echo->requests);
    rova_event_loop_free(echo->loop);
    return 0;
}

struct LoopCaller {
    LoopEcho* echo;
    RovaEventLoop* loop;
    uint32_t sent;
};

void caller_on_reply(void* object, void* context) {
    LoopCaller* caller = static_cast<LoopCaller*>(context);
    uint32_t v = 0;
    rova_message_queue_get(static_cast<RovaMessageQueue*>(object), &v, 0);
    benchmark::DoNotOptimize(v);
    if(caller->sent == (uint32_t)kBatch) {
        rova_event_loop_stop(caller->loop);
        return;
    }
    v = caller->sent++;
    rova_message_queue_put(caller->echo->requests, &v, RovaWaitForever);
}

// One batch of round trips through the two loops; runs in a firmware thread.
void loop_round_trips() {
    LoopEcho echo{rova_message_queue_alloc(1, sizeof(uint32_t)), rova_message_queue_alloc(1, sizeof(uint32_t)), nullptr};
    RovaThread* thread = rova_thread_alloc_ex("Echo", 2048, loop_echo_thread, &echo);
    rova_thread_start(thread);
    LoopCaller caller{&echo, rova_event_loop_alloc(), 0};
    rova_event_loop_subscribe_message_queue(caller.loop, echo.replies, RovaEventLoopEventIn, caller_on_reply, &caller);
    uint32_t v = caller.sent++;
    rova_message_queue_put(echo.requests, &v, RovaWaitForever);
    rova_event_loop_run(caller.loop);
    rova_event_loop_unsubscribe(caller.loop, echo.replies);
    rova_event_loop_free(caller.loop);
    uint32_t stop = kStop;
    rova_message_queue_put(echo.requests, &stop, RovaWaitForever);
    rova_thread_join(thread);
    rova_thread_free(thread);
    rova_message_queue_free(echo.requests);
    rova_message_queue_free(echo.replies);
}

// The kernel-layer queue round trip is BM_KernelMessageQueueRoundTrip in bench_kernel.

// ---- Same round trip on the raw port queues ------------------------------------------------

struct PortEcho {
    KPortQueueStatic request_storage;
    KPortQueueStatic reply_storage;
    uint32_t request_slot;
    uint32_t reply_slot;
    KPortQueueHandle requests;
    KPortQueueHandle replies;
};

int32_t port_echo_thread(void* context) {
    PortEcho* echo = static_cast<PortEcho*>(context);
    for(;;) {
        uint32_t v = 0;
        kport_queue_receive(echo->requests, &v, KPORT_WAIT_FOREVER);
        if(v == kStop) return 0;
        v++;
        kport_queue_send(echo->replies, &v, KPORT_WAIT_FOREVER);
    }
}

// The same batch on the raw port queues: the loop's own share is the difference.
void port_round_trips() {
    PortEcho* echo = static_cast<PortEcho*>(rova_calloc(1, sizeof(PortEcho)));
    echo->requests = kport_queue_create_static(
        1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(&echo->request_slot), &echo->request_storage);
    echo->replies = kport_queue_create_static(
        1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(&echo->reply_slot), &echo->reply_storage);
    RovaThread* thread = rova_thread_alloc_ex("Echo", 2048, port_echo_thread, echo);
    rova_thread_start(thread);
    for(uint32_t i = 0; i < (uint32_t)kBatch; i++) {
        uint32_t v = i;
        kport_queue_send(echo->requests, &v, KPORT_WAIT_FOREVER);
        kport_queue_receive(echo->replies, &v, KPORT_WAIT_FOREVER);
        benchmark::DoNotOptimize(v);
    }
    uint32_t stop = kStop;
    kport_queue_send(echo->requests, &stop, KPORT_WAIT_FOREVER);
    rova_thread_join(thread);
    rova_thread_free(thread);
    kport_queue_delete(echo->requests);
    kport_queue_delete(echo->replies);
    rova_free(echo);
}

// Round trips through two event loops beside the raw port queues, alternately.
void BM_EventLoopQueueRoundTrip(benchmark::State& state) {
    boot_real_time();
    PeerPair pair;
    for(auto _ : state) {
        double seconds = 0;
        kernel_test_run([&] { seconds = pair.round(loop_round_trips, port_round_trips); });
        state.SetIterationTime(seconds);
    }
    report(state, kBatch, "per_round_trip");
    pair.report(state, "port_queue", kBatch);
}
BENCHMARK(BM_EventLoopQueueRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->REPEATED;

} // namespace

BENCHMARK_MAIN();
