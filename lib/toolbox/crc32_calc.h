/**
 * CRC-32 of ISO-HDLC (the zlib and PNG one), on buffers and open files.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `crc` is 0 to start, or the previous result to continue a running CRC. */
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

typedef void (*FileCrcProgressCb)(uint8_t progress, void* context);

/* An open file of the storage service (storage.h). */
typedef struct File File;

/* CRC-32 of a whole open file, from its start, read in 512-byte blocks;
 * `progress_cb` (may be null) gets the percentage after every full block. */
uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context);

#ifdef __cplusplus
}
#endif
