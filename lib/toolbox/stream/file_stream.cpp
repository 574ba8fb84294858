// A stream over one File of the storage service.

#include "lib/toolbox/stream/stream_i.h"

#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"

#define TAG "FileStream"

namespace {

// Bounds the probe-and-create loop in Scratch::create when other threads keep taking the names.
constexpr int kCreateAttempts = 8;

// The base stays the first member because cast reinterprets the pointer. The storage pointer is
// borrowed: it is kept for making scratch files, is not released here, and must outlive the
// stream.
struct FileStream {
    Stream stream_base;
    Storage* storage;
    File* file;
    FS_AccessMode access_mode;
};

FileStream* cast(Stream* stream);

void fs_free(Stream* stream) {
    FileStream* self = cast(stream);
    storage_file_free(self->file);
    rova_free(self);
}

bool fs_eof(Stream* stream) {
    return storage_file_eof(cast(stream)->file);
}

bool fs_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    FileStream* self = cast(stream);
    // Signed 64-bit arithmetic keeps a negative or very large sum from wrapping before the range
    // checks.
    int64_t size = (int64_t)storage_file_size(self->file);
    // An unknown offset type keeps this value and is handled as a seek before the start.
    int64_t target = -1;
    switch(offset_type) {
    case StreamOffsetFromStart:
        target = offset;
        break;
    case StreamOffsetFromCurrent:
        target = (int64_t)storage_file_tell(self->file) + offset;
        break;
    case StreamOffsetFromEnd:
        target = size + offset;
        break;
    }
    if(target < 0) {
        storage_file_seek(self->file, 0, true);
        return false;
    }
    // Out-of-range seeks stop at the nearest end and still return false: from 90 in a 100-byte
    // file, +20 leaves the position at 100. Seeking exactly to the end succeeds.
    if(target > size) {
        storage_file_seek(self->file, (uint32_t)size, true);
        return false;
    }
    return storage_file_seek(self->file, (uint32_t)target, true);
}

void fs_clean(Stream* stream) {
    FileStream* self = cast(stream);
    // Truncation cuts at the current position, so the seek to 0 is what empties the file.
    storage_file_seek(self->file, 0, true);
    storage_file_truncate(self->file);
}

size_t fs_tell(Stream* stream) {
    return (size_t)storage_file_tell(cast(stream)->file);
}

size_t fs_size(Stream* stream) {
    return (size_t)storage_file_size(cast(stream)->file);
}

size_t fs_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(cast(stream)->file, data, size);
}

size_t fs_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(cast(stream)->file, data, size);
}

// Owns the scratch stream and decides, at the end, whether its file goes.
class Scratch {
public:
    explicit Scratch(Storage* storage)
        : storage_(storage)
        , name_(rova_string_alloc())
        , path_(rova_string_alloc())
        , stream_(file_stream_alloc(storage)) {
    }
    ~Scratch() {
        // The stream goes first so that its handle is released before the file is removed by path.
        // The strings go last because path() still reads one of them.
        stream_free(stream_);
        if(opened_ && !keep_) storage_simply_remove(storage_, path());
        rova_string_free(name_);
        rova_string_free(path_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    bool create() {
        // Another thread may take the free name between the probe and the create: probe again.
        for(int attempt = 0; attempt < kCreateAttempts; attempt++) {
            storage_get_next_filename(
                storage_, STORAGE_SCRATCH_DIR, STORAGE_SCRATCH_NAME, STORAGE_SCRATCH_EXT, name_, 255);
            rova_string_printf(
                path_, "%s/%s%s", STORAGE_SCRATCH_DIR, rova_string_get_cstr(name_), STORAGE_SCRATCH_EXT);
            // Only a file this call created is ever removed again.
            opened_ = file_stream_open(stream_, path(), FSAM_READ_WRITE, FSOM_CREATE_NEW);
            // Only a name already taken is worth another probe; other errors end the loop at once.
            if(opened_ || file_stream_get_error(stream_) != FSE_EXIST) break;
        }
        return opened_;
    }
    Stream* stream() {
        return stream_;
    }
    const char* path() const {
        return rova_string_get_cstr(path_);
    }
    // The file was moved over the original: nothing left to remove.
    void moved() {
        opened_ = false;
    }
    // The scratch file holds the only complete copy.
    void keep() {
        keep_ = true;
    }

private:
    Storage* storage_;
    RovaString* name_;
    RovaString* path_;
    Stream* stream_;
    bool opened_ = false;
    bool keep_ = false;
};

// The new content: the bytes before `pos`, the callback's, the bytes after the deleted range.
bool build_scratch(FileStream* self, Stream* scratch, size_t pos, size_t size, size_t delete_size,
                   StreamWriteCB write_callback, const void* context, size_t* new_pos) {
    // Deleting 10 bytes at 40 of a 100-byte file while the callback writes 5 gives 40 + 5 + 50 =
    // 95 bytes and a new position of 45, just after the inserted data. A null callback makes it a
    // plain deletion.
    Stream* stream = &self->stream_base;
    if(!stream_rewind(stream) || stream_copy(stream, scratch, pos) != pos) return false;
    if(write_callback && !write_callback(scratch, context)) return false;
    *new_pos = stream_tell(scratch);
    // Limits the deletion to what follows pos. Comparing with size - pos avoids a sum that could
    // overflow: at 40 of 100, a delete_size of 1000 skips 60 and leaves no rest.
    size_t skip = size - pos < delete_size ? size - pos : delete_size;
    size_t rest = size - pos - skip;
    if(!stream_seek(stream, (int32_t)(pos + skip), StreamOffsetFromStart)) return false;
    if(stream_copy(stream, scratch, rest) != rest) return false;
    // The new content is synced before the original is replaced or overwritten.
    return storage_file_sync(cast(scratch)->file);
}

// Where the card cannot move the scratch file over the original: copy it
// back. Once the original is touched, a failure keeps the scratch file.
bool copy_back(FileStream* self, Scratch* scratch) {
    Stream* stream = &self->stream_base;
    Stream* from = scratch->stream();
    // The caller closed the scratch stream after building it, so it is opened again, this time for
    // reading. The original is still untouched if this fails.
    if(!file_stream_open(from, scratch->path(), FSAM_READ, FSOM_OPEN_EXISTING)) return false;
    size_t size = stream_size(from);
    if(!stream_rewind(stream)) return false;
    // The copy overwrites from the start, and the truncation cuts off what remains of a longer
    // original, as when 100 bytes become 95. It runs only after a complete copy, so a short one
    // does not cut the old tail as well.
    bool ok = stream_copy(from, stream, size) == size && storage_file_truncate(self->file);
    if(!ok) {
        // Stops the Scratch destructor from deleting the file named in the log message.
        scratch->keep();
        ROVA_LOG_E(TAG, "rewrite failed, the complete data is in %s", scratch->path());
    }
    file_stream_close(from);
    return ok;
}

bool fs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    FileStream* self = cast(stream);
    // The access mode is recorded even when an open fails, so the open state is tested separately.
    if(!(self->access_mode & FSAM_WRITE) || !storage_file_is_open(self->file)) return false;
    // Position and size are taken now because building the scratch file moves the original's
    // position.
    size_t pos = fs_tell(stream);
    size_t size = fs_size(stream);
    // Its destructor removes the scratch file on each return below, unless moved() or keep() was
    // called.
    Scratch scratch(self->storage);
    if(!scratch.create()) return false;
    size_t new_pos = 0;
    bool built = build_scratch(self, scratch.stream(), pos, size, delete_size, write_callback, context, &new_pos);
    // Closed in either case, before the file is moved over the original or reopened by path.
    file_stream_close(scratch.stream());
    if(!built) {
        // Only read so far: the original is as it was.
        stream_seek(stream, (int32_t)pos, StreamOffsetFromStart);
        return false;
    }
    bool ok;
    if(storage_file_replace(self->file, scratch.path())) {
        scratch.moved();
        ok = true;
    } else {
        ok = copy_back(self, &scratch);
    }
    // The seek is the left operand so that it runs even after a failed rewrite; the result is true
    // only if both worked.
    return stream_seek(stream, (int32_t)new_pos, StreamOffsetFromStart) && ok;
}

// Entries are matched by position, so their order must follow the fields of StreamVTable.
const StreamVTable kFileStreamVTable = {
    fs_free, fs_eof, fs_clean, fs_seek, fs_tell, fs_size, fs_write, fs_read, fs_delete_and_insert,
};

FileStream* cast(Stream* stream) {
    // The table's address serves as the type tag. Scratch streams come from file_stream_alloc too,
    // so build_scratch may cast them to reach their File.
    rova_check(stream && stream->vtable == &kFileStreamVTable);
    return reinterpret_cast<FileStream*>(stream);
}

} // namespace

extern "C" {

Stream* file_stream_alloc(Storage* storage) {
    rova_check(storage);
    FileStream* self = static_cast<FileStream*>(rova_malloc(sizeof(FileStream)));
    self->stream_base.vtable = &kFileStreamVTable;
    self->storage = storage;
    self->file = storage_file_alloc(storage);
    // Read-only until an open sets the real mode, so fs_delete_and_insert refuses a stream that
    // was never opened.
    self->access_mode = FSAM_READ;
    return &self->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    FileStream* self = cast(stream);
    self->access_mode = access_mode;
    return storage_file_open(self->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream* stream) {
    return storage_file_close(cast(stream)->file);
}

FS_Error file_stream_get_error(Stream* stream) {
    return storage_file_get_error(cast(stream)->file);
}

} // extern "C"
