// Backup and restore of "/int" as tar archives; a library of its own because
// the archive layer is built on the storage API.
#include "applications/services/storage/storage.h"
#include "applications/services/storage/storage_i.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "rova/core/check.h"
#include "rova/core/log.h"

#define TAG "StorageInt"

namespace {

constexpr const char* kStaged = EXT_PATH(STORAGE_INT_STAGED_NAME);

struct ArchiveGuard {
    TarArchive* archive;
    explicit ArchiveGuard(Storage* storage) : archive(tar_archive_alloc(storage)) {}
    ~ArchiveGuard() { tar_archive_free(archive); }
    ArchiveGuard(const ArchiveGuard&) = delete;
    ArchiveGuard& operator=(const ArchiveGuard&) = delete;
};

} // namespace

extern "C" {

FS_Error storage_int_backup(Storage* storage, const char* dstname) {
    rova_check(storage);
    rova_check(dstname);
    ArchiveGuard tar(storage);
    const bool ok = tar_archive_open(tar.archive, dstname, TarOpenModeWrite) &&
                    tar_archive_add_dir(tar.archive, STORAGE_INT_PATH_PREFIX, "") && tar_archive_finalize(tar.archive);
    return ok ? FSE_OK : FSE_INTERNAL;
}

FS_Error storage_int_restore(Storage* storage, const char* srcname, StorageNameConverter converter) {
    rova_check(storage);
    rova_check(srcname);
    // A staged folder left by an earlier attempt is not trusted.
    if(!storage_simply_remove_recursive(storage, kStaged) || !storage_simply_mkdir(storage, kStaged)) {
        ROVA_LOG_E(TAG, "Cannot stage the restore in '%s'", kStaged);
        return FSE_INTERNAL;
    }
    bool ok;
    {
        ArchiveGuard tar(storage);
        ok = tar_archive_open(tar.archive, srcname, TarOpenModeRead) &&
             tar_archive_unpack_to(tar.archive, kStaged, converter);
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

} // extern "C"
