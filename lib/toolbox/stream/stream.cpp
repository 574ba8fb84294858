// The operations every stream kind shares, built on its table.

#include <stdio.h>
#include <string.h>

#include "lib/toolbox/stream/stream_i.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/thread.h"

namespace {

// Also the longest run append_bytes may be given, since its stack buffer holds this many bytes
// plus a terminator.
constexpr size_t kScanBlock = 32;
// Taken from the heap by stream_copy and stream_dump_data, so neither needs 512 bytes of the
// calling thread's stack.
constexpr size_t kCopyBuffer = 512;

// A null stream stops at the check before its vtable is read. The wrappers call the entries
// without testing them, so a kind has to fill the whole table.
const StreamVTable* table(Stream* stream) {
    rova_check(stream);
    return stream->vtable;
}

// Formatted text in a temporary string, freed on every path.
class Formatted {
public:
    // The 2 counts the implicit object as parameter 1. `args` is consumed here; afterwards the
    // caller may only end it with va_end.
    ROVA_PRINTF(2, 0) Formatted(const char* format, va_list args)
        : string_(rova_string_alloc_vprintf(format, args)) {
    }
    ~Formatted() {
        rova_string_free(string_);
    }
    // A copy would hold the same pointer, and both destructors would free it.
    Formatted(const Formatted&) = delete;
    Formatted& operator=(const Formatted&) = delete;
    RovaString* get() {
        return string_;
    }

private:
    RovaString* string_;
};

// Wraps raw bytes as the context of stream_write_struct, so inserts of fixed data and of text
// share one path. `write_data` lives in this frame, so a kind has to run the callback before it
// returns and must not keep the pointer.
bool delete_and_insert_bytes(Stream* stream, size_t delete_size, const void* data, size_t size) {
    StreamWriteData write_data = {static_cast<const uint8_t*>(data), size};
    return stream_delete_and_insert(stream, delete_size, stream_write_struct, &write_data);
}

// Appends in one step; a run holding a NUL byte goes byte by byte.
void append_bytes(RovaString* string, const uint8_t* data, size_t size) {
    char text[kScanBlock + 1];
    if(size == 0) return;
    // rova_string_cat_str takes a C string and would stop at the first NUL, losing the rest of the
    // run.
    if(memchr(data, 0, size)) {
        for(size_t i = 0; i < size; i++) rova_string_push_back(string, (char)data[i]);
        return;
    }
    memcpy(text, data, size);
    text[size] = '\0';
    rova_string_cat_str(string, text);
}

// Scans from the current position on. A miss leaves the stream at the end of the data;
// stream_seek_to_char puts it back.
bool seek_forward_to_char(Stream* stream, char c) {
    uint8_t block[kScanBlock];
    for(;;) {
        size_t count = stream_read(stream, block, sizeof(block));
        for(size_t i = 0; i < count; i++) {
            if(block[i] == (uint8_t)c) {
                // The read has moved past the whole block, so step back over the match and what
                // follows it: with 32 bytes read and a match at index 5, the seek is -27.
                rova_check(stream_seek(stream, -(int32_t)(count - i), StreamOffsetFromCurrent));
                return true;
            }
        }
        // Only a short read shows the end. When exactly 32 bytes were left, one more read returns
        // 0 and ends the loop.
        if(count < sizeof(block)) return false;
    }
}

// Searches the bytes below `from`, excluding `from` itself. Blocks are taken from the highest
// offset down and scanned from their last byte, so the first hit is the nearest. With `from` 50
// the ranges are 18 to 49, then 0 to 17.
bool seek_backward_to_char(Stream* stream, char c, size_t from) {
    uint8_t block[kScanBlock];
    size_t end = from;
    while(end > 0) {
        size_t length = end < sizeof(block) ? end : sizeof(block);
        size_t start = end - length;
        rova_check(stream_seek(stream, (int32_t)start, StreamOffsetFromStart));
        // The range lies before a position the stream already had, so a short read is a failed
        // check and not a miss.
        rova_check(stream_read(stream, block, length) == length);
        // `i` stays one above the index, because an unsigned counter cannot drop below 0 to end
        // the loop.
        for(size_t i = length; i > 0; i--) {
            if(block[i - 1] == (uint8_t)c) {
                rova_check(stream_seek(stream, (int32_t)(start + i - 1), StreamOffsetFromStart));
                return true;
            }
        }
        end = start;
    }
    return false;
}

// A file stream opened for the duration of one load or save.
class TempFileStream {
public:
    explicit TempFileStream(Storage* storage)
        : stream_(file_stream_alloc(storage)) {
    }
    // Runs on each return of the load and save functions, also when opening the file failed.
    ~TempFileStream() {
        stream_free(stream_);
    }
    TempFileStream(const TempFileStream&) = delete;
    TempFileStream& operator=(const TempFileStream&) = delete;
    Stream* get() {
        return stream_;
    }

private:
    Stream* stream_;
};

} // namespace

extern "C" {

void stream_free(Stream* stream) {
    table(stream)->free(stream);
}

bool stream_eof(Stream* stream) {
    return table(stream)->eof(stream);
}

void stream_clean(Stream* stream) {
    table(stream)->clean(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    return table(stream)->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    return table(stream)->tell(stream);
}

size_t stream_size(Stream* stream) {
    return table(stream)->size(stream);
}

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return table(stream)->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    return table(stream)->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    return table(stream)->delete_and_insert(stream, delete_size, write_callback, context);
}

bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

// ---- Writing ----------------------------------------------------------------------

size_t stream_write_char(Stream* stream, char c) {
    return stream_write(stream, reinterpret_cast<const uint8_t*>(&c), 1);
}

// Passes the stored size and not strlen, so NUL bytes inside the string are written too.
size_t stream_write_string(Stream* stream, RovaString* string) {
    return stream_write(stream, reinterpret_cast<const uint8_t*>(rova_string_get_cstr(string)), rova_string_size(string));
}

size_t stream_write_cstring(Stream* stream, const char* string) {
    return stream_write(stream, reinterpret_cast<const uint8_t*>(string), strlen(string));
}

// The va_list form uses up `args`, so it cannot be handed on a second time before va_end.
size_t stream_write_format(Stream* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t size = stream_write_vaformat(stream, format, args);
    va_end(args);
    return size;
}

size_t stream_write_vaformat(Stream* stream, const char* format, va_list args) {
    Formatted text(format, args);
    return stream_write_string(stream, text.get());
}

// Turns a short write into false, which fails the insert that called it. `context` must point to a
// StreamWriteData.
bool stream_write_struct(Stream* stream, const void* context) {
    const StreamWriteData* write_data = static_cast<const StreamWriteData*>(context);
    return stream_write(stream, write_data->data, write_data->size) == write_data->size;
}

// ---- Inserting and deleting --------------------------------------------------------

bool stream_insert(Stream* stream, const uint8_t* data, size_t size) {
    return delete_and_insert_bytes(stream, 0, data, size);
}

bool stream_insert_char(Stream* stream, char c) {
    return delete_and_insert_bytes(stream, 0, &c, 1);
}

bool stream_insert_string(Stream* stream, RovaString* string) {
    return delete_and_insert_bytes(stream, 0, rova_string_get_cstr(string), rova_string_size(string));
}

bool stream_insert_cstring(Stream* stream, const char* string) {
    return delete_and_insert_bytes(stream, 0, string, strlen(string));
}

bool stream_insert_format(Stream* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool result = stream_insert_vaformat(stream, format, args);
    va_end(args);
    return result;
}

// Deletes 0 bytes, so the text goes in at the position and what stood there follows it.
bool stream_insert_vaformat(Stream* stream, const char* format, va_list args) {
    return stream_delete_and_insert_vaformat(stream, 0, format, args);
}

bool stream_delete_and_insert_char(Stream* stream, size_t delete_size, char c) {
    return delete_and_insert_bytes(stream, delete_size, &c, 1);
}

bool stream_delete_and_insert_string(Stream* stream, size_t delete_size, RovaString* string) {
    return delete_and_insert_bytes(stream, delete_size, rova_string_get_cstr(string), rova_string_size(string));
}

bool stream_delete_and_insert_cstring(Stream* stream, size_t delete_size, const char* string) {
    return delete_and_insert_bytes(stream, delete_size, string, strlen(string));
}

bool stream_delete_and_insert_format(Stream* stream, size_t delete_size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool result = stream_delete_and_insert_vaformat(stream, delete_size, format, args);
    va_end(args);
    return result;
}

bool stream_delete_and_insert_vaformat(Stream* stream, size_t delete_size, const char* format, va_list args) {
    Formatted text(format, args);
    return stream_delete_and_insert_string(stream, delete_size, text.get());
}

// With a null callback nothing is written after the deletion; a kind's delete_and_insert has to
// accept that.
bool stream_delete(Stream* stream, size_t size) {
    return stream_delete_and_insert(stream, size, nullptr, nullptr);
}

// ---- Lines and characters -------------------------------------------------------------

bool stream_read_line(Stream* stream, RovaString* str_result) {
    rova_check(str_result);
    // Emptied, not reset: the buffer of the last line is reused.
    rova_string_left(str_result, 0);
    // Blocks usually overshoot the line, and the surplus is given back by seeking, so the next
    // call starts right after the line feed. A line longer than a block is gathered over several
    // rounds. A blank line yields a lone line feed and true, which sets it apart from the end of
    // the data.
    uint8_t block[kScanBlock];
    for(;;) {
        size_t count = stream_read(stream, block, sizeof(block));
        if(count == 0) break;
        size_t run = 0; // start of the bytes not yet appended
        for(size_t i = 0; i < count; i++) {
            if(block[i] != '\r' && block[i] != '\n') continue;
            // Closes the run before the carriage return or line feed, so neither is appended with
            // it. In "ab\r\n" the first run is "ab" and the second, between the two, is empty.
            append_bytes(str_result, block + run, i - run);
            run = i + 1;
            if(block[i] == '\n') {
                // What follows the line feed belongs to the next line: with 32 bytes read and the
                // feed at index 9, the seek is -22.
                if(stream_seek(stream, -(int32_t)(count - i - 1), StreamOffsetFromCurrent)) {
                    rova_string_push_back(str_result, '\n');
                }
                return true;
            }
        }
        // No line feed in this block: keep what follows the last carriage return and read on.
        append_bytes(str_result, block + run, count - run);
    }
    // The data ended without a line feed; leftover text still counts as a line.
    return !rova_string_empty(str_result);
}

// The helpers move the stream while they search, so the starting offset is saved for the restore
// after a miss. A direction that is neither of the two finds nothing.
bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction) {
    size_t start = stream_tell(stream);
    bool found = false;
    if(direction == StreamDirectionForward) {
        // Stepping over the current byte lets repeated calls go from match to match. At the end of
        // the data the step fails and the search is skipped.
        found = stream_seek(stream, 1, StreamOffsetFromCurrent) && seek_forward_to_char(stream, c);
    } else if(direction == StreamDirectionBackward) {
        // `start` is an exclusive bound here, which keeps the current byte out.
        found = seek_backward_to_char(stream, c, start);
    }
    if(!found) stream_seek(stream, (int32_t)start, StreamOffsetFromStart);
    return found;
}

// ---- Copying ----------------------------------------------------------------------------

size_t stream_copy(Stream* from, Stream* to, size_t size) {
    // One buffer serves all rounds: 1200 bytes go as 512, 512 and 176. The result counts bytes
    // written, not bytes read.
    uint8_t* buffer = static_cast<uint8_t*>(rova_malloc(kCopyBuffer));
    size_t copied = 0;
    while(copied < size) {
        size_t chunk = size - copied < kCopyBuffer ? size - copied : kCopyBuffer;
        size_t got = stream_read(from, buffer, chunk);
        size_t put = stream_write(to, buffer, got);
        copied += put;
        // Bytes from a short read are written before the loop stops. After a short write, `from`
        // already stands past the bytes that `to` did not take.
        if(got != chunk || put != got) break;
    }
    rova_free(buffer);
    return copied;
}

// `to` is overwritten from its start but not cleaned, so older content longer than the copy keeps
// its tail.
size_t stream_copy_full(Stream* from, Stream* to) {
    if(!stream_rewind(from) || !stream_rewind(to)) return 0;
    return stream_copy(from, to, stream_size(from));
}

// The right part goes first because the stream already stands at `pos`; the left part needs the
// rewind. With size 10 and position 4, `right` gets 6 bytes and `left` gets 4, each written at
// that stream's own position.
bool stream_split(Stream* stream, Stream* left, Stream* right) {
    size_t pos = stream_tell(stream);
    size_t size = stream_size(stream);
    if(stream_copy(stream, right, size - pos) != size - pos) return false;
    if(!stream_rewind(stream) || stream_copy(stream, left, pos) != pos) return false;
    return stream_seek(stream, (int32_t)pos, StreamOffsetFromStart);
}

// An empty file also gives 0, so 0 alone does not tell that opening failed.
size_t stream_load_from_file(Stream* stream, Storage* storage, const char* path) {
    TempFileStream file(storage);
    if(!file_stream_open(file.get(), path, FSAM_READ, FSOM_OPEN_EXISTING)) return 0;
    return stream_copy(file.get(), stream, stream_size(file.get()));
}

size_t stream_save_to_file(Stream* stream, Storage* storage, const char* path, FS_OpenMode mode) {
    TempFileStream file(storage);
    if(!file_stream_open(file.get(), path, FSAM_WRITE, mode)) return 0;
    // The full size is only an upper bound: from position 4 of 10, the copy gets 6 bytes, meets
    // the end and returns 6.
    return stream_copy(stream, file.get(), stream_size(stream));
}

// Reading the content moves the position, so it is saved before the rewind and restored last.
void stream_dump_data(Stream* stream) {
    size_t position = stream_tell(stream);
    RovaString* text = rova_string_alloc_printf(
        "stream %p\r\nsize = %zu\r\ntell = %zu\r\nDATA START\r\n", (void*)stream, stream_size(stream), position);
    rova_thread_stdout_write(rova_string_get_cstr(text), rova_string_size(text));
    rova_string_free(text);
    uint8_t* buffer = static_cast<uint8_t*>(rova_malloc(kCopyBuffer));
    stream_rewind(stream);
    size_t count;
    while((count = stream_read(stream, buffer, kCopyBuffer)) > 0) {
        rova_thread_stdout_write(reinterpret_cast<const char*>(buffer), count);
    }
    rova_free(buffer);
    const char end[] = "\r\nDATA END\r\n";
    // Leaves out the array's closing NUL.
    rova_thread_stdout_write(end, sizeof(end) - 1);
    stream_seek(stream, (int32_t)position, StreamOffsetFromStart);
}

} // extern "C"
