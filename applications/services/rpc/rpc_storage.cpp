// The storage handler system of an RPC session: file transfer and file
// operations through the storage service, one request at a time in the
// session's worker.
#include "applications/services/rpc/rpc_storage_i.h"

#include <string.h>

#include "applications/services/storage/storage.h"
#include "lib/toolbox/md5_calc.h"
#include "lib/toolbox/path.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "storage.pb.h"

// Each handler below gets the session's shared RpcStorageSystem as context, works through the
// storage service in the same call and answers under the request's command id. Handlers other than
// Write start with begin(), which ends a write in progress. A write spans several requests, so its
// open file, command id and failure flag stay in the shared state between calls. List and Read go
// the other way: one request may give several frames, with has_next set on those before the last.
// Read, Md5sum, Rename and TarExtract ask holds_secret about their source path before touching it.
#define TAG "RpcStorage"

namespace {

// Both limits come from the generated message arrays, so a chunk or a batch cannot outgrow the
// field it is written into.
constexpr size_t kReadChunk = sizeof(PB_Storage_File_data_t::bytes);
constexpr size_t kListBatch = sizeof(PB_Storage_ListResponse::file) / sizeof(PB_Storage_File);
// As large as the reply's name field, so a name read from a folder is not cut when copied into an
// entry.
constexpr uint16_t kNameSize = sizeof(PB_Storage_File::name);
// The constants above would follow a changed schema silently; this stops the build instead.
static_assert(kReadChunk == 512 && kListBatch == 8, "reply limits hosts rely on");

// Files on "/int" that never leave the device over RPC, relative to "/int".
constexpr const char* kSecretNames[] = {".bt.keys"};
// The count follows the array, and holds_secret walks the same array, so another secret needs only
// its name added there.
constexpr StorageIntKept kSecrets = {kSecretNames, sizeof(kSecretNames) / sizeof(kSecretNames[0])};

// Idle is zero, which matches the zeroed allocation of the system object. Writing means a file is
// held open between two chunks of the same command.
enum RpcStorageState {
    RpcStorageStateIdle = 0,
    RpcStorageStateWriting = 1,
};

// One object per session, shared by all its storage handlers. Between requests `file` is set
// exactly while `state` is Writing; close_write resets both together.
struct RpcStorageSystem {
    RpcSession* session;
    Storage* api;
    File* file;
    RpcStorageState state;
    // Meaningful only while a write is in progress or `write_failed` is set. After a finished
    // write the old id stays here, and write_process tests one of those two conditions before
    // comparing it.
    uint32_t current_command_id;
    // The write under `current_command_id` failed and was answered: its
    // remaining chunks are dropped unanswered.
    bool write_failed;
};

// Owns one storage file handle for a scope, so the many early returns in the handlers still free
// it. Copying is deleted because two owners would free the same handle twice.
struct FileGuard {
    File* file;
    explicit FileGuard(Storage* storage) : file(storage_file_alloc(storage)) {}
    ~FileGuard() { storage_file_free(file); }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
};

RpcStorageSystem* system_of(void* context) {
    rova_check(context);
    return static_cast<RpcStorageSystem*>(context);
}

// A name check of the last component; an absent (empty) path fails.
bool name_ok(const char* path) {
    return path[0] != '\0' && path_contains_only_ascii(path);
}

// The path, by any spelling ("/ext/.int/.BT.KEYS"), is a secret or a folder
// holding one.
bool holds_secret(Storage* storage, const char* path) {
    for(const char* name : kSecretNames) {
        RovaStringOwner secret;
        path_concat(STORAGE_INT_PATH_PREFIX, name, secret.get());
        // The requested path is taken as the outer folder and the secret as the inner one. So
        // "/int" matches as well as "/int/.bt.keys", while another file in "/int" does not.
        if(storage_common_is_subdir(storage, path, secret.cstr())) return true;
    }
    return false;
}

// Returns void so that a handler can reply and leave in one statement, `return reply_status(...)`.
void reply_status(RpcStorageSystem* s, uint32_t command_id, PB_CommandStatus status) {
    rpc_send_and_release_empty(s->session, command_id, status);
}

// Sends nothing and leaves `write_failed` alone. It may be called with no file open, as happens
// when a write fails on its name or a session ends while idle.
void close_write(RpcStorageSystem* s) {
    if(s->file) {
        storage_file_free(s->file);
        s->file = nullptr;
    }
    s->state = RpcStorageStateIdle;
}

// Every request but a write's own chunks ends a write in progress.
void interrupt_write(RpcStorageSystem* s) {
    // A failed write is already back in Idle, so the flag has to be cleared before the state test;
    // after it, the early return would leave the flag set.
    s->write_failed = false;
    if(s->state != RpcStorageStateWriting) return;
    // The reply goes out under the write's own command id, not that of the request that
    // interrupted it, so the host sees this answer first and then the one to its new request.
    reply_status(s, s->current_command_id, PB_CommandStatus_ERROR_CONTINUOUS_COMMAND_INTERRUPTED);
    close_write(s);
}

// The common opening of every handler but Write.
RpcStorageSystem* begin(void* context, const char* name) {
    ROVA_LOG_D(TAG, "%s", name);
    RpcStorageSystem* s = system_of(context);
    interrupt_write(s);
    return s;
}

// Texts into the schema's fixed fields, cut to fit (names are at most 255 bytes anyway).
template <size_t N>
void copy_text(char (&field)[N], const char* text) {
    // At most N - 1 bytes are looked at and copied, which keeps room for the terminator: with N =
    // 4, "abcdef" becomes "abc". The source is not read beyond that limit.
    const size_t length = strnlen(text, N - 1);
    memcpy(field, text, length);
    field[length] = '\0';
}

// Gives `if_ok` when the file itself reports no error. A short write without an error code thus
// becomes the caller's ERROR_STORAGE_INTERNAL instead of an OK.
PB_CommandStatus file_status(File* file, PB_CommandStatus if_ok) {
    const PB_CommandStatus status = rpc_system_storage_get_error(storage_file_get_error(file));
    return status == PB_CommandStatus_OK ? if_ok : status;
}

// ---- Queries ----------------------------------------------------------------

void info_process(const PB_Main* request, void* context) {
    RpcStorageSystem* s = begin(context, "Info");
    uint64_t total = 0;
    uint64_t free_space = 0;
    const FS_Error error =
        storage_common_fs_info(s->api, request->content.storage_info_request.path, &total, &free_space);
    // A failure is answered with a status and empty content; the response message is allocated
    // only once there are values to put in it.
    if(error != FSE_OK) return reply_status(s, request->command_id, rpc_system_storage_get_error(error));
    RpcMessage reply(request->command_id);
    reply->which_content = PB_Main_storage_info_response_tag;
    reply->content.storage_info_response.total_space = total;
    reply->content.storage_info_response.free_space = free_space;
    rpc_send(s->session, reply.get());
}

void timestamp_process(const PB_Main* request, void* context) {
    RpcStorageSystem* s = begin(context, "Timestamp");
    uint32_t timestamp = 0;
    const FS_Error error = storage_common_timestamp(s->api, request->content.storage_timestamp_request.path, &timestamp);
    if(error != FSE_OK) return reply_status(s, request->command_id, rpc_system_storage_get_error(error));
    RpcMessage reply(request->command_id);
    reply->which_content = PB_Main_storage_timestamp_response_tag;
    reply->content.storage_timestamp_response.timestamp = timestamp;
    rpc_send(s->session, reply.get());
}

PB_Storage_File_FileType type_of(const FileInfo& info) {
    return file_info_is_dir(&info) ? PB_Storage_File_FileType_DIR : PB_Storage_File_FileType_FILE;
}

void stat_process(const PB_Main* request, void* context) {
    RpcStorageSystem* s = begin(context, "Stat");
    FileInfo info = {};
    const FS_Error error = storage_common_stat(s->api, request->content.storage_stat_request.path, &info);
    if(error != FSE_OK) return reply_status(s, request->command_id, rpc_system_storage_get_error(error));
    RpcMessage reply(request->command_id);
    reply->which_content = PB_Main_storage_stat_response_tag;
    // The encoder leaves out a submessage whose has_ flag is false, so without this the type and
    // size would not be sent.
    reply->content.storage_stat_response.has_file = true;
    reply->content.storage_stat_response.file.type = type_of(info);
    // The field has 32 bits, so only the low half of the size is kept: 0x100000010 bytes are
    // reported as 16.
    reply->content.storage_stat_response.file.size = static_cast<uint32_t>(info.size & 0xFFFFFFFFU);
    rpc_send(s->session, reply.get());
}

// ---- List -------------------------------------------------------------------

struct ListBatch {
    RpcStorageSystem* s;
    // One message serves all frames of the listing. The command id and content tag set at
    // construction therefore hold for each of them.
    RpcMessage reply;
    explicit ListBatch(RpcStorageSystem* system, uint32_t command_id) : s(system), reply(command_id) {
        reply->which_content = PB_Main_storage_list_response_tag;
    }
    PB_Storage_ListResponse& list() { return reply->content.storage_list_response; }
    // A full batch goes out (has_next) before the next entry is added.
    PB_Storage_File* next_slot() {
        // The test comes on the next entry, not when the eighth is filled, because only then is it
        // known that more follows. Eight entries give one frame with has_next false; nine give a
        // frame of eight with has_next true and a last one with a single entry.
        if(list().file_count == kListBatch) {
            reply->has_next = true;
            rpc_send(s->session, reply.get());
            // Clears only the list part, so the id and tag survive. It resets the count and also
            // wipes old names, sizes and digests, which an entry without a digest would otherwise
            // inherit.
            memset(&list(), 0, sizeof(list()));
        }
        // The slot is counted at once, so the caller must fill it. The pointer is good until the
        // next call, which may send and clear the batch.
        return &list().file[list().file_count++];
    }
    // Must end each successful listing, also one without entries: an empty folder gives one frame
    // with no files. has_next is reset because an earlier full batch may have set it.
    void finish() {
        reply->has_next = false;
        rpc_send(s->session, reply.get());
    }
};

// The top level is answered from fixed names without asking the storage service. Three entries fit
// in one batch, so this is a single frame.
void list_root(RpcStorageSystem* s, uint32_t command_id) {
    static constexpr const char* kRoots[] = {"any", "int", "ext"};
    ListBatch batch(s, command_id);
    for(const char* root : kRoots) {
        PB_Storage_File* entry = batch.next_slot();
        entry->type = PB_Storage_File_FileType_DIR;
        copy_text(entry->name, root);
    }
    batch.finish();
}

// The entry's name must already be filled in, since the path is built from it. On failure md5sum
// keeps the zeros of the cleared batch and the listing goes on.
void list_md5(RpcStorageSystem* s, const char* folder, PB_Storage_File* entry) {
    RovaStringOwner path;
    path_concat(folder, entry->name, path.get());
    // A secret's digest stays empty like any digest that cannot be made.
    if(holds_secret(s->api, path.cstr())) return;
    FileGuard file(s->api);
    RovaStringOwner digest;
    if(md5_string_calc_file(file.file, path.cstr(), digest.get(), nullptr)) {
        copy_text(entry->md5sum, digest.cstr());
    }
}

void list_process(const PB_Main* request, void* context) {
    RpcStorageSystem* s = begin(context, "List");
    const PB_Storage_ListRequest& list = request->content.storage_list_request;
    if(strcmp(list.path, "/") == 0) return list_root(s, request->command_id);

    FileGuard dir(s->api);
    if(!storage_dir_open(dir.file, list.path)) {
        return reply_status(s, request->command_id, rpc_system_storage_get_error(storage_file_get_error(dir.file)));
    }
    ListBatch batch(s, request->command_id);
    FileInfo info = {};
    char name[kNameSize];
    while(storage_dir_read(dir.file, &info, name, sizeof(name))) {
        // Such entries are left out of the listing. has_visible_entry applies the same test, so
        // Delete judges a folder by what List would show.
        if(!path_contains_only_ascii(name)) continue;
        const bool is_dir = file_info_is_dir(&info);
        // A limit of 0 means no limit, and folders are not filtered. With a limit of 1000, a file
        // of 1000 bytes is listed and one of 1001 is skipped.
        if(!is_dir && list.filter_max_size && info.size > list.filter_max_size) continue;
        PB_Storage_File* entry = batch.next_slot();
        entry->type = type_of(info);
        copy_text(entry->name, name);
        entry->size = is_dir ? 0 : static_cast<uint32_t>(info.size & 0xFFFFFFFFU);
        if(list.include_md5 && !is_dir) list_md5(s, list.path, entry);
    }
    batch.finish();
}

// ---- Read -------------------------------------------------------------------

void read_process(const PB_Main* request, void* context) {
    RpcStorageSystem* s = begin(context, "Read");
    const char* path = request->content.storage_read_request.path;
    if(holds_secret(s->api, path)) return reply_status(s, request->command_id, PB_CommandStatus_ERROR_STORAGE_DENIED);
    FileGuard file(s->api);
    if(!storage_file_open(file.file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        return reply_status(s, request->command_id, rpc_system_storage_get_error(storage_file_get_error(file.file)));
    }
    RpcMessage reply(request->command_id);
    reply->which_content = PB_Main_storage_read_response_tag;
    PB_Storage_ReadResponse& response = reply->content.storage_read_response;
    response.has_file = true;
    // The size is taken once, before the first chunk; bytes appended during the transfer are not
    // sent.
    uint64_t left = storage_file_size(file.file);
    // The loop below sends nothing for an empty file, so it gets its one reply here, with has_file
    // set, no data and has_next still false from the zeroed message.
    if(left == 0) return rpc_send(s->session, reply.get());
    // A file of 1300 bytes goes out as 512, 512 and 276 bytes. `left` is lowered before has_next
    // is derived from it, so has_next is true, true and then false.
    while(left) {
        const size_t want = left < kReadChunk ? static_cast<size_t>(left) : kReadChunk;
        const size_t got = storage_file_read(file.file, response.file.data.bytes, want);
        if(got != want) {
            // A file that shrank under the transfer is a failure, never a complete read.
            ROVA_LOG_E(TAG, "Read of '%s' ended early: %s", path, storage_file_get_error_desc(file.file));
            // Earlier chunks may already be with the host; this status under the same command id
            // ends the transfer as failed.
            return reply_status(s, request->command_id, file_status(file.file, PB_CommandStatus_ERROR_STORAGE_INTERNAL));
        }
        left -= got;
        response.file.data.size = static_cast<pb_size_t>(got);
        reply->has_next = left > 0;
        rpc_send(s->session, reply.get());
    }
}

// ---- Write ------------------------------------------------------------------

// Answers the failed write once; its later chunks are dropped (a restarted
// open would truncate the file and report the tail as a success).
void fail_write(RpcStorageSystem* s, PB_CommandStatus status, bool more_chunks) {
    // The reply uses `current_command_id`, so the caller must have set it to the failing request's
    // id. `more_chunks` is that request's has_next: when the last chunk is the one that fails,
    // nothing is left to drop and the flag stays clear.
    reply_status(s, s->current_command_id, status);
    close_write(s);
    s->write_failed = more_chunks;
}

// The first chunk of a command opens the file, later ones with the same id continue at its
// position, and the one without has_next closes it and gets the only OK. The path of each chunk is
// checked, but only the first is opened.
void write_process(const PB_Main* request, void* context) {
    ROVA_LOG_D(TAG, "Write");
    RpcStorageSystem* s = system_of(context);
    const PB_Storage_WriteRequest& write = request->content.storage_write_request;

    if(s->write_failed) {
        if(request->command_id == s->current_command_id) {
            // Dropping ends with the chunk that has no has_next. If the second of four chunks
            // fails, the third keeps the flag and the fourth clears it, so a later write may use
            // the same id again.
            s->write_failed = request->has_next;
            return;
        }
        // Another id means the host has gone on to a new write, which is handled normally from
        // here.
        s->write_failed = false;
    }
    if(!name_ok(write.path)) {
        if(s->state == RpcStorageStateWriting && s->current_command_id != request->command_id) close_write(s);
        // Set first because fail_write answers under this id.
        s->current_command_id = request->command_id;
        return fail_write(s, PB_CommandStatus_ERROR_STORAGE_INVALID_NAME, request->has_next);
    }
    // Has to run before the id is replaced below, since the interruption is reported under the old
    // one.
    if(s->state == RpcStorageStateWriting && s->current_command_id != request->command_id) interrupt_write(s);
    if(s->state != RpcStorageStateWriting) {
        s->current_command_id = request->command_id;
        // The state and the file are set before the open is tried, so a failed open goes through
        // fail_write and close_write like any later failure. Creating with FSOM_CREATE_ALWAYS
        // discards the old content of an existing file.
        s->state = RpcStorageStateWriting;
        s->file = storage_file_alloc(s->api);
        if(!storage_file_open(s->file, write.path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            // The argument is evaluated before fail_write runs, so the error is read from the file
            // while it still exists.
            return fail_write(s, file_status(s->file, PB_CommandStatus_ERROR_STORAGE_INTERNAL), request->has_next);
        }
    }
    // A chunk may carry no data. A single request without data and without has_next therefore
    // creates an empty file.
    if(write.has_file && write.file.data.size) {
        const size_t size = write.file.data.size;
        if(storage_file_write(s->file, write.file.data.bytes, size) != size) {
            return fail_write(s, file_status(s->file, PB_CommandStatus_ERROR_STORAGE_INTERNAL), request->has_next);
        }
    }
    // Chunks before the last are not acknowledged; the host hears of them only through a failure
    // or the final status.
    if(request->has_next) return;
    // The file is closed before the OK, so the host may read it back at once.
    const bool closed = storage_file_close(s->file);
    const PB_CommandStatus status = closed ? PB_CommandStatus_OK
                                           : file_status(s->file, PB_CommandStatus_ERROR_STORAGE_INTERNAL);
    reply_status(s, s->current_command_id, status);
    close_write(s);
}

// ---- Changes ----------------------------------------------------------------

// A folder whose entries include one a host can see (a valid name).
bool has_visible_entry(Storage* storage, const char* path) {
    FileGuard dir(storage);
    // A folder that cannot be opened counts as having no visible entry, so Delete then reports the
    // error of its own first attempt.
    if(!storage_dir_open(dir.file, path)) return false;
    FileInfo info = {};
    char name[kNameSize];
    while(storage_dir_read(dir.file, &info, name, sizeof(name))) {
        if(path_contains_only_ascii(name)) return true;
    }
    return false;
}

void delete_process(const PB_Main* request, void* context) {
    RpcStorageSystem* s = begin(context, "Delete");
    const PB_Storage_DeleteRequest& del = request->content.storage_delete_request;
    if(del.path[0] == '\0') return reply_status(s, request->command_id, PB_CommandStatus_ERROR_INVALID_PARAMETERS);
    const FS_Error error = storage_common_remove(s->api, del.path);
    // A path that is already gone counts as deleted, so repeating the request succeeds again.
    if(error == FSE_OK || error == FSE_NOT_EXIST) return reply_status(s, request->command_id, PB_CommandStatus_OK);
    // A denied removal is taken as "not empty" only for a folder with a visible entry. Other
    // denials, such as one on a file, fall through to the mapped error at the end.
    if(error == FSE_DENIED && storage_dir_exists(s->api, del.path) && has_visible_entry(s->api, del.path)) {
        if(!del.recursive) return reply_status(s, request->command_id, PB_CommandStatus_ERROR_STORAGE_DIR_NOT_EMPTY);
        // Reached only after the plain removal was denied, so files and empty folders do not need
        // the recursive flag. The call yields just true or false, hence the general ERROR on
        // failure.
        const bool removed = storage_simply_remove_recursive(s->api, del.path);
        return reply_status(s, request->command_id, removed ? PB_CommandStatus_OK : PB_CommandStatus_ERROR);
    }
    reply_status(s, request->command_id, rpc_system_storage_get_error(error));
}

void mkdir_process(const PB_Main* request, void* context) {
    RpcStorageSystem* s = begin(context, "Mkdir");
    const char* path = request->content.storage_mkdir_request.path;
    // Tested apart because name_ok also rejects an empty path, and the host would get INVALID_NAME
    // instead of INVALID_PARAMETERS.
    if(path[0] == '\0') return reply_status(s, request->command_id, PB_CommandStatus_ERROR_INVALID_PARAMETERS);
    if(!name_ok(path)) return reply_status(s, request->command_id, PB_CommandStatus_ERROR_STORAGE_INVALID_NAME);
    reply_status(s, request->command_id, rpc_system_storage_get_error(storage_common_mkdir(s->api, path)));
}

void md5sum_process(const PB_Main* request, void* context) {
    RpcStorageSystem* s = begin(context, "Md5sum");
    const char* path = request->content.storage_md5sum_request.path;
    if(path[0] == '\0') return reply_status(s, request->command_id, PB_CommandStatus_ERROR_INVALID_PARAMETERS);
    // A digest asked for by path is refused with a status, whereas List shows the same file with
    // an empty digest.
    if(holds_secret(s->api, path)) return reply_status(s, request->command_id, PB_CommandStatus_ERROR_STORAGE_DENIED);
    FileGuard file(s->api);
    RovaStringOwner digest;
    FS_Error error = FSE_OK;
    if(!md5_string_calc_file(file.file, path, digest.get(), &error)) {
        return reply_status(s, request->command_id, rpc_system_storage_get_error(error));
    }
    RpcMessage reply(request->command_id);
    reply->which_content = PB_Main_storage_md5sum_response_tag;
    copy_text(reply->content.storage_md5sum_response.md5sum, digest.cstr());
    rpc_send(s->session, reply.get());
}

void rename_process(const PB_Main* request, void* context) {
    RpcStorageSystem* s = begin(context, "Rename");
    const PB_Storage_RenameRequest& rename = request->content.storage_rename_request;
    // Only the new name is checked, so an entry whose present name is not ASCII can still be
    // renamed to a valid one. An empty new path fails here too.
    if(!name_ok(rename.new_path)) {
        return reply_status(s, request->command_id, PB_CommandStatus_ERROR_STORAGE_INVALID_NAME);
    }
    // Moving a secret (or its folder) out of "/int" would make it readable.
    if(holds_secret(s->api, rename.old_path)) {
        return reply_status(s, request->command_id, PB_CommandStatus_ERROR_STORAGE_DENIED);
    }
    const FS_Error error = storage_common_rename(s->api, rename.old_path, rename.new_path);
    reply_status(s, request->command_id, rpc_system_storage_get_error(error));
}

// ---- Archives ---------------------------------------------------------------

void backup_create_process(const PB_Main* request, void* context) {
    RpcStorageSystem* s = begin(context, "BackupCreate");
    const FS_Error error =
        storage_int_backup_keeping(s->api, request->content.storage_backup_create_request.archive_path, &kSecrets);
    // The host learns only success or failure; the particular storage error is not passed on.
    reply_status(s, request->command_id, error == FSE_OK ? PB_CommandStatus_OK : PB_CommandStatus_ERROR);
}

void backup_restore_process(const PB_Main* request, void* context) {
    // By ending a write in progress, begin() also closes its file before the restore starts.
    RpcStorageSystem* s = begin(context, "BackupRestore");
    const FS_Error error = storage_int_restore_keeping(
        s->api, request->content.storage_backup_restore_request.archive_path, nullptr, &kSecrets);
    reply_status(s, request->command_id, error == FSE_OK ? PB_CommandStatus_OK : PB_CommandStatus_ERROR);
}

void tar_extract_process(const PB_Main* request, void* context) {
    RpcStorageSystem* s = begin(context, "TarExtract");
    const PB_Storage_TarExtractRequest& extract = request->content.storage_tar_extract_request;
    if(!name_ok(extract.out_path)) {
        return reply_status(s, request->command_id, PB_CommandStatus_ERROR_STORAGE_INVALID_NAME);
    }
    // A secret given as the archive gets the same answer as a missing path, not the DENIED that
    // Read gives.
    if(extract.tar_path[0] == '\0' || holds_secret(s->api, extract.tar_path)) {
        return reply_status(s, request->command_id, PB_CommandStatus_ERROR_STORAGE_INVALID_PARAMETER);
    }
    TarArchive* archive = tar_archive_alloc(s->api);
    // This value stands if the archive cannot be opened. Once it is open, a failure to make the
    // folder or to unpack becomes ERROR_STORAGE_INTERNAL.
    PB_CommandStatus status = PB_CommandStatus_ERROR_STORAGE_INVALID_PARAMETER;
    // The mode is derived from the path alone, before the archive is opened.
    if(tar_archive_open(archive, extract.tar_path, tar_archive_get_mode_for_path(extract.tar_path))) {
        // A new destination folder is made, as archivers do.
        const bool ok = storage_simply_mkdir(s->api, extract.out_path) &&
                        tar_archive_unpack_to(archive, extract.out_path, nullptr);
        status = ok ? PB_CommandStatus_OK : PB_CommandStatus_ERROR_STORAGE_INTERNAL;
    }
    tar_archive_free(archive);
    reply_status(s, request->command_id, status);
}

struct HandlerEntry {
    uint16_t tag;
    PBMessageHandler handler;
};

// A handler reads its own member of the request's content union without checking which one is set,
// so each tag must stand beside the function for that member.
constexpr HandlerEntry kHandlers[] = {
    {PB_Main_storage_info_request_tag, info_process},
    {PB_Main_storage_timestamp_request_tag, timestamp_process},
    {PB_Main_storage_stat_request_tag, stat_process},
    {PB_Main_storage_list_request_tag, list_process},
    {PB_Main_storage_read_request_tag, read_process},
    {PB_Main_storage_write_request_tag, write_process},
    {PB_Main_storage_delete_request_tag, delete_process},
    {PB_Main_storage_mkdir_request_tag, mkdir_process},
    {PB_Main_storage_md5sum_request_tag, md5sum_process},
    {PB_Main_storage_rename_request_tag, rename_process},
    {PB_Main_storage_backup_create_request_tag, backup_create_process},
    {PB_Main_storage_backup_restore_request_tag, backup_restore_process},
    {PB_Main_storage_tar_extract_request_tag, tar_extract_process},
};

} // namespace

extern "C" {

// FSE_OK maps to OK, so callers such as Mkdir and Rename can pass a result straight through. Codes
// without a case of their own become the general ERROR.
PB_CommandStatus rpc_system_storage_get_error(FS_Error error) {
    switch(error) {
    case FSE_OK:
        return PB_CommandStatus_OK;
    case FSE_NOT_READY:
        return PB_CommandStatus_ERROR_STORAGE_NOT_READY;
    case FSE_EXIST:
        return PB_CommandStatus_ERROR_STORAGE_EXIST;
    case FSE_NOT_EXIST:
        return PB_CommandStatus_ERROR_STORAGE_NOT_EXIST;
    case FSE_INVALID_PARAMETER:
        return PB_CommandStatus_ERROR_STORAGE_INVALID_PARAMETER;
    case FSE_DENIED:
        return PB_CommandStatus_ERROR_STORAGE_DENIED;
    case FSE_INVALID_NAME:
        return PB_CommandStatus_ERROR_STORAGE_INVALID_NAME;
    case FSE_INTERNAL:
        return PB_CommandStatus_ERROR_STORAGE_INTERNAL;
    case FSE_NOT_IMPLEMENTED:
        return PB_CommandStatus_ERROR_STORAGE_NOT_IMPLEMENTED;
    case FSE_ALREADY_OPEN:
        return PB_CommandStatus_ERROR_STORAGE_ALREADY_OPEN;
    default:
        return PB_CommandStatus_ERROR;
    }
}

// The zeroed object starts with no file and no failed write. The same pointer is the context of
// all the handlers and the return value, so it must live until rpc_system_storage_free gets it
// back.
void* rpc_system_storage_alloc(RpcSession* session) {
    rova_check(session);
    auto* s = static_cast<RpcStorageSystem*>(rova_calloc(1, sizeof(RpcStorageSystem)));
    s->session = session;
    s->api = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    s->state = RpcStorageStateIdle;
    for(const HandlerEntry& entry : kHandlers) {
        const RpcHandler handler = {nullptr, entry.handler, s};
        rpc_add_handler(session, entry.tag, &handler);
    }
    return s;
}

void rpc_system_storage_free(void* context) {
    RpcStorageSystem* s = system_of(context);
    // A write cut off by the session's end is closed without a reply.
    close_write(s);
    // The file handle came from the storage service, so it is released above before the record is
    // given up.
    rova_record_close(RECORD_STORAGE);
    rova_free(s);
}

} // extern "C"
