/**
 * Shared by the kernel benchmarks: the kernel on real time, and per-item
 * figures from manually timed batches.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "tests/support/kernel_fixture.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Sent in place of a request to end an echo thread.
constexpr uint32_t kStop = 0xFFFFFFFFU;

inline void boot_real_time() {
    KernelTestOptions options;
    options.virtual_time = false;
    kernel_test_boot(options);
}

// Time per item, when every iteration handled `batch` items.
inline void report(benchmark::State& state, int batch, const char* name) {
    state.counters[name] = benchmark::Counter(
        (double)state.iterations() * batch, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace bench
