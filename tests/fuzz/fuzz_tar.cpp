/*
 * libFuzzer target for the tar record engine over plain bytes and over the
 * LZSS stream decoder (NIMBAL_FUZZ=ON, clang): archives as a card or an
 * update package may hold them. The first input byte picks the form; a
 * compressed input then gives the window and look-ahead bits. Every member
 * is walked, its data read in odd pieces, and a member looked up by name.
 * The firmware heap and log are the host's, so the address sanitizer sees
 * every buffer's true bounds.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/toolbox/compress.h"
#include "lib/toolbox/tar/tar_engine.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"

namespace {

struct Memory {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int memory_read(void* stream, void* data, unsigned size) {
    auto* memory = static_cast<Memory*>(stream);
    if(size > memory->size - memory->pos) return TarEngineReadFail;
    memcpy(data, memory->data + memory->pos, size);
    memory->pos += size;
    return static_cast<int>(size);
}

int memory_seek(void* stream, unsigned offset) {
    auto* memory = static_cast<Memory*>(stream);
    if(offset > memory->size) return TarEngineSeekFail;
    memory->pos = offset;
    return 0;
}

int nothing_to_close(void* stream) {
    (void)stream;
    return 0;
}

const TarEngineOps memory_ops = {memory_read, nullptr, memory_seek, nothing_to_close};

int32_t source_read(void* context, uint8_t* buffer, size_t size) {
    auto* memory = static_cast<Memory*>(context);
    const size_t left = memory->size - memory->pos;
    if(size > left) size = left;
    memcpy(buffer, memory->data + memory->pos, size);
    memory->pos += size;
    return static_cast<int32_t>(size);
}

struct Decoded {
    CompressStreamDecoder* decoder;
    Memory* source;
};

int decoded_read(void* stream, void* data, unsigned size) {
    auto* decoded = static_cast<Decoded*>(stream);
    return compress_stream_decoder_read(decoded->decoder, static_cast<uint8_t*>(data), size) ? static_cast<int>(size)
                                                                                            : TarEngineReadFail;
}

int decoded_seek(void* stream, unsigned offset) {
    auto* decoded = static_cast<Decoded*>(stream);
    if(offset < compress_stream_decoder_tell(decoded->decoder)) {
        decoded->source->pos = 0;
        compress_stream_decoder_rewind(decoded->decoder);
    }
    return compress_stream_decoder_seek(decoded->decoder, offset) ? 0 : TarEngineSeekFail;
}

const TarEngineOps decoded_ops = {decoded_read, nullptr, decoded_seek, nothing_to_close};

int read_member(TarEngine* engine, const TarEngineHeader* header, void* context) {
    (void)context;
    if(strlen(header->name) > TAR_FULL_NAME_MAX) abort();
    uint8_t piece[700];
    unsigned want = 1;
    while(!tar_engine_data_end(engine)) {
        const int got = tar_engine_read_data(engine, piece, want);
        if(got <= 0) return got < 0 ? got : TarEngineFailure;
        want = want * 3 % sizeof(piece) + 1;
    }
    return 0;
}

void walk(TarEngine* engine) {
    tar_engine_foreach(engine, read_member, nullptr);
    TarEngineHeader header;
    if(tar_engine_find(engine, "a.txt", &header) == TarEngineOk) {
        uint8_t piece[512];
        tar_engine_read_data(engine, piece, sizeof(piece));
    }
}

} // namespace

extern "C" {

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    TarEngine engine;
    if(data[0] % 2 == 0) {
        Memory memory = {data + 1, size - 1, 0};
        tar_engine_init(&engine, &memory_ops, &memory);
        walk(&engine);
        return 0;
    }
    if(size < 3) return 0;
    Memory source = {data + 3, size - 3, 0};
    const CompressConfigHeatshrink config = {data[1], data[2], 64};
    CompressStreamDecoder* decoder = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, source_read, &source);
    if(!decoder) return 0;
    Decoded decoded = {decoder, &source};
    tar_engine_init(&engine, &decoded_ops, &decoded);
    walk(&engine);
    compress_stream_decoder_free(decoder);
    return 0;
}

} // extern "C"
