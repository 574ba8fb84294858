/**
 * The storage service and its file API.
 *
 * Every call is carried out by the storage thread, one at a time in queue
 * order; the caller blocks until its request is done. Paths are virtual:
 * "/ext" is the card, "/int" the internal data (a folder of the card),
 * "/data" and "/assets" the calling application's folders, "/any" an old
 * name of "/ext".
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "applications/services/storage/filesystem_api_defines.h"
#include "applications/services/storage/storage_sd_api.h"
#include "rova/core/pubsub.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

#define STORAGE_EXT_PATH_PREFIX "/ext"
#define STORAGE_INT_PATH_PREFIX "/int"
#define STORAGE_ANY_PATH_PREFIX "/any"
#define STORAGE_APP_DATA_PATH_PREFIX "/data"
#define STORAGE_APP_ASSETS_PATH_PREFIX "/assets"

#define EXT_PATH(path) STORAGE_EXT_PATH_PREFIX "/" path
#define INT_PATH(path) STORAGE_INT_PATH_PREFIX "/" path
#define APP_DATA_PATH(path) STORAGE_APP_DATA_PATH_PREFIX "/" path
#define APP_ASSETS_PATH(path) STORAGE_APP_ASSETS_PATH_PREFIX "/" path

typedef struct Storage Storage;
typedef struct File File;

/* The service thread, started from the service table. */
int32_t storage_srv(void* p);

typedef enum {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    StorageEventType type;
} StorageEvent;

typedef void (*StorageNameConverter)(RovaString* name);

/* ---- Handles ----------------------------------------------------------- */

File* storage_file_alloc(Storage* storage);
/* Closes the handle first when it is open. */
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
const char* storage_file_get_error_desc(File* file);
/* The backend's own code of the last operation on the handle. */
int32_t storage_file_get_internal_error(File* file);

/* ---- Files --------------------------------------------------------------- */

/* Waits while another thread has the path open; a failed open still needs a close. */
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
size_t storage_file_read(File* file, void* buff, size_t to_read);
size_t storage_file_write(File* file, const void* buff, size_t to_write);
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_sync(File* file);
bool storage_file_eof(File* file);
bool storage_file_exists(Storage* storage, const char* path);
bool storage_file_copy_to_file(File* source, File* destination, size_t size);
/* Moves the closed file `source_path` over the file `file` has open for
 * writing, in one step where the backend allows it: the path then holds the
 * old content or the new one, never a mix. The handle stays open on the new
 * content at position 0. False (the handle's error says why) leaves both
 * files as they were. */
bool storage_file_replace(File* file, const char* source_path);

/* ---- Directories ------------------------------------------------------------ */

bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
/* False at the end of the listing (FSE_NOT_EXIST) or on an error. */
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
bool storage_dir_rewind(File* file);
bool storage_dir_exists(Storage* storage, const char* path);

/* ---- Common operations ------------------------------------------------------- */

/* Time of the last change anywhere on the backend the path leads to. */
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space);
void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, RovaString* path);
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2);
bool storage_common_is_subdir(Storage* storage, const char* parent, const char* child);
bool storage_common_exists(Storage* storage, const char* path);
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path);

/* FSE_OK or FSE_NOT_EXIST. */
bool storage_simply_remove(Storage* storage, const char* path);
/* FSE_OK or FSE_EXIST. */
bool storage_simply_mkdir(Storage* storage, const char* path);

/* Scratch files of rewrites in place: STORAGE_SCRATCH_DIR "/" name [n] ext.
 * One left behind by an interrupted rewrite is removed at the next mount. */
#define STORAGE_SCRATCH_DIR STORAGE_EXT_PATH_PREFIX
#define STORAGE_SCRATCH_NAME ".scratch"
#define STORAGE_SCRATCH_EXT ".pad"

const char* storage_error_get_desc(FS_Error error_id);
RovaPubSub* storage_get_pubsub(Storage* storage);

/* ---- Operations built on the calls above, in the caller's thread ----------
 * None is atomic; each stops at the first error and leaves what it did. */

/* A file or a folder tree; never overwrites (FSE_EXIST). A folder copied into
 * itself or one of its own folders is FSE_INVALID_PARAMETER. */
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path);
/* Copy without overwriting: a file whose name is taken gets the next free
 * numbered name; folders are merged entry by entry. */
FS_Error storage_common_merge(Storage* storage, const char* old_path, const char* new_path);
/* Merge, then remove the source; a missing source is FSE_OK. */
FS_Error storage_common_migrate(Storage* storage, const char* source, const char* dest);
/* True when the path is gone afterwards (also when it never existed). */
bool storage_simply_remove_recursive(Storage* storage, const char* path);
/* `filename`, or `filename` followed by the first number n for which
 * dirname/filename n fileextension is free; no folder, no extension. A name
 * of `max_len` characters or more is never numbered. */
void storage_get_next_filename(
    Storage* storage,
    const char* dirname,
    const char* filename,
    const char* fileextension,
    RovaString* nextfilename,
    uint8_t max_len);

/* ---- Card ----------------------------------------------------------------------- */

FS_Error storage_sd_format(Storage* storage);
FS_Error storage_sd_unmount(Storage* storage);
FS_Error storage_sd_mount(Storage* storage);
FS_Error storage_sd_info(Storage* storage, SDInfo* info);
FS_Error storage_sd_status(Storage* storage);

/* ---- Internal data backup --------------------------------------------------------- */

/* A restore unpacks into the staged folder, then swaps it with ".int" (the
 * card folder behind "/int"), whose old tree stays as the old folder until
 * the swap is done; the card's mount finishes or undoes a swap cut short. */
#define STORAGE_INT_STAGED_NAME ".int.new"
#define STORAGE_INT_OLD_NAME ".int.old"

/* The "/int" tree into the tar archive `dstname`, names relative to "/int". */

FS_Error storage_int_backup(Storage* storage, const char* dstname);
/* Unpacks the tar archive `srcname` as the new "/int"; any failure leaves the
 * current tree untouched. The functions live in nimbal_storage_backup. */
FS_Error storage_int_restore(Storage* storage, const char* srcname, StorageNameConverter converter);

/* Names relative to "/int" (compared ignoring ASCII case, a folder with all
 * in it) that never leave the device through an archive: a backup leaves
 * them out, a restore neither unpacks them from the archive nor drops the
 * current ones, which are carried into the new tree. */
typedef struct {
    const char* const* names;
    size_t count;
} StorageIntKept;

FS_Error storage_int_backup_keeping(Storage* storage, const char* dstname, const StorageIntKept* kept);
FS_Error storage_int_restore_keeping(
    Storage* storage,
    const char* srcname,
    StorageNameConverter converter,
    const StorageIntKept* kept);

#ifdef __cplusplus
}
#endif
