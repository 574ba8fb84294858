// LZSS block codec (window 8, look-ahead 4) beside zlib level 1 on the same data.
// Throughput counts uncompressed bytes; "ratio" is compressed / original size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib/heatshrink/heatshrink_encoder.h"
#include "lib/toolbox/compress.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum Data { Icon1K, Bitmap32K, Text32K, Random32K };

Bytes make(int kind) {
    std::mt19937 rng(42);
    switch(kind) {
    case Icon1K:
    case Bitmap32K: {
        // Mostly blank 1-bit art with a few shapes.
        Bytes out(kind == Icon1K ? 1024 : 32768, 0);
        for(size_t i = 0; i < out.size(); i++)
            if((i / 16) % 5 == 2 || (i % 128) < (i / 128) % 24) out[i] = static_cast<uint8_t>(0x3C ^ (i & 0x11));
        return out;
    }
    case Text32K: {
        static const char* words[] = {"canvas ", "storage ", "the ", "archive ", "icon ", "frame ", "of ", "\r\n",
                                      "update ", "manifest ", "resources ", "a ", "file ", "folder ", "is ", "to "};
        Bytes out;
        while(out.size() < 32768) {
            const char* w = words[rng() % 16];
            out.insert(out.end(), w, w + strlen(w));
        }
        out.resize(32768);
        return out;
    }
    default: {
        Bytes out(32768);
        for(auto& b : out)
            b = static_cast<uint8_t>(rng());
        return out;
    }
    }
}

const char* name_of(int kind) {
    static const char* names[] = {"icon_1k", "bitmap_32k", "text_32k", "random_32k"};
    return names[kind];
}

// The codec as the block layer drives it: sink, poll into a buffer, finish.
size_t lzss_encode(HeatshrinkEncoder* encoder, const Bytes& in, Bytes& out) {
    heatshrink_encoder_reset(encoder);
    size_t sunk = 0, written = 0, produced = 0;
    while(sunk < in.size()) {
        sunk += heatshrink_encoder_sink(encoder, in.data() + sunk, in.size() - sunk);
        while(heatshrink_encoder_poll(encoder, out.data() + written, out.size() - written, &produced) ==
              HeatshrinkPollMore)
            written += produced;
        written += produced;
    }
    while(heatshrink_encoder_finish(encoder) == HeatshrinkFinishMore) {
        heatshrink_encoder_poll(encoder, out.data() + written, out.size() - written, &produced);
        written += produced;
    }
    return written;
}

void BM_LzssEncode(benchmark::State& state) {
    Bytes in = make(static_cast<int>(state.range(0)));
    Bytes out(in.size() * 2 + 16);
    HeatshrinkEncoder* encoder = heatshrink_encoder_alloc(8, 4);
    size_t size = 0;
    for(auto _ : state) {
        size = lzss_encode(encoder, in, out);
        benchmark::DoNotOptimize(out.data());
    }
    heatshrink_encoder_free(encoder);
    state.SetLabel(name_of(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["ratio"] = double(size) / double(in.size());
}

// A compressed block of the stream, decoded through compress_decode.
void BM_LzssDecode(benchmark::State& state) {
    Bytes in = make(static_cast<int>(state.range(0)));
    Bytes stream(in.size() * 2 + 16);
    HeatshrinkEncoder* encoder = heatshrink_encoder_alloc(8, 4);
    const size_t stream_size = lzss_encode(encoder, in, stream);
    heatshrink_encoder_free(encoder);
    Bytes block = {1, 0, uint8_t(stream_size), uint8_t(stream_size >> 8)};
    block.insert(block.end(), stream.begin(), stream.begin() + long(stream_size));

    Compress* compress = compress_alloc(CompressTypeHeatshrink, &compress_config_heatshrink_default);
    Bytes out(in.size());
    size_t size = 0;
    if(!compress_decode(compress, block.data(), block.size(), out.data(), out.size(), &size) || out != in)
        state.SkipWithError("decode failed");
    for(auto _ : state) {
        compress_decode(compress, block.data(), block.size(), out.data(), out.size(), &size);
        benchmark::DoNotOptimize(out.data());
    }
    compress_free(compress);
    state.SetLabel(name_of(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["ratio"] = double(stream_size) / double(in.size());
}

void BM_ZlibDeflate1(benchmark::State& state) {
    Bytes in = make(static_cast<int>(state.range(0)));
    Bytes out(compressBound(in.size()));
    uLongf size = 0;
    for(auto _ : state) {
        size = out.size();
        compress2(out.data(), &size, in.data(), in.size(), 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(name_of(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["ratio"] = double(size) / double(in.size());
}

void BM_ZlibInflate(benchmark::State& state) {
    Bytes in = make(static_cast<int>(state.range(0)));
    Bytes packed(compressBound(in.size()));
    uLongf packed_size = packed.size();
    compress2(packed.data(), &packed_size, in.data(), in.size(), 1);
    Bytes out(in.size());
    for(auto _ : state) {
        uLongf size = out.size();
        if(uncompress(out.data(), &size, packed.data(), packed_size) != Z_OK) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(name_of(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["ratio"] = double(packed_size) / double(in.size());
}

#define DATA_SETS DenseRange(Icon1K, Random32K)
BENCHMARK(BM_LzssEncode)->DATA_SETS;
BENCHMARK(BM_ZlibDeflate1)->DATA_SETS;
BENCHMARK(BM_LzssDecode)->DATA_SETS;
BENCHMARK(BM_ZlibInflate)->DATA_SETS;

} // namespace

BENCHMARK_MAIN();
