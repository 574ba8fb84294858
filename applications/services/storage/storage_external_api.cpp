// The caller's side of the storage API: every call becomes one request on
// the service queue (or several, for long reads and writes) and blocks until
// the service is done with it.

#include <string.h>

#include "applications/services/storage/storage_i.h"
#include "rova/core/check.h"
#include "rova/core/event_flag.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"

#define TAG "StorageApi"

namespace {

// The only flag bit used on the event flag of open_waiting: close_callback sets it and the waiting
// loop waits for it.
constexpr uint32_t kCloseEvent = 1U << 0;
// Read and write requests carry a 16-bit byte count and the service answers with uint16_value, so
// 65535 bytes is the most one request can move.
constexpr size_t kMaxChunk = 0xFFFFU;
constexpr size_t kCopyBufferSize = 512U;

// Posts one request and sleeps until its lock is released. The message holds bare pointers to data
// and ret, which callers in this file keep on their own stack, so returning before the unlock
// would leave the service writing into a dead frame. The lock belongs to this one message: the
// waiting side frees it, and nothing may touch it afterwards.
void send(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret) {
    rova_check(storage);
    StorageMessage message = {api_lock_alloc_locked(), command, data, ret};
    rova_check(rova_message_queue_put(storage->message_queue, &message, RovaWaitForever) == RovaStatusOk);
    api_lock_wait_unlock_and_free(message.lock);
}

RovaThreadId current_thread() {
    return rova_thread_get_current_id();
}

// For commands whose whole answer is an FS_Error. A null storage is caught inside send, which is
// why the path and card calls below check just their other arguments.
FS_Error send_error(Storage* storage, StorageCommand command, SAData* data) {
    SAReturn ret = {};
    send(storage, command, data, &ret);
    return ret.error_value;
}

// For commands that need nothing but the handle. The service is reached through file->storage, so
// callers pass no Storage, and the one stored at allocation must outlive the handle.
bool send_file_bool(File* file, StorageCommand command) {
    rova_check(file);
    SAData data = {};
    data.file.file = file;
    SAReturn ret = {};
    send(file->storage, command, &data, &ret);
    return ret.bool_value;
}

uint64_t send_file_u64(File* file, StorageCommand command) {
    rova_check(file);
    SAData data = {};
    data.file.file = file;
    SAReturn ret = {};
    send(file->storage, command, &data, &ret);
    return ret.uint64_value;
}

// Sees each event published on the storage pubsub and lets only closes through. It does not look
// at which path was closed, so a wake-up means no more than that another try is worthwhile.
void close_callback(const void* message, void* context) {
    const StorageEvent* event = static_cast<const StorageEvent*>(message);
    if(event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        rova_event_flag_set(static_cast<RovaEventFlag*>(context), kCloseEvent);
    }
}

// Open, taking turns with other threads that hold the same path: wait for any
// close and try again. A path the calling thread holds itself fails at once.
bool open_waiting(File* file, StorageCommand command, SAData* data, bool* held_by_caller) {
    Storage* storage = file->storage;
    RovaEventFlag* closed = rova_event_flag_alloc();
    // Subscribed before the first try on purpose. If the other thread closes the path after the
    // open was refused but before the wait begins, the flag is already set and the wait returns;
    // subscribing after the refusal could miss that close and sleep forever.
    RovaPubSubSubscription* subscription = rova_pubsub_subscribe(storage->pubsub, close_callback, closed);
    bool result;
    for(;;) {
        // Set before each request, retries included, so the handle already tells a folder from a
        // file when the service receives it.
        file->type = command == StorageCommandDirOpen ? FileTypeOpenDir : FileTypeOpenFile;
        *held_by_caller = false;
        SAReturn ret = {};
        send(storage, command, data, &ret);
        result = ret.bool_value;
        // Three ways out: the open worked, it failed for a reason that waiting cannot cure, or the
        // calling thread is the holder. In the last case that thread would be asleep here and
        // could never perform the close it waits for.
        if(result || file->error_id != FSE_ALREADY_OPEN || *held_by_caller) break;
        // There is no timeout: if the other thread never closes the path, this caller stays
        // blocked.
        rova_event_flag_wait(closed, kCloseEvent, RovaFlagWaitAny, RovaWaitForever);
    }
    // The subscription goes first, since close_callback holds a pointer to the flag and an event
    // arriving after the free would set released memory.
    rova_pubsub_unsubscribe(storage->pubsub, subscription);
    rova_event_flag_free(closed);
    return result;
}

// Reopening a handle that is still open would orphan its open-list entry.
void close_if_open(File* file) {
    // Folders and files are closed by different commands, so the type picks the call. Both close
    // functions set FileTypeClosed, which makes a second pass through here do nothing.
    if(file->type == FileTypeOpenDir) {
        storage_dir_close(file);
    } else if(file->type == FileTypeOpenFile) {
        storage_file_close(file);
    }
}

FS_Error stat_path(Storage* storage, const char* path, FileInfo* fileinfo) {
    return storage_common_stat(storage, path, fileinfo);
}

} // namespace

extern "C" {

// ---- Handles ----------------------------------------------------------------------

File* storage_file_alloc(Storage* storage) {
    rova_check(storage);
    File* file = static_cast<File*>(rova_malloc(sizeof(File)));
    file->file_id = 0;
    file->type = FileTypeClosed;
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    file->storage = storage;
    ROVA_LOG_T(TAG, "File/Dir %p alloc", (void*)file);
    return file;
}

void storage_file_free(File* file) {
    rova_check(file);
    // The service's open list keeps a pointer to this File and reads file_id through it when
    // searching. Freeing an open handle without closing it would leave that entry pointing at
    // released memory.
    close_if_open(file);
    ROVA_LOG_T(TAG, "File/Dir %p free", (void*)file);
    rova_free(file);
}

// Answered from the handle itself without asking the service, so it costs no queue round trip.
bool storage_file_is_open(File* file) {
    rova_check(file);
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    rova_check(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    rova_check(file);
    return file->error_id;
}

const char* storage_file_get_error_desc(File* file) {
    rova_check(file);
    return filesystem_api_error_get_desc(file->error_id);
}

int32_t storage_file_get_internal_error(File* file) {
    rova_check(file);
    return file->internal_error_id;
}

// ---- Files ----------------------------------------------------------------------------

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    rova_check(file);
    rova_check(path);
    close_if_open(file);
    SAData data = {};
    // The thread id is what lets a later open by the same thread be told apart from one by another
    // thread. The final false is held_by_caller, which open_waiting reads back.
    data.fopen = {file, path, access_mode, open_mode, current_thread(), false};
    bool result = open_waiting(file, StorageCommandFileOpen, &data, &data.fopen.held_by_caller);
    ROVA_LOG_T(TAG, "File %p - %p open (%s)", (void*)file, (void*)(uintptr_t)file->file_id, path);
    return result;
}

bool storage_file_close(File* file) {
    bool result = send_file_bool(file, StorageCommandFileClose);
    // Reset whatever the service answered, so after a failed close the handle can still be
    // reopened or freed without a second close request.
    file->type = FileTypeClosed;
    ROVA_LOG_T(TAG, "File %p - %p closed", (void*)file, (void*)(uintptr_t)file->file_id);
    return result;
}

// Returns the bytes actually read, including those of a last, incomplete chunk. With to_read at 0
// no request is sent, so error_id keeps its earlier value.
size_t storage_file_read(File* file, void* buff, size_t to_read) {
    rova_check(file);
    size_t total = 0;
    uint8_t* to = static_cast<uint8_t*>(buff);
    while(total < to_read) {
        // Reading 70000 bytes asks for 65535 and then 4465. Requests of other threads may be
        // served between the two, so a long transfer is not one atomic step.
        uint16_t chunk = (uint16_t)((to_read - total) > kMaxChunk ? kMaxChunk : (to_read - total));
        SAData data = {};
        data.fread = {file, to + total, chunk};
        SAReturn ret = {};
        send(file->storage, StorageCommandFileRead, &data, &ret);
        total += ret.uint16_value;
        // A short chunk ends the loop even without an error, as it does at the end of the file.
        // From a 66000-byte file the second request for 4465 bytes brings 465, and the call
        // returns 66000.
        if(file->error_id != FSE_OK || ret.uint16_value != chunk) break;
    }
    return total;
}

// Splits and stops the same way as storage_file_read. A result below to_write means that only the
// leading part was taken; error_id may hold the reason.
size_t storage_file_write(File* file, const void* buff, size_t to_write) {
    rova_check(file);
    size_t total = 0;
    const uint8_t* from = static_cast<const uint8_t*>(buff);
    while(total < to_write) {
        uint16_t chunk = (uint16_t)((to_write - total) > kMaxChunk ? kMaxChunk : (to_write - total));
        SAData data = {};
        data.fwrite = {file, from + total, chunk};
        SAReturn ret = {};
        send(file->storage, StorageCommandFileWrite, &data, &ret);
        total += ret.uint16_value;
        if(file->error_id != FSE_OK || ret.uint16_value != chunk) break;
    }
    return total;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    rova_check(file);
    SAData data = {};
    data.fseek = {file, offset, from_start};
    SAReturn ret = {};
    send(file->storage, StorageCommandFileSeek, &data, &ret);
    return ret.bool_value;
}

uint64_t storage_file_tell(File* file) {
    return send_file_u64(file, StorageCommandFileTell);
}

bool storage_file_truncate(File* file) {
    return send_file_bool(file, StorageCommandFileTruncate);
}

uint64_t storage_file_size(File* file) {
    return send_file_u64(file, StorageCommandFileSize);
}

bool storage_file_sync(File* file) {
    return send_file_bool(file, StorageCommandFileSync);
}

bool storage_file_eof(File* file) {
    return send_file_bool(file, StorageCommandFileEof);
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info = {};
    // A failed stat also gives false, whatever its reason, so false does not prove that the name
    // is free.
    return stat_path(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

// Copies from the current position of both handles and moves them along. The source must still
// hold at least size bytes; a size of 0 succeeds without a request.
bool storage_file_copy_to_file(File* source, File* destination, size_t size) {
    rova_check(source);
    rova_check(destination);
    uint8_t* buffer = static_cast<uint8_t*>(rova_malloc(kCopyBufferSize));
    while(size > 0) {
        size_t chunk = size > kCopyBufferSize ? kCopyBufferSize : size;
        size_t got = storage_file_read(source, buffer, chunk);
        // A short read is dropped, not written. Asked for 1300 bytes from a 1200-byte source, the
        // loop copies 512 and 512, gets 176 of the last 276, and returns false with 1024 bytes in
        // the destination.
        if(got != chunk) break;
        size_t put = storage_file_write(destination, buffer, chunk);
        if(put != chunk) break;
        size -= chunk;
    }
    rova_free(buffer);
    return size == 0;
}

bool storage_file_replace(File* file, const char* source_path) {
    rova_check(file);
    rova_check(source_path);
    SAData data = {};
    data.freplace = {file, source_path, current_thread()};
    SAReturn ret = {};
    send(file->storage, StorageCommandFileReplace, &data, &ret);
    return ret.bool_value;
}

// ---- Directories ------------------------------------------------------------------------

bool storage_dir_open(File* file, const char* path) {
    rova_check(file);
    rova_check(path);
    close_if_open(file);
    SAData data = {};
    data.dopen = {file, path, current_thread(), false};
    bool result = open_waiting(file, StorageCommandDirOpen, &data, &data.dopen.held_by_caller);
    ROVA_LOG_T(TAG, "Dir %p - %p open (%s)", (void*)file, (void*)(uintptr_t)file->file_id, path);
    return result;
}

bool storage_dir_close(File* file) {
    bool result = send_file_bool(file, StorageCommandDirClose);
    file->type = FileTypeClosed;
    ROVA_LOG_T(TAG, "Dir %p - %p closed", (void*)file, (void*)(uintptr_t)file->file_id);
    return result;
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    rova_check(file);
    SAData data = {};
    data.dread = {file, fileinfo, name, name_length};
    SAReturn ret = {};
    send(file->storage, StorageCommandDirRead, &data, &ret);
    return ret.bool_value;
}

bool storage_dir_rewind(File* file) {
    return send_file_bool(file, StorageCommandDirRewind);
}

bool storage_dir_exists(Storage* storage, const char* path) {
    FileInfo info = {};
    return stat_path(storage, path, &info) == FSE_OK && file_info_is_dir(&info);
}

// ---- Common ---------------------------------------------------------------------------------

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    rova_check(path);
    rova_check(timestamp);
    SAData data = {};
    data.ctimestamp = {path, timestamp, current_thread()};
    return send_error(storage, StorageCommandCommonTimestamp, &data);
}

// fileinfo is deliberately left unchecked: storage_common_exists passes null when it needs just
// the result code.
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    rova_check(path);
    SAData data = {};
    data.cstat = {path, fileinfo, current_thread()};
    return send_error(storage, StorageCommandCommonStat, &data);
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    rova_check(path);
    SAData data = {};
    data.cpath = {path, current_thread()};
    return send_error(storage, StorageCommandCommonRemove, &data);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    rova_check(path);
    SAData data = {};
    data.cpath = {path, current_thread()};
    return send_error(storage, StorageCommandCommonMkDir, &data);
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space) {
    rova_check(fs_path);
    SAData data = {};
    data.cfsinfo = {fs_path, total_space, free_space, current_thread()};
    return send_error(storage, StorageCommandCommonFSInfo, &data);
}

// The string travels by pointer and ret is dropped, so the caller learns of no error here; the
// outcome can only be in the string.
void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, RovaString* path) {
    rova_check(path);
    SAData data = {};
    data.cresolvepath = {path, current_thread()};
    SAReturn ret = {};
    send(storage, StorageCommandCommonResolvePath, &data, &ret);
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2) {
    rova_check(path1);
    rova_check(path2);
    SAData data = {};
    data.cequivpath = {path1, path2, false, current_thread()};
    SAReturn ret = {};
    send(storage, StorageCommandCommonEquivalentPath, &data, &ret);
    return ret.bool_value;
}

// Shares its command with storage_common_equivalent_path; the true in the third field asks for
// containment instead of equality. Order matters here: parent first, child second.
bool storage_common_is_subdir(Storage* storage, const char* parent, const char* child) {
    rova_check(parent);
    rova_check(child);
    SAData data = {};
    data.cequivpath = {parent, child, true, current_thread()};
    SAReturn ret = {};
    send(storage, StorageCommandCommonEquivalentPath, &data, &ret);
    return ret.bool_value;
}

// True for files and folders alike, unlike storage_file_exists and storage_dir_exists.
bool storage_common_exists(Storage* storage, const char* path) {
    return stat_path(storage, path, nullptr) == FSE_OK;
}

// Works as a copy followed by a removal, spread over many requests, so other threads can see both
// names in between, and the time taken grows with the content.
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path) {
    rova_check(old_path);
    rova_check(new_path);
    FileInfo info = {};
    if(stat_path(storage, old_path, &info) != FSE_OK) return FSE_INVALID_NAME;
    // A folder cannot be copied into itself: renaming "/ext/a" to "/ext/a/b" would place the copy
    // inside the tree being copied and then removed. It cannot take the name of an existing file
    // either.
    if(file_info_is_dir(&info)) {
        // The same folder by another spelling counts as inside itself.
        if(storage_file_exists(storage, new_path) || storage_common_is_subdir(storage, old_path, new_path)) {
            return FSE_INVALID_NAME;
        }
    } else if(storage_common_equivalent_path(storage, old_path, new_path)) {
        // Both spellings name one file, so there is nothing to move. Going on would remove the
        // target below, and that is the source itself.
        return FSE_OK;
    }
    if(storage_file_exists(storage, new_path)) storage_common_remove(storage, new_path);
    const bool target_free = !storage_file_exists(storage, new_path);
    // The source goes only once its copy is complete.
    FS_Error error = storage_common_copy(storage, old_path, new_path);
    if(error != FSE_OK) {
        // A copy cut short is nobody's file: it must not stand under the new name.
        if(target_free) storage_simply_remove_recursive(storage, new_path);
        return error;
    }
    // On failure here the copy under the new name is complete, but some or all of the source
    // remains.
    return storage_simply_remove_recursive(storage, old_path) ? FSE_OK : FSE_INTERNAL;
}

// A path that is already gone counts as success, so cleanup code can call this without checking
// first.
bool storage_simply_remove(Storage* storage, const char* path) {
    FS_Error error = storage_common_remove(storage, path);
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

// An already existing path counts as success, so the call can be repeated before each use of a
// folder.
bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error error = storage_common_mkdir(storage, path);
    return error == FSE_OK || error == FSE_EXIST;
}

const char* storage_error_get_desc(FS_Error error_id) {
    return filesystem_api_error_get_desc(error_id);
}

// This is the pubsub that open_waiting listens on for closes. It belongs to the storage, so
// callers may subscribe but must not free it.
RovaPubSub* storage_get_pubsub(Storage* storage) {
    rova_check(storage);
    return storage->pubsub;
}

// ---- Card ---------------------------------------------------------------------------------------

FS_Error storage_sd_format(Storage* storage) {
    SAData data = {};
    return send_error(storage, StorageCommandSDFormat, &data);
}

FS_Error storage_sd_unmount(Storage* storage) {
    SAData data = {};
    return send_error(storage, StorageCommandSDUnmount, &data);
}

FS_Error storage_sd_mount(Storage* storage) {
    SAData data = {};
    return send_error(storage, StorageCommandSDMount, &data);
}

FS_Error storage_sd_info(Storage* storage, SDInfo* info) {
    rova_check(info);
    SAData data = {};
    data.sdinfo.info = info;
    return send_error(storage, StorageCommandSDInfo, &data);
}

// The card calls send a zeroed request, as the command alone says what to do.
FS_Error storage_sd_status(Storage* storage) {
    SAData data = {};
    return send_error(storage, StorageCommandSDStatus, &data);
}

// ---- Internal data backup -------------------------------------------------------------------------

FS_Error storage_int_swap_staged(Storage* storage) {
    SAData data = {};
    return send_error(storage, StorageCommandIntSwap, &data);
}

// Returns string literals, which the caller must not free. A value without a case gives "UNKNOWN"
// rather than null.
const char* sd_api_get_fs_type_text(SDFsType fs_type) {
    switch(fs_type) {
    case FST_FAT12:
        return "FAT12";
    case FST_FAT16:
        return "FAT16";
    case FST_FAT32:
        return "FAT32";
    case FST_EXFAT:
        return "EXFAT";
    default:
        return "UNKNOWN";
    }
}

} // extern "C"
