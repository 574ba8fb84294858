/**
 * One fuzz case for the compression layer, shared by the libFuzzer target and
 * the corpus replay in the unit test.
 *
 * Bytes 0-2 choose sizes and codec parameters; the rest is the input, handed
 * to every decoder in a heap block of its exact size so that a read past it
 * is caught by the address sanitizer. Invariants that fail abort.
 */
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "lib/heatshrink/heatshrink_decoder.h"
#include "lib/toolbox/compress.h"

#define COMPRESS_FUZZ_REQUIRE(condition)                                                      \
    do {                                                                                       \
        if(!(condition)) {                                                                     \
            fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                           \
        }                                                                                      \
    } while(0)

namespace compress_fuzz {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t position;
    size_t piece;
};

inline int32_t source_read(void* context, uint8_t* buffer, size_t size) {
    auto* source = static_cast<Source*>(context);
    size_t n = source->size - source->position;
    if(n > size) n = size;
    if(n > source->piece) n = source->piece;
    memcpy(buffer, source->data + source->position, n);
    source->position += n;
    return static_cast<int32_t>(n);
}

struct Sink {
    size_t written;
    size_t limit;
};

inline int32_t sink_write(void* context, uint8_t* buffer, size_t size) {
    (void)buffer;
    auto* sink = static_cast<Sink*>(context);
    sink->written += size;
    /* Refuses beyond the limit, as a full file would. */
    return sink->written > sink->limit ? 0 : static_cast<int32_t>(size);
}

/* Heap copy of exactly `size` bytes (at least one byte is allocated). */
inline std::unique_ptr<uint8_t[]> exact_copy(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if(size) memcpy(copy.get(), data, size);
    return copy;
}

/* Uninitialised heap block of exactly `size` bytes (at least one). */
inline std::unique_ptr<uint8_t[]> exact_buffer(size_t size) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[size ? size : 1]);
}

inline void run_one(const uint8_t* data, size_t size) {
    if(size < 3) return;
    const uint8_t p0 = data[0], p1 = data[1], p2 = data[2];
    const uint8_t* body = data + 3;
    const size_t n = size - 3;
    const size_t out_size = (p0 | (p1 << 8)) % 2048;

    /* Codec parameters kept small enough for the firmware heap and to bound
     * the expansion a stream can ask for. */
    CompressConfigHeatshrink config = {
        .window_sz2 = static_cast<uint16_t>(4 + p2 % 8),
        .lookahead_sz2 = 0,
        .input_buffer_sz = static_cast<uint16_t>(1 + p1 % 64),
    };
    config.lookahead_sz2 = static_cast<uint16_t>(3 + (p2 >> 3) % (config.window_sz2 - 3 < 4 ? config.window_sz2 - 3 : 4));

    /* Block decode of untrusted bytes. */
    {
        auto in = exact_copy(body, n);
        auto out = exact_buffer(out_size);
        Compress* compress = compress_alloc(CompressTypeHeatshrink, &compress_config_heatshrink_default);
        size_t result = 12345;
        const bool ok = compress_decode(compress, in.get(), n, out.get(), out_size, &result);
        COMPRESS_FUZZ_REQUIRE(ok ? result <= out_size : result == 0);
        if(ok && n && body[0] == 0) COMPRESS_FUZZ_REQUIRE(result == n - 1 && !memcmp(out.get(), body + 1, result));
        compress_free(compress);
    }

    /* Frame blob of known length. */
    {
        auto in = exact_copy(body, n);
        CompressIcon* icon = compress_icon_alloc(p0 % 2 ? 1024 : 16);
        uint8_t* bitmap = nullptr;
        size_t bitmap_size = 0;
        const bool ok = compress_icon_decode_sized(icon, in.get(), n, &bitmap, &bitmap_size);
        if(ok) {
            COMPRESS_FUZZ_REQUIRE(bitmap);
            if(body[0] == 0) COMPRESS_FUZZ_REQUIRE(bitmap == in.get() + 1 && bitmap_size == n - 1);
            else COMPRESS_FUZZ_REQUIRE(bitmap_size <= (p0 % 2 ? 1028u : 20u));
        } else {
            COMPRESS_FUZZ_REQUIRE(!bitmap && bitmap_size == 0);
        }
        compress_icon_free(icon);
    }

    /* Bare stream through the streamed decoder and the stream decoder. */
    {
        auto in = exact_copy(body, n);
        Compress* compress = compress_alloc(CompressTypeHeatshrink, &config);
        Source source = {in.get(), n, 0, 1 + size_t{p0} % 37};
        Sink sink = {0, out_size};
        (void)compress_decode_streamed(compress, source_read, &source, sink_write, &sink);
        COMPRESS_FUZZ_REQUIRE(source.position <= n);
        compress_free(compress);

        Source stream_source = {in.get(), n, 0, 1 + size_t{p1} % 29};
        CompressStreamDecoder* decoder =
            compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, source_read, &stream_source);
        COMPRESS_FUZZ_REQUIRE(decoder);
        uint8_t piece[97];
        size_t request = 1 + p2 % sizeof(piece);
        /* Each input bit yields at most 64 bytes with these parameters. */
        const size_t bound = 8 * 64 * n + sizeof(piece);
        while(compress_stream_decoder_read(decoder, piece, request)) {
            COMPRESS_FUZZ_REQUIRE(compress_stream_decoder_tell(decoder) <= bound);
            request = 1 + (request * 7) % sizeof(piece);
        }
        COMPRESS_FUZZ_REQUIRE(stream_source.position <= n);
        compress_stream_decoder_free(decoder);
    }

    /* Round trip of the bytes as plain data. */
    {
        auto in = exact_copy(body, n);
        if(n) {
            Compress* compress = compress_alloc(CompressTypeHeatshrink, &config);
            const size_t block_capacity = n + 1 + (p0 & 1 ? 0 : 8);
            auto block = exact_buffer(block_capacity);
            size_t block_size = 0;
            COMPRESS_FUZZ_REQUIRE(compress_encode(compress, in.get(), n, block.get(), block_capacity, &block_size));
            COMPRESS_FUZZ_REQUIRE(block_size <= n + 1);
            auto back = exact_buffer(n);
            size_t back_size = 0;
            COMPRESS_FUZZ_REQUIRE(compress_decode(compress, block.get(), block_size, back.get(), n, &back_size));
            COMPRESS_FUZZ_REQUIRE(back_size == n && !memcmp(back.get(), body, n));
            compress_free(compress);
        }
    }
}

} // namespace compress_fuzz
