/*
 * Reads and writes tar streams through caller-supplied read, write, seek and close operations. The
 * engine tracks two offsets: where the stream stands (pos) and where the current member's header
 * starts (header_pos). Reading goes header, then optional data, then a step to the next header,
 * and a later header read seeks if the two offsets differ. Writing goes header, data, padding for
 * each member, then the closing zero records. Both directions share data_left, the bytes of the
 * current member still to come, so one engine should not mix them halfway through a member.
 */
#include "lib/toolbox/tar/tar_engine.h"

#include <string.h>

#include "rova/core/check.h"

namespace {

/* Header fields: offset and width in the 512-byte record. */
struct Field {
    size_t offset;
    size_t width;
};
constexpr Field kName = {0, 100};
constexpr Field kMode = {100, 8};
constexpr Field kOwner = {108, 8};
constexpr Field kGroup = {116, 8};
constexpr Field kSize = {124, 12};
constexpr Field kMtime = {136, 12};
constexpr Field kChecksum = {148, 8};
constexpr Field kType = {156, 1};
constexpr Field kMagic = {257, 6};
constexpr Field kPrefix = {345, 155};
// The prefix field ends at byte 500, the furthest of these fields, so this one check keeps the
// listed fields inside the record.
static_assert(kPrefix.offset + kPrefix.width <= TAR_RECORD_SIZE);

constexpr uint32_t kFileMode = 0644;
constexpr uint32_t kDirMode = 0755;

// Member data fills whole records: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
uint64_t round_up(uint64_t size) {
    return (size + TAR_RECORD_SIZE - 1) / TAR_RECORD_SIZE * TAR_RECORD_SIZE;
}

// The checksum field counts as eight spaces, since the sum cannot include its own digits. Reading
// and writing both use this, so they agree on the value.
unsigned checksum_of(const uint8_t* record) {
    unsigned sum = 0;
    for(size_t i = 0; i < TAR_RECORD_SIZE; i++) {
        const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.width;
        sum += in_field ? ' ' : record[i];
    }
    return sum;
}

/* Octal digits with leading spaces and a NUL or space end; GNU's base-256
 * form (high bit of the first byte) for large values. False for anything else. */
bool parse_number(const uint8_t* record, Field field, uint64_t* value) {
    const uint8_t* p = record + field.offset;
    *value = 0;
    if(p[0] & 0x80) {
        if(p[0] != 0x80) return false; /* negative or too large */
        for(size_t i = 1; i < field.width; i++) {
            // The field can hold 11 value bytes, more than 64 bits; a set top byte would be lost
            // by the next shift, so the number is refused.
            if(*value >> 56) return false;
            *value = (*value << 8) | p[i];
        }
        return true;
    }
    size_t i = 0;
    while(i < field.width && p[i] == ' ')
        i++;
    bool digits = false;
    for(; i < field.width && p[i] >= '0' && p[i] <= '7'; i++) {
        if(*value >> 61) return false;
        *value = (*value << 3) | static_cast<uint64_t>(p[i] - '0');
        digits = true;
    }
    for(; i < field.width; i++)
        if(p[i] != ' ' && p[i] != '\0') return false;
    // A blank field reads as 0, which old archives need for fields they leave empty. The checksum
    // must have at least one digit, or a blank one would pass as a sum of 0.
    return digits || field.offset != kChecksum.offset;
}

/* Zero-padded octal with the NUL in the field's last byte. */
void put_octal(uint8_t* record, Field field, uint64_t value) {
    uint8_t* p = record + field.offset;
    p[field.width - 1] = '\0';
    for(size_t i = field.width - 1; i-- > 0;) {
        p[i] = static_cast<uint8_t>('0' + (value & 7));
        value >>= 3;
    }
}

// A name that fills its field has no NUL, so the width bounds the scan and strlen cannot be used
// on the record.
size_t field_strlen(const uint8_t* record, Field field) {
    size_t length = 0;
    while(length < field.width && record[field.offset + length])
        length++;
    return length;
}

bool is_zero_record(const uint8_t* record) {
    for(size_t i = 0; i < TAR_RECORD_SIZE; i++)
        if(record[i]) return false;
    return true;
}

// The order of checks matters: a zero record marks the archive's end and would otherwise fail as a
// bad checksum, and no other field is used before the sum matches.
int decode_header(const uint8_t* record, TarEngineHeader* header) {
    if(is_zero_record(record)) return TarEngineNullRecord;
    uint64_t stored_sum = 0;
    if(!parse_number(record, kChecksum, &stored_sum)) return TarEngineBadChecksum;
    if(stored_sum != checksum_of(record)) return TarEngineBadChecksum;
    uint64_t mode = 0;
    if(!parse_number(record, kMode, &mode) || !parse_number(record, kSize, &header->size) ||
       !parse_number(record, kMtime, &header->mtime))
        return TarEngineBadHeader;
    header->mode = static_cast<uint32_t>(mode & 07777);
    header->type = static_cast<char>(record[kType.offset]);
    if(header->type == '\0') header->type = TarTypeFile; /* old archives */

    size_t length = 0;
    /* ustar (POSIX and GNU) may keep the head of a long name in the prefix. */
    if(memcmp(record + kMagic.offset, "ustar", 5) == 0) {
        const size_t prefix = field_strlen(record, kPrefix);
        // Prefix "a/b" and name "c.txt" join to "a/b/c.txt". The longest result is 155 + 1 + 100
        // characters and a NUL, so header->name needs 257 bytes.
        if(prefix) {
            memcpy(header->name, record + kPrefix.offset, prefix);
            header->name[prefix] = '/';
            length = prefix + 1;
        }
    }
    const size_t name = field_strlen(record, kName);
    memcpy(header->name + length, record + kName.offset, name);
    header->name[length + name] = '\0';
    /* V7 has no folder type: a folder is a file whose name ends in '/'. */
    if(header->type == TarTypeFile && length + name && header->name[length + name - 1] == '/') {
        header->type = TarTypeDirectory;
    }
    return TarEngineOk;
}

// Turns a byte count into a status: a short read is an error, while a negative code from the
// stream is passed on unchanged. pos moves only after a full read.
int engine_read(TarEngine* engine, void* data, unsigned size) {
    const int result = engine->ops->read(engine->stream, data, size);
    if(result != static_cast<int>(size)) return result < 0 ? result : TarEngineReadFail;
    engine->pos += size;
    return TarEngineOk;
}

int engine_write(TarEngine* engine, const void* data, unsigned size) {
    // The write operation is optional; a stream without one is read-only and writing fails here.
    if(!engine->ops->write) return TarEngineWriteFail;
    const int result = engine->ops->write(engine->stream, data, size);
    if(result != static_cast<int>(size)) return result < 0 ? result : TarEngineWriteFail;
    engine->pos += size;
    return TarEngineOk;
}

int engine_seek(TarEngine* engine, uint64_t position) {
    // The seek operation takes an unsigned offset, so a larger position would be cut down and land
    // in the wrong place.
    if(position > UINT32_MAX) return TarEngineSeekFail;
    const int result = engine->ops->seek(engine->stream, static_cast<unsigned>(position));
    if(result != 0) return result < 0 ? result : TarEngineSeekFail;
    engine->pos = position;
    return TarEngineOk;
}

int write_zeros(TarEngine* engine, uint64_t count) {
    static const uint8_t zeros[TAR_RECORD_SIZE] = {};
    while(count) {
        const unsigned piece = count < sizeof(zeros) ? static_cast<unsigned>(count) : sizeof(zeros);
        const int result = engine_write(engine, zeros, piece);
        if(result) return result;
        count -= piece;
    }
    return TarEngineOk;
}

// Neither the magic nor the prefix is written, so the whole name must fit the name field. Starting
// a member resets the data counters that the later data and padding calls depend on.
int write_header(TarEngine* engine, const char* name, uint64_t size, char type, uint32_t mode) {
    const size_t length = strlen(name);
    if(length > TAR_NAME_MAX) return TarEngineNameTooLong;
    uint8_t record[TAR_RECORD_SIZE] = {};
    memcpy(record + kName.offset, name, length);
    put_octal(record, kMode, mode);
    put_octal(record, kOwner, 0);
    put_octal(record, kGroup, 0);
    put_octal(record, kSize, size);
    put_octal(record, kMtime, 0);
    record[kType.offset] = static_cast<uint8_t>(type);
    /* Six digits, NUL, space. */
    const unsigned sum = checksum_of(record);
    // Must come after the other fields are filled, as the sum covers them. The largest sum, 512 *
    // 255 = 130560, is 377000 in octal and fits the six digits.
    put_octal(record, {kChecksum.offset, 7}, sum);
    record[kChecksum.offset + 7] = ' ';
    engine->header_pos = engine->pos;
    engine->data_left = size;
    engine->data_written = 0;
    // The decoded header belongs to an earlier read, so data reads are refused until a header is
    // read again.
    engine->header_valid = false;
    return engine_write(engine, record, sizeof(record));
}

} // namespace

extern "C" {

// The engine keeps the ops pointer without copying the table, so the table must outlive the
// engine. Read, seek and close are required.
void tar_engine_init(TarEngine* engine, const TarEngineOps* ops, void* stream) {
    rova_check(engine && ops && ops->read && ops->seek && ops->close);
    memset(engine, 0, sizeof(*engine));
    engine->ops = ops;
    engine->stream = stream;
}

int tar_engine_close(TarEngine* engine) {
    rova_check(engine && engine->ops);
    const int result = engine->ops->close(engine->stream);
    // With ops cleared, a second close fails the check above instead of closing the stream twice.
    engine->ops = nullptr;
    engine->stream = nullptr;
    return result;
}

const char* tar_engine_strerror(int status) {
    switch(status) {
    case TarEngineOk:
        return "success";
    case TarEngineOpenFail:
        return "could not open";
    case TarEngineReadFail:
        return "could not read";
    case TarEngineWriteFail:
        return "could not write";
    case TarEngineSeekFail:
        return "could not seek";
    case TarEngineBadChecksum:
        return "bad checksum";
    case TarEngineNullRecord:
        return "null record";
    case TarEngineNotFound:
        return "file not found";
    case TarEngineNameTooLong:
        return "name too long";
    case TarEngineBadHeader:
        return "bad header";
    default:
        return "failure";
    }
}

int tar_engine_rewind(TarEngine* engine) {
    rova_check(engine);
    engine->header_pos = 0;
    engine->header_valid = false;
    engine->data_left = 0;
    return engine_seek(engine, 0);
}

// Leaves header_pos alone, so calling it again returns the same member, and at the end the same
// null record. tar_engine_next is what moves on.
int tar_engine_read_header(TarEngine* engine, TarEngineHeader* header) {
    rova_check(engine && header);
    engine->header_valid = false;
    if(engine->pos != engine->header_pos) {
        const int result = engine_seek(engine, engine->header_pos);
        if(result) return result;
    }
    uint8_t record[TAR_RECORD_SIZE];
    int result = engine_read(engine, record, sizeof(record));
    if(result) return result;
    // Decodes into the engine's own header; the caller's copy is filled only on success. After a
    // failure header_valid stays false, so a half-filled header is not used.
    result = decode_header(record, &engine->header);
    if(result) return result;
    engine->header_valid = true;
    engine->data_left = engine->header.type == TarTypeDirectory ? 0 : engine->header.size;
    *header = engine->header;
    return TarEngineOk;
}

int tar_engine_next(TarEngine* engine) {
    rova_check(engine);
    // Without a current header the member's size is unknown, so it is read first. This lets two
    // calls in a row skip two members.
    if(!engine->header_valid) {
        TarEngineHeader header;
        const int result = tar_engine_read_header(engine, &header);
        if(result) return result;
    }
    /* Only files, links to nothing and unknown types carry data; a directory's size is ignored. */
    const uint64_t data = engine->header.type == TarTypeDirectory || engine->header.type == TarTypeSymLink ||
                                  engine->header.type == TarTypeHardLink
                              ? 0
                              : engine->header.size;
    // Counts from the header, not from pos, so it does not matter how much data was read. A file
    // of 1000 bytes moves header_pos by 512 + 1024 = 1536.
    engine->header_pos += TAR_RECORD_SIZE + round_up(data);
    engine->header_valid = false;
    engine->data_left = 0;
    return TarEngineOk;
}

// Searches from the start and returns the first match by exact, case-sensitive name. On success
// the engine stands on that member, ready for tar_engine_read_data.
int tar_engine_find(TarEngine* engine, const char* name, TarEngineHeader* header) {
    rova_check(engine && name && header);
    int result = tar_engine_rewind(engine);
    if(result) return result;
    for(;;) {
        result = tar_engine_read_header(engine, header);
        if(result == TarEngineNullRecord) return TarEngineNotFound;
        if(result) return result;
        if(strcmp(header->name, name) == 0) return TarEngineOk;
        result = tar_engine_next(engine);
        if(result) return result;
    }
}

// Returns the number of bytes read, cut to what the member has left, and 0 at its end; padding is
// never returned.
int tar_engine_read_data(TarEngine* engine, void* data, unsigned size) {
    rova_check(engine && data);
    if(!engine->header_valid) return TarEngineFailure;
    if(size > engine->data_left) size = static_cast<unsigned>(engine->data_left);
    if(size == 0) return 0;
    // With the header at 1024, a size of 1000 and 400 bytes left, reading resumes at 1024 + 512 +
    // 600 = 2136.
    const uint64_t at = engine->header_pos + TAR_RECORD_SIZE + (engine->header.size - engine->data_left);
    if(engine->pos != at) {
        const int result = engine_seek(engine, at);
        if(result) return result;
    }
    const int result = engine_read(engine, data, size);
    if(result) return result;
    engine->data_left -= size;
    return static_cast<int>(size);
}

bool tar_engine_data_end(const TarEngine* engine) {
    rova_check(engine);
    return !engine->header_valid || engine->data_left == 0;
}

int tar_engine_foreach(TarEngine* engine, TarEngineForeachCb callback, void* context) {
    rova_check(engine && callback);
    int result = tar_engine_rewind(engine);
    if(result) return result;
    for(;;) {
        TarEngineHeader header;
        result = tar_engine_read_header(engine, &header);
        if(result == TarEngineNullRecord) return TarEngineOk;
        if(result) return result;
        // The callback may read all, part or none of the data. A nonzero result stops the walk and
        // is returned as it is; moving the engine to another member would change where the walk
        // continues.
        result = callback(engine, &header, context);
        if(result) return result;
        result = tar_engine_next(engine);
        if(result) return result;
    }
}

int tar_engine_write_file_header(TarEngine* engine, const char* name, uint64_t size) {
    rova_check(engine && name);
    return write_header(engine, name, size, TarTypeFile, kFileMode);
}

int tar_engine_write_dir_header(TarEngine* engine, const char* name) {
    rova_check(engine && name);
    return write_header(engine, name, 0, TarTypeDirectory, kDirMode);
}

// Returns the byte count on success, not TarEngineOk. A block larger than the remaining length is
// refused whole, before any of it is written.
int tar_engine_write_data(TarEngine* engine, const void* data, unsigned size) {
    rova_check(engine && (data || !size));
    if(size > engine->data_left) return TarEngineWriteFail; /* would overrun the member */
    const int result = engine_write(engine, data, size);
    if(result) return result;
    engine->data_left -= size;
    engine->data_written += size;
    return static_cast<int>(size);
}

// Refuses to close a member shorter than its header promised, as the next header would then be
// taken for data. After 1000 bytes it adds 24 zeros; after 0 or 512, none.
int tar_engine_end_data(TarEngine* engine) {
    rova_check(engine);
    if(engine->data_left) return TarEngineFailure;
    return write_zeros(engine, round_up(engine->data_written) - engine->data_written);
}

// Two zero records mark the end of a tar archive. Call it after the last member's
// tar_engine_end_data, so that they start on a record boundary.
int tar_engine_finalize(TarEngine* engine) {
    rova_check(engine);
    return write_zeros(engine, 2 * TAR_RECORD_SIZE);
}

} // extern "C"
