/**
 * MD5 digests of files.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/storage/storage.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens `path` for reading on the closed handle `file`, digests it and closes
 * it again. False when the open or a read fails. `file_error` (may be null)
 * receives the handle's last error. `output` is written only on success. */
bool md5_calc_file(File* file, const char* path, uint8_t output[16], FS_Error* file_error);

/* As md5_calc_file, the digest as 32 lower-case hex digits. */
bool md5_string_calc_file(File* file, const char* path, RovaString* output, FS_Error* file_error);

#ifdef __cplusplus
}
#endif
