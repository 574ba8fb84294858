// Backup and restore of "/int" as tar archives; a library of its own because
// the archive layer is built on the storage API.
#include <string.h>

#include "applications/services/storage/storage.h"
#include "applications/services/storage/storage_i.h"
#include "lib/toolbox/path.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "rova/core/check.h"
#include "rova/core/log.h"

// Packs "/int" into a tar archive and restores it by way of a staging folder on the card. Both
// directions take a list of kept names, and a member filter leaves those out. A restore unpacks
// into the staged folder, copies the device's own kept entries in beside the rest, and then asks
// the storage service to swap the result in. Until that swap the live data is only read, so an
// earlier failure costs just the staged folder.
#define TAG "StorageInt"

namespace {

constexpr const char* kStaged = EXT_PATH(STORAGE_INT_STAGED_NAME);
constexpr StorageIntKept kKeepNothing = {nullptr, 0};

// Frees the archive when the scope ends. Copying is deleted because two guards would free the same
// pointer twice.
struct ArchiveGuard {
    TarArchive* archive;
    explicit ArchiveGuard(Storage* storage) : archive(tar_archive_alloc(storage)) {}
    ~ArchiveGuard() { tar_archive_free(archive); }
    ArchiveGuard(const ArchiveGuard&) = delete;
    ArchiveGuard& operator=(const ArchiveGuard&) = delete;
};

char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` starts with `prefix`, ASCII letter case ignored (the card's rule).
bool starts_with_folded(const char* text, const char* prefix) {
    // A text that ends first fails here, since its terminator differs from the prefix character,
    // so nothing past it is read.
    for(; *prefix; text++, prefix++) {
        if(fold(*text) != fold(*prefix)) return false;
    }
    return true;
}

// The member is a kept name or lies inside one; "./" and "/" in front are
// how other archivers spell the same member.
bool is_kept(const char* member, const StorageIntKept* kept) {
    while(member[0] == '/' || (member[0] == '.' && member[1] == '/')) member += member[0] == '/' ? 1 : 2;
    for(size_t i = 0; i < kept->count; i++) {
        const size_t length = strlen(kept->names[i]);
        // The character after the match must end the member or open a subpath. With "apps" kept,
        // "./Apps/x" is stripped to "Apps/x" and matches, while "apps2" fails on the '2' at index
        // 4.
        if(starts_with_folded(member, kept->names[i]) && (member[length] == '\0' || member[length] == '/')) {
            return true;
        }
    }
    return false;
}

bool not_kept(const char* name, bool is_directory, void* context) {
    (void)is_directory;
    return !is_kept(name, static_cast<const StorageIntKept*>(context));
}

// The device's own copies of the kept names go into the staged tree.
bool carry_kept(Storage* storage, const StorageIntKept* kept) {
    for(size_t i = 0; i < kept->count; i++) {
        RovaStringOwner current;
        RovaStringOwner staged;
        path_concat(STORAGE_INT_PATH_PREFIX, kept->names[i], current.get());
        path_concat(kStaged, kept->names[i], staged.get());
        // A kept name the device lacks is skipped, so the restored tree has no such entry even
        // when the archive holds one.
        if(!storage_common_exists(storage, current.cstr())) continue;
        // The copy creates its destination new, so it relies on the filter having kept the
        // archive's version out of the staged tree.
        if(storage_common_copy(storage, current.cstr(), staged.cstr()) !=
           FSE_OK) {
            ROVA_LOG_E(TAG, "Cannot carry '%s' into the restored tree", kept->names[i]);
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

FS_Error storage_int_backup_keeping(Storage* storage, const char* dstname, const StorageIntKept* kept) {
    rova_check(storage);
    rova_check(dstname);
    rova_check(kept);
    ArchiveGuard tar(storage);
    if(kept->count) tar_archive_set_file_callback(tar.archive, not_kept, const_cast<StorageIntKept*>(kept));
    const bool ok = tar_archive_open(tar.archive, dstname, TarOpenModeWrite) &&
                    tar_archive_add_dir(tar.archive, STORAGE_INT_PATH_PREFIX, "") && tar_archive_finalize(tar.archive);
    return ok ? FSE_OK : FSE_INTERNAL;
}

FS_Error storage_int_backup(Storage* storage, const char* dstname) {
    return storage_int_backup_keeping(storage, dstname, &kKeepNothing);
}

FS_Error storage_int_restore_keeping(
    Storage* storage,
    const char* srcname,
    StorageNameConverter converter,
    const StorageIntKept* kept) {
    rova_check(storage);
    rova_check(srcname);
    rova_check(kept);
    // A staged folder left by an earlier attempt is not trusted.
    if(!storage_simply_remove_recursive(storage, kStaged) || !storage_simply_mkdir(storage, kStaged)) {
        ROVA_LOG_E(TAG, "Cannot stage the restore in '%s'", kStaged);
        return FSE_INTERNAL;
    }
    bool ok;
    {
        // The inner scope frees the archive before the staged folder is removed or swapped.
        ArchiveGuard tar(storage);
        if(kept->count) tar_archive_set_file_callback(tar.archive, not_kept, const_cast<StorageIntKept*>(kept));
        ok = tar_archive_open(tar.archive, srcname, TarOpenModeRead) &&
             tar_archive_unpack_to(tar.archive, kStaged, converter) && carry_kept(storage, kept);
    }
    if(!ok) {
        ROVA_LOG_E(TAG, "Restore of '%s' failed, the internal data stays as it was", srcname);
        storage_simply_remove_recursive(storage, kStaged);
        return FSE_INTERNAL;
    }
    if(storage_int_swap_staged(storage) != FSE_OK) {
        storage_simply_remove_recursive(storage, kStaged);
        return FSE_INTERNAL;
    }
    return FSE_OK;
}

FS_Error storage_int_restore(Storage* storage, const char* srcname, StorageNameConverter converter) {
    return storage_int_restore_keeping(storage, srcname, converter, &kKeepNothing);
}

} // extern "C"
