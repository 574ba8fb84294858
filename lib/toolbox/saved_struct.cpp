/*
 * Saves and loads fixed-size records as files with a checked header. Saving sums the payload,
 * encodes the header byte by byte, writes both and closes the file. Loading reads the payload into
 * a temporary buffer and compares size, then magic and version, then checksum before the caller's
 * memory is touched. The metadata call reads the header alone. Each of the three holds the storage
 * record and file handle through a local StorageFile, so every return path gives them back.
 */
#include "lib/toolbox/saved_struct.h"

#include <string.h>

#include "applications/services/storage/storage.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"

#define TAG "SavedStruct"

namespace {

// Encoding and decoding name the header bytes by hand; a field that changes the struct's size
// stops the build here until they and the size constant agree.
static_assert(sizeof(SavedStructHeader) == SAVED_STRUCT_HEADER_SIZE);

// The sum wraps at 8 bits: bytes 200 and 100 add up to 300, which is stored as 44.
uint8_t checksum_of(const uint8_t* data, size_t size) {
    uint8_t sum = 0;
    for(size_t i = 0; i < size; i++)
        sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

/* The header goes through explicit bytes so that the file does not depend
 * on the build's byte order or structure packing. */
void header_encode(const SavedStructHeader& header, uint8_t out[SAVED_STRUCT_HEADER_SIZE]) {
    out[0] = header.magic;
    out[1] = header.version;
    out[2] = header.checksum;
    out[3] = header.flags;
    // Low byte first: 0x11223344 is stored as 44 33 22 11 in bytes 4 to 7.
    for(unsigned i = 0; i < 4; i++)
        out[4 + i] = static_cast<uint8_t>(header.timestamp >> (8 * i));
}

SavedStructHeader header_decode(const uint8_t in[SAVED_STRUCT_HEADER_SIZE]) {
    // Must start zeroed, because the timestamp is put together with OR.
    SavedStructHeader header{};
    header.magic = in[0];
    header.version = in[1];
    header.checksum = in[2];
    header.flags = in[3];
    // The cast comes before the shift because a plain uint8_t would be promoted to signed int,
    // where a top byte of 0x80 or more does not fit after shifting by 24.
    for(unsigned i = 0; i < 4; i++)
        header.timestamp |= static_cast<uint32_t>(in[4 + i]) << (8 * i);
    return header;
}

/* The storage record and a file handle for the length of one call. */
class StorageFile {
public:
    StorageFile()
        : storage_(static_cast<Storage*>(rova_record_open(RECORD_STORAGE)))
        , file_(storage_file_alloc(storage_)) {
    }
    ~StorageFile() {
        // The handle was allocated from the storage service, so it goes before the record is
        // closed.
        storage_file_free(file_);
        rova_record_close(RECORD_STORAGE);
    }
    StorageFile(const StorageFile&) = delete;
    StorageFile& operator=(const StorageFile&) = delete;

    File* get() const {
        return file_;
    }

private:
    Storage* storage_;
    File* file_;
};

} // namespace

extern "C" {

bool saved_struct_save(const char* path, const void* data, size_t size, uint8_t magic, uint8_t version) {
    rova_check(path);
    rova_check(data);
    rova_check(size);

    ROVA_LOG_I(TAG, "Saving \"%s\"", path);
    StorageFile handle;
    File* file = handle.get();
    if(!storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        ROVA_LOG_E(TAG, "Open failed \"%s\". Error: '%s'", path, storage_file_get_error_desc(file));
        return false;
    }

    const uint8_t* payload = static_cast<const uint8_t*>(data);
    // Zeroing also sets flags and timestamp, so the same payload, magic and version give the same
    // file bytes.
    SavedStructHeader header{};
    header.magic = magic;
    header.version = version;
    header.checksum = checksum_of(payload, size);
    uint8_t header_bytes[SAVED_STRUCT_HEADER_SIZE];
    header_encode(header, header_bytes);

    size_t written = storage_file_write(file, header_bytes, sizeof(header_bytes));
    // The payload is written only after a complete header. The running total then covers both
    // writes: a 20-byte record must reach 28.
    if(written == sizeof(header_bytes)) written += storage_file_write(file, payload, size);
    /* A failed close may leave the data unwritten: that is no successful save. */
    bool result = (written == SAVED_STRUCT_HEADER_SIZE + size);
    if(result) result = storage_file_close(file);
    if(!result) {
        ROVA_LOG_E(TAG, "Write failed \"%s\". Error: '%s'", path, storage_file_get_error_desc(file));
    }
    return result;
}

bool saved_struct_load(const char* path, void* data, size_t size, uint8_t magic, uint8_t version) {
    rova_check(path);
    rova_check(data);
    rova_check(size);

    ROVA_LOG_I(TAG, "Loading \"%s\"", path);
    StorageFile handle;
    File* file = handle.get();
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ROVA_LOG_E(TAG, "Failed to read \"%s\". Error: %s", path, storage_file_get_error_desc(file));
        return false;
    }

    uint8_t header_bytes[SAVED_STRUCT_HEADER_SIZE];
    /* Never straight into `data`: a bad file must leave the caller's record as it was. */
    uint8_t* buffer = static_cast<uint8_t*>(rova_malloc(size));
    bool result = false;
    // The loop runs once; each failed test breaks out to the single place where the buffer is
    // freed.
    do {
        size_t count = storage_file_read(file, header_bytes, sizeof(header_bytes));
        // A short header skips the payload read. Its count stays below 8 and so cannot match the
        // expected total, which makes one comparison enough for both reads.
        if(count == sizeof(header_bytes)) count += storage_file_read(file, buffer, size);
        if(count != SAVED_STRUCT_HEADER_SIZE + size) {
            ROVA_LOG_E(TAG, "Size mismatch of file \"%s\"", path);
            break;
        }
        const SavedStructHeader header = header_decode(header_bytes);
        // Tested before the checksum, so that a record of another kind or layout is logged as
        // such.
        if(header.magic != magic || header.version != version) {
            ROVA_LOG_E(
                TAG,
                "Magic(%d != %d) or Version(%d != %d) mismatch of file \"%s\"",
                header.magic,
                magic,
                header.version,
                version,
                path);
            break;
        }
        const uint8_t sum = checksum_of(buffer, size);
        if(header.checksum != sum) {
            ROVA_LOG_E(TAG, "Checksum(%d != %d) mismatch of file \"%s\"", header.checksum, sum, path);
            break;
        }
        // Reached only after all tests have passed, so the caller can fill the record with
        // defaults first and keep them on failure.
        memcpy(data, buffer, size);
        result = true;
    } while(false);

    rova_free(buffer);
    return result;
}

// Does not read the payload or verify its checksum, so success means only that a full header was
// read. On failure the outputs are not written.
bool saved_struct_get_metadata(const char* path, uint8_t* magic, uint8_t* version, size_t* payload_size) {
    rova_check(path);

    StorageFile handle;
    File* file = handle.get();
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ROVA_LOG_E(TAG, "Failed to read \"%s\". Error: %s", path, storage_file_get_error_desc(file));
        return false;
    }

    uint8_t header_bytes[SAVED_STRUCT_HEADER_SIZE];
    if(storage_file_read(file, header_bytes, sizeof(header_bytes)) != sizeof(header_bytes)) {
        ROVA_LOG_E(TAG, "Failed to read header");
        return false;
    }
    const SavedStructHeader header = header_decode(header_bytes);
    if(magic) *magic = header.magic;
    if(version) *version = header.version;
    // A full header was read, so the file has at least 8 bytes: a 28-byte file reports 20.
    if(payload_size) *payload_size = static_cast<size_t>(storage_file_size(file) - SAVED_STRUCT_HEADER_SIZE);
    return true;
}

} // extern "C"
