// LZSS block codec (window 8, look-ahead 4) beside zlib level 1 on the same data,
// timed alternately in the same run. Figures count uncompressed bytes (millions a
// second); "ratio" is our speed over zlib's, size_* the compressed / original size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib/heatshrink/heatshrink_encoder.h"
#include "lib/toolbox/compress.h"
#include "bench_peer.h"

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

// zlib as a caller keeps it: one stream, reset between buffers.
struct ZlibDeflater {
    z_stream z{};
    ZlibDeflater() {
        deflateInit(&z, 1);
    }
    ~ZlibDeflater() {
        deflateEnd(&z);
    }
    size_t run(const Bytes& in, Bytes& out) {
        deflateReset(&z);
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if(deflate(&z, Z_FINISH) != Z_STREAM_END) return 0;
        return out.size() - z.avail_out;
    }
};

struct ZlibInflater {
    z_stream z{};
    ZlibInflater() {
        inflateInit(&z);
    }
    ~ZlibInflater() {
        inflateEnd(&z);
    }
    bool run(const Bytes& in, size_t in_size, Bytes& out) {
        inflateReset(&z);
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in_size);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        return inflate(&z, Z_FINISH) == Z_STREAM_END;
    }
};

// Rounds of a few microseconds are too short to time one by one.
int rounds_for(size_t size) {
    return size < 4096 ? 64 : 4;
}

// Encoding: the codec through its streaming API beside deflate level 1.
void BM_Encode(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    Bytes in = make(kind);
    Bytes ours_out(in.size() * 2 + 16), zlib_out(compressBound(in.size()));
    HeatshrinkEncoder* encoder = heatshrink_encoder_alloc(8, 4);
    ZlibDeflater deflater;
    const int rounds = rounds_for(in.size());
    size_t ours_size = 0, zlib_size = 0;
    bench::PeerPair pair;
    for(auto _ : state) {
        state.SetIterationTime(pair.round(
            [&] {
                for(int r = 0; r < rounds; r++) ours_size = lzss_encode(encoder, in, ours_out);
                benchmark::DoNotOptimize(ours_out.data());
            },
            [&] {
                for(int r = 0; r < rounds; r++) zlib_size = deflater.run(in, zlib_out);
                benchmark::DoNotOptimize(zlib_out.data());
            }));
    }
    heatshrink_encoder_free(encoder);
    state.SetLabel(name_of(kind));
    pair.report(state, "zlib", double(in.size()) * rounds);
    state.counters["size_ours"] = double(ours_size) / double(in.size());
    state.counters["size_zlib"] = double(zlib_size) / double(in.size());
}

// Decoding a block with compress_decode beside inflate of zlib's own stream
// of the same data.
void BM_Decode(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    Bytes in = make(kind);
    // The block as compress_encode makes it: data that does not shrink is
    // stored raw, as zlib stores it in a stored block.
    Compress* compress = compress_alloc(CompressTypeHeatshrink, &compress_config_heatshrink_default);
    Bytes block(in.size() + 1);
    size_t block_size = 0;
    if(!compress_encode(compress, in.data(), in.size(), block.data(), block.size(), &block_size))
        state.SkipWithError("encode failed");
    block.resize(block_size);
    Bytes packed(compressBound(in.size()));
    ZlibDeflater deflater;
    const size_t packed_size = deflater.run(in, packed);
    ZlibInflater inflater;
    Bytes ours_out(in.size()), zlib_out(in.size());
    size_t size = 0;
    if(!compress_decode(compress, block.data(), block.size(), ours_out.data(), ours_out.size(), &size) ||
       ours_out != in || !inflater.run(packed, packed_size, zlib_out) || zlib_out != in)
        state.SkipWithError("decode failed");
    const int rounds = rounds_for(in.size());
    bench::PeerPair pair;
    for(auto _ : state) {
        state.SetIterationTime(pair.round(
            [&] {
                for(int r = 0; r < rounds; r++)
                    compress_decode(compress, block.data(), block.size(), ours_out.data(), ours_out.size(), &size);
                benchmark::DoNotOptimize(ours_out.data());
            },
            [&] {
                for(int r = 0; r < rounds; r++) inflater.run(packed, packed_size, zlib_out);
                benchmark::DoNotOptimize(zlib_out.data());
            }));
    }
    compress_free(compress);
    state.SetLabel(name_of(kind));
    pair.report(state, "zlib", double(in.size()) * rounds);
    state.counters["size_ours"] = double(block_size) / double(in.size());
    state.counters["size_zlib"] = double(packed_size) / double(in.size());
}

#define DATA_SETS DenseRange(Icon1K, Random32K)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)
BENCHMARK(BM_Encode)->DATA_SETS;
BENCHMARK(BM_Decode)->DATA_SETS;

} // namespace

BENCHMARK_MAIN();
