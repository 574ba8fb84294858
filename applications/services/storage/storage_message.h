/**
 * Requests to the storage thread. Argument and result records live on the
 * blocked caller's stack.
 */
#pragma once

#include "applications/services/storage/filesystem_api_i.h"
#include "rova/core/api_lock.h"
#include "rova/core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Defines what a caller hands to the storage thread for one request. The caller fills the SAData
   member that belongs to its command, points a StorageMessage at it and at an SAReturn, and blocks
   on the lock. The storage thread picks the same member by the command, writes results into
   SAReturn or through pointers in the arguments, and unlocks last. */
typedef struct {
    File* file;
    const char* path;
    FS_AccessMode access_mode;
    FS_OpenMode open_mode;
    /* Carried along because the work runs in another thread: it selects the application's folder
       for path aliases and is recorded as the owner of the open entry. */
    RovaThreadId thread_id;
    /* Out: the path is already open by the calling thread itself. */
    bool held_by_caller;
} SAFileOpen;

typedef struct {
    File* file;
    void* buff;
    /* Sixteen bits limit one request to 65535 bytes, so a longer transfer takes several. */
    uint16_t bytes_to_read;
} SAFileRead;

typedef struct {
    File* file;
    const void* buff;
    uint16_t bytes_to_write;
} SAFileWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SAFileSeek;

typedef struct {
    File* file;
    const char* path;
    RovaThreadId thread_id;
    bool held_by_caller;
} SADirOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADirRead;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    RovaThreadId thread_id;
} SACommonTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    RovaThreadId thread_id;
} SACommonStat;

/* Shared by remove and mkdir. */
typedef struct {
    const char* path;
    RovaThreadId thread_id;
} SACommonPath;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    RovaThreadId thread_id;
} SACommonFSInfo;

typedef struct {
    SDInfo* info;
} SASDInfo;

/* The path is both input and output: the storage thread rewrites the caller's string in place. */
typedef struct {
    RovaString* path;
    RovaThreadId thread_id;
} SACommonResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    /* When set, path1 is the parent and path2 the candidate inside it, so their order matters. */
    bool check_subdir;
    RovaThreadId thread_id;
} SACommonEquivalentPath;

typedef struct {
    File* file;
} SAFile;

/* The file is the open target; source_path must name a closed file on the same backend. */
typedef struct {
    File* file;
    const char* source_path;
    RovaThreadId thread_id;
} SAFileReplace;

typedef union {
    SAFileOpen fopen;
    SAFileRead fread;
    SAFileWrite fwrite;
    SAFileSeek fseek;
    SADirOpen dopen;
    SADirRead dread;
    SACommonTimestamp ctimestamp;
    SACommonStat cstat;
    SACommonPath cpath;
    SACommonFSInfo cfsinfo;
    SASDInfo sdinfo;
    SACommonResolvePath cresolvepath;
    SACommonEquivalentPath cequivpath;
    SAFile file;
    SAFileReplace freplace;
} SAData;

/* The command decides which member is valid. Resolving a path sets none. */
typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

typedef enum {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDUnmount = 20,
    StorageCommandSDInfo = 21,
    StorageCommandSDStatus = 22,
    StorageCommandCommonResolvePath = 23,
    StorageCommandSDMount = 24,
    StorageCommandCommonEquivalentPath = 25,
    StorageCommandFileReplace = 26,
    StorageCommandIntSwap = 27,
} StorageCommand;

typedef struct {
    RovaApiLock lock;
    StorageCommand command;
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

#ifdef __cplusplus
}
#endif
