/**
 * The backend table and the handle record. Backends run in the storage
 * thread only; every file and directory operation sets the handle's
 * error_id and internal_error_id before it returns.
 */
#pragma once

#include "applications/services/storage/filesystem_api_defines.h"
#include "applications/services/storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

struct File {
    uint32_t file_id;
    FileType type;
    FS_Error error_id;
    int32_t internal_error_id;
    Storage* storage;
};

/* Paths reach the backend without their four-character prefix ("" for the root). */
typedef struct {
    bool (*const open)(void* context, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
    bool (*const close)(void* context, File* file);
    uint16_t (*const read)(void* context, File* file, void* buff, uint16_t bytes_to_read);
    uint16_t (*const write)(void* context, File* file, const void* buff, uint16_t bytes_to_write);
    bool (*const seek)(void* context, File* file, uint32_t offset, bool from_start);
    uint64_t (*const tell)(void* context, File* file);
    bool (*const truncate)(void* context, File* file);
    uint64_t (*const size)(void* context, File* file);
    bool (*const sync)(void* context, File* file);
    bool (*const eof)(void* context, File* file);
    /* Moves the closed file `source` over `path`, which `file` has open; the
     * handle reopens on it at position 0. */
    bool (*const replace)(void* context, File* file, const char* path, const char* source);
} FS_File_Api;

typedef struct {
    bool (*const open)(void* context, File* file, const char* path);
    bool (*const close)(void* context, File* file);
    bool (*const read)(void* context, File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
    bool (*const rewind)(void* context, File* file);
} FS_Dir_Api;

typedef struct {
    FS_Error (*const stat)(void* context, const char* path, FileInfo* fileinfo);
    FS_Error (*const remove)(void* context, const char* path);
    FS_Error (*const mkdir)(void* context, const char* path);
    FS_Error (*const fs_info)(void* context, const char* fs_path, uint64_t* total_space, uint64_t* free_space);
    /* Full virtual paths. */
    bool (*const equivalent_path)(const char* path1, const char* path2);
} FS_Common_Api;

typedef struct {
    const FS_File_Api file;
    const FS_Dir_Api dir;
    const FS_Common_Api common;
} FS_Api;

#ifdef __cplusplus
}
#endif
