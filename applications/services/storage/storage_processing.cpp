// The storage thread's side of every request: path resolution, the open
// lists and the calls into the backends. Nothing here goes through the
// public API (the thread would wait on its own queue).

#include <string.h>

#include "applications/services/storage/storage_ext.h"
#include "applications/services/storage/storage_i.h"
#include "rova/core/check.h"
#include "rova/core/log.h"

// Serves one storage request at a time: the dispatcher switches on the command, a handler does the
// work, and results reach the caller's records before the lock is released. Requests with a path
// have it normalised and its aliases replaced before a backend is chosen. Requests with an open
// handle find their backend through the open lists. Those lists also tie a path to one handle at a
// time, which open, remove and replace check. As this runs in the storage thread alone, the lists
// and the id counter need no lock.
#define TAG "Storage"

namespace {

// Stands in for callers without an application id, so their data and assets aliases share one
// folder.
constexpr const char* kDefaultAppId = "system";

// Starts at 1 because 0 is not given out as an id.
uint32_t g_next_file_id = 1;

// One separator between components, none at the end; '\' is a separator
// too, as the FAT layer takes it. "." and ".." components make the path
// invalid, so no virtual path can climb out of its prefix.
bool normalise(RovaString* path) {
    const char* text = rova_string_get_cstr(path);
    size_t size = rova_string_size(path);
    // Built in a second string because text still points into the first one.
    RovaString* out = rova_string_alloc();
    rova_string_reserve(out, size + 1);
    bool valid = true;
    size_t i = 0;
    // Each turn skips one separator or copies one component, so "\ext//a/" becomes "/ext/a". The
    // result is never longer than the input.
    while(i < size) {
        if(text[i] == '/' || text[i] == '\\') {
            i++;
            continue;
        }
        size_t start = i;
        while(i < size && text[i] != '/' && text[i] != '\\') i++;
        size_t length = i - start;
        // Only whole components count: "..." or ".int" pass. The loop goes on after a bad one, so
        // the path is rewritten even when false is returned.
        if((length == 1 && text[start] == '.') || (length == 2 && text[start] == '.' && text[start + 1] == '.')) {
            valid = false;
        }
        // A path that did not start with a separator keeps its first component bare.
        if(start > 0 || rova_string_size(out) > 0) rova_string_push_back(out, '/');
        for(size_t k = start; k < i; k++) rova_string_push_back(out, text[k]);
    }
    if(size > 0 && rova_string_size(out) == 0 && (text[0] == '/' || text[0] == '\\')) {
        // "/" alone stays "/": it names no storage.
        rova_string_push_back(out, '/');
    }
    rova_string_set(path, out);
    rova_string_free(out);
    return valid;
}

// The prefix alone or followed by a separator: "/database" is not "/data".
bool has_prefix(const RovaString* path, const char* prefix) {
    size_t length = strlen(prefix);
    // Passing this test means the path has at least length characters, so after the size
    // comparison the index below is in range.
    if(!rova_string_start_with_str(path, prefix)) return false;
    return rova_string_size(path) == length || rova_string_get_char(path, length) == '/';
}

// A null thread, a thread without an id and an empty id all end at the default.
const char* app_id_of(RovaThreadId thread_id) {
    const char* app_id = thread_id ? rova_thread_get_appid(thread_id) : nullptr;
    return (app_id && app_id[0]) ? app_id : kDefaultAppId;
}

StorageType type_by_path(const RovaString* path) {
    // The prefixes are four characters long, so index 4 must be the end or a separator. "/ext" and
    // "/ext/a" pass, "/external" fails on its 'e'.
    if(rova_string_size(path) > 4 && rova_string_get_char(path, 4) != '/') return ST_ERROR;
    const char* text = rova_string_get_cstr(path);
    // The comparison stops at a terminator, so a path shorter than four characters is simply
    // unequal.
    if(strncmp(text, STORAGE_EXT_PATH_PREFIX, 4) == 0) return ST_EXT;
    if(strncmp(text, STORAGE_INT_PATH_PREFIX, 4) == 0) return ST_INT;
    if(strncmp(text, STORAGE_ANY_PATH_PREFIX, 4) == 0) return ST_ANY;
    return ST_ERROR;
}

// The backend of a resolved path; "/any" is rewritten to "/ext".
FS_Error get_data(Storage* app, RovaString* path, StorageData** storage) {
    StorageType type = type_by_path(path);
    if(type == ST_ERROR) return FSE_INVALID_NAME;
    if(type == ST_ANY) {
        ROVA_LOG_W(TAG, "/any is deprecated, use /ext instead");
        // Besides finding the backend, this gives the file one spelling in the open list, so
        // "/any/a" and "/ext/a" cannot both be opened.
        rova_string_replace_at(path, 0, 4, STORAGE_EXT_PATH_PREFIX);
        type = ST_EXT;
    }
    *storage = &app->storage[type];
    // The output is already set when this fails, so callers must go by the error and not by the
    // pointer.
    if((*storage)->status != StorageStatusOK) return FSE_NOT_READY;
    return FSE_OK;
}

// Direct stat and mkdir of an "/ext" path for the alias folders.
FS_Error ext_stat(Storage* app, const char* path) {
    StorageData* storage = &app->storage[ST_EXT];
    if(storage->status != StorageStatusOK) return FSE_NOT_READY;
    // Skips the four characters of "/ext". No FileInfo is wanted, just the result code.
    return storage->fs_api->common.stat(storage, path + 4, nullptr);
}

// Reports no error: if the folder is still missing, the request that needed it gets its own error
// from the backend.
void ext_mkdir(Storage* app, const char* path) {
    StorageData* storage = &app->storage[ST_EXT];
    if(storage->status != StorageStatusOK) return;
    storage_data_timestamp(storage);
    storage->fs_api->common.mkdir(storage, path + 4);
}

// Replaces a leading alias with its folder on the card. The path must be normalised already, and
// at most one branch applies. For application "notes", "/data/a.txt" becomes
// "/ext/apps_data/notes/a.txt". The result may need normalising again, because the id is inserted
// as it is.
void process_alias(Storage* app, RovaString* path, RovaThreadId thread_id, bool create_folders) {
    if(has_prefix(path, STORAGE_APP_DATA_PATH_PREFIX)) {
        RovaString* folder = rova_string_alloc_printf(EXT_PATH("apps_data/%s"), app_id_of(thread_id));
        rova_string_replace_at(path, 0, strlen(STORAGE_APP_DATA_PATH_PREFIX), rova_string_get_cstr(folder));
        // The folder string is normalised separately, since mkdir receives it directly. An id with
        // a ".." component fails here, so no folder is made from it.
        if(create_folders && normalise(folder) &&
           ext_stat(app, rova_string_get_cstr(folder)) != FSE_OK) {
            // The parent goes first, as the application's folder cannot be made without it. If it
            // exists already, the failed attempt is ignored.
            ext_mkdir(app, EXT_PATH("apps_data"));
            ext_mkdir(app, rova_string_get_cstr(folder));
        }
        rova_string_free(folder);
    } else if(has_prefix(path, STORAGE_APP_ASSETS_PATH_PREFIX)) {
        // Assets are only mapped: create_folders has no effect on this branch.
        RovaString* folder = rova_string_alloc_printf(EXT_PATH("apps_assets/%s"), app_id_of(thread_id));
        rova_string_replace_at(path, 0, strlen(STORAGE_APP_ASSETS_PATH_PREFIX), rova_string_get_cstr(folder));
        rova_string_free(folder);
    } else if(has_prefix(path, STORAGE_INT_PATH_PREFIX)) {
        // "/int" is a folder on the card, so "/int/a.cfg" becomes "/ext/.int/a.cfg" and shares the
        // card's status, timestamp and open list.
        rova_string_replace_at(path, 0, strlen(STORAGE_INT_PATH_PREFIX), EXT_PATH(".int"));
        // Created when absent whatever create_folders says, so even a stat below "/int" finds its
        // root.
        if(ext_stat(app, EXT_PATH(".int")) != FSE_OK) ext_mkdir(app, EXT_PATH(".int"));
    }
}

// Normalise, apply the aliases, normalise again (an application id could
// hold separators), find the backend.
FS_Error resolve(Storage* app, RovaString* path, RovaThreadId thread_id, bool create_folders, StorageData** storage) {
    // The first pass has to precede the aliases, or "//data/a" would not match its prefix. The
    // second rejects a ".." that came in with the application id.
    if(!normalise(path)) return FSE_INVALID_NAME;
    process_alias(app, path, thread_id, create_folders);
    if(!normalise(path)) return FSE_INVALID_NAME;
    return get_data(app, path, storage);
}

// Hands out an id that no open entry in any slot uses. The counter wraps after 4294967295; 0 is
// then skipped, and ids of handles still open from the previous round are passed over.
uint32_t new_file_id(Storage* app) {
    for(;;) {
        uint32_t id = g_next_file_id++;
        if(id == 0) continue;
        File probe = {};
        // The lookup goes by id, so a File with nothing else filled in is enough.
        probe.file_id = id;
        bool used = false;
        for(auto& storage : app->storage) {
            if(storage_file_list_find(&storage, &probe)) used = true;
        }
        if(!used) return id;
    }
}

// The slot whose open list holds the handle; the ST_INT list is searched first.
StorageData* storage_of(Storage* app, File* file, bool is_dir) {
    constexpr StorageType kSearchOrder[] = {ST_INT, ST_EXT};
    for(StorageType type : kSearchOrder) {
        StorageData* storage = &app->storage[type];
        StorageFile* entry = storage_file_list_find(storage, file);
        // A matching id is not sufficient: the entry must belong to this very File and be of the
        // expected kind. A copied handle, or a file handle in a directory request, gets
        // FSE_INVALID_PARAMETER.
        if(entry && entry->file == file && entry->is_dir == is_dir) return storage;
    }
    file->error_id = FSE_INVALID_PARAMETER;
    file->internal_error_id = 0;
    return nullptr;
}

// Opens a file or a directory and records it in the open list. On false the reason is in the
// handle's error_id, and held_by_caller tells a thread blocked by itself from one blocked by
// another.
bool open_entry(Storage* app, File* file, const char* path_text, RovaThreadId thread_id, bool is_dir,
                FS_AccessMode access_mode, FS_OpenMode open_mode, bool* held_by_caller) {
    RovaStringOwner path(path_text);
    StorageData* storage = nullptr;
    *held_by_caller = false;
    file->internal_error_id = 0;
    FS_Error error = resolve(app, path.get(), thread_id, true, &storage);
    if(error != FSE_OK) {
        file->error_id = error;
        return false;
    }
    // The access mode plays no part: a second reader of the same path is refused too.
    StorageFile* held = storage_file_list_find_path(storage, path.get());
    if(held) {
        file->error_id = FSE_ALREADY_OPEN;
        *held_by_caller = held->owner == thread_id;
        return false;
    }
    // Opening for write counts as a change of the storage, before a byte is written; directories
    // and plain reads do not.
    if(!is_dir && (access_mode & FSAM_WRITE)) storage_data_timestamp(storage);
    file->file_id = new_file_id(app);
    // Listed before the backend runs, under the id just assigned. The entry stays even when the
    // backend fails to open, and only a close request takes it out.
    storage_file_list_push(storage, file, path.get(), thread_id, is_dir);
    const char* backend_path = cstr_path_without_vfs_prefix(path.get());
    if(is_dir) return storage->fs_api->dir.open(storage, file, backend_path);
    return storage->fs_api->file.open(storage, file, backend_path, access_mode, open_mode);
}

bool close_entry(Storage* app, File* file, bool is_dir) {
    StorageData* storage = storage_of(app, file, is_dir);
    if(!storage) return false;
    bool result = is_dir ? storage->fs_api->dir.close(storage, file) : storage->fs_api->file.close(storage, file);
    // Done whatever the backend returned, so a failed close does not block the path for good.
    storage_file_list_remove(storage, file);
    StorageEvent event = {is_dir ? StorageEventTypeDirClose : StorageEventTypeFileClose};
    // Published after the entry is gone, so a subscriber that reacts to it finds the path free.
    rova_pubsub_publish(app->pubsub, &event);
    return result;
}

// The source must be a closed file on the same backend; the target itself is open, so never the source.
bool file_replace(Storage* app, SAFileReplace* data) {
    File* file = data->file;
    StorageData* storage = storage_of(app, file, false);
    if(!storage) return false;
    StorageFile* entry = storage_file_list_find(storage, file);
    RovaStringOwner source(data->source_path);
    StorageData* source_storage = nullptr;
    file->internal_error_id = 0;
    FS_Error error = resolve(app, source.get(), data->thread_id, false, &source_storage);
    // Both paths must end at the same slot, because one backend call has to reach source and
    // target.
    if(error == FSE_OK && source_storage != storage) error = FSE_INVALID_PARAMETER;
    if(error == FSE_OK && storage_file_list_find_path(storage, source.get())) error = FSE_ALREADY_OPEN;
    if(error != FSE_OK) {
        file->error_id = error;
        return false;
    }
    storage_data_timestamp(storage);
    // The target comes first and the source second; both are stripped of the storage prefix.
    return storage->fs_api->file.replace(
        storage, file, cstr_path_without_vfs_prefix(entry->path), cstr_path_without_vfs_prefix(source.get()));
}

FS_Error common_timestamp(Storage* app, SACommonTimestamp* data) {
    RovaStringOwner path(data->path);
    StorageData* storage = nullptr;
    FS_Error error = resolve(app, path.get(), data->thread_id, false, &storage);
    // This is the backend's own stamp, not that of the file: a write elsewhere on the same storage
    // moves it too. On an error the caller's value is left alone.
    if(error == FSE_OK) *data->timestamp = storage->timestamp;
    return error;
}

FS_Error common_stat(Storage* app, SACommonStat* data) {
    RovaStringOwner path(data->path);
    StorageData* storage = nullptr;
    // Asking about a path must not create the application's data folder, hence false.
    FS_Error error = resolve(app, path.get(), data->thread_id, false, &storage);
    if(error != FSE_OK) return error;
    return storage->fs_api->common.stat(storage, cstr_path_without_vfs_prefix(path.get()), data->fileinfo);
}

FS_Error common_remove(Storage* app, SACommonPath* data) {
    RovaStringOwner path(data->path);
    StorageData* storage = nullptr;
    FS_Error error = resolve(app, path.get(), data->thread_id, false, &storage);
    if(error != FSE_OK) return error;
    // Compares this exact path with the open list, after aliases, so a file opened as "/int/a" is
    // also found by its card path.
    if(storage_file_list_find_path(storage, path.get())) return FSE_ALREADY_OPEN;
    // Stamped before the backend call, so a failed removal moves the stamp as well.
    storage_data_timestamp(storage);
    return storage->fs_api->common.remove(storage, cstr_path_without_vfs_prefix(path.get()));
}

FS_Error common_mkdir(Storage* app, SACommonPath* data) {
    RovaStringOwner path(data->path);
    StorageData* storage = nullptr;
    // With true, the application's data folder is made first, so a folder directly below "/data"
    // has its parent.
    FS_Error error = resolve(app, path.get(), data->thread_id, true, &storage);
    if(error != FSE_OK) return error;
    storage_data_timestamp(storage);
    return storage->fs_api->common.mkdir(storage, cstr_path_without_vfs_prefix(path.get()));
}

// The path serves to choose the backend as well as being passed to it; the totals are written
// through the caller's pointers.
FS_Error common_fs_info(Storage* app, SACommonFSInfo* data) {
    RovaStringOwner path(data->fs_path);
    StorageData* storage = nullptr;
    FS_Error error = resolve(app, path.get(), data->thread_id, false, &storage);
    if(error != FSE_OK) return error;
    return storage->fs_api->common.fs_info(
        storage, cstr_path_without_vfs_prefix(path.get()), data->total_space, data->free_space);
}

// Works on the caller's string and looks up no backend, so a missing card is not reported and
// "/any" stays as it is. The application's data folder may be created on the way.
void common_resolve_path(Storage* app, SACommonResolvePath* data) {
    normalise(data->path);
    process_alias(app, data->path, data->thread_id, true);
}

// Tells whether two paths name the same entry or, with check_subdir, whether path2 is path1 or
// lies below it. It compares names and does not check that either exists.
bool common_equivalent_path(Storage* app, SACommonEquivalentPath* data) {
    RovaStringOwner path1(data->path1);
    RovaStringOwner path2(data->path2);
    RovaString* paths[] = {path1.get(), path2.get()};
    for(RovaString* path : paths) {
        if(!normalise(path)) return false;
        process_alias(app, path, data->thread_id, false);
        if(!normalise(path)) return false;
        // "/any" names the same files as "/ext".
        if(type_by_path(path) == ST_ANY) rova_string_replace_at(path, 0, 4, STORAGE_EXT_PATH_PREFIX);
    }
    StorageType type1 = type_by_path(path1.get());
    StorageType type2 = type_by_path(path2.get());
    // The added separators keep the match on whole components. For "/ext/a", "/ext/a/b/" is cut to
    // seven characters and equals "/ext/a/", while "/ext/ab/" is cut to "/ext/ab" and differs. A
    // shorter path2 is not cut and stays unequal.
    if(data->check_subdir) {
        rova_string_push_back(path1.get(), '/');
        rova_string_push_back(path2.get(), '/');
        if(rova_string_size(path2.get()) > rova_string_size(path1.get())) {
            rova_string_left(path2.get(), rova_string_size(path1.get()));
        }
    }
    if(type1 != type2 || type1 == ST_ERROR) return false;
    StorageData* storage = &app->storage[type1];
    // Without a working backend the answer is false, even for identical text.
    if(storage->status != StorageStatusOK || !storage->fs_api) return false;
    // The backend decides, since its naming rules, such as letter case, determine what counts as
    // equal.
    return storage->fs_api->common.equivalent_path(rova_string_get_cstr(path1.get()), rova_string_get_cstr(path2.get()));
}

FS_Error sd_format(Storage* app) {
    StorageData* storage = &app->storage[ST_EXT];
    // Only StorageStatusNotReady is refused, so a card in an error status can still be formatted.
    if(storage->status == StorageStatusNotReady) return FSE_NOT_READY;
    FS_Error error = sd_format_card(storage);
    storage_data_timestamp(storage);
    return error;
}

FS_Error sd_unmount(Storage* app) {
    StorageData* storage = &app->storage[ST_EXT];
    if(storage->status == StorageStatusNotReady) return FSE_NOT_READY;
    // Open entries still refer to the mounted card, so they must be closed first; until then the
    // request is denied and the card stays mounted.
    if(storage_file_list_has_open(storage)) return FSE_DENIED;
    sd_unmount_card(storage);
    storage_data_timestamp(storage);
    return FSE_OK;
}

FS_Error sd_mount(Storage* app) {
    StorageData* storage = &app->storage[ST_EXT];
    // Mounting starts only from StorageStatusNotReady, so a mounted card is not mounted a second
    // time.
    if(storage->status != StorageStatusNotReady) return FSE_NOT_READY;
    FS_Error error = sd_mount_card(storage, true);
    storage_data_timestamp(storage);
    return error;
}

FS_Error sd_info(Storage* app, SDInfo* info) {
    StorageData* storage = &app->storage[ST_EXT];
    if(storage->status == StorageStatusNotReady) return FSE_NOT_READY;
    return sd_card_info(storage, info);
}

FS_Error sd_status(Storage* app) {
    switch(app->storage[ST_EXT].status) {
    case StorageStatusOK:
        return FSE_OK;
    case StorageStatusNotReady:
        return FSE_NOT_READY;
    // The remaining statuses collapse into one error, so a caller can tell an absent card from an
    // unusable one but not why.
    default:
        return FSE_INTERNAL;
    }
}

} // namespace

// Runs one message to its end in the storage thread. Failures of handle requests are left in the
// File, while path and card requests return an FS_Error. The message and its records must not be
// touched after the unlock.
extern "C" void storage_process_message(Storage* app, StorageMessage* message) {
    SAData* data = message->data;
    SAReturn* ret = message->return_data;
    StorageData* storage = nullptr;

    switch(message->command) {
    case StorageCommandFileOpen:
        ret->bool_value = open_entry(
            app,
            data->fopen.file,
            data->fopen.path,
            data->fopen.thread_id,
            false,
            data->fopen.access_mode,
            data->fopen.open_mode,
            &data->fopen.held_by_caller);
        break;
    case StorageCommandDirOpen:
        ret->bool_value = open_entry(
            app,
            data->dopen.file,
            data->dopen.path,
            data->dopen.thread_id,
            true,
            FSAM_READ,
            FSOM_OPEN_EXISTING,
            &data->dopen.held_by_caller);
        break;
    case StorageCommandFileClose:
        ret->bool_value = close_entry(app, data->file.file, false);
        break;
    case StorageCommandDirClose:
        ret->bool_value = close_entry(app, data->file.file, true);
        break;
    case StorageCommandFileRead:
        // The zero is set first, so a handle that storage_of rejects yields an empty read with the
        // error in the File. The other handle requests follow the same pattern.
        ret->uint16_value = 0;
        if((storage = storage_of(app, data->fread.file, false))) {
            ret->uint16_value =
                storage->fs_api->file.read(storage, data->fread.file, data->fread.buff, data->fread.bytes_to_read);
        }
        break;
    case StorageCommandFileWrite:
        ret->uint16_value = 0;
        if((storage = storage_of(app, data->fwrite.file, false))) {
            // Stamped only once the handle is accepted, so a stale one leaves the timestamp alone.
            storage_data_timestamp(storage);
            ret->uint16_value = storage->fs_api->file.write(
                storage, data->fwrite.file, data->fwrite.buff, data->fwrite.bytes_to_write);
        }
        break;
    case StorageCommandFileSeek:
        ret->bool_value = false;
        if((storage = storage_of(app, data->fseek.file, false))) {
            ret->bool_value =
                storage->fs_api->file.seek(storage, data->fseek.file, data->fseek.offset, data->fseek.from_start);
        }
        break;
    case StorageCommandFileTell:
        ret->uint64_value = 0;
        if((storage = storage_of(app, data->file.file, false))) {
            ret->uint64_value = storage->fs_api->file.tell(storage, data->file.file);
        }
        break;
    case StorageCommandFileTruncate:
        ret->bool_value = false;
        if((storage = storage_of(app, data->file.file, false))) {
            storage_data_timestamp(storage);
            ret->bool_value = storage->fs_api->file.truncate(storage, data->file.file);
        }
        break;
    case StorageCommandFileSize:
        ret->uint64_value = 0;
        if((storage = storage_of(app, data->file.file, false))) {
            ret->uint64_value = storage->fs_api->file.size(storage, data->file.file);
        }
        break;
    case StorageCommandFileSync:
        ret->bool_value = false;
        if((storage = storage_of(app, data->file.file, false))) {
            storage_data_timestamp(storage);
            ret->bool_value = storage->fs_api->file.sync(storage, data->file.file);
        }
        break;
    case StorageCommandFileEof:
        ret->bool_value = false;
        if((storage = storage_of(app, data->file.file, false))) {
            ret->bool_value = storage->fs_api->file.eof(storage, data->file.file);
        }
        break;
    case StorageCommandFileReplace:
        ret->bool_value = file_replace(app, &data->freplace);
        break;
    case StorageCommandDirRead:
        ret->bool_value = false;
        // True asks for a directory entry, so a file handle is turned down here.
        if((storage = storage_of(app, data->dread.file, true))) {
            ret->bool_value = storage->fs_api->dir.read(
                storage, data->dread.file, data->dread.fileinfo, data->dread.name, data->dread.name_length);
        }
        break;
    case StorageCommandDirRewind:
        ret->bool_value = false;
        if((storage = storage_of(app, data->file.file, true))) {
            ret->bool_value = storage->fs_api->dir.rewind(storage, data->file.file);
        }
        break;
    case StorageCommandCommonTimestamp:
        ret->error_value = common_timestamp(app, &data->ctimestamp);
        break;
    case StorageCommandCommonStat:
        ret->error_value = common_stat(app, &data->cstat);
        break;
    case StorageCommandCommonRemove:
        ret->error_value = common_remove(app, &data->cpath);
        break;
    case StorageCommandCommonMkDir:
        ret->error_value = common_mkdir(app, &data->cpath);
        break;
    case StorageCommandCommonFSInfo:
        ret->error_value = common_fs_info(app, &data->cfsinfo);
        break;
    case StorageCommandCommonResolvePath:
        // Leaves return_data untouched; the answer is the rewritten path.
        common_resolve_path(app, &data->cresolvepath);
        break;
    case StorageCommandCommonEquivalentPath:
        ret->bool_value = common_equivalent_path(app, &data->cequivpath);
        break;
    case StorageCommandSDFormat:
        ret->error_value = sd_format(app);
        break;
    case StorageCommandSDUnmount:
        ret->error_value = sd_unmount(app);
        break;
    case StorageCommandSDMount:
        ret->error_value = sd_mount(app);
        break;
    case StorageCommandSDInfo:
        ret->error_value = sd_info(app, data->sdinfo.info);
        break;
    case StorageCommandSDStatus:
        ret->error_value = sd_status(app);
        break;
    case StorageCommandIntSwap:
        // Goes to the card's slot, because "/int" and its staged replacement are both folders
        // there.
        ret->error_value = sd_int_swap(&app->storage[ST_EXT]);
        break;
    default:
        // An unknown command stops here and does not wake the caller with a result nobody set.
        rova_crash("unknown storage command");
    }

    // Last action for the request: the caller's records may vanish right after.
    api_lock_unlock(message->lock);
}
