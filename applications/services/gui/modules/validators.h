/**
 * Text input validators: a file name must not name another file that exists
 * in the folder (its current name is always accepted).
 */
#pragma once

#include <stdbool.h>

#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ValidatorIsFile ValidatorIsFile;

/* Copies the three strings; current_name may be null (no current name). */
ValidatorIsFile* validator_is_file_alloc_init(const char* app_path_folder, const char* app_extension,
                                              const char* current_name);
void validator_is_file_free(ValidatorIsFile* instance);
/* A TextInputValidatorCallback with a ValidatorIsFile context; asks the storage service. */
bool validator_is_file_callback(const char* text, RovaString* error, void* context);

#ifdef __cplusplus
}
#endif
