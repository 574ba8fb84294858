// CRC-32 of the toolbox (four bits a step, 64-byte table) beside zlib's crc32 on the same buffer.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "lib/toolbox/crc32_calc.h"

namespace {

const std::vector<uint8_t>& buffer_of(size_t size) {
    static std::vector<uint8_t> buffer;
    if(buffer.size() != size) {
        std::mt19937 generator(42);
        buffer.resize(size);
        for(uint8_t& byte : buffer)
            byte = static_cast<uint8_t>(generator());
    }
    return buffer;
}

void BM_Crc32Toolbox(benchmark::State& state) {
    const std::vector<uint8_t>& buffer = buffer_of(static_cast<size_t>(state.range(0)));
    uint32_t crc = 0;
    for(auto _ : state) {
        crc = crc32_calc_buffer(crc, buffer.data(), buffer.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32Zlib(benchmark::State& state) {
    const std::vector<uint8_t>& buffer = buffer_of(static_cast<size_t>(state.range(0)));
    uLong crc = 0;
    for(auto _ : state) {
        crc = crc32(crc, buffer.data(), static_cast<uInt>(buffer.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 512 bytes is the file block size; 64 KiB a large transfer.
BENCHMARK(BM_Crc32Toolbox)->Arg(512)->Arg(65536);
BENCHMARK(BM_Crc32Zlib)->Arg(512)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
