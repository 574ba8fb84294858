// The key-value text format over a stream.

#include "lib/nimbal_format/nimbal_format.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <ctype.h>

#include "lib/toolbox/hex.h"
#include "lib/toolbox/strint.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"

// Reads and writes text made of "key: value value" lines, '#' comments and blank lines over a
// string or file stream. Reads search forward from the current position for the key, then cut the
// line into values and parse them, so keys read in file order need no rewind. Writes format a
// whole line and put it at the current position. Updates and deletes rewind, measure the old line
// and swap it for the new one. The format owns its stream, whose position is shared by all these
// calls, as is the strict flag.
struct NimbalFormat {
    Stream* stream;
    bool strict_mode;
};

namespace {

// Bytes taken per read. The buffers are on the stack, and after a match the unused rest is given
// back by seeking.
constexpr size_t kBlock = 32;
constexpr char kDelimiter = ':';
constexpr char kComment = '#';
constexpr char kEol = '\n';
constexpr char kCr = '\r';
constexpr const char kFiletypeKey[] = "Filetype";
constexpr const char kVersionKey[] = "Version";
constexpr size_t kHexUint64Digits = 16;

// A carriage return counts as a separator, so a CR LF line end does not leave one in the last
// value.
bool is_separator(uint8_t c) {
    return c == ' ' || c == '\t' || c == kCr;
}

NimbalFormat* alloc_over(Stream* stream) {
    NimbalFormat* format = static_cast<NimbalFormat*>(rova_malloc(sizeof(NimbalFormat)));
    format->stream = stream;
    format->strict_mode = false;
    return format;
}

Stream* stream_of(NimbalFormat* format) {
    rova_check(format);
    return format->stream;
}

// Stands the stream on byte `index` of the `count` just read.
bool stand_on(Stream* stream, size_t count, size_t index) {
    // The read left the stream count bytes past the block's start: with 32 read and index 10 it
    // moves back 22 bytes.
    return stream_seek(stream, -(int32_t)(count - index), StreamOffsetFromCurrent);
}

// Leaves the stream on the first value character of the key's line and
// `*line_start` at the start of that line (counted from where the search
// began its line: carriage returns inside a key make it longer than the
// key). Past the ':' one space is skipped, but never a line end: an empty
// value must not take the next line's text.
bool seek_to_key(Stream* stream, const char* key, bool strict, size_t* line_start = nullptr) {
    RovaStringOwner found;
    // at_line_start holds until the first character other than a carriage return; collecting holds
    // while the text may still be a key. Both are false for the rest of a line once it is known
    // not to match.
    bool at_line_start = true;
    bool collecting = true;
    // A match before the first line feed reports this position, so a caller that needs line_start
    // has to begin at the start of a line, as replace_line does by rewinding.
    size_t start = stream_tell(stream);
    uint8_t block[kBlock];
    for(;;) {
        size_t base = stream_tell(stream);
        size_t count = stream_read(stream, block, sizeof(block));
        if(count == 0) return false;
        for(size_t i = 0; i < count; i++) {
            uint8_t c = block[i];
            if(c == kEol) {
                rova_string_reset(found.get());
                at_line_start = collecting = true;
                start = base + i + 1;
            } else if(c == kCr) {
                continue;
            } else if(c == kComment && at_line_start) {
                // A '#' later in the line does not start a comment. Here it also ends the
                // collecting, so a ':' inside the comment is ignored.
                at_line_start = collecting = false;
            } else if(c == kDelimiter && at_line_start) {
                rova_string_reset(found.get());
                at_line_start = collecting = false;
            } else if(c == kDelimiter && collecting) {
                if(rova_string_equal_str(found.get(), key)) {
                    // Back onto the ':' so that the two bytes read next are the ':' and the
                    // character after it.
                    if(!stand_on(stream, count, i)) return false;
                    if(line_start) *line_start = start;
                    uint8_t next[2] = {};
                    size_t got = stream_read(stream, next, 2);
                    size_t skip = (got == 2 && next[1] != kEol) ? 2 : 1;
                    // With "A: 1" got and skip are both 2, so the stream stays on the '1'. With
                    // "A:" and a line feed, skip is 1 and it moves back one byte, onto the line
                    // feed.
                    return stream_seek(stream, (int32_t)skip - (int32_t)got, StreamOffsetFromCurrent);
                }
                // Strict mode takes only the next key in the stream; comments and lines without a
                // ':' do not reach this point.
                if(strict) return false;
                rova_string_reset(found.get());
                // Collecting stops at the first ':' of a line, so one inside a value, as in "Time:
                // 12:30", is never taken for the end of a key.
                at_line_start = collecting = false;
            } else {
                if(collecting) rova_string_push_back(found.get(), (char)c);
                at_line_start = false;
            }
        }
    }
}

// One value of an array; `*last` when the line ends after it.
bool read_value(Stream* stream, RovaString* value, bool* last) {
    rova_string_reset(value);
    *last = false;
    // The phase outlives a block, so a value cut by the 32-byte border is joined. The breaks below
    // leave only the switch and go on to the next byte.
    enum { Leading, Collecting, Trailing } phase = Leading;
    uint8_t block[kBlock];
    for(;;) {
        size_t count = stream_read(stream, block, sizeof(block));
        for(size_t i = 0; i < count; i++) {
            uint8_t c = block[i];
            switch(phase) {
            case Leading:
                if(is_separator(c)) break;
                if(c == kEol) {
                    // No value is left. The line feed is given back so that the next search sees a
                    // line start.
                    stand_on(stream, count, i);
                    return false;
                }
                phase = Collecting;
                rova_string_push_back(value, (char)c);
                break;
            case Collecting:
                if(c == kEol) {
                    stand_on(stream, count, i);
                    *last = true;
                    return true;
                }
                if(is_separator(c)) {
                    phase = Trailing;
                } else {
                    rova_string_push_back(value, (char)c);
                }
                break;
            // Looks past the separators before answering, since only the next character tells
            // whether the line has ended or another value follows.
            case Trailing:
                if(is_separator(c)) break;
                stand_on(stream, count, i);
                *last = c == kEol;
                return true;
            }
        }
        // A short block means the end of the data, which ends the value as a line feed would. An
        // empty value here means there was nothing but separators.
        if(count < sizeof(block)) {
            *last = true;
            return !rova_string_empty(value);
        }
    }
}

// The rest of the line, carriage returns dropped; the stream stays on the line feed.
bool read_rest_of_line(Stream* stream, RovaString* out) {
    rova_string_reset(out);
    uint8_t block[kBlock];
    for(;;) {
        size_t count = stream_read(stream, block, sizeof(block));
        for(size_t i = 0; i < count; i++) {
            // The line feed is not consumed, and an empty text answers false, so a key with no
            // text reads as a failure.
            if(block[i] == kEol) {
                stand_on(stream, count, i);
                return !rova_string_empty(out);
            }
            if(block[i] != kCr) rova_string_push_back(out, (char)block[i]);
        }
        if(count < sizeof(block)) return !rova_string_empty(out);
    }
}

bool parse_hex(const char* text, uint8_t* out) {
    // Exactly one byte: a third digit would be dropped without a word.
    return strlen(text) == 2 && hex_char_to_uint8(text[0], text[1], out);
}

bool parse_hex_uint64(const char* text, uint64_t* out) {
    if(strlen(text) < kHexUint64Digits) return false;
    uint64_t value = 0;
    for(size_t i = 0; i < kHexUint64Digits; i++) {
        uint8_t nibble;
        if(!hex_char_to_hex_nibble(text[i], &nibble)) return false;
        // Shifts one digit in from the right: 1 and then F give 0x1F.
        value = (value << 4) | nibble;
    }
    *out = value;
    return true;
}

bool parse_float(const char* text, float* out) {
    char* end = nullptr;
    // strtof sets errno on a range error but does not clear it, so an old ERANGE would make a good
    // number fail.
    errno = 0;
    float value = strtof(text, &end);
    // Refuses text without a number, text after the number such as "1.5x", overflow, and "inf" or
    // "nan", which strtof accepts.
    if(end == text || *end != '\0' || errno == ERANGE || !isfinite(value)) return false;
    *out = value;
    return true;
}

// "true" in any case; the C library's strcasecmp is POSIX, not standard C.
bool is_true(const char* text) {
    for(const char* word = "true"; *word; word++, text++) {
        // A shorter text stops here at its NUL, which matches no letter, so the loop does not read
        // past it. The cast is needed because tolower is undefined for a negative char other than
        // EOF.
        if(tolower((unsigned char)*text) != *word) return false;
    }
    return *text == '\0';
}

// The index counts elements: each cast picks the element size, so data must be an array of the
// type that belongs to the kind.
bool parse_value(NimbalStreamValue type, const char* text, void* data, size_t index) {
    switch(type) {
    case NimbalStreamValueHex:
        return parse_hex(text, static_cast<uint8_t*>(data) + index);
    case NimbalStreamValueFloat:
        return parse_float(text, static_cast<float*>(data) + index);
    case NimbalStreamValueInt32:
        return strint_to_int32(text, nullptr, static_cast<int32_t*>(data) + index, 10) == StrintParseNoError;
    case NimbalStreamValueUint32:
        return strint_to_uint32(text, nullptr, static_cast<uint32_t*>(data) + index, 10) == StrintParseNoError;
    case NimbalStreamValueHexUint64:
        return parse_hex_uint64(text, static_cast<uint64_t*>(data) + index);
    case NimbalStreamValueBool:
        // A word other than "true" stores false and is not an error.
        static_cast<bool*>(data)[index] = is_true(text);
        return true;
    default:
        rova_crash("unknown value kind");
    }
}

// Elements parsed before a failure stay in data, so it is completely filled only when the answer
// is true. With count 0 and a kind other than a string, finding the key is enough.
bool read_values(NimbalFormat* format, const char* key, NimbalStreamValue type, void* data, size_t count) {
    rova_check(key);
    rova_check(data);
    Stream* stream = stream_of(format);
    if(!seek_to_key(stream, key, format->strict_mode)) return false;
    // A string takes the whole line with its spaces, so it cannot go through read_value, which
    // splits at them; count is not used.
    if(type == NimbalStreamValueStr) return read_rest_of_line(stream, static_cast<RovaString*>(data));
    RovaStringOwner value;
    for(size_t i = 0; i < count; i++) {
        bool last = false;
        if(!read_value(stream, value.get(), &last)) return false;
        if(!parse_value(type, value.cstr(), data, i)) return false;
        // The line is too short: asked for 4, "01 02 03" fails after the third value as 3 < 4.
        // Values beyond count are left unread and are no error.
        if(last && i + 1 < count) return false;
    }
    return true;
}

void format_value(const NimbalStreamWriteData* write_data, size_t index, RovaString* out) {
    const void* data = write_data->data;
    switch(write_data->type) {
    case NimbalStreamValueStr:
        rova_string_set_str(out, static_cast<const char*>(data));
        break;
    case NimbalStreamValueHex:
        // Two digits with a leading zero, as parse_hex needs: 5 is written as 05.
        rova_string_printf(out, "%02X", static_cast<const uint8_t*>(data)[index]);
        break;
    case NimbalStreamValueFloat:
        rova_string_printf(out, "%f", (double)static_cast<const float*>(data)[index]);
        break;
    case NimbalStreamValueInt32:
        rova_string_printf(out, "%li", (long)static_cast<const int32_t*>(data)[index]);
        break;
    case NimbalStreamValueUint32:
        rova_string_printf(out, "%lu", (unsigned long)static_cast<const uint32_t*>(data)[index]);
        break;
    case NimbalStreamValueHexUint64: {
        uint64_t value = static_cast<const uint64_t*>(data)[index];
        // Two halves of eight digits each make the 16 that parse_hex_uint64 needs. The zeros
        // count: 0x100000002 is written as 0000000100000002.
        rova_string_printf(out, "%08lX%08lX", (unsigned long)(value >> 32), (unsigned long)(value & 0xFFFFFFFFU));
        break;
    }
    case NimbalStreamValueBool:
        rova_string_set_str(out, static_cast<const bool*>(data)[index] ? "true" : "false");
        break;
    default:
        rova_crash("unknown value kind");
    }
}

bool write_all(Stream* stream, RovaString* text) {
    return stream_write_string(stream, text) == rova_string_size(text);
}

// The whole line in one string, so that a line is written with one call.
bool write_line(Stream* stream, const NimbalStreamWriteData* write_data) {
    // Writes nothing and succeeds, which is how replace_line removes a line without putting a new
    // one in its place.
    if(write_data->type == NimbalStreamValueIgnore) return true;
    size_t count = write_data->type == NimbalStreamValueStr ? 1 : write_data->data_size;
    RovaStringOwner line;
    RovaStringOwner value;
    // For the key "Key" and the hex bytes 01 and AB the line becomes "Key: 01 AB"; with no values
    // it is the key, the ':' and one space.
    rova_string_printf(line.get(), "%s%c ", write_data->key, kDelimiter);
    for(size_t i = 0; i < count; i++) {
        format_value(write_data, i, value.get());
        rova_string_cat(line.get(), value.get());
        if(i + 1 < count) rova_string_push_back(line.get(), ' ');
    }
    rova_string_push_back(line.get(), kEol);
    return write_all(stream, line.get());
}

bool write_line_callback(Stream* stream, const void* context) {
    return write_line(stream, static_cast<const NimbalStreamWriteData*>(context));
}

// Writes at the current position without looking for the key, so a second line with the same key
// is possible.
bool write_values(NimbalFormat* format, const char* key, NimbalStreamValue type, const void* data, size_t count) {
    rova_check(key);
    rova_check(data);
    NimbalStreamWriteData write_data = {key, type, data, count};
    return write_line(stream_of(format), &write_data);
}

// Past the next line feed, or at the end of the data.
size_t end_of_line(Stream* stream) {
    uint8_t block[kBlock];
    for(;;) {
        size_t count = stream_read(stream, block, sizeof(block));
        for(size_t i = 0; i < count; i++) {
            // The stream is past the whole block here: with 32 bytes read and the line feed at
            // index 4, the 27 bytes behind it are taken off.
            if(block[i] == kEol) return stream_tell(stream) - (count - i - 1);
        }
        if(count < sizeof(block)) return stream_tell(stream);
    }
}

// Rewrites the key's whole line with `write_data` (Ignore: removes it).
bool replace_line(NimbalFormat* format, const NimbalStreamWriteData* write_data) {
    Stream* stream = stream_of(format);
    // Searches from the start whatever the position was, so of several lines with the key the
    // first is replaced. In strict mode that has to be the first key of the stream.
    if(stream_size(stream) == 0 || !stream_rewind(stream)) return false;
    size_t start = 0;
    if(!seek_to_key(stream, write_data->key, format->strict_mode, &start)) return false;
    // The line feed belongs to the old line. In "A: 1" and "B: 2", each with a line feed, B starts
    // at 5 and ends at 10, so 5 bytes go.
    size_t end = end_of_line(stream);
    // end_of_line left the stream further on, and the delete and insert work from the current
    // position.
    if(!stream_seek(stream, (int32_t)start, StreamOffsetFromStart)) return false;
    return stream_delete_and_insert(stream, end - start, write_line_callback, write_data);
}

bool update_values(NimbalFormat* format, const char* key, NimbalStreamValue type, const void* data, size_t count) {
    rova_check(key);
    rova_check(data);
    NimbalStreamWriteData write_data = {key, type, data, count};
    return replace_line(format, &write_data);
}

// Stands at the end, on a new line: a last line without a line feed gets one first.
bool seek_to_end_on_new_line(Stream* stream) {
    // Empty data has no last byte to step back to.
    if(stream_size(stream) == 0) return stream_seek(stream, 0, StreamOffsetFromEnd);
    uint8_t last = 0;
    // Reading the last byte also leaves the stream at the end, where a missing line feed is then
    // written.
    if(!stream_seek(stream, -1, StreamOffsetFromEnd) || stream_read(stream, &last, 1) != 1) return false;
    return last == kEol || stream_write_char(stream, kEol) == 1;
}

bool insert_or_update_values(NimbalFormat* format, const char* key, NimbalStreamValue type, const void* data,
                             size_t count) {
    // nimbal_format_key_exist moves the position back after its search, but neither branch relies
    // on that: one rewinds, the other goes to the end.
    if(nimbal_format_key_exist(format, key)) return update_values(format, key, type, data, count);
    return seek_to_end_on_new_line(stream_of(format)) && write_values(format, key, type, data, count);
}

} // namespace

extern "C" {

NimbalFormat* nimbal_format_string_alloc(void) {
    return alloc_over(string_stream_alloc());
}

NimbalFormat* nimbal_format_file_alloc(Storage* storage) {
    return alloc_over(file_stream_alloc(storage));
}

NimbalFormat* nimbal_format_buffered_file_alloc(Storage* storage) {
    return alloc_over(buffered_file_stream_alloc(storage));
}

// Frees the stream too, so one taken with nimbal_format_get_raw_stream must not be used
// afterwards.
void nimbal_format_free(NimbalFormat* format) {
    stream_free(stream_of(format));
    rova_free(format);
}

bool nimbal_format_file_open_existing(NimbalFormat* format, const char* path) {
    return file_stream_open(stream_of(format), path, FSAM_READ_WRITE, FSOM_OPEN_EXISTING);
}

// Goes with nimbal_format_buffered_file_alloc: the kind of stream is not checked here before it is
// passed to the buffered call.
bool nimbal_format_buffered_file_open_existing(NimbalFormat* format, const char* path) {
    return buffered_file_stream_open(stream_of(format), path, FSAM_READ_WRITE, FSOM_OPEN_EXISTING);
}

bool nimbal_format_file_open_always(NimbalFormat* format, const char* path) {
    return file_stream_open(stream_of(format), path, FSAM_READ_WRITE, FSOM_CREATE_ALWAYS);
}

bool nimbal_format_buffered_file_open_always(NimbalFormat* format, const char* path) {
    return buffered_file_stream_open(stream_of(format), path, FSAM_READ_WRITE, FSOM_CREATE_ALWAYS);
}

bool nimbal_format_file_open_new(NimbalFormat* format, const char* path) {
    return file_stream_open(stream_of(format), path, FSAM_READ_WRITE, FSOM_CREATE_NEW);
}

bool nimbal_format_file_open_append(NimbalFormat* format, const char* path) {
    Stream* stream = stream_of(format);
    // Read access is needed besides write, because seek_to_end_on_new_line looks at the last byte.
    return file_stream_open(stream, path, FSAM_READ_WRITE, FSOM_OPEN_APPEND) && seek_to_end_on_new_line(stream);
}

bool nimbal_format_file_close(NimbalFormat* format) {
    return file_stream_close(stream_of(format));
}

bool nimbal_format_buffered_file_close(NimbalFormat* format) {
    return buffered_file_stream_close(stream_of(format));
}

bool nimbal_format_rewind(NimbalFormat* format) {
    return stream_rewind(stream_of(format));
}

bool nimbal_format_seek_to_end(NimbalFormat* format) {
    return stream_seek(stream_of(format), 0, StreamOffsetFromEnd);
}

size_t nimbal_format_tell(NimbalFormat* format) {
    return stream_tell(stream_of(format));
}

bool nimbal_format_seek(NimbalFormat* format, int32_t offset, NimbalFormatOffset anchor) {
    // The cast needs both enums to number their anchors alike.
    return stream_seek(stream_of(format), offset, (StreamOffset)anchor);
}

Stream* nimbal_format_get_raw_stream(NimbalFormat* format) {
    return stream_of(format);
}

void nimbal_format_set_strict_mode(NimbalFormat* format, bool strict_mode) {
    rova_check(format);
    format->strict_mode = strict_mode;
}

bool nimbal_format_key_exist(NimbalFormat* format, const char* key) {
    rova_check(key);
    Stream* stream = stream_of(format);
    // Searches the whole data with strict mode off, then goes back, so a check between two reads
    // does not disturb them.
    size_t position = stream_tell(stream);
    bool found = stream_rewind(stream) && seek_to_key(stream, key, false);
    stream_seek(stream, (int32_t)position, StreamOffsetFromStart);
    return found;
}

bool nimbal_format_get_value_count(NimbalFormat* format, const char* key, uint32_t* count) {
    rova_check(key);
    rova_check(count);
    // Searches from the current position and then returns to it, so the values can be counted
    // first and read after. "K: 1 2 3" gives 3; a missing key or an empty value gives 0 and false.
    Stream* stream = stream_of(format);
    size_t position = stream_tell(stream);
    uint32_t values = 0;
    if(seek_to_key(stream, key, format->strict_mode)) {
        RovaStringOwner value;
        bool last = false;
        while(!last && read_value(stream, value.get(), &last)) values++;
    }
    bool back = stream_seek(stream, (int32_t)position, StreamOffsetFromStart);
    *count = values;
    return values > 0 && back;
}

// The search only goes forward, so Filetype has to stand before Version; an empty file type fails.
bool nimbal_format_read_header(NimbalFormat* format, RovaString* filetype, uint32_t* version) {
    return nimbal_format_read_string(format, kFiletypeKey, filetype) &&
           nimbal_format_read_uint32(format, kVersionKey, version, 1);
}

bool nimbal_format_write_header(NimbalFormat* format, RovaString* filetype, const uint32_t version) {
    return nimbal_format_write_header_cstr(format, rova_string_get_cstr(filetype), version);
}

bool nimbal_format_write_header_cstr(NimbalFormat* format, const char* filetype, const uint32_t version) {
    return nimbal_format_write_string_cstr(format, kFiletypeKey, filetype) &&
           nimbal_format_write_uint32(format, kVersionKey, &version, 1);
}

// ---- Reading -------------------------------------------------------------------------------

bool nimbal_format_read_string(NimbalFormat* format, const char* key, RovaString* data) {
    return read_values(format, key, NimbalStreamValueStr, data, 1);
}

// data_size counts the bytes, each written as a word of its own, e.g. 2 for "01 AB".
bool nimbal_format_read_hex(NimbalFormat* format, const char* key, uint8_t* data, const uint16_t data_size) {
    return read_values(format, key, NimbalStreamValueHex, data, data_size);
}

bool nimbal_format_read_hex_uint64(NimbalFormat* format, const char* key, uint64_t* data, const uint16_t data_size) {
    return read_values(format, key, NimbalStreamValueHexUint64, data, data_size);
}

bool nimbal_format_read_uint32(NimbalFormat* format, const char* key, uint32_t* data, const uint16_t data_size) {
    return read_values(format, key, NimbalStreamValueUint32, data, data_size);
}

bool nimbal_format_read_int32(NimbalFormat* format, const char* key, int32_t* data, const uint16_t data_size) {
    return read_values(format, key, NimbalStreamValueInt32, data, data_size);
}

bool nimbal_format_read_float(NimbalFormat* format, const char* key, float* data, const uint16_t data_size) {
    return read_values(format, key, NimbalStreamValueFloat, data, data_size);
}

bool nimbal_format_read_bool(NimbalFormat* format, const char* key, bool* data, const uint16_t data_size) {
    return read_values(format, key, NimbalStreamValueBool, data, data_size);
}

// ---- Writing -------------------------------------------------------------------------------

bool nimbal_format_write_string(NimbalFormat* format, const char* key, RovaString* data) {
    // The text goes out as it is, so a line feed in it would start a new line in the data.
    return write_values(format, key, NimbalStreamValueStr, rova_string_get_cstr(data), 1);
}

bool nimbal_format_write_string_cstr(NimbalFormat* format, const char* key, const char* data) {
    return write_values(format, key, NimbalStreamValueStr, data, 1);
}

bool nimbal_format_write_hex(NimbalFormat* format, const char* key, const uint8_t* data, const uint16_t data_size) {
    return write_values(format, key, NimbalStreamValueHex, data, data_size);
}

bool nimbal_format_write_hex_uint64(
    NimbalFormat* format, const char* key, const uint64_t* data, const uint16_t data_size) {
    return write_values(format, key, NimbalStreamValueHexUint64, data, data_size);
}

bool nimbal_format_write_uint32(NimbalFormat* format, const char* key, const uint32_t* data, const uint16_t data_size) {
    return write_values(format, key, NimbalStreamValueUint32, data, data_size);
}

bool nimbal_format_write_int32(NimbalFormat* format, const char* key, const int32_t* data, const uint16_t data_size) {
    return write_values(format, key, NimbalStreamValueInt32, data, data_size);
}

bool nimbal_format_write_float(NimbalFormat* format, const char* key, const float* data, const uint16_t data_size) {
    return write_values(format, key, NimbalStreamValueFloat, data, data_size);
}

bool nimbal_format_write_bool(NimbalFormat* format, const char* key, const bool* data, const uint16_t data_size) {
    return write_values(format, key, NimbalStreamValueBool, data, data_size);
}

bool nimbal_format_write_comment(NimbalFormat* format, RovaString* data) {
    return nimbal_format_write_comment_cstr(format, rova_string_get_cstr(data));
}

bool nimbal_format_write_comment_cstr(NimbalFormat* format, const char* data) {
    rova_check(data);
    RovaStringOwner line;
    // The '#' at the line start makes seek_to_key skip the text, even when it holds a ':'.
    rova_string_printf(line.get(), "%c %s%c", kComment, data, kEol);
    return write_all(stream_of(format), line.get());
}

bool nimbal_format_write_empty_line(NimbalFormat* format) {
    return stream_write_char(stream_of(format), kEol) == 1;
}

// ---- Editing -------------------------------------------------------------------------------

bool nimbal_format_delete_key(NimbalFormat* format, const char* key) {
    rova_check(key);
    // The null data is never looked at, since write_line returns early for this kind.
    NimbalStreamWriteData write_data = {key, NimbalStreamValueIgnore, nullptr, 0};
    return replace_line(format, &write_data);
}

// Fails and adds nothing when the key is absent; the insert_or_update calls append it instead.
bool nimbal_format_update_string(NimbalFormat* format, const char* key, RovaString* data) {
    return update_values(format, key, NimbalStreamValueStr, rova_string_get_cstr(data), 1);
}

bool nimbal_format_update_string_cstr(NimbalFormat* format, const char* key, const char* data) {
    return update_values(format, key, NimbalStreamValueStr, data, 1);
}

bool nimbal_format_update_uint32(NimbalFormat* format, const char* key, const uint32_t* data, const uint16_t data_size) {
    return update_values(format, key, NimbalStreamValueUint32, data, data_size);
}

bool nimbal_format_update_int32(NimbalFormat* format, const char* key, const int32_t* data, const uint16_t data_size) {
    return update_values(format, key, NimbalStreamValueInt32, data, data_size);
}

bool nimbal_format_update_bool(NimbalFormat* format, const char* key, const bool* data, const uint16_t data_size) {
    return update_values(format, key, NimbalStreamValueBool, data, data_size);
}

bool nimbal_format_update_float(NimbalFormat* format, const char* key, const float* data, const uint16_t data_size) {
    return update_values(format, key, NimbalStreamValueFloat, data, data_size);
}

bool nimbal_format_update_hex(NimbalFormat* format, const char* key, const uint8_t* data, const uint16_t data_size) {
    return update_values(format, key, NimbalStreamValueHex, data, data_size);
}

// Appends at the end of the data, not at the current position, when the key is absent.
bool nimbal_format_insert_or_update_string(NimbalFormat* format, const char* key, RovaString* data) {
    return insert_or_update_values(format, key, NimbalStreamValueStr, rova_string_get_cstr(data), 1);
}

bool nimbal_format_insert_or_update_string_cstr(NimbalFormat* format, const char* key, const char* data) {
    return insert_or_update_values(format, key, NimbalStreamValueStr, data, 1);
}

bool nimbal_format_insert_or_update_uint32(
    NimbalFormat* format, const char* key, const uint32_t* data, const uint16_t data_size) {
    return insert_or_update_values(format, key, NimbalStreamValueUint32, data, data_size);
}

bool nimbal_format_insert_or_update_int32(
    NimbalFormat* format, const char* key, const int32_t* data, const uint16_t data_size) {
    return insert_or_update_values(format, key, NimbalStreamValueInt32, data, data_size);
}

bool nimbal_format_insert_or_update_bool(
    NimbalFormat* format, const char* key, const bool* data, const uint16_t data_size) {
    return insert_or_update_values(format, key, NimbalStreamValueBool, data, data_size);
}

bool nimbal_format_insert_or_update_float(
    NimbalFormat* format, const char* key, const float* data, const uint16_t data_size) {
    return insert_or_update_values(format, key, NimbalStreamValueFloat, data, data_size);
}

// The first call makes the line and later ones replace it, so repeated calls do not pile up lines
// for the key.
bool nimbal_format_insert_or_update_hex(
    NimbalFormat* format, const char* key, const uint8_t* data, const uint16_t data_size) {
    return insert_or_update_values(format, key, NimbalStreamValueHex, data, data_size);
}

} // extern "C"
