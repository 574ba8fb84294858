/*
 * Walks a folder tree step by step, each read giving one entry and leaving the single handle where
 * the next read goes on. Entering a folder saves how many entries its parent has given; at the
 * folder's end that count is taken back, the parent reopened and as many entries skipped. Path,
 * depth and current_index therefore have to change together. The skip counts entries and does not
 * compare names, so the walk relies on a reopened folder listing them in the same order. A walk is
 * opened before it is read; the filter and the recursive setting survive a close.
 */
#include "applications/services/storage/dir_walk.h"

#include <string.h>

#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

// Used both to allocate the name buffer and as the length given to storage_dir_read, so the two
// cannot drift apart.
constexpr uint16_t kNameSize = 256;

} // namespace

struct DirWalk {
    File* file;
    RovaString* path; // the directory open now
    size_t* index_list; // entries read in each ancestor when the walk descended
    size_t depth;
    size_t capacity;
    size_t current_index; // entries read in the current directory
    bool recursive;
    DirWalkFilterCb filter_cb;
    void* filter_context;
    // Holds the entry read last. descend appends it to the path, so it must stay unchanged between
    // the read and the descent.
    char* name;
};

namespace {

void push_index(DirWalk* walk) {
    if(walk->depth == walk->capacity) {
        // The list starts empty and grows 8, 16, 32 and so on; the ninth nested folder makes it
        // 16.
        walk->capacity = walk->capacity ? walk->capacity * 2 : 8;
        walk->index_list = static_cast<size_t*>(rova_realloc(walk->index_list, walk->capacity * sizeof(size_t)));
    }
    walk->index_list[walk->depth++] = walk->current_index;
}

bool descend(DirWalk* walk) {
    // The parent's count is saved before it is zeroed for the new folder. It already includes the
    // folder being entered.
    push_index(walk);
    walk->current_index = 0;
    storage_dir_close(walk->file);
    rova_string_cat_printf(walk->path, "/%s", walk->name);
    return storage_dir_open(walk->file, rova_string_get_cstr(walk->path));
}

// Back to the parent, past the entries it had already given.
bool ascend(DirWalk* walk) {
    // Needs a depth above 0, which dir_walk_read checks. With "/ext/a/b" open and 3 saved, the
    // path becomes "/ext/a", three entries are skipped, "b" being the third, and the next read
    // gives the fourth.
    walk->current_index = walk->index_list[--walk->depth];
    storage_dir_close(walk->file);
    size_t slash = rova_string_search_rchar(walk->path, '/', 0);
    if(slash != ROVA_STRING_NOT_FOUND) rova_string_left(walk->path, slash);
    if(!storage_dir_open(walk->file, rova_string_get_cstr(walk->path))) return false;
    for(size_t i = 0; i < walk->current_index; i++) {
        if(!storage_dir_read(walk->file, nullptr, nullptr, 0)) return false;
    }
    return true;
}

} // namespace

extern "C" {

DirWalk* dir_walk_alloc(Storage* storage) {
    DirWalk* walk = static_cast<DirWalk*>(rova_malloc(sizeof(DirWalk)));
    walk->file = storage_file_alloc(storage);
    walk->path = rova_string_alloc();
    walk->index_list = nullptr;
    walk->depth = 0;
    walk->capacity = 0;
    walk->current_index = 0;
    walk->recursive = true;
    walk->filter_cb = nullptr;
    walk->filter_context = nullptr;
    walk->name = static_cast<char*>(rova_malloc(kNameSize));
    return walk;
}

void dir_walk_free(DirWalk* walk) {
    rova_check(walk);
    dir_walk_close(walk);
    storage_file_free(walk->file);
    rova_string_free(walk->path);
    rova_free(walk->index_list);
    rova_free(walk->name);
    rova_free(walk);
}

void dir_walk_set_recursive(DirWalk* walk, bool recursive) {
    rova_check(walk);
    walk->recursive = recursive;
}

void dir_walk_set_filter_cb(DirWalk* walk, DirWalkFilterCb cb, void* context) {
    rova_check(walk);
    walk->filter_cb = cb;
    walk->filter_context = context;
}

bool dir_walk_open(DirWalk* walk, const char* path) {
    rova_check(walk);
    rova_check(path);
    rova_string_set_str(walk->path, path);
    walk->current_index = 0;
    walk->depth = 0;
    return storage_dir_open(walk->file, path);
}

DirWalkResult dir_walk_read(DirWalk* walk, RovaString* return_path, FileInfo* fileinfo) {
    rova_check(walk);
    for(;;) {
        FileInfo info = {};
        if(!storage_dir_read(walk->file, &info, walk->name, kNameSize)) {
            // A false read means either the end of the listing or a failure, and only the error
            // code tells them apart. The end of a nested folder leads back to its parent; at depth
            // 0 it ends the walk.
            if(storage_file_get_error(walk->file) != FSE_NOT_EXIST) return DirWalkError;
            if(walk->depth == 0) return DirWalkLast;
            if(!ascend(walk)) return DirWalkError;
            continue;
        }
        // Counted before the filter is asked, because ascend has to skip the filtered-out entries
        // too.
        walk->current_index++;
        bool is_dir = file_info_is_dir(&info);
        bool passes = !walk->filter_cb || walk->filter_cb(walk->name, &info, walk->filter_context);
        // The outputs are filled before descend, which changes the path they are built from.
        if(passes) {
            if(return_path) rova_string_printf(return_path, "%s/%s", rova_string_get_cstr(walk->path), walk->name);
            if(fileinfo) *fileinfo = info;
        }
        if(is_dir && walk->recursive && !descend(walk)) return DirWalkError;
        if(passes) return DirWalkOK;
    }
}

FS_Error dir_walk_get_error(DirWalk* walk) {
    rova_check(walk);
    return storage_file_get_error(walk->file);
}

// Keeps index_list for the next walk. The open check lets dir_walk_free call this on a walk that
// is already closed.
void dir_walk_close(DirWalk* walk) {
    rova_check(walk);
    if(storage_file_is_open(walk->file)) storage_dir_close(walk->file);
    walk->depth = 0;
    rova_string_reset(walk->path);
    walk->current_index = 0;
}

} // extern "C"
