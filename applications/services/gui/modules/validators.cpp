/*
 * Decides whether a typed name may be used for a file in one folder with one extension. The object
 * holds its own copies of the folder, extension and current name; the callback receives it as
 * context, tests the name itself and then asks the storage service whether the resulting path
 * exists.
 */
#include "applications/services/gui/modules/validators.h"

#include <string.h>

#include "applications/services/storage/storage.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"

struct ValidatorIsFile {
    char* app_path_folder;
    char* app_extension;
    char* current_name;
};

extern "C" {

ValidatorIsFile* validator_is_file_alloc_init(const char* app_path_folder, const char* app_extension,
                                              const char* current_name) {
    rova_check(app_path_folder && app_extension);
    ValidatorIsFile* v = static_cast<ValidatorIsFile*>(rova_calloc(1, sizeof(ValidatorIsFile)));
    v->app_path_folder = rova_strdup(app_path_folder);
    v->app_extension = rova_strdup(app_extension);
    v->current_name = current_name ? rova_strdup(current_name) : nullptr;
    return v;
}

void validator_is_file_free(ValidatorIsFile* v) {
    rova_check(v);
    rova_free(v->app_path_folder);
    rova_free(v->app_extension);
    rova_free(v->current_name);
    rova_free(v);
}

bool validator_is_file_callback(const char* text, RovaString* error, void* context) {
    rova_check(text && error && context);
    ValidatorIsFile* v = static_cast<ValidatorIsFile*>(context);
    // Comes first, so keeping the current name passes although its file exists; the comparison is
    // case sensitive.
    if(v->current_name && strcmp(v->current_name, text) == 0) return true;
    // A name that climbs folders would test (and later create) a file elsewhere.
    if(strchr(text, '/') != nullptr || strcmp(text, "..") == 0 || strcmp(text, ".") == 0) {
        rova_string_set_str(error, "Name not\nallowed!\nChoose\nanother one.");
        return false;
    }
    // No dot is added, so app_extension brings its own: "/a", "b" and ".c" give "/a/b.c".
    RovaString* path = rova_string_alloc_printf("%s/%s%s", v->app_path_folder, text, v->app_extension);
    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    const bool exists = storage_common_exists(storage, rova_string_get_cstr(path));
    rova_record_close(RECORD_STORAGE);
    rova_string_free(path);
    // error stays untouched when the name is accepted.
    if(exists) rova_string_set_str(error, "This name\nexists!\nChoose\nanother one.");
    return !exists;
}

} // extern "C"
