// A file stream behind a 1024-byte cache, so byte- and line-wise readers do
// not send one storage request per byte. Positions and sizes are logical:
// what the caller would see if the cache were in the file.

#include "lib/toolbox/stream/stream_cache.h"
#include "lib/toolbox/stream/stream_i.h"

#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

// The cache has two modes. With sync_pending false it holds read-ahead, and the file stands at the
// end of the cached data. With it true it holds written data, and the file stands where the cached
// data begins. Each change of mode must go through flush or give_back, or positions come out
// wrong. The base must stay the first member because cast reinterprets the pointer.
struct BufferedFileStream {
    Stream stream_base;
    Stream* file_stream;
    StreamCache* cache;
    bool sync_pending; // the cache holds written data not yet in the file
};

BufferedFileStream* cast(Stream* stream);

// Writes a pending cache and leaves the file at the logical position.
bool flush(BufferedFileStream* self) {
    StreamCache* cache = self->cache;
    bool ok = stream_cache_flush(cache, self->file_stream);
    // Writing the cache leaves the file after its last byte, while the caller may have sought back
    // inside it. With 100 bytes cached and the position at 70, the file moves back 30. This is
    // computed before the drop discards both numbers.
    size_t behind = stream_cache_data_size(cache) - stream_cache_pos(cache);
    if(ok && behind) ok = stream_seek(self->file_stream, -(int32_t)behind, StreamOffsetFromCurrent);
    // The cache is emptied even when writing failed, so callers must report the loss; bfs_write
    // does so through its count.
    stream_cache_drop(cache);
    self->sync_pending = false;
    return ok;
}

// Drops read-ahead, moving the file back to the logical position.
bool give_back(BufferedFileStream* self) {
    // With 1024 bytes read ahead and 10 consumed, the file moves back 1014.
    size_t unread = stream_cache_data_size(self->cache) - stream_cache_pos(self->cache);
    bool ok = true;
    if(unread) ok = stream_seek(self->file_stream, -(int32_t)unread, StreamOffsetFromCurrent);
    stream_cache_drop(self->cache);
    return ok;
}

// After this the file holds everything and stands at the logical position.
bool settle(BufferedFileStream* self) {
    return self->sync_pending ? flush(self) : give_back(self);
}

void bfs_free(Stream* stream) {
    BufferedFileStream* self = cast(stream);
    // Has to precede freeing the file stream it writes to. A failure here cannot be reported;
    // callers who need to know sync or close first.
    if(self->sync_pending) flush(self);
    stream_free(self->file_stream);
    stream_cache_free(self->cache);
    rova_free(self);
}

size_t bfs_tell(Stream* stream) {
    BufferedFileStream* self = cast(stream);
    size_t file_pos = stream_tell(self->file_stream);
    size_t pos = stream_cache_pos(self->cache);
    // Pending data starts at the file position, so the cache position is added. For read-ahead the
    // file is already past the cached data: file at 1024, 1024 cached, 10 consumed gives 10.
    if(self->sync_pending) return file_pos + pos;
    return file_pos - stream_cache_data_size(self->cache) + pos;
}

size_t bfs_size(Stream* stream) {
    BufferedFileStream* self = cast(stream);
    size_t size = stream_size(self->file_stream);
    if(!self->sync_pending) return size;
    // Pending data may reach past the file's end. File size 100, position 90 and 30 cached bytes
    // give 120; with 5 cached bytes the size stays 100.
    size_t end = stream_tell(self->file_stream) + stream_cache_data_size(self->cache);
    return end > size ? end : size;
}

bool bfs_eof(Stream* stream) {
    BufferedFileStream* self = cast(stream);
    // The file position lags behind pending writes, so the file's own end test cannot answer here.
    if(self->sync_pending) return bfs_tell(stream) == bfs_size(stream);
    return stream_cache_at_end(self->cache) && stream_eof(self->file_stream);
}

void bfs_clean(Stream* stream) {
    BufferedFileStream* self = cast(stream);
    // Pending data is dropped unwritten, since the file is emptied anyway.
    stream_cache_drop(self->cache);
    self->sync_pending = false;
    stream_clean(self->file_stream);
}

bool bfs_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    BufferedFileStream* self = cast(stream);
    if(offset_type == StreamOffsetFromCurrent) {
        // A short relative move stays inside the cache and costs no file access. Otherwise the
        // cache moves as far as it can and the file does the rest: of 50 with 20 possible, 30
        // remain once settle has put the file at the new logical position.
        int32_t moved = stream_cache_seek(self->cache, offset);
        if(moved == offset) return true;
        offset -= moved;
    }
    if(!settle(self)) return false;
    return stream_seek(self->file_stream, offset, offset_type);
}

size_t bfs_read(Stream* stream, uint8_t* data, size_t size) {
    BufferedFileStream* self = cast(stream);
    size_t total = 0;
    for(;;) {
        total += stream_cache_read(self->cache, data + total, size - total);
        if(total == size) break;
        // Filling reuses the cache, so pending writes must reach the file first.
        if(self->sync_pending && !flush(self)) break;
        // Nothing more to fetch ends the loop, and the caller gets the smaller count.
        if(stream_cache_fill(self->cache, self->file_stream) == 0) break;
    }
    return total;
}

size_t bfs_write(Stream* stream, const uint8_t* data, size_t size) {
    BufferedFileStream* self = cast(stream);
    // Read-ahead must go first, or it would count as written data and the file would stand behind
    // it instead of at its start.
    if(!self->sync_pending && !give_back(self)) return 0;
    size_t total = 0;
    while(total < size) {
        size_t count = stream_cache_write(self->cache, data + total, size - total);
        // Set on each pass, because a flush inside the loop clears it.
        self->sync_pending = true;
        total += count;
        // A full cache is flushed at once, so the next pass has room. Starting empty, 1500 bytes
        // leave 476 pending after one flush.
        if(stream_cache_pos(self->cache) == STREAM_CACHE_SIZE) {
            size_t cached = stream_cache_data_size(self->cache);
            if(!flush(self)) {
                // What the file refused was never accepted.
                return total > cached ? total - cached : 0;
            }
        }
    }
    return total;
}

bool bfs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    BufferedFileStream* self = cast(stream);
    // The edit works on the file directly, so it needs the logical position there and an empty
    // cache that cannot show old content afterwards.
    if(!settle(self)) return false;
    return stream_delete_and_insert(self->file_stream, delete_size, write_callback, context);
}

const StreamVTable kBufferedFileStreamVTable = {
    bfs_free, bfs_eof, bfs_clean, bfs_seek, bfs_tell, bfs_size, bfs_write, bfs_read, bfs_delete_and_insert,
};

BufferedFileStream* cast(Stream* stream) {
    // The table's address identifies the stream type, so a stream of another kind stops here
    // before the pointer is reinterpreted.
    rova_check(stream && stream->vtable == &kBufferedFileStreamVTable);
    return reinterpret_cast<BufferedFileStream*>(stream);
}

} // namespace

extern "C" {

Stream* buffered_file_stream_alloc(Storage* storage) {
    BufferedFileStream* self = static_cast<BufferedFileStream*>(rova_malloc(sizeof(BufferedFileStream)));
    self->stream_base.vtable = &kBufferedFileStreamVTable;
    self->file_stream = file_stream_alloc(storage);
    self->cache = stream_cache_alloc();
    self->sync_pending = false;
    return &self->stream_base;
}

bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    BufferedFileStream* self = cast(stream);
    // Discards what is cached without writing it; pending data of a previous file has to be synced
    // or closed before reopening.
    stream_cache_drop(self->cache);
    self->sync_pending = false;
    return file_stream_open(self->file_stream, path, access_mode, open_mode);
}

bool buffered_file_stream_close(Stream* stream) {
    BufferedFileStream* self = cast(stream);
    if(!settle(self)) return false;
    return file_stream_close(self->file_stream);
}

bool buffered_file_stream_sync(Stream* stream) {
    BufferedFileStream* self = cast(stream);
    // Read-ahead is kept when nothing is pending, as the file already holds all the data.
    return self->sync_pending ? flush(self) : true;
}

FS_Error buffered_file_stream_get_error(Stream* stream) {
    return file_stream_get_error(cast(stream)->file_stream);
}

} // extern "C"
