/**
 * Saved settings files: a fixed-size binary record behind an 8-byte header
 * naming its kind and layout version and carrying a checksum.
 *
 * File layout, little-endian on every build:
 *   0 magic (u8), 1 version (u8), 2 checksum (u8, payload byte sum mod 256),
 *   3 flags (u8, written 0), 4 timestamp (u32, written 0), 8 payload.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t magic;
    uint8_t version;
    uint8_t checksum;
    uint8_t flags;
    uint32_t timestamp;
} SavedStructHeader;

#define SAVED_STRUCT_HEADER_SIZE 8U

/* Writes the header and `size` bytes of `data`, replacing the file. */
bool saved_struct_save(const char* path, const void* data, size_t size, uint8_t magic, uint8_t version);

/* Reads a record of exactly `size` payload bytes (longer files are read only
 * that far); `data` is written only when size, magic, version and checksum
 * all match. */
bool saved_struct_load(const char* path, void* data, size_t size, uint8_t magic, uint8_t version);

/* Header fields and payload size (file size - 8) of a saved file, for
 * migrations; each output may be null. */
bool saved_struct_get_metadata(const char* path, uint8_t* magic, uint8_t* version, size_t* payload_size);

#ifdef __cplusplus
}
#endif
