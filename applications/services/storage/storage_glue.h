/**
 * Backend slots of the storage service and their open-file lists.
 */
#pragma once

#include "applications/services/storage/filesystem_api_i.h"
#include "rova/core/string.h"
#include "rova/core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ST_EXT = 0,
    ST_INT = 1,
    ST_ANY = 2,
    ST_ERROR = 3,
} StorageType;

#define STORAGE_COUNT (ST_INT + 1)

typedef enum {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

typedef struct StorageFile StorageFile;

/* An open-list entry. */
struct StorageFile {
    File* file;
    void* file_data;
    /* The resolved virtual path, normalised (single separators, no trailing one). */
    RovaString* path;
    /* The thread that opened it: a second open by the same thread cannot wait. */
    RovaThreadId owner;
    bool is_dir;
    StorageFile* next;
};

typedef struct StorageData StorageData;

typedef struct {
    void (*tick)(StorageData* storage);
} StorageApi;

struct StorageData {
    const FS_Api* fs_api;
    StorageApi api;
    void* data;
    StorageStatus status;
    StorageFile* files;
    uint32_t timestamp;
};

/* "ok", "not ready", ... ; "unknown" outside the enumeration. */
const char* storage_data_status_text(StorageData* storage);
void storage_data_timestamp(StorageData* storage);

/* Open list. */
StorageFile* storage_file_list_find(StorageData* storage, const File* file);
/* The entry whose path the backend takes for `path`, or null. */
StorageFile* storage_file_list_find_path(StorageData* storage, const RovaString* path);
bool storage_file_list_has_open(StorageData* storage);
StorageFile* storage_file_list_push(
    StorageData* storage,
    File* file,
    const RovaString* path,
    RovaThreadId owner,
    bool is_dir);
void storage_file_list_remove(StorageData* storage, const File* file);

/* Backend-private handle state of an open entry. */
void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage);
void* storage_get_storage_file_data(const File* file, StorageData* storage);

/* The path without its four-character prefix; "" when four characters or fewer. */
const char* cstr_path_without_vfs_prefix(const RovaString* path);

#ifdef __cplusplus
}
#endif
