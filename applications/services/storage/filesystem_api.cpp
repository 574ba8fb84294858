/*
 * Turns storage error codes into fixed texts and tells folders from files by a flag bit.
 */
#include "applications/services/storage/filesystem_api_defines.h"

#include "rova/core/check.h"

namespace {

// Indexed by the FS_Error value, so the order has to follow that enumeration.
constexpr const char* kErrorTexts[] = {
    "OK",
    "filesystem not ready",
    "file/dir already exist",
    "file/dir not exist",
    "invalid parameter",
    "access denied",
    "invalid name/path",
    "internal error",
    "function not implemented",
    "file is already open",
};

} // namespace

extern "C" {

const char* filesystem_api_error_get_desc(FS_Error error_id) {
    // As unsigned, a negative code becomes a huge index, so one comparison catches both ends: -1
    // gives "unknown error".
    unsigned index = (unsigned)error_id;
    if(index < sizeof(kErrorTexts) / sizeof(kErrorTexts[0])) return kErrorTexts[index];
    return "unknown error";
}

bool file_info_is_dir(const FileInfo* file_info) {
    rova_check(file_info);
    return file_info->flags & FSF_DIRECTORY;
}

} // extern "C"
