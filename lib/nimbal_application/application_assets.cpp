/*
 * Installs a package's bundled files into a folder of their own and skips the work when the same
 * bundle is already there. The loader derives the folder from the package's file name, then walks
 * the bundle strictly forward through a bounded reader: header, signature, folders, files. The
 * signature is compared with the one stored in the folder; on a difference the old folder is
 * removed, the entries are unpacked, and the new signature is written last. Small owner structs
 * release heap blocks, strings and the storage record on every return path.
 */
#include "lib/nimbal_application/application_assets.h"

#include <cstring>

#include "applications/services/storage/storage.h"
#include "lib/toolbox/path.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "rova/core/string.h"

#define TAG "NapAssets"

namespace {

constexpr size_t kHeaderSize = 16;
/* Longest relative path and signature a bundle may carry. */
constexpr uint32_t kMaxPath = 256;
constexpr uint32_t kMaxSignature = 1024;

/* Reads the bundle in order, never past its section. */
class BundleReader {
public:
    // The reader keeps position_ at or below end_ once seek has succeeded, and the remaining-byte
    // tests subtract on that assumption. Call seek first and stop if it fails.
    BundleReader(File* file, size_t end) : file_(file), end_(end) {
    }

    bool seek(size_t offset) {
        position_ = offset;
        return offset <= end_ && storage_file_seek(file_, static_cast<uint32_t>(offset), true);
    }

    bool read(void* buffer, size_t size) {
        // Comparing with the bytes left, rather than adding size to the position, cannot wrap.
        // With end 100 and position 90, a read of 10 passes and one of 11 is refused before the
        // file is touched.
        if(size > end_ - position_) return false;
        if(storage_file_read(file_, buffer, size) != size) return false;
        position_ += size;
        return true;
    }

    bool read_u32(uint32_t* value) {
        uint8_t raw[4];
        if(!read(raw, sizeof(raw))) return false;
        *value = static_cast<uint32_t>(raw[0]) | (static_cast<uint32_t>(raw[1]) << 8) |
                 (static_cast<uint32_t>(raw[2]) << 16) | (static_cast<uint32_t>(raw[3]) << 24);
        return true;
    }

    /* A length, then that many bytes into a new heap block (freed by the caller). */
    bool read_item(uint32_t max_length, uint8_t** data, uint32_t* length) {
        // Both limits are tested before allocating, so a damaged length cannot ask for a huge
        // block. A length of 0 is accepted and still yields a block of one byte.
        if(!read_u32(length) || *length > max_length || *length > end_ - position_) return false;
        *data = static_cast<uint8_t*>(rova_malloc(*length ? *length : 1));
        if(read(*data, *length)) return true;
        rova_free(*data);
        *data = nullptr;
        return false;
    }

    /* Copies `size` bytes from the current position into `destination`. */
    bool copy_to(File* destination, uint32_t size) {
        if(size > end_ - position_) return false;
        if(!storage_file_copy_to_file(file_, destination, size)) return false;
        position_ += size;
        return true;
    }

private:
    File* file_;
    size_t end_;
    size_t position_ = 0;
};

// Owns one block from read_item or rova_malloc. It is passed by reference, because a copy would
// release the same block twice.
struct HeapBytes {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ~HeapBytes() {
        rova_free(data);
    }
};

struct StorageRecord {
    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    ~StorageRecord() {
        rova_record_close(RECORD_STORAGE);
    }
};

struct OwnedString {
    RovaString* value = rova_string_alloc();
    ~OwnedString() {
        rova_string_free(value);
    }
    const char* c_str() const {
        return rova_string_get_cstr(value);
    }
};

/* A NUL-terminated relative path whose every part names something inside the folder. */
bool is_confined_path(const uint8_t* data, uint32_t length) {
    // The length counts the terminator, so the shortest accepted name is one character plus NUL. A
    // NUL earlier in the data is refused, since the string functions below would see a shorter
    // path than the one stored.
    if(length < 2 || data[length - 1] != '\0' || memchr(data, '\0', length - 1)) return false;
    const char* path = reinterpret_cast<const char*>(data);
    if(path[0] == '/' || strchr(path, '\\')) return false;
    for(const char* part = path; *part;) {
        const char* slash = strchr(part, '/');
        const size_t size = slash ? static_cast<size_t>(slash - part) : strlen(part);
        // Parts are taken between slashes: "a/b" gives "a" and "b", while "a//b" has an empty part
        // and "../a" starts with a parent step, so both fail here.
        if(size == 0 || (size == 1 && part[0] == '.') || (size == 2 && part[0] == '.' && part[1] == '.')) return false;
        part += size + (slash ? 1 : 0);
        // A trailing slash, as in "a/", leaves nothing after it and would otherwise end the loop
        // as accepted.
        if(slash && !*part) return false;
    }
    return true;
}

/* The package file name without folder and extension must itself be a plain name. */
bool asset_folder(const char* elf_path, RovaString* folder) {
    OwnedString name;
    path_extract_filename_no_ext(elf_path, name.value);
    const char* text = name.c_str();
    if(!*text || strcmp(text, ".") == 0 || strcmp(text, "..") == 0 || strchr(text, '/')) return false;
    rova_string_printf(folder, "%s/%s", APPLICATION_ASSETS_PATH, text);
    return true;
}

// A missing file, a different size, a failed read and different bytes all answer NotEqual, so each
// of them leads to a new installation. Comparing the sizes first keeps a longer stored signature
// from matching on its beginning.
AssetsSignatureResult compare_signature(Storage* storage, const char* folder, const HeapBytes& signature) {
    OwnedString path;
    rova_string_printf(path.value, "%s/%s", folder, APPLICATION_ASSETS_SIGNATURE_NAME);
    File* file = storage_file_alloc(storage);
    AssetsSignatureResult result = AssetsSignatureResultNotEqual;
    if(storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING) && storage_file_size(file) == signature.length) {
        HeapBytes stored;
        stored.data = static_cast<uint8_t*>(rova_malloc(signature.length ? signature.length : 1));
        if(storage_file_read(file, stored.data, signature.length) == signature.length &&
           memcmp(stored.data, signature.data, signature.length) == 0) {
            result = AssetsSignatureResultEqual;
        }
    }
    storage_file_close(file);
    storage_file_free(file);
    return result;
}

bool write_file(Storage* storage, const char* path, BundleReader& reader, uint32_t size) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) && reader.copy_to(file, size);
    // The close comes first in the expression so that it runs even after a failed copy, and a
    // failing close makes the whole write fail.
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    return ok;
}

void write_signature(Storage* storage, const char* folder, const HeapBytes& signature) {
    OwnedString path;
    rova_string_printf(path.value, "%s/%s", folder, APPLICATION_ASSETS_SIGNATURE_NAME);
    File* file = storage_file_alloc(storage);
    if(storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        storage_file_write(file, signature.data, signature.length);
    }
    storage_file_close(file);
    storage_file_free(file);
}

bool unpack(Storage* storage, const char* folder, BundleReader& reader, uint32_t dirs, uint32_t files) {
    OwnedString path;
    // Folders come before files in the bundle, so a file's folder exists by the time the file is
    // created. The name block is declared inside the loop and released at the end of each round.
    for(uint32_t i = 0; i < dirs; i++) {
        HeapBytes name;
        if(!reader.read_item(kMaxPath, &name.data, &name.length)) return false;
        if(!is_confined_path(name.data, name.length)) {
            ROVA_LOG_E(TAG, "Folder name leaves the asset folder");
            return false;
        }
        rova_string_printf(path.value, "%s/%s", folder, reinterpret_cast<const char*>(name.data));
        if(!storage_simply_mkdir(storage, path.c_str())) return false;
    }
    for(uint32_t i = 0; i < files; i++) {
        HeapBytes name;
        uint32_t size = 0;
        if(!reader.read_item(kMaxPath, &name.data, &name.length)) return false;
        if(!is_confined_path(name.data, name.length)) {
            ROVA_LOG_E(TAG, "File name leaves the asset folder");
            return false;
        }
        // The data size follows the name in the bundle, and write_file then consumes exactly that
        // many bytes, leaving the reader at the next entry's name length.
        if(!reader.read_u32(&size)) return false;
        rova_string_printf(path.value, "%s/%s", folder, reinterpret_cast<const char*>(name.data));
        if(!write_file(storage, path.c_str(), reader, size)) return false;
    }
    return true;
}

} // namespace

extern "C" bool nimbal_application_assets_load(File* file, const char* elf_path, size_t offset, size_t size) {
    OwnedString folder;
    if(!asset_folder(elf_path, folder.value)) return false;
    size_t end = 0;
    // A section whose end wraps past the largest size_t is refused here, because the reader's
    // bounds depend on a true end.
    if(__builtin_add_overflow(offset, size, &end)) return false;
    BundleReader reader(file, end);
    uint32_t header[4];
    if(!reader.seek(offset)) return false;
    for(uint32_t& field : header) {
        if(!reader.read_u32(&field)) return false;
    }
    static_assert(sizeof(header) == kHeaderSize);
    if(header[0] != APPLICATION_ASSETS_MAGIC || header[1] != APPLICATION_ASSETS_VERSION) return false;

    HeapBytes signature;
    if(!reader.read_item(kMaxSignature, &signature.data, &signature.length)) return false;

    StorageRecord record;
    // An equal signature ends the load with the folder untouched and the rest of the bundle
    // unread.
    if(compare_signature(record.storage, folder.c_str(), signature) == AssetsSignatureResultEqual) return true;

    // The old signature disappears with the folder before unpacking starts, and files dropped from
    // the new bundle do not linger.
    storage_simply_remove_recursive(record.storage, folder.c_str());
    if(!storage_simply_mkdir(record.storage, APPLICATION_ASSETS_PATH) ||
       !storage_simply_mkdir(record.storage, folder.c_str())) {
        return false;
    }
    // A half-installed folder has no signature, so the next start installs again.
    if(!unpack(record.storage, folder.c_str(), reader, header[2], header[3])) {
        ROVA_LOG_E(TAG, "Failed to unpack assets of %s", elf_path);
        return false;
    }
    write_signature(record.storage, folder.c_str(), signature);
    return true;
}
