// A stream over a RovaString it owns.

#include <string.h>

#include "lib/toolbox/stream/stream_i.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

// `stream_base` has to stay the first member: the Stream pointer and the StringStream pointer are
// then the same address, which cast relies on. `index` stays between 0 and the string's size.
struct StringStream {
    Stream stream_base;
    RovaString* string;
    size_t index;
};

// Declared ahead because cast needs the table's address, and the table needs the functions that
// call cast.
StringStream* cast(Stream* stream);

void ss_free(Stream* stream) {
    StringStream* self = cast(stream);
    rova_string_free(self->string);
    rova_free(self);
}

bool ss_eof(Stream* stream) {
    StringStream* self = cast(stream);
    return self->index >= rova_string_size(self->string);
}

void ss_clean(Stream* stream) {
    StringStream* self = cast(stream);
    rova_string_reset(self->string);
    // Without this the offset would point past the end of the emptied string.
    self->index = 0;
}

bool ss_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    StringStream* self = cast(stream);
    // Signed 64-bit arithmetic keeps a negative offset from wrapping, so the bounds tests below
    // see the true target.
    int64_t size = (int64_t)rova_string_size(self->string);
    int64_t target;
    switch(offset_type) {
    case StreamOffsetFromStart:
        target = offset;
        break;
    case StreamOffsetFromCurrent:
        target = (int64_t)self->index + offset;
        break;
    case StreamOffsetFromEnd:
        target = size + offset;
        break;
    default:
        return false;
    }
    if(target < 0) {
        self->index = 0;
        return false;
    }
    if(target > size) {
        self->index = (size_t)size;
        return false;
    }
    self->index = (size_t)target;
    return true;
}

size_t ss_tell(Stream* stream) {
    return cast(stream)->index;
}

size_t ss_size(Stream* stream) {
    return rova_string_size(cast(stream)->string);
}

// Overwrites up to the old end, then appends: "XY" written at index 3 of "abcd" gives "abcXY" and
// index 5. `length` is raised by hand as characters are added.
size_t ss_write(Stream* stream, const uint8_t* data, size_t size) {
    StringStream* self = cast(stream);
    size_t length = rova_string_size(self->string);
    for(size_t i = 0; i < size; i++, self->index++) {
        if(self->index < length) {
            rova_string_set_char(self->string, self->index, (char)data[i]);
        } else {
            rova_string_push_back(self->string, (char)data[i]);
            length++;
        }
    }
    return size;
}

size_t ss_read(Stream* stream, uint8_t* data, size_t size) {
    StringStream* self = cast(stream);
    size_t length = rova_string_size(self->string);
    size_t count = self->index < length ? length - self->index : 0;
    if(count > size) count = size;
    memcpy(data, rova_string_get_cstr(self->string) + self->index, count);
    self->index += count;
    return count;
}

// With "abcdef" at index 2, deleting 1 and inserting "XY" sets "def" aside, lets the callback
// extend "ab" to "abXY", and ends with "abXYdef" at index 4, right after the inserted text.
bool ss_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    StringStream* self = cast(stream);
    size_t length = rova_string_size(self->string);
    // Relies on `index` not exceeding the length, since the subtraction is unsigned.
    size_t remove = length - self->index;
    if(remove > delete_size) remove = delete_size;
    if(remove) rova_string_replace_at(self->string, self->index, remove, "");
    if(!write_callback) return true;
    // The callback appends at the end: set the tail aside meanwhile.
    RovaString* tail = rova_string_alloc_set(self->string);
    rova_string_right(tail, self->index);
    rova_string_left(self->string, self->index);
    bool result = write_callback(stream, context);
    // The tail goes back even when the callback failed; whatever it had written by then stays in
    // front.
    rova_string_cat(self->string, tail);
    rova_string_free(tail);
    return result;
}

// Filled by position, so the order must match StreamVTable. The table's address also marks the
// kind.
const StreamVTable kStringStreamVTable = {
    ss_free, ss_eof, ss_clean, ss_seek, ss_tell, ss_size, ss_write, ss_read, ss_delete_and_insert,
};

StringStream* cast(Stream* stream) {
    rova_check(stream && stream->vtable == &kStringStreamVTable);
    return reinterpret_cast<StringStream*>(stream);
}

} // namespace

// To be released with stream_free, which reaches ss_free and frees the string along with the
// object.
extern "C" Stream* string_stream_alloc(void) {
    StringStream* self = static_cast<StringStream*>(rova_malloc(sizeof(StringStream)));
    self->stream_base.vtable = &kStringStreamVTable;
    self->string = rova_string_alloc();
    self->index = 0;
    return &self->stream_base;
}
