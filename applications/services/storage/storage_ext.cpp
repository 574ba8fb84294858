/*
 * Puts the storage service's file interface on top of the SD card's FAT layer and looks after the
 * card itself. Operations on an open File fetch the HAL handle kept in it, call the HAL and leave
 * both the raw and the translated result in the File. storage_ext_init installs the operations and
 * makes the first card check; later ticks mount or unmount when the card comes or goes. A mount
 * also repairs an interrupted swap of the internal data, which is a folder on this card, then
 * carries out a pending wipe, then clears scratch files.
 */
#include "applications/services/storage/storage_ext.h"

#include <string.h>

#include "applications/services/notification/notification.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/record.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/string.h"
#include "hal/rova_hal_sdfs.h"

#define TAG "StorageExt"

namespace {

// Indexed by the FAT result code, so the order must follow the FR_ values without gaps. Code 5,
// FR_NO_PATH, gives FSE_NOT_EXIST. Several codes share one error, which is why set_result keeps
// the raw code too.
constexpr FS_Error kErrorMap[] = {
    FSE_OK, // FR_OK
    FSE_INTERNAL, // FR_DISK_ERR
    FSE_INTERNAL, // FR_INT_ERR
    FSE_NOT_READY, // FR_NOT_READY
    FSE_NOT_EXIST, // FR_NO_FILE
    FSE_NOT_EXIST, // FR_NO_PATH
    FSE_INVALID_NAME, // FR_INVALID_NAME
    FSE_DENIED, // FR_DENIED
    FSE_EXIST, // FR_EXIST
    FSE_INVALID_PARAMETER, // FR_INVALID_OBJECT
    FSE_INTERNAL, // FR_WRITE_PROTECTED
    FSE_INTERNAL, // FR_INVALID_DRIVE
    FSE_INTERNAL, // FR_NOT_ENABLED
    FSE_NOT_EXIST, // FR_NO_FILESYSTEM
    FSE_INTERNAL, // FR_MKFS_ABORTED
    FSE_INTERNAL, // FR_TIMEOUT
    FSE_INTERNAL, // FR_LOCKED
    FSE_INTERNAL, // FR_NOT_ENOUGH_CORE
    FSE_INTERNAL, // FR_TOO_MANY_OPEN_FILES
    FSE_INVALID_PARAMETER, // FR_INVALID_PARAMETER
};

// Stores a result in the File and turns it into the bool that most operations return. Success
// overwrites the error of an earlier call, so the fields describe the latest operation only.
bool set_result(File* file, RovaHalSdFsResult result) {
    file->internal_error_id = (int32_t)result;
    file->error_id = storage_ext_parse_error((int32_t)result);
    return file->error_id == FSE_OK;
}

SDData* sd_data(StorageData* storage) {
    return static_cast<SDData*>(storage->data);
}

// Fetches the handle that ext_file_open stored. The pointer is untyped in the File, so this cast
// is right only for a File opened as a file; host_dir is its counterpart for directories.
RovaHalSdFsFile* host_file(void* context, File* file) {
    return static_cast<RovaHalSdFsFile*>(storage_get_storage_file_data(file, static_cast<StorageData*>(context)));
}

RovaHalSdFsDir* host_dir(void* context, File* file) {
    return static_cast<RovaHalSdFsDir*>(storage_get_storage_file_data(file, static_cast<StorageData*>(context)));
}

// A handle whose volume went away (card removed) answers like a FAT object that is no longer valid.
bool check_valid(File* file, const RovaHalSdFsFile* handle) {
    // Needed by tell, size and eof, whose HAL functions return a plain number and no result code.
    // The File's error is set in both cases, so a caller can tell a real 0 from a dead handle.
    if(rova_hal_sdfs_file_is_valid(handle)) return set_result(file, FR_OK);
    return set_result(file, FR_INVALID_OBJECT);
}

// Translates the service's flags into those of the FAT layer. FSAM_WRITE with FSOM_OPEN_APPEND
// gives FA_WRITE and FA_OPEN_APPEND. FSOM_OPEN_EXISTING has no branch, so reading an existing file
// gives FA_READ alone.
uint8_t fat_mode(FS_AccessMode access_mode, FS_OpenMode open_mode) {
    uint8_t mode = 0;
    if(access_mode & FSAM_READ) mode |= ROVA_HAL_SDFS_FA_READ;
    if(access_mode & FSAM_WRITE) mode |= ROVA_HAL_SDFS_FA_WRITE;
    // Append is tested first and wins when both bits are set. The create flags below are
    // independent of this choice and are added to it.
    if(open_mode & FSOM_OPEN_APPEND) {
        mode |= ROVA_HAL_SDFS_FA_OPEN_APPEND;
    } else if(open_mode & FSOM_OPEN_ALWAYS) {
        mode |= ROVA_HAL_SDFS_FA_OPEN_ALWAYS;
    }
    if(open_mode & FSOM_CREATE_NEW) mode |= ROVA_HAL_SDFS_FA_CREATE_NEW;
    if(open_mode & FSOM_CREATE_ALWAYS) mode |= ROVA_HAL_SDFS_FA_CREATE_ALWAYS;
    return mode;
}

void convert_info(const RovaHalSdFsFileInfo& from, FileInfo* to) {
    // Callers may pass no target when they want to know only whether the entry exists.
    if(!to) return;
    to->flags = from.is_dir ? FSF_DIRECTORY : 0;
    to->size = from.size;
}

// ---- File --------------------------------------------------------------------------

bool ext_file_open(void* context, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    RovaHalSdFsFile* handle = nullptr;
    RovaHalSdFsResult result = rova_hal_sdfs_file_open(&handle, path, fat_mode(access_mode, open_mode));
    // The handle is stored before the result is looked at. It starts as null, so after a failed
    // open the File holds what the HAL left there and not a pointer from an earlier use.
    storage_set_storage_file_data(file, handle, static_cast<StorageData*>(context));
    return set_result(file, result);
}

bool ext_file_close(void* context, File* file) {
    RovaHalSdFsResult result = rova_hal_sdfs_file_close(host_file(context, file));
    // The stored pointer is cleared even when closing reports an error, so that no later call
    // picks up a handle that has been given back.
    storage_set_storage_file_data(file, nullptr, static_cast<StorageData*>(context));
    return set_result(file, result);
}

uint16_t ext_file_read(void* context, File* file, void* buff, uint16_t bytes_to_read) {
    // done starts at 0, so a call that fails before moving data reports 0 bytes. It cannot exceed
    // the 16-bit request, which makes the narrowing cast lossless.
    uint32_t done = 0;
    set_result(file, rova_hal_sdfs_file_read(host_file(context, file), buff, bytes_to_read, &done));
    return (uint16_t)done;
}

uint16_t ext_file_write(void* context, File* file, const void* buff, uint16_t bytes_to_write) {
    uint32_t done = 0;
    set_result(file, rova_hal_sdfs_file_write(host_file(context, file), buff, bytes_to_write, &done));
    return (uint16_t)done;
}

bool ext_file_seek(void* context, File* file, uint32_t offset, bool from_start) {
    RovaHalSdFsFile* handle = host_file(context, file);
    // A relative seek adds to the current position, and as offset is unsigned it can only go
    // forward: at 100 with an offset of 20 it goes to 120. To go back, a caller seeks from the
    // start.
    uint64_t position = from_start ? offset : rova_hal_sdfs_file_tell(handle) + offset;
    return set_result(file, rova_hal_sdfs_file_lseek(handle, position));
}

uint64_t ext_file_tell(void* context, File* file) {
    RovaHalSdFsFile* handle = host_file(context, file);
    return check_valid(file, handle) ? rova_hal_sdfs_file_tell(handle) : 0;
}

bool ext_file_truncate(void* context, File* file) {
    return set_result(file, rova_hal_sdfs_file_truncate(host_file(context, file)));
}

uint64_t ext_file_size(void* context, File* file) {
    RovaHalSdFsFile* handle = host_file(context, file);
    return check_valid(file, handle) ? rova_hal_sdfs_file_size(handle) : 0;
}

bool ext_file_sync(void* context, File* file) {
    return set_result(file, rova_hal_sdfs_file_sync(host_file(context, file)));
}

bool ext_file_eof(void* context, File* file) {
    RovaHalSdFsFile* handle = host_file(context, file);
    // False is also the answer for a handle that is no longer valid, so a loop that runs until the
    // end must look at the File's error as well.
    if(!check_valid(file, handle)) return false;
    return rova_hal_sdfs_file_tell(handle) == rova_hal_sdfs_file_size(handle);
}

bool ext_file_replace(void* context, File* file, const char* path, const char* source) {
    return set_result(file, rova_hal_sdfs_file_replace(host_file(context, file), path, source));
}

// ---- Directory -------------------------------------------------------------------------

bool ext_dir_open(void* context, File* file, const char* path) {
    // Follows the same steps as ext_file_open. The File's one data slot holds a directory handle
    // from here on, so only the ext_dir functions may be used with it.
    RovaHalSdFsDir* handle = nullptr;
    RovaHalSdFsResult result = rova_hal_sdfs_dir_open(&handle, path);
    storage_set_storage_file_data(file, handle, static_cast<StorageData*>(context));
    return set_result(file, result);
}

bool ext_dir_close(void* context, File* file) {
    RovaHalSdFsResult result = rova_hal_sdfs_dir_close(host_dir(context, file));
    storage_set_storage_file_data(file, nullptr, static_cast<StorageData*>(context));
    return set_result(file, result);
}

bool ext_dir_read(void* context, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    // Heap, not stack: the entry name alone is 256 bytes.
    RovaHalSdFsFileInfo* info = static_cast<RovaHalSdFsFileInfo*>(rova_malloc(sizeof(RovaHalSdFsFileInfo)));
    bool ok = set_result(file, rova_hal_sdfs_dir_read(host_dir(context, file), info));
    if(ok) {
        convert_info(*info, fileinfo);
        // The name is optional. A longer one is cut to fit and always ended: with a name_length of
        // 10, a name of 15 characters comes back as its first 9 and the terminator.
        if(name && name_length) {
            size_t length = strlen(info->name);
            if(length >= name_length) length = name_length - 1U;
            memcpy(name, info->name, length);
            name[length] = '\0';
        }
        // The FAT layer reports the end of a directory as success with an empty name. Callers get
        // false and FSE_NOT_EXIST for it, while internal_error_id stays FR_OK, which tells the end
        // from a real failure.
        if(info->name[0] == '\0') {
            file->error_id = FSE_NOT_EXIST;
            ok = false;
        }
    }
    rova_free(info);
    return ok;
}

bool ext_dir_rewind(void* context, File* file) {
    return set_result(file, rova_hal_sdfs_dir_rewind(host_dir(context, file)));
}

// ---- Common ------------------------------------------------------------------------------

FS_Error ext_common_stat(void* context, const char* path, FileInfo* fileinfo) {
    (void)context;
    RovaHalSdFsFileInfo* info = static_cast<RovaHalSdFsFileInfo*>(rova_malloc(sizeof(RovaHalSdFsFileInfo)));
    RovaHalSdFsResult result = rova_hal_sdfs_stat(path, info);
    // The caller's structure is written only on success and otherwise keeps its old contents.
    if(result == FR_OK) convert_info(*info, fileinfo);
    rova_free(info);
    return storage_ext_parse_error(result);
}

FS_Error ext_common_remove(void* context, const char* path) {
    (void)context;
    return storage_ext_parse_error(rova_hal_sdfs_unlink(path));
}

FS_Error ext_common_mkdir(void* context, const char* path) {
    (void)context;
    return storage_ext_parse_error(rova_hal_sdfs_mkdir(path));
}

FS_Error ext_common_fs_info(void* context, const char* fs_path, uint64_t* total_space, uint64_t* free_space) {
    (void)context;
    (void)fs_path;
    uint32_t clusters = 0, free_clusters = 0;
    uint16_t sectors_per_cluster = 0;
    RovaHalSdFsResult result = rova_hal_sdfs_getfree(&clusters, &free_clusters, &sectors_per_cluster);
    if(result == FR_OK) {
        // Widened to 64 bits before multiplying, as the byte counts of larger cards do not fit in
        // 32.
        uint64_t cluster_bytes = (uint64_t)sectors_per_cluster * ROVA_HAL_SDFS_SECTOR_SIZE;
        // FAT numbers its data clusters from 2, so two entries of the count are not space. With
        // 1002 clusters of 64 sectors and 512 bytes a sector, the total is 1000 * 32768 =
        // 32,768,000 bytes.
        if(total_space) *total_space = (uint64_t)(clusters - 2U) * cluster_bytes;
        if(free_space) *free_space = (uint64_t)free_clusters * cluster_bytes;
    }
    return storage_ext_parse_error(result);
}

// Folds the letters A to Z only; other characters, accented letters included, have to match
// exactly.
char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// Compares as FAT does for plain letters, without regard to case: "/Apps/A" equals "/apps/a", but
// "/apps" and "/apps/" differ.
bool ext_common_equivalent_path(const char* path1, const char* path2) {
    for(;; path1++, path2++) {
        if(fold(*path1) != fold(*path2)) return false;
        // Testing one path is enough: the characters matched on the line above, so both strings
        // end here together.
        if(*path1 == '\0') return true;
    }
}

// One constant table for the volume. The functions keep no state of their own: the context they
// receive must be the StorageData, because host_file and host_dir cast it to that.
const FS_Api kExtApi = {
    .file =
        {
            .open = ext_file_open,
            .close = ext_file_close,
            .read = ext_file_read,
            .write = ext_file_write,
            .seek = ext_file_seek,
            .tell = ext_file_tell,
            .truncate = ext_file_truncate,
            .size = ext_file_size,
            .sync = ext_file_sync,
            .eof = ext_file_eof,
            .replace = ext_file_replace,
        },
    .dir =
        {
            .open = ext_dir_open,
            .close = ext_dir_close,
            .read = ext_dir_read,
            .rewind = ext_dir_rewind,
        },
    .common =
        {
            .stat = ext_common_stat,
            .remove = ext_common_remove,
            .mkdir = ext_common_mkdir,
            .fs_info = ext_common_fs_info,
            .equivalent_path = ext_common_equivalent_path,
        },
};

// ---- Mount ---------------------------------------------------------------------------------

// Depth first: files go, folders are entered, emptied folders go, up to `path` itself.
RovaHalSdFsResult remove_tree(RovaString* path) {
    // Each level of folders keeps a directory open and an entry on the heap until it returns, so
    // the nesting depth decides how much memory a removal needs.
    RovaHalSdFsDir* dir = nullptr;
    RovaHalSdFsResult result = rova_hal_sdfs_dir_open(&dir, rova_string_get_cstr(path));
    if(result != FR_OK) return result;
    RovaHalSdFsFileInfo* info = static_cast<RovaHalSdFsFileInfo*>(rova_malloc(sizeof(RovaHalSdFsFileInfo)));
    // One string serves all levels. An entry's name is added for the call and cut off again before
    // the result is checked: "/.int" becomes "/.int/a" and then "/.int" again. The caller
    // therefore gets its path back unchanged on failure too.
    size_t base = rova_string_size(path);
    for(;;) {
        result = rova_hal_sdfs_dir_read(dir, info);
        // Reaching the end leaves FR_OK in result, and a failure leaves its own code. The test
        // after the loop relies on that to decide whether the folder itself may go.
        if(result != FR_OK || info->name[0] == '\0') break;
        rova_string_cat_printf(path, "/%s", info->name);
        result = info->is_dir ? remove_tree(path) : rova_hal_sdfs_unlink(rova_string_get_cstr(path));
        rova_string_left(path, base);
        if(result != FR_OK) break;
        // The listing changed under us: start it again.
        result = rova_hal_sdfs_dir_rewind(dir);
        if(result != FR_OK) break;
    }
    rova_free(info);
    // The folder is closed before it is unlinked below, since its own handle must not be open on
    // it by then.
    rova_hal_sdfs_dir_close(dir);
    if(result != FR_OK) return result;
    return rova_hal_sdfs_unlink(rova_string_get_cstr(path));
}

// ".scratch" [digits] ".pad": what a rewrite in place leaves when it is cut short.
bool is_scratch_name(const char* name) {
    size_t name_length = strlen(STORAGE_SCRATCH_NAME);
    size_t ext_length = strlen(STORAGE_SCRATCH_EXT);
    size_t length = strlen(name);
    // Without this test the prefix and the ending could share characters in a short name, and the
    // subtraction below could point before its start.
    if(length < name_length + ext_length) return false;
    if(strncmp(name, STORAGE_SCRATCH_NAME, name_length) != 0) return false;
    if(strcmp(name + length - ext_length, STORAGE_SCRATCH_EXT) != 0) return false;
    // What lies between prefix and ending must be digits, or nothing: ".scratch.pad" and
    // ".scratch12.pad" match, ".scratchx.pad" does not. This keeps a user's similar file from
    // being deleted at mount.
    for(size_t i = name_length; i < length - ext_length; i++) {
        if(name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

// The status LED while mounting.
const NotificationSequence sd_sequence_wait = {&message_red_255, &message_blue_255, &message_do_not_reset, nullptr};
// Turns off the two colours that sd_sequence_wait leaves lit. sd_mount_card sends it after its
// attempts, whatever their outcome.
const NotificationSequence sd_sequence_wait_off = {&message_red_0, &message_blue_0, nullptr};
// Expands to a null-ended list of three on and off pairs with a pause after each step. It takes
// the address of its arguments, so they must be message objects and not pointers.
#define SD_FLASH_THREE_TIMES(on, off)                                                                               \
    {                                                                                                               \
        &on, &message_delay_50, &off, &message_delay_50, &on, &message_delay_50, &off, &message_delay_50, &on,     \
            &message_delay_50, &off, &message_delay_50, nullptr                                                     \
    }
const NotificationSequence sd_sequence_success = SD_FLASH_THREE_TIMES(message_green_255, message_green_0);
const NotificationSequence sd_sequence_eject = SD_FLASH_THREE_TIMES(message_blue_255, message_blue_0);
const NotificationSequence sd_sequence_error = SD_FLASH_THREE_TIMES(message_red_255, message_red_0);

// Before the notification service is up, or while its queue is full (it may
// be waiting on this thread), the signal is skipped rather than waited for.
void sd_signal(const NotificationSequence* sequence) {
    // An entry may exist before the service does (someone waits to open it),
    // and the notification service waits for storage: never wait here.
    NotificationApp* app = static_cast<NotificationApp*>(rova_record_try_open(RECORD_NOTIFICATION));
    // No service yet means no signal; the mount goes on without it.
    if(!app) return;
    notification_message_try(app, sequence);
    rova_record_close(RECORD_NOTIFICATION);
}

// At mount no file is open, so every scratch file is a leftover.
void remove_stale_scratch_files() {
    RovaHalSdFsDir* dir = nullptr;
    // The empty path is the root of the card. Only this level is searched, so scratch files must
    // be created there to be found.
    if(rova_hal_sdfs_dir_open(&dir, "") != FR_OK) return;
    RovaHalSdFsFileInfo* info = static_cast<RovaHalSdFsFileInfo*>(rova_malloc(sizeof(RovaHalSdFsFileInfo)));
    RovaString* path = rova_string_alloc();
    while(rova_hal_sdfs_dir_read(dir, info) == FR_OK && info->name[0] != '\0') {
        // A folder is left alone even if its name matches.
        if(info->is_dir || !is_scratch_name(info->name)) continue;
        rova_string_printf(path, "/%s", info->name);
        if(rova_hal_sdfs_unlink(rova_string_get_cstr(path)) == FR_OK) {
            ROVA_LOG_W(TAG, "removed %s left by an interrupted rewrite", info->name);
        }
    }
    rova_string_free(path);
    rova_free(info);
    rova_hal_sdfs_dir_close(dir);
}

constexpr const char* kIntFolder = "/.int";
constexpr const char* kSdLabel = "Nimbal SD";
// The slash is joined to the name by the compiler, so both name macros have to be string literals.
constexpr const char* kIntStaged = "/" STORAGE_INT_STAGED_NAME;
constexpr const char* kIntOld = "/" STORAGE_INT_OLD_NAME;

// The entry is read only because stat wants a place to put it. It sits on the heap, as it carries
// a whole file name.
bool sdfs_exists(const char* path) {
    RovaHalSdFsFileInfo* info = static_cast<RovaHalSdFsFileInfo*>(rova_malloc(sizeof(RovaHalSdFsFileInfo)));
    const bool exists = rova_hal_sdfs_stat(path, info) == FR_OK;
    rova_free(info);
    return exists;
}

RovaHalSdFsResult remove_tree_at(const char* folder) {
    // remove_tree lengthens and shortens its path while it works, so the constant name is copied
    // into a string that can change.
    RovaString* path = rova_string_alloc_set_str(folder);
    const RovaHalSdFsResult result = remove_tree(path);
    rova_string_free(path);
    return result;
}

// A restore cut short between its two renames left the old tree aside: put
// it back. A staged tree that was never swapped in is dropped.
void recover_int_swap() {
    // This state exists only between the two renames of sd_int_swap. If the new tree is already in
    // place, the old one is just a leftover, and the removal below takes it.
    if(!sdfs_exists(kIntFolder) && sdfs_exists(kIntOld)) {
        ROVA_LOG_W(TAG, "internal data of an interrupted restore put back");
        rova_hal_sdfs_rename(kIntOld, kIntFolder);
    }
    if(sdfs_exists(kIntOld)) remove_tree_at(kIntOld);
    if(sdfs_exists(kIntStaged)) remove_tree_at(kIntStaged);
}

} // namespace

extern "C" {

// Replaces the internal data with the staged tree. Two renames do the work: the current folder
// steps aside, then the staged one takes its name. The old tree is deleted only after both, so
// recover_int_swap can still put it back if power fails in between.
FS_Error sd_int_swap(StorageData* storage) {
    if(storage->status != StorageStatusOK) return FSE_NOT_READY;
    // An old tree left from an earlier swap has to go first, because a FAT rename does not replace
    // an existing name.
    if(sdfs_exists(kIntOld)) remove_tree_at(kIntOld);
    RovaHalSdFsResult result = rova_hal_sdfs_rename(kIntFolder, kIntOld);
    // A missing internal folder is no error here: there is nothing to move aside, and the staged
    // tree can take the name directly.
    if(result != FR_OK && result != FR_NO_FILE) return storage_ext_parse_error(result);
    result = rova_hal_sdfs_rename(kIntStaged, kIntFolder);
    if(result != FR_OK) {
        // Puts the previous data back. The result of this rename is not looked at, and the caller
        // learns the error that stopped the swap.
        rova_hal_sdfs_rename(kIntOld, kIntFolder);
        return storage_ext_parse_error(result);
    }
    if(sdfs_exists(kIntOld)) remove_tree_at(kIntOld);
    storage_data_timestamp(storage);
    return FSE_OK;
}

FS_Error storage_ext_parse_error(int32_t fat_result) {
    // A code outside the table, negative or 20 and above, becomes FSE_INTERNAL and never reads
    // past the array.
    if(fat_result < 0 || (size_t)fat_result >= sizeof(kErrorMap) / sizeof(kErrorMap[0])) return FSE_INTERNAL;
    return kErrorMap[fat_result];
}

// Brings the card up, retrying while it stays in the slot, and then does the work that needs a
// fresh mount with no files open. The outcome is kept in storage->status, which the later
// operations go by. With notify false the whole run stays without LED signals.
FS_Error sd_mount_card(StorageData* storage, bool notify) {
    if(notify) sd_signal(&sd_sequence_wait);
    StorageStatus status = StorageStatusNotReady;
    // If no card is present at the first test, the body never runs and the status stays
    // StorageStatusNotReady. If the card is pulled between attempts, the loop ends with the status
    // of the last one.
    for(uint32_t n = SD_MOUNT_RETRY_COUNT; n > 0 && rova_hal_sdfs_is_present(); n--) {
        // n counts down, so the argument switches between true and false from one attempt to the
        // next, and a retry does not repeat the same kind of initialization.
        if(rova_hal_sdfs_card_init(n % 2U == 0U) != 0) {
            status = StorageStatusErrorInternal;
        } else {
            RovaHalSdFsResult result = rova_hal_sdfs_mount();
            // A missing file system is let through here, because the query below reports it again
            // and sorts it into a status of its own.
            if(result != FR_OK && result != FR_NO_FILESYSTEM) {
                status = StorageStatusNotMounted;
            } else {
                // The numbers are not wanted. The call makes the FAT layer read the volume, which
                // shows whether the card can be used and not just whether mounting was accepted.
                result = rova_hal_sdfs_getfree(nullptr, nullptr, nullptr);
                if(result == FR_OK) {
                    status = StorageStatusOK;
                } else if(result == FR_NO_FILESYSTEM) {
                    status = StorageStatusNoFS;
                } else {
                    status = StorageStatusNotAccessible;
                }
            }
        }
        storage->status = status;
        // A card without a file system will not gain one by waiting, so it ends the loop like
        // success does. The other states wait a second and try again.
        if(status == StorageStatusOK || status == StorageStatusNoFS) break;
        rova_delay_ms(1000);
        ROVA_LOG_E(TAG, "init cycle %d, error: %s", (int)n, storage_data_status_text(storage));
    }
    storage->status = status;
    storage_data_timestamp(storage);
    if(notify) sd_signal(&sd_sequence_wait_off);

    if(status != StorageStatusOK) {
        ROVA_LOG_E(TAG, "sd init error: %s", storage_data_status_text(storage));
        if(notify) sd_signal(&sd_sequence_error);
        return FSE_INTERNAL;
    }
    ROVA_LOG_I(TAG, "card mounted");
    // Has to come before the wipe. An old tree put back afterwards would bring the internal data
    // back after a factory reset.
    recover_int_swap();
    if(rova_hal_rtc_is_flag_set(RovaHalRtcFlagStorageFormatInternal)) {
        ROVA_LOG_I(TAG, "deleting internal storage directory");
        const RovaHalSdFsResult result = remove_tree_at(kIntFolder);
        // The flag goes only once the data is gone (a missing folder is gone
        // too): a failed wipe is tried again at the next mount.
        if(result != FR_OK && result != FR_NO_FILE) {
            ROVA_LOG_E(TAG, "internal storage not deleted: %s", filesystem_api_error_get_desc(storage_ext_parse_error(result)));
            if(notify) sd_signal(&sd_sequence_error);
            return FSE_INTERNAL;
        }
        rova_hal_rtc_reset_flag(RovaHalRtcFlagStorageFormatInternal);
    }
    // Reached only with a usable card and no wipe outstanding. It must run before files are
    // opened, since it cannot tell a scratch file in use from a leftover.
    remove_stale_scratch_files();
    if(notify) sd_signal(&sd_sequence_success);
    return FSE_OK;
}

void sd_unmount_card(StorageData* storage) {
    // From here on sd_int_swap answers FSE_NOT_READY until a mount succeeds.
    storage->status = StorageStatusNotReady;
    rova_hal_sdfs_unmount();
}

FS_Error sd_format_card(StorageData* storage) {
    RovaHalSdFsResult result = rova_hal_sdfs_mkfs(kSdLabel);
    if(result != FR_OK) {
        storage->status = StorageStatusNotAccessible;
        return storage_ext_parse_error(result);
    }
    // The label went on with the file system; the card is then mounted again.
    storage->status = StorageStatusNoFS;
    storage->status = StorageStatusNotMounted;
    // Formatting ends with the card in use again, without waiting for a tick. If this mount fails,
    // the status stays StorageStatusNotMounted and the caller gets the error.
    result = rova_hal_sdfs_mount();
    if(result == FR_OK) storage->status = StorageStatusOK;
    return storage_ext_parse_error(result);
}

// Fills info in two steps, first the card's identity and then the file system's figures. A card
// without a readable volume therefore returns an error together with a usable identity.
FS_Error sd_card_info(StorageData* storage, SDInfo* info) {
    (void)storage;
    // The card's identity as the board describes it; the volume's fields are
    // those of the mounted file system, or none.
    RovaHalSdFsCard card;
    rova_hal_sdfs_card_read(&card);
    memset(info, 0, sizeof(*info));
    // Without a card nothing is copied, and the zeros from the line above remain.
    if(card.present) {
        memcpy(info, &card.info, sizeof(*info));
        info->fs_type = FST_UNKNOWN;
        info->kb_total = 0;
        info->label[0] = '\0';
    }
    RovaHalSdFsResult result = rova_hal_sdfs_getlabel(info->label, sizeof(info->label));
    if(result != FR_OK) {
        // The HAL may have written part of a label before it failed, so the field is emptied
        // again.
        info->label[0] = '\0';
        return storage_ext_parse_error(result);
    }
    uint32_t clusters = 0, free_clusters = 0;
    uint16_t sectors_per_cluster = 0;
    result = rova_hal_sdfs_getfree(&clusters, &free_clusters, &sectors_per_cluster);
    if(result == FR_OK) {
        info->fs_type = rova_hal_sdfs_fs_type();
        // Sectors of 512 bytes become KiB. With 30002 clusters of 64 sectors, 1,920,000 / 1024 *
        // 512 = 960,000 KiB. The product is formed in 64 bits so that it cannot wrap, and dividing
        // first rounds down to a multiple of 512 KiB.
        info->kb_total = (uint32_t)((uint64_t)(clusters - 2U) * sectors_per_cluster / 1024U * 512U);
        info->kb_free = (uint32_t)((uint64_t)free_clusters * sectors_per_cluster / 1024U * 512U);
        info->cluster_size = sectors_per_cluster;
        info->sector_size = ROVA_HAL_SDFS_SECTOR_SIZE;
    }
    return storage_ext_parse_error(result);
}

// Acts on changes only. In this code sd_was_present is true while the driver waits for a card and
// false once one has been taken up, so each insertion leads to one mount. A card that failed to
// mount is not tried again until it has been taken out and put back.
static void tick(StorageData* storage, bool notify) {
    SDData* data = sd_data(storage);
    bool present = rova_hal_sdfs_is_present();
    if(data->sd_was_present && present) {
        ROVA_LOG_I(TAG, "card detected");
        // Cleared before mounting and whatever the result, which is what stops the next tick from
        // mounting the same card again.
        data->sd_was_present = false;
        sd_mount_card(storage, notify);
        // Mounting can take seconds, and the card may be gone by now. The removal is handled at
        // once and the flag set back, so the next insertion counts as new.
        if(!rova_hal_sdfs_is_present()) {
            ROVA_LOG_I(TAG, "card removed while mounting");
            sd_unmount_card(storage);
            data->sd_was_present = true;
        }
    } else if(!data->sd_was_present && !present) {
        ROVA_LOG_I(TAG, "card removed");
        data->sd_was_present = true;
        sd_unmount_card(storage);
        // Sent without asking notify. The call from storage_ext_init cannot get here, as the flag
        // has just been set to true there.
        sd_signal(&sd_sequence_eject);
    }
}

void storage_ext_tick(StorageData* storage) {
    tick(storage, true);
}

void storage_ext_init(StorageData* storage) {
    SDData* data = static_cast<SDData*>(rova_malloc(sizeof(SDData)));
    data->path = "0:/";
    // Set to true so that a card already in the slot counts as newly inserted on the first check.
    data->sd_was_present = true;
    // Must be set before the call to tick at the end, which reads the flag through storage->data.
    storage->data = data;
    storage->api.tick = storage_ext_tick;
    storage->fs_api = &kExtApi;
    // The first tick mounts a card present at boot before the record is
    // published, without LED signals.
    tick(storage, false);
}

} // extern "C"
