/**
 * Firmware heap against the C library's malloc: pairs of malloc and free of
 * mixed sizes with a few blocks held live, so the free list is not trivial.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "rova/core/memmgr.h"

namespace {

constexpr size_t kLive = 64;

/* Sizes of small strings, objects and buffers, as the services allocate. */
constexpr std::array<size_t, 8> kSizes = {16, 24, 100, 12, 256, 40, 1024, 64};

struct FirmwareHeap {
    static void* alloc(size_t size) {
        return rova_malloc(size);
    }
    static void release(void* ptr) {
        rova_free(ptr);
    }
};

struct HostHeap {
    static void* alloc(size_t size) {
        return std::malloc(size);
    }
    static void release(void* ptr) {
        std::free(ptr);
    }
};

template <typename Heap>
void bm_malloc_free_pairs(benchmark::State& state) {
    std::array<void*, kLive> live{};
    uint32_t step = 0;
    for(auto _ : state) {
        const size_t slot = (step * 7U) % kLive;
        Heap::release(live[slot]);
        live[slot] = Heap::alloc(kSizes[step % kSizes.size()]);
        benchmark::DoNotOptimize(live[slot]);
        step++;
    }
    for(void*& ptr : live) {
        Heap::release(ptr);
        ptr = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
}

/* The firmware heap zero-fills every block; the C library pays the same here. */
template <typename Heap>
void bm_calloc_like(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for(auto _ : state) {
        void* ptr = Heap::alloc(size);
        if constexpr(std::is_same_v<Heap, HostHeap>) std::memset(ptr, 0, size);
        benchmark::DoNotOptimize(ptr);
        Heap::release(ptr);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

} // namespace

BENCHMARK(bm_malloc_free_pairs<FirmwareHeap>)->Name("firmware_heap/mixed_pairs");
BENCHMARK(bm_malloc_free_pairs<HostHeap>)->Name("libc_malloc/mixed_pairs");
BENCHMARK(bm_calloc_like<FirmwareHeap>)->Name("firmware_heap/zeroed_pair")->Arg(64)->Arg(4096);
BENCHMARK(bm_calloc_like<HostHeap>)->Name("libc_malloc/zeroed_pair")->Arg(64)->Arg(4096);

BENCHMARK_MAIN();
