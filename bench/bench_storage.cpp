/**
 * Sequential read and write of a 16 MiB file through the storage API, in
 * 512-byte and 64 KiB requests, beside plain POSIX read and write of the
 * same host file in the same run. The POSIX runs come first; each storage
 * run reports its throughput as a ratio "x_posix" of the matching one.
 * The kernel runs on real time; every pass is timed inside a firmware thread.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "applications/entries.h"
#include "applications/services/storage/storage.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "rova/rova.h"
#include "targets/host/hal/board.h"
#include "tests/support/kernel_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 16U * 1024U * 1024U;
constexpr size_t kMaxChunk = 64U * 1024U;
constexpr const char* kApiPath = EXT_PATH("bench.bin");

Storage* g_storage = nullptr;
uint8_t* g_buffer = nullptr; // firmware heap, allocated once
std::map<std::pair<bool, size_t>, double> g_posix_rate; // (write, chunk) -> bytes/s

std::string host_path() {
    return std::string(host_board_config()->sd_dir) + "/bench.bin";
}

void setup() {
    static bool done = false;
    if(done) return;
    done = true;
    KernelTestOptions options;
    options.virtual_time = false;
    kernel_test_boot(options);
    kernel_test_run([] {
        RovaThread* thread = rova_thread_alloc_service("StorageSrv", 3072, storage_srv, nullptr);
        rova_thread_start(thread);
        g_storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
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

void report(benchmark::State& state, bool is_write, size_t chunk, bool posix) {
    state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
    double rate = (double)kFileSize * (double)state.iterations() / state.counters["seconds"].value;
    if(posix) {
        g_posix_rate[{is_write, chunk}] = rate;
    } else {
        auto it = g_posix_rate.find({is_write, chunk});
        if(it != g_posix_rate.end()) state.counters["x_posix"] = rate / it->second;
    }
    state.counters.erase("seconds");
}

double posix_pass(bool is_write, size_t chunk) {
    auto start = Clock::now();
    int fd = is_write ? open(host_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) :
                        open(host_path().c_str(), O_RDONLY | O_CLOEXEC);
    if(fd < 0) abort();
    for(size_t done = 0; done < kFileSize; done += chunk) {
        ssize_t n = is_write ? write(fd, g_buffer, chunk) : read(fd, g_buffer, chunk);
        if(n != (ssize_t)chunk) abort();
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
        for(size_t done = 0; done < kFileSize; done += chunk) {
            size_t n = is_write ? storage_file_write(file, g_buffer, chunk) : storage_file_read(file, g_buffer, chunk);
            if(n != chunk) abort();
        }
        storage_file_close(file);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        storage_file_free(file);
    });
    return seconds;
}

template <bool kWrite, bool kPosix>
void BM_Sequential(benchmark::State& state) {
    setup();
    const size_t chunk = (size_t)state.range(0);
    double total = 0;
    for(auto _ : state) {
        double seconds = kPosix ? posix_pass(kWrite, chunk) : api_pass(kWrite, chunk);
        total += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["seconds"] = total;
    report(state, kWrite, chunk, kPosix);
}

void BM_PosixRead(benchmark::State& state) {
    BM_Sequential<false, true>(state);
}
void BM_StorageRead(benchmark::State& state) {
    BM_Sequential<false, false>(state);
}
void BM_PosixWrite(benchmark::State& state) {
    BM_Sequential<true, true>(state);
}
void BM_StorageWrite(benchmark::State& state) {
    BM_Sequential<true, false>(state);
}

BENCHMARK(BM_PosixRead)->Arg(512)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageRead)->Arg(512)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PosixWrite)->Arg(512)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageWrite)->Arg(512)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
