/*
 * Keeps, for each backend slot, a linked list of its open files and folders, with small helpers
 * for status, time and paths. An open pushes an entry, the backend then attaches its private state
 * to it, and a close looks the entry up and removes it. An entry owns its copy of the path but
 * only borrows the File, which must stay alive while listed. Nothing here locks, so calls on one
 * slot must not overlap.
 */
#include "applications/services/storage/storage_glue.h"

#include "hal/rova_hal_rtc.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"

extern "C" {

const char* storage_data_status_text(StorageData* storage) {
    switch(storage->status) {
    case StorageStatusOK:
        return "ok";
    case StorageStatusNotReady:
        return "not ready";
    case StorageStatusNotMounted:
        return "not mounted";
    case StorageStatusNoFS:
        return "no filesystem";
    case StorageStatusNotAccessible:
        return "not accessible";
    case StorageStatusErrorInternal:
        return "internal";
    }
    return "unknown";
}

void storage_data_timestamp(StorageData* storage) {
    storage->timestamp = rova_hal_rtc_get_timestamp();
}

StorageFile* storage_file_list_find(StorageData* storage, const File* file) {
    for(StorageFile* entry = storage->files; entry; entry = entry->next) {
        // Matched by file_id, not by address, so ids must be unique within a slot and set before a
        // search.
        if(entry->file->file_id == file->file_id) return entry;
    }
    return nullptr;
}

StorageFile* storage_file_list_find_path(StorageData* storage, const RovaString* path) {
    const char* wanted = rova_string_get_cstr(path);
    for(StorageFile* entry = storage->files; entry; entry = entry->next) {
        const char* held = rova_string_get_cstr(entry->path);
        // The backend decides which spellings mean one path; without a backend the strings must
        // match exactly.
        bool same = storage->fs_api ? storage->fs_api->common.equivalent_path(held, wanted) :
                                      rova_string_equal(entry->path, path);
        if(same) return entry;
    }
    return nullptr;
}

bool storage_file_list_has_open(StorageData* storage) {
    return storage->files != nullptr;
}

StorageFile* storage_file_list_push(
    StorageData* storage,
    File* file,
    const RovaString* path,
    RovaThreadId owner,
    bool is_dir) {
    StorageFile* entry = static_cast<StorageFile*>(rova_malloc(sizeof(StorageFile)));
    entry->file = file;
    entry->file_data = nullptr;
    entry->path = rova_string_alloc_set(path);
    entry->owner = owner;
    entry->is_dir = is_dir;
    entry->next = storage->files;
    storage->files = entry;
    return entry;
}

void storage_file_list_remove(StorageData* storage, const File* file) {
    // link points at the pointer that leads to the entry, so removing the head needs no special
    // case. file_data is not freed here.
    for(StorageFile** link = &storage->files; *link; link = &(*link)->next) {
        StorageFile* entry = *link;
        if(entry->file->file_id != file->file_id) continue;
        *link = entry->next;
        rova_string_free(entry->path);
        rova_free(entry);
        return;
    }
}

void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage) {
    StorageFile* entry = storage_file_list_find(storage, file);
    // A missing entry fails the check here, whereas storage_file_list_find returns null.
    rova_check(entry, "file is not open");
    entry->file_data = file_data;
}

void* storage_get_storage_file_data(const File* file, StorageData* storage) {
    StorageFile* entry = storage_file_list_find(storage, file);
    rova_check(entry, "file is not open");
    return entry->file_data;
}

const char* cstr_path_without_vfs_prefix(const RovaString* path) {
    const char* text = rova_string_get_cstr(path);
    // "/ext/apps" gives "/apps", and "/ext" gives "". The result points into path and lasts only
    // while that string is unchanged.
    return rova_string_size(path) > 4 ? text + 4 : text + rova_string_size(path);
}

} // extern "C"
