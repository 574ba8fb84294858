/**
 * Sequential read and write of a 16 MiB file through the storage API, in
 * 512-byte and 65535-byte requests (the largest a single request carries),
 * beside plain POSIX read and write of the same host file, alternated pass
 * by pass in the same run; "x_posix" is the storage rate over the POSIX one.
 * The kernel runs on real time; every storage pass is timed inside a task.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>

#include "applications/services/storage/storage.h"
#include "bench/bench_support.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "rova/rova.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/storage_start.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 16U * 1024U * 1024U;
constexpr size_t kMaxChunk = 64U * 1024U;
constexpr const char* kApiPath = EXT_PATH("bench.bin");

Storage* g_storage = nullptr;
uint8_t* g_buffer = nullptr; // firmware heap, allocated once

std::string host_path() {
    return (storage_test::card_dir() / "bench.bin").string();
}

void setup() {
    static bool done = false;
    if(done) return;
    done = true;
    bench::boot_real_time();
    g_storage = storage_test::start();
    kernel_test_run([] {
        g_buffer = static_cast<uint8_t*>(rova_malloc(kMaxChunk));
        for(size_t i = 0; i < kMaxChunk; i++) g_buffer[i] = (uint8_t)(i * 31U);
    });
    // The file the read runs use.
    int fd = open(host_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for(size_t done_bytes = 0; done_bytes < kFileSize; done_bytes += kMaxChunk) {
        if(write(fd, g_buffer, kMaxChunk) != (ssize_t)kMaxChunk) abort();
    }
    close(fd);
}

double posix_pass(bool is_write, size_t chunk) {
    auto start = Clock::now();
    int fd = is_write ? open(host_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) :
                        open(host_path().c_str(), O_RDONLY | O_CLOEXEC);
    if(fd < 0) abort();
    for(size_t done = 0; done < kFileSize;) {
        size_t want = std::min(chunk, kFileSize - done);
        ssize_t n = is_write ? write(fd, g_buffer, want) : read(fd, g_buffer, want);
        if(n != (ssize_t)want) abort();
        done += want;
    }
    close(fd);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double api_pass(bool is_write, size_t chunk) {
    double seconds = 0;
    kernel_test_run([&] {
        File* file = storage_file_alloc(g_storage);
        auto start = Clock::now();
        bool ok = is_write ? storage_file_open(file, kApiPath, FSAM_WRITE, FSOM_CREATE_ALWAYS) :
                             storage_file_open(file, kApiPath, FSAM_READ, FSOM_OPEN_EXISTING);
        if(!ok) abort();
        for(size_t done = 0; done < kFileSize;) {
            size_t want = std::min(chunk, kFileSize - done);
            size_t n = is_write ? storage_file_write(file, g_buffer, want) : storage_file_read(file, g_buffer, want);
            if(n != want) abort();
            done += want;
        }
        storage_file_close(file);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        storage_file_free(file);
    });
    return seconds;
}

// Each iteration passes over the whole file through POSIX and then through
// the storage service, so both see the same page cache and machine load.
template <bool kWrite>
void BM_Sequential(benchmark::State& state) {
    setup();
    const size_t chunk = (size_t)state.range(0);
    double own = 0, peer = 0;
    for(auto _ : state) {
        peer += posix_pass(kWrite, chunk);
        double seconds = api_pass(kWrite, chunk);
        own += seconds;
        state.SetIterationTime(seconds);
    }
    const double bytes = (double)kFileSize * (double)state.iterations();
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["MiB_s"] = bytes / own / (1024.0 * 1024.0);
    state.counters["posix_MiB_s"] = bytes / peer / (1024.0 * 1024.0);
    state.counters["x_posix"] = peer / own;
}

void BM_StorageRead(benchmark::State& state) {
    BM_Sequential<false>(state);
}
void BM_StorageWrite(benchmark::State& state) {
    BM_Sequential<true>(state);
}

// Small requests are the noisier figure: more passes.
BENCHMARK(BM_StorageRead)->Arg(512)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageRead)->Arg(65535)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageWrite)->Arg(512)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageWrite)->Arg(65535)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
