/**
 * The 1024-byte window of a buffered file stream: what was read from the
 * file, or what was written and is not in the file yet.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/toolbox/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STREAM_CACHE_SIZE 1024U

typedef struct {
    uint8_t data[STREAM_CACHE_SIZE];
    size_t data_size; /* bytes valid in data */
    size_t position; /* current offset inside data */
} StreamCache;

StreamCache* stream_cache_alloc(void);
void stream_cache_free(StreamCache* cache);
void stream_cache_drop(StreamCache* cache);
bool stream_cache_at_end(const StreamCache* cache);
size_t stream_cache_data_size(const StreamCache* cache);
size_t stream_cache_pos(const StreamCache* cache);
/* Reads up to a whole cache from `stream`; the position goes to 0. */
size_t stream_cache_fill(StreamCache* cache, Stream* stream);
/* Writes the valid bytes to `stream`; true when all of them went. */
bool stream_cache_flush(StreamCache* cache, Stream* stream);
size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size);
/* At most up to the cache's end; raises the valid size as needed. */
size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size);
/* Clamped to the valid bytes; answers the distance moved. */
int32_t stream_cache_seek(StreamCache* cache, int32_t offset);

#ifdef __cplusplus
}
#endif
