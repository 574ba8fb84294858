/**
 * Tar archives kept as files in storage: write a folder tree, list, extract
 * with a per-member filter and a name converter; plain archives and read-only
 * heatshrink-compressed ones (".ths": "HSDS", version, window and look-ahead
 * bits, then one LZSS stream of a tar file).
 *
 * Archives may come from outside: a member whose name leaves the destination
 * ("..", an absolute path) ends the extraction with an error, links are
 * skipped, and a member that cannot be written whole leaves no partial file.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/storage/storage.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarArchive TarArchive;

typedef enum {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
} TarOpenMode;

/* False skips the member: when unpacking, and when tar_archive_add_dir packs
 * (with the member's name as it goes into the archive). */
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);
/* Rewrites a file member's name in place before extraction. */
typedef void (*TarArchiveNameConverter)(RovaString* name);

TarArchive* tar_archive_alloc(Storage* storage);
void tar_archive_free(TarArchive* archive);

/* ".ths" (case as written) gives the compressed mode, anything else plain read. */
TarOpenMode tar_archive_get_mode_for_path(const char* path);

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);

/* Members from the start; -1 when the walk fails. */
int32_t tar_archive_get_entries_count(TarArchive* archive);
/* Position and size of the archive file as stored; false for a written archive. */
bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total);

bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);
bool tar_archive_unpack_file(TarArchive* archive, const char* archive_fname, const char* destination);

bool tar_archive_add_file(TarArchive* archive, const char* fs_file_path, const char* archive_fname, int32_t file_size);
/* `path_prefix` "" stores names relative to `fs_full_path`. */
bool tar_archive_add_dir(TarArchive* archive, const char* fs_full_path, const char* path_prefix);
bool tar_archive_dir_add_element(TarArchive* archive, const char* dirpath);

bool tar_archive_file_add_header(TarArchive* archive, const char* path, int32_t data_len);
/* True only if the whole block was written. */
bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data_block, int32_t block_len);
/* True only if exactly the header's length was written; pads to 512. */
bool tar_archive_file_finalize(TarArchive* archive);
bool tar_archive_store_data(TarArchive* archive, const char* path, const uint8_t* data, int32_t data_len);
/* Writes the closing 1024 zero bytes. */
bool tar_archive_finalize(TarArchive* archive);

#ifdef __cplusplus
}
#endif
