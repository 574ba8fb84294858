/**
 * A walk over a folder tree with one open directory handle, directories
 * before their contents. Going back to a parent reopens it and skips the
 * entries already read, so a tree of any depth costs one handle.
 */
#pragma once

#include <stdbool.h>

#include "applications/services/storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DirWalk DirWalk;

typedef enum {
    DirWalkOK = 0, /* an entry was returned */
    DirWalkError = 1,
    DirWalkLast = 2, /* the walk is complete */
} DirWalkResult;

/* Answers whether the entry is returned; filtered-out folders are still entered. */
typedef bool (*DirWalkFilterCb)(const char* name, FileInfo* fileinfo, void* context);

DirWalk* dir_walk_alloc(Storage* storage);
void dir_walk_free(DirWalk* dir_walk);
/* Default true. */
void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive);
void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context);
bool dir_walk_open(DirWalk* dir_walk, const char* path);
/* Either output may be null. */
DirWalkResult dir_walk_read(DirWalk* dir_walk, RovaString* return_path, FileInfo* fileinfo);
FS_Error dir_walk_get_error(DirWalk* dir_walk);
void dir_walk_close(DirWalk* dir_walk);

#ifdef __cplusplus
}
#endif
