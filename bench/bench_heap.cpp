/**
 * Firmware heap against the C library's malloc, both inside a running task
 * (the kernel runs on real time, so the firmware heap pays its real locking),
 * both zeroing what they hand out as the firmware heap does:
 * - pairs of malloc and free of mixed sizes with a few blocks held live, so
 *   the free list is not trivial;
 * - a malloc and free of one size.
 * Every iteration runs the same batch on both heaps, alternately, and reports
 * each per pair and the ratio.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bench/bench_support.h"
#include "rova/core/memmgr.h"
#include "tests/support/kernel_fixture.h"

namespace {

using bench::Clock;

constexpr size_t kLive = 64;
constexpr int kBatch = 20000;

/* Sizes of small strings, objects and buffers, as the services allocate. */
constexpr std::array<size_t, 8> kSizes = {16, 24, 100, 12, 256, 40, 1024, 64};

struct FirmwareHeap {
    static void* alloc(size_t size) {
        return rova_malloc(size); // zero-filled
    }
    static void release(void* ptr) {
        rova_free(ptr);
    }
};

struct HostHeap {
    static void* alloc(size_t size) {
        void* ptr = std::malloc(size);
        std::memset(ptr, 0, size);
        return ptr;
    }
    static void release(void* ptr) {
        std::free(ptr);
    }
};

template <typename Heap>
double mixed_pairs(int count) {
    std::array<void*, kLive> live{};
    std::array<size_t, kLive> sizes{};
    auto start = Clock::now();
    for(uint32_t step = 0; step < (uint32_t)count; step++) {
        const size_t slot = (step * 7U) % kLive;
        Heap::release(live[slot]);
        sizes[slot] = kSizes[step % kSizes.size()];
        live[slot] = Heap::alloc(sizes[slot]);
        benchmark::DoNotOptimize(live[slot]);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for(void*& ptr : live) {
        Heap::release(ptr);
        ptr = nullptr;
    }
    return seconds;
}

template <typename Heap>
double same_size_pairs(int count, size_t size) {
    auto start = Clock::now();
    for(int i = 0; i < count; i++) {
        void* ptr = Heap::alloc(size);
        benchmark::DoNotOptimize(ptr);
        Heap::release(ptr);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `batch(heap_is_firmware)` runs kBatch pairs in the calling task and returns seconds.
template <typename Batch>
void run_pair(benchmark::State& state, Batch batch) {
    bench::boot_real_time();
    double own = 0, peer = 0;
    for(auto _ : state) {
        double seconds = 0;
        kernel_test_run([&] {
            seconds = batch(true);
            peer += batch(false);
        });
        own += seconds;
        state.SetIterationTime(seconds);
    }
    const double pairs = (double)state.iterations() * kBatch;
    state.counters["ns"] = own * 1e9 / pairs;
    state.counters["libc_ns"] = peer * 1e9 / pairs;
    state.counters["x_libc"] = own / peer;
}

void BM_HeapMixedPairs(benchmark::State& state) {
    run_pair(state, [](bool firmware) {
        return firmware ? mixed_pairs<FirmwareHeap>(kBatch) : mixed_pairs<HostHeap>(kBatch);
    });
}
BENCHMARK(BM_HeapMixedPairs)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HeapZeroedPair(benchmark::State& state) {
    const size_t size = (size_t)state.range(0);
    run_pair(state, [size](bool firmware) {
        return firmware ? same_size_pairs<FirmwareHeap>(kBatch, size) : same_size_pairs<HostHeap>(kBatch, size);
    });
}
BENCHMARK(BM_HeapZeroedPair)->Arg(64)->Arg(4096)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
