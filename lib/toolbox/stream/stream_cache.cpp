/*
 * Keeps a block of bytes in memory between a caller and an underlying stream, with one offset
 * shared by reading and writing. The offset stays at or below the valid size, and the valid size
 * at or below the capacity; reads, writes and seeks are clamped to keep this. Filling replaces the
 * content, and flushing leaves it marked valid, so the caller decides when to flush and when to
 * drop.
 */
#include "lib/toolbox/stream/stream_cache.h"

#include <string.h>

#include "rova/core/memmgr.h"

extern "C" {

StreamCache* stream_cache_alloc(void) {
    StreamCache* cache = static_cast<StreamCache*>(rova_malloc(sizeof(StreamCache)));
    stream_cache_drop(cache);
    return cache;
}

void stream_cache_free(StreamCache* cache) {
    rova_free(cache);
}

void stream_cache_drop(StreamCache* cache) {
    cache->data_size = 0;
    cache->position = 0;
}

bool stream_cache_at_end(const StreamCache* cache) {
    return cache->position == cache->data_size;
}

size_t stream_cache_data_size(const StreamCache* cache) {
    return cache->data_size;
}

size_t stream_cache_pos(const StreamCache* cache) {
    return cache->position;
}

size_t stream_cache_fill(StreamCache* cache, Stream* stream) {
    cache->data_size = stream_read(stream, cache->data, STREAM_CACHE_SIZE);
    cache->position = 0;
    return cache->data_size;
}

bool stream_cache_flush(StreamCache* cache, Stream* stream) {
    // Starts at the first cached byte, not at `position`, so `stream` has to stand where the
    // window begins.
    return stream_write(stream, cache->data, cache->data_size) == cache->data_size;
}

size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size) {
    size_t count = cache->data_size - cache->position;
    if(count > size) count = size;
    memcpy(data, cache->data + cache->position, count);
    cache->position += count;
    return count;
}

size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size) {
    // At position 1000, a write of 100 bytes stores 24; the caller has to handle the rest.
    size_t count = STREAM_CACHE_SIZE - cache->position;
    if(count > size) count = size;
    memcpy(cache->data + cache->position, data, count);
    cache->position += count;
    if(cache->data_size < cache->position) cache->data_size = cache->position;
    return count;
}

int32_t stream_cache_seek(StreamCache* cache, int32_t offset) {
    int64_t low = -(int64_t)cache->position;
    int64_t high = (int64_t)cache->data_size - (int64_t)cache->position;
    // With 300 valid bytes and position 100, an offset of 500 moves 200.
    int64_t moved = offset < low ? low : (offset > high ? high : offset);
    cache->position = (size_t)((int64_t)cache->position + moved);
    return (int32_t)moved;
}

} // extern "C"
