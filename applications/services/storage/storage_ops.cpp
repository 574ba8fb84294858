// Copy, merge, migrate, recursive removal and free names: sequences of
// ordinary requests in the caller's thread.

#include <string.h>

#include "applications/services/storage/dir_walk.h"
#include "applications/services/storage/storage.h"
#include "lib/toolbox/path.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

// Builds the longer file operations out of single storage requests, so other threads' requests can
// run between the steps. Copying refuses a destination that exists, while merging accepts existing
// folders and puts a colliding file under a numbered name. Migration is a merge followed by
// removal of the source. None of these undo finished steps when a later one fails.
constexpr uint8_t kMergeNameMax = 255;
constexpr uint16_t kNameSize = 256;

// Owns one File for a scope, so the early returns below still free it. Copying is deleted to keep
// a single owner.
class Handle {
public:
    explicit Handle(Storage* storage)
        : file_(storage_file_alloc(storage)) {
    }
    ~Handle() {
        storage_file_free(file_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    File* get() {
        return file_;
    }

private:
    File* file_;
};

// The same ownership for a directory walk.
class Walk {
public:
    explicit Walk(Storage* storage)
        : walk_(dir_walk_alloc(storage)) {
    }
    ~Walk() {
        dir_walk_free(walk_);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    DirWalk* get() {
        return walk_;
    }

private:
    DirWalk* walk_;
};

// Never onto an existing file: the destination is created new.
FS_Error copy_file(Storage* storage, const char* old_path, const char* new_path) {
    Handle from(storage);
    Handle to(storage);
    if(!storage_file_open(from.get(), old_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        return storage_file_get_error(from.get());
    }
    if(!storage_file_open(to.get(), new_path, FSAM_WRITE, FSOM_CREATE_NEW)) {
        return storage_file_get_error(to.get());
    }
    // The size is read once, before the copy, so data appended to the source meanwhile is not
    // followed.
    size_t size = (size_t)storage_file_size(from.get());
    bool complete = storage_file_copy_to_file(from.get(), to.get(), size);
    FS_Error error = storage_file_get_error(from.get());
    if(error == FSE_OK) error = storage_file_get_error(to.get());
    // A short copy without an error code (the source shrank, the card filled) is still a failure.
    if(error == FSE_OK && !complete) error = FSE_INTERNAL;
    // Closing can still fail after a complete copy, so the result counts. It is done here because
    // the destructor could not report it, and an earlier error is kept in preference.
    if(!storage_file_close(to.get()) && error == FSE_OK) error = storage_file_get_error(to.get());
    return error;
}

// A folder into itself would copy its own copies for ever.
bool into_itself(Storage* storage, const char* old_path, const char* new_path) {
    return storage_common_is_subdir(storage, old_path, new_path);
}

FS_Error copy_tree(Storage* storage, const char* old_path, const char* new_path) {
    // An existing destination folder ends the copy here with the error from mkdir; merge_tree is
    // the variant that goes on.
    FS_Error error = storage_common_mkdir(storage, new_path);
    if(error != FSE_OK) return error;
    Walk walk(storage);
    if(!dir_walk_open(walk.get(), old_path)) return dir_walk_get_error(walk.get());
    RovaStringOwner entry;
    RovaStringOwner destination;
    size_t prefix = strlen(old_path);
    FileInfo info;
    for(;;) {
        DirWalkResult result = dir_walk_read(walk.get(), entry.get(), &info);
        if(result == DirWalkLast) return FSE_OK;
        if(result == DirWalkError) return dir_walk_get_error(walk.get());
        // Swaps the root and keeps the rest of the path. With "/ext/a" copied to "/ext/b", prefix
        // is 6, so "/ext/a/x/y.txt" gives "/x/y.txt" and the destination "/ext/b/x/y.txt".
        rova_string_printf(destination.get(), "%s%s", new_path, entry.cstr() + prefix);
        // Relies on the walk reporting a folder before its contents, as a file needs its parent to
        // exist.
        error = file_info_is_dir(&info) ? storage_common_mkdir(storage, destination.cstr()) :
                                          copy_file(storage, entry.cstr(), destination.cstr());
        if(error != FSE_OK) return error;
    }
}

// The destination of a file merged onto a taken name: the next free numbered
// name beside it. The extension is what follows the name, whole: ".hidden"
// has none, and a long one is never cut.
void free_name_beside(Storage* storage, const char* new_path, RovaString* out) {
    RovaStringOwner path(new_path);
    RovaStringOwner dir;
    RovaStringOwner base;
    RovaStringOwner name;
    RovaStringOwner next;
    path_extract_dirname(new_path, dir.get());
    path_extract_basename(new_path, base.get());
    path_extract_filename(path.get(), name.get(), true);
    // The extension points into base, so base must stay unchanged until the last use. For
    // "/ext/photo.jpg" the name is "photo", the offset 5 and the extension ".jpg"; if only that
    // file exists, the result is "/ext/photo1.jpg".
    const char* extension = base.cstr() + rova_string_size(name.get());
    storage_get_next_filename(storage, dir.cstr(), name.cstr(), extension, next.get(), kMergeNameMax);
    rova_string_printf(out, "%s/%s%s", dir.cstr(), next.cstr(), extension);
}

FS_Error merge_tree(Storage* storage, const char* old_path, const char* new_path) {
    FS_Error made = storage_common_mkdir(storage, new_path);
    if(made != FSE_OK && made != FSE_EXIST) return made;
    Walk walk(storage);
    // One level is enough, because each entry goes back through storage_common_merge, which calls
    // merge_tree again for folders. Stack use therefore grows with folder depth.
    dir_walk_set_recursive(walk.get(), false);
    if(!dir_walk_open(walk.get(), old_path)) return dir_walk_get_error(walk.get());
    RovaStringOwner entry;
    RovaStringOwner destination;
    RovaStringOwner base;
    FileInfo info;
    for(;;) {
        DirWalkResult result = dir_walk_read(walk.get(), entry.get(), &info);
        if(result == DirWalkLast) return FSE_OK;
        if(result == DirWalkError) return dir_walk_get_error(walk.get());
        path_extract_basename(entry.cstr(), base.get());
        rova_string_printf(destination.get(), "%s/%s", new_path, base.cstr());
        if(file_info_is_dir(&info) && storage_dir_exists(storage, destination.cstr())) {
            FS_Error error = storage_common_mkdir(storage, destination.cstr());
            if(error != FSE_OK && error != FSE_EXIST) return error;
        }
        FS_Error error = storage_common_merge(storage, entry.cstr(), destination.cstr());
        if(error != FSE_OK) return error;
    }
}

} // namespace

extern "C" {

// Copies a file or a whole folder onto a path that must not exist yet. The type of the source
// decides the route, so a missing source returns its stat error before anything is created.
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path) {
    rova_check(old_path);
    rova_check(new_path);
    FileInfo info;
    FS_Error error = storage_common_stat(storage, old_path, &info);
    if(error != FSE_OK) return error;
    if(!file_info_is_dir(&info)) return copy_file(storage, old_path, new_path);
    // Must come before copy_tree, whose first step already creates the destination.
    if(into_itself(storage, old_path, new_path)) return FSE_INVALID_PARAMETER;
    return copy_tree(storage, old_path, new_path);
}

FS_Error storage_common_merge(Storage* storage, const char* old_path, const char* new_path) {
    rova_check(old_path);
    rova_check(new_path);
    FileInfo info;
    FS_Error error = storage_common_stat(storage, old_path, &info);
    if(error != FSE_OK) return error;
    if(file_info_is_dir(&info)) {
        if(into_itself(storage, old_path, new_path)) return FSE_INVALID_PARAMETER;
        return merge_tree(storage, old_path, new_path);
    }
    if(!storage_common_exists(storage, new_path)) return copy_file(storage, old_path, new_path);
    RovaStringOwner destination;
    free_name_beside(storage, new_path, destination.get());
    // The name was free when probed, but another thread may have taken it since. As copy_file
    // creates its destination new, that ends in an error and not in an overwrite.
    return copy_file(storage, old_path, destination.cstr());
}

FS_Error storage_common_migrate(Storage* storage, const char* source, const char* dest) {
    rova_check(source);
    rova_check(dest);
    // Nothing to migrate counts as success, so a caller may repeat the call after the source is
    // gone.
    if(!storage_common_exists(storage, source)) return FSE_OK;
    FS_Error error = storage_common_merge(storage, source, dest);
    if(error != FSE_OK) return error;
    // Reached only after a complete merge. The result of the removal is not passed on, so FSE_OK
    // means the data arrived, not that the source is gone.
    storage_simply_remove_recursive(storage, source);
    return FSE_OK;
}

bool storage_simply_remove_recursive(Storage* storage, const char* path) {
    rova_check(path);
    // Settles a file or an empty folder with one request; the walk below is for what this cannot
    // remove.
    if(storage_simply_remove(storage, path)) return true;
    RovaStringOwner top(path);
    // Trailing slashes go, or the comparison with top and the cut at the last slash would miss:
    // "/ext/a//" becomes "/ext/a".
    while(rova_string_size(top.get()) > 1 && rova_string_end_with_str(top.get(), "/")) {
        rova_string_left(top.get(), rova_string_size(top.get()) - 1);
    }
    RovaStringOwner current(top.cstr());
    RovaStringOwner child;
    Handle dir(storage);
    char* name = static_cast<char*>(rova_malloc(kNameSize));
    bool result = false;
    // Walks without recursion, holding just the current path. For "/ext/a" with "b/c.txt" inside,
    // it descends to "/ext/a/b", removes c.txt, removes the empty b, cuts back to "/ext/a" and
    // lists that again from the start. Removed entries no longer show up, so no position has to be
    // remembered.
    for(;;) {
        if(!storage_dir_open(dir.get(), current.cstr())) break;
        bool descended = false;
        bool failed = false;
        FileInfo info;
        while(storage_dir_read(dir.get(), &info, name, kNameSize)) {
            rova_string_printf(child.get(), "%s/%s", current.cstr(), name);
            if(file_info_is_dir(&info)) {
                rova_string_set(current.get(), child.get());
                descended = true;
                break;
            }
            // An entry that stays (open elsewhere, read-only) would make the walk go round for ever.
            if(storage_common_remove(storage, child.cstr()) != FSE_OK) {
                failed = true;
                break;
            }
        }
        // A read that returns false means the end only with FSE_NOT_EXIST; another code is a real
        // failure, and the folder may not be empty.
        if(!descended && !failed && storage_file_get_error(dir.get()) != FSE_NOT_EXIST) failed = true;
        // The folder has to be closed first, since the storage thread refuses to remove a path in
        // its open list.
        storage_dir_close(dir.get());
        if(failed) break;
        if(descended) continue;
        if(storage_common_remove(storage, current.cstr()) != FSE_OK) break;
        if(rova_string_equal(current.get(), top.get())) {
            result = true;
            break;
        }
        // Continues in the parent, which still holds the remaining siblings.
        size_t slash = rova_string_search_rchar(current.get(), '/', 0);
        rova_string_left(current.get(), slash);
    }
    rova_free(name);
    return result;
}

// Returns the name without its extension. The plain name is tried first, then numbers from 1: with
// "log.txt" and "log1.txt" taken, "log" gives "log2".
void storage_get_next_filename(
    Storage* storage,
    const char* dirname,
    const char* filename,
    const char* fileextension,
    RovaString* nextfilename,
    uint8_t max_len) {
    rova_check(dirname);
    rova_check(filename);
    rova_check(fileextension);
    rova_check(nextfilename);
    RovaStringOwner probe;
    rova_string_printf(probe.get(), "%s/%s%s", dirname, filename, fileextension);
    rova_string_set_str(nextfilename, filename);
    // The plain name is already in the output, so this return also hands back a taken name once it
    // is max_len long. Creating the file new then reports the collision.
    if(!storage_common_exists(storage, probe.cstr()) || strlen(filename) >= max_len) return;
    for(uint32_t n = 1;; n++) {
        rova_string_printf(probe.get(), "%s/%s%lu%s", dirname, filename, (unsigned long)n, fileextension);
        if(!storage_common_exists(storage, probe.cstr())) {
            rova_string_printf(nextfilename, "%s%lu", filename, (unsigned long)n);
            return;
        }
    }
}

} // extern "C"
