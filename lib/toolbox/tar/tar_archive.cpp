#include "lib/toolbox/tar/tar_archive.h"

#include <string.h>

#include "lib/toolbox/compress.h"
#include "lib/toolbox/path.h"
#include "lib/toolbox/tar/tar_engine.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"

#define TAG "TarArch"

namespace {

constexpr uint32_t kCompressedMagic = 0x53445348; /* "HSDS" */
constexpr size_t kCompressedHeaderSize = 7;
constexpr uint16_t kCompressedInputBuffer = 512;
constexpr int kOpenAttempts = 10;
constexpr uint32_t kOpenRetryMs = 25;
/* Member data moves in pieces of whole records; each piece is one storage
 * request, so larger pieces cost fewer round trips through the service. */
constexpr size_t kBlockSize = 16 * TAR_RECORD_SIZE;
constexpr size_t kMaxExtensionLength = 7;
constexpr uint16_t kDirNameSize = 255;

struct HeatshrinkStream {
    CompressConfigHeatshrink heatshrink_config;
    File* stream;
    CompressStreamDecoder* decoder;
};

/* Frees what it holds when it leaves scope. */
struct StringGuard {
    RovaString* string;
    StringGuard() : string(rova_string_alloc()) {}
    explicit StringGuard(const char* text) : string(rova_string_alloc_set_str(text)) {}
    ~StringGuard() { rova_string_free(string); }
    StringGuard(const StringGuard&) = delete;
    StringGuard& operator=(const StringGuard&) = delete;
    const char* c_str() const { return rova_string_get_cstr(string); }
};

struct FileGuard {
    File* file;
    explicit FileGuard(Storage* storage) : file(storage_file_alloc(storage)) {}
    ~FileGuard() { storage_file_free(file); }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
};

struct BufferGuard {
    uint8_t* data;
    explicit BufferGuard(size_t size) : data(static_cast<uint8_t*>(rova_malloc(size))) {}
    ~BufferGuard() { rova_free(data); }
    BufferGuard(const BufferGuard&) = delete;
    BufferGuard& operator=(const BufferGuard&) = delete;
};

/* ---- Engine operations over a plain file ---- */

int file_read(void* stream, void* data, unsigned size) {
    return storage_file_read(static_cast<File*>(stream), data, size) == size ? static_cast<int>(size) : TarEngineReadFail;
}

int file_write(void* stream, const void* data, unsigned size) {
    return storage_file_write(static_cast<File*>(stream), data, size) == size ? static_cast<int>(size)
                                                                               : TarEngineWriteFail;
}

int file_seek(void* stream, unsigned offset) {
    return storage_file_seek(static_cast<File*>(stream), offset, true) ? 0 : TarEngineSeekFail;
}

int file_close(void* stream) {
    storage_file_close(static_cast<File*>(stream));
    return 0;
}

const TarEngineOps plain_ops = {file_read, file_write, file_seek, file_close};

/* ---- Engine operations over a compressed file (read-only) ---- */

int32_t heatshrink_source(void* context, uint8_t* buffer, size_t size) {
    File* file = static_cast<File*>(context);
    const size_t got = storage_file_read(file, buffer, size);
    if(got == 0 && storage_file_get_error(file) != FSE_OK) return -1;
    return static_cast<int32_t>(got);
}

int heatshrink_read(void* stream, void* data, unsigned size) {
    auto* hs = static_cast<HeatshrinkStream*>(stream);
    return compress_stream_decoder_read(hs->decoder, static_cast<uint8_t*>(data), size) ? static_cast<int>(size)
                                                                                        : TarEngineReadFail;
}

int heatshrink_seek(void* stream, unsigned offset) {
    auto* hs = static_cast<HeatshrinkStream*>(stream);
    /* Backwards means decoding again from the start. */
    if(offset == 0 || offset < compress_stream_decoder_tell(hs->decoder)) {
        if(!storage_file_seek(hs->stream, kCompressedHeaderSize, true)) return TarEngineSeekFail;
        if(!compress_stream_decoder_rewind(hs->decoder)) return TarEngineSeekFail;
    }
    return compress_stream_decoder_seek(hs->decoder, offset) ? 0 : TarEngineSeekFail;
}

int heatshrink_close(void* stream) {
    auto* hs = static_cast<HeatshrinkStream*>(stream);
    compress_stream_decoder_free(hs->decoder);
    storage_file_close(hs->stream);
    rova_free(hs);
    return 0;
}

const TarEngineOps heatshrink_ops = {heatshrink_read, nullptr, heatshrink_seek, heatshrink_close};

uint32_t read_le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

/* A member name made safe to join below a destination: "." parts and
 * surrounding '/' dropped. False for an absolute name or a ".." part, which
 * would leave the destination. */
bool member_relative_name(const char* name, RovaString* out) {
    rova_string_reset(out);
    if(name[0] == '/') return false;
    const char* part = name;
    while(*part) {
        const char* end = strchr(part, '/');
        const size_t length = end ? static_cast<size_t>(end - part) : strlen(part);
        if(length == 2 && part[0] == '.' && part[1] == '.') return false;
        if(length && !(length == 1 && part[0] == '.')) {
            if(!rova_string_empty(out)) rova_string_push_back(out, '/');
            RovaString* piece = rova_string_alloc();
            rova_string_set_strn(piece, part, length);
            rova_string_cat(out, piece);
            rova_string_free(piece);
        }
        part = end ? end + 1 : part + length;
    }
    return true;
}

} // namespace

struct TarArchive {
    Storage* storage;
    File* stream;
    TarEngine tar;
    bool open;
    TarOpenMode mode;
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
};

namespace {

void archive_close(TarArchive* archive) {
    if(!archive->open) return;
    tar_engine_close(&archive->tar);
    archive->open = false;
}

/* Opens `path` with the retries a busy card needs; the message counts the attempts left. */
bool open_with_retries(File* file, const char* path, FS_AccessMode access, FS_OpenMode mode) {
    for(int left = kOpenAttempts - 1; left >= 0; left--) {
        if(storage_file_open(file, path, access, mode)) return true;
        ROVA_LOG_W(TAG, "Failed to open '%s', reties: %d", path, left);
        storage_file_close(file);
        if(left) rova_delay_ms(kOpenRetryMs);
    }
    return false;
}

/* Copies the current member's data into the file `path`; a copy that fails
 * (a damaged archive, a full card) removes the partial file. */
bool copy_member_to(TarArchive* archive, const char* path) {
    bool ok = false;
    {
        FileGuard out(archive->storage);
        if(!open_with_retries(out.file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) return false;
        BufferGuard buffer(kBlockSize);
        ok = true;
        while(ok && !tar_engine_data_end(&archive->tar)) {
            const int got = tar_engine_read_data(&archive->tar, buffer.data, kBlockSize);
            if(got <= 0) {
                ROVA_LOG_E(TAG, "Reading '%s' from the archive: %s", path, tar_engine_strerror(got));
                ok = false;
            } else if(storage_file_write(out.file, buffer.data, static_cast<size_t>(got)) != static_cast<size_t>(got)) {
                ROVA_LOG_E(TAG, "Writing '%s': %s", path, storage_file_get_error_desc(out.file));
                ok = false;
            }
        }
    }
    if(!ok) storage_simply_remove(archive->storage, path);
    return ok;
}

struct UnpackContext {
    TarArchive* archive;
    const char* destination;
    TarArchiveNameConverter converter;
};

int unpack_member(TarEngine* engine, const TarEngineHeader* header, void* context) {
    (void)engine;
    auto* unpack = static_cast<UnpackContext*>(context);
    TarArchive* archive = unpack->archive;
    const bool is_directory = header->type == TarTypeDirectory;
    if(archive->unpack_cb && !archive->unpack_cb(header->name, is_directory, archive->unpack_cb_context)) {
        ROVA_LOG_W(TAG, "filter: skipping entry \"%s\"", header->name);
        return 0;
    }
    if(is_directory) {
        if(strcmp(header->name, "/") == 0) return 0;
        StringGuard relative;
        if(!member_relative_name(header->name, relative.string)) {
            ROVA_LOG_E(TAG, "Refusing \"%s\": it leaves the destination", header->name);
            return -1;
        }
        if(rova_string_empty(relative.string)) return 0;
        StringGuard target;
        path_concat(unpack->destination, relative.c_str(), target.string);
        if(!storage_simply_mkdir(archive->storage, target.c_str())) {
            ROVA_LOG_E(TAG, "Failed to create '%s'", target.c_str());
            return -1;
        }
        return 0;
    }
    if(header->type != TarTypeFile) {
        ROVA_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
        return 0;
    }
    ROVA_LOG_D(TAG, "Extracting %u bytes to '%s'", static_cast<unsigned>(header->size), header->name);
    StringGuard name(header->name);
    if(unpack->converter) unpack->converter(name.string);
    StringGuard relative;
    if(!member_relative_name(name.c_str(), relative.string) || rova_string_empty(relative.string)) {
        ROVA_LOG_E(TAG, "Refusing \"%s\": it leaves the destination", name.c_str());
        return -1;
    }
    StringGuard target;
    path_concat(unpack->destination, relative.c_str(), target.string);
    return copy_member_to(archive, target.c_str()) ? 0 : -1;
}

int count_member(TarEngine* engine, const TarEngineHeader* header, void* context) {
    (void)engine;
    (void)header;
    (*static_cast<int32_t*>(context))++;
    return 0;
}

bool open_compressed(TarArchive* archive) {
    uint8_t header[kCompressedHeaderSize];
    if(storage_file_read(archive->stream, header, sizeof(header)) != sizeof(header) ||
       read_le32(header) != kCompressedMagic) {
        ROVA_LOG_E(TAG, "Not a compressed archive");
        storage_file_close(archive->stream);
        return false;
    }
    auto* hs = static_cast<HeatshrinkStream*>(rova_malloc(sizeof(HeatshrinkStream)));
    hs->heatshrink_config = {header[5], header[6], kCompressedInputBuffer};
    hs->stream = archive->stream;
    hs->decoder =
        compress_stream_decoder_alloc(CompressTypeHeatshrink, &hs->heatshrink_config, heatshrink_source, archive->stream);
    if(!hs->decoder) {
        rova_free(hs);
        storage_file_close(archive->stream);
        return false;
    }
    tar_engine_init(&archive->tar, &heatshrink_ops, hs);
    return true;
}

} // namespace

extern "C" {

TarArchive* tar_archive_alloc(Storage* storage) {
    rova_check(storage);
    auto* archive = static_cast<TarArchive*>(rova_malloc(sizeof(TarArchive)));
    memset(archive, 0, sizeof(*archive));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    return archive;
}

void tar_archive_free(TarArchive* archive) {
    rova_check(archive);
    archive_close(archive);
    storage_file_free(archive->stream);
    rova_free(archive);
}

TarOpenMode tar_archive_get_mode_for_path(const char* path) {
    rova_check(path);
    char extension[kMaxExtensionLength + 1] = {};
    StringGuard text(path);
    path_extract_extension(text.string, extension, sizeof(extension));
    return strcmp(extension, ".ths") == 0 ? TarOpenModeReadHeatshrink : TarOpenModeRead;
}

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    rova_check(archive && path);
    FS_AccessMode access;
    FS_OpenMode open_mode;
    switch(mode) {
    case TarOpenModeRead:
    case TarOpenModeReadHeatshrink:
        access = FSAM_READ;
        open_mode = FSOM_OPEN_EXISTING;
        break;
    case TarOpenModeWrite:
        access = FSAM_WRITE;
        open_mode = FSOM_CREATE_ALWAYS;
        break;
    default:
        return false;
    }
    archive_close(archive);
    if(!storage_file_open(archive->stream, path, access, open_mode)) {
        ROVA_LOG_E(TAG, "Failed to open '%s': %s", path, storage_file_get_error_desc(archive->stream));
        storage_file_close(archive->stream);
        return false;
    }
    if(mode == TarOpenModeReadHeatshrink) {
        if(!open_compressed(archive)) return false;
    } else {
        tar_engine_init(&archive->tar, &plain_ops, archive->stream);
    }
    archive->mode = mode;
    archive->open = true;
    return true;
}

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context) {
    rova_check(archive);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

int32_t tar_archive_get_entries_count(TarArchive* archive) {
    rova_check(archive);
    if(!archive->open || archive->mode == TarOpenModeWrite) return -1;
    int32_t count = 0;
    return tar_engine_foreach(&archive->tar, count_member, &count) == TarEngineOk ? count : -1;
}

bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total) {
    rova_check(archive);
    if(!archive->open || archive->mode == TarOpenModeWrite) return false;
    if(processed) *processed = static_cast<int32_t>(storage_file_tell(archive->stream));
    if(total) *total = static_cast<int32_t>(storage_file_size(archive->stream));
    return true;
}

bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter) {
    rova_check(archive && destination);
    if(!archive->open || archive->mode == TarOpenModeWrite) return false;
    ROVA_LOG_I(TAG, "Restoring '%s'", destination);
    UnpackContext context = {archive, destination, converter};
    const int result = tar_engine_foreach(&archive->tar, unpack_member, &context);
    if(result != TarEngineOk && result != -1) ROVA_LOG_E(TAG, "Archive walk failed: %s", tar_engine_strerror(result));
    return result == TarEngineOk;
}

bool tar_archive_unpack_file(TarArchive* archive, const char* archive_fname, const char* destination) {
    rova_check(archive && archive_fname && destination);
    if(!archive->open || archive->mode == TarOpenModeWrite) return false;
    TarEngineHeader header;
    if(tar_engine_find(&archive->tar, archive_fname, &header) != TarEngineOk || header.type != TarTypeFile) return false;
    return copy_member_to(archive, destination);
}

bool tar_archive_file_add_header(TarArchive* archive, const char* path, int32_t data_len) {
    rova_check(archive && path);
    if(!archive->open || data_len < 0) return false;
    const int result = tar_engine_write_file_header(&archive->tar, path, static_cast<uint64_t>(data_len));
    if(result != TarEngineOk) ROVA_LOG_E(TAG, "Header of '%s': %s", path, tar_engine_strerror(result));
    return result == TarEngineOk;
}

bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data_block, int32_t block_len) {
    rova_check(archive);
    if(!archive->open || block_len < 0) return false;
    return tar_engine_write_data(&archive->tar, data_block, static_cast<unsigned>(block_len)) == block_len;
}

bool tar_archive_file_finalize(TarArchive* archive) {
    rova_check(archive);
    if(!archive->open) return false;
    return tar_engine_end_data(&archive->tar) == TarEngineOk;
}

bool tar_archive_store_data(TarArchive* archive, const char* path, const uint8_t* data, int32_t data_len) {
    rova_check(archive);
    return tar_archive_file_add_header(archive, path, data_len) &&
           tar_archive_file_add_data_block(archive, data, data_len) && tar_archive_file_finalize(archive);
}

bool tar_archive_dir_add_element(TarArchive* archive, const char* dirpath) {
    rova_check(archive && dirpath);
    if(!archive->open) return false;
    const int result = tar_engine_write_dir_header(&archive->tar, dirpath);
    if(result != TarEngineOk) ROVA_LOG_E(TAG, "Header of '%s': %s", dirpath, tar_engine_strerror(result));
    return result == TarEngineOk;
}

bool tar_archive_finalize(TarArchive* archive) {
    rova_check(archive);
    if(!archive->open) return false;
    return tar_engine_finalize(&archive->tar) == TarEngineOk;
}

bool tar_archive_add_file(TarArchive* archive, const char* fs_file_path, const char* archive_fname, int32_t file_size) {
    rova_check(archive && fs_file_path && archive_fname);
    FileGuard source(archive->storage);
    if(!open_with_retries(source.file, fs_file_path, FSAM_READ, FSOM_OPEN_EXISTING)) return false;
    if(!tar_archive_file_add_header(archive, archive_fname, file_size)) return false;
    BufferGuard buffer(kBlockSize);
    for(;;) {
        const size_t got = storage_file_read(source.file, buffer.data, kBlockSize);
        if(got == 0) break;
        if(!tar_archive_file_add_data_block(archive, buffer.data, static_cast<int32_t>(got))) {
            ROVA_LOG_E(TAG, "'%s' changed while it was archived", fs_file_path);
            return false;
        }
    }
    return tar_archive_file_finalize(archive);
}

bool tar_archive_add_dir(TarArchive* archive, const char* fs_full_path, const char* path_prefix) {
    rova_check(archive && fs_full_path);
    rova_check(path_prefix);
    ROVA_LOG_I(TAG, "Backing up '%s', '%s'", fs_full_path, path_prefix);
    FileGuard dir(archive->storage);
    if(!storage_dir_open(dir.file, fs_full_path)) return false;
    char name[kDirNameSize];
    FileInfo info;
    while(storage_dir_read(dir.file, &info, name, sizeof(name))) {
        StringGuard fs_path;
        path_concat(fs_full_path, name, fs_path.string);
        StringGuard member(name);
        if(path_prefix[0]) rova_string_printf(member.string, "%s/%s", path_prefix, name);
        const bool is_dir = file_info_is_dir(&info);
        if(archive->unpack_cb && !archive->unpack_cb(member.c_str(), is_dir, archive->unpack_cb_context)) {
            ROVA_LOG_I(TAG, "filter: leaving out \"%s\"", member.c_str());
            continue;
        }
        bool ok;
        if(is_dir) {
            ok = tar_archive_dir_add_element(archive, member.c_str()) &&
                 tar_archive_add_dir(archive, fs_path.c_str(), member.c_str());
        } else {
            ok = tar_archive_add_file(
                archive, fs_path.c_str(), member.c_str(), static_cast<int32_t>(info.size & 0xFFFFFFFFU));
        }
        if(!ok) return false;
    }
    return storage_file_get_error(dir.file) == FSE_OK || storage_file_get_error(dir.file) == FSE_NOT_EXIST;
}

} // extern "C"
