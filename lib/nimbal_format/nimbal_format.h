/**
 * The key-value text format of settings, manifests and data files: a
 * "Filetype" and a "Version" line, then "key: value" lines, read in the order
 * they were written. Works over any stream.
 *
 * Reads search their key from the current position on (in strict mode the
 * key must be the next key line). Every call answers false on failure; a null
 * format is a failed check. Lines the writer produces: the key, ":", one
 * space, the values separated by single spaces, a line feed.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/storage/storage.h"
#include "lib/toolbox/stream/stream.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NimbalFormat NimbalFormat;

typedef enum {
    NimbalFormatOffsetFromCurrent = 0,
    NimbalFormatOffsetFromStart = 1,
    NimbalFormatOffsetFromEnd = 2,
} NimbalFormatOffset;

typedef enum {
    NimbalStreamValueIgnore = 0,
    NimbalStreamValueStr = 1,
    NimbalStreamValueHex = 2,
    NimbalStreamValueFloat = 3,
    NimbalStreamValueInt32 = 4,
    NimbalStreamValueUint32 = 5,
    NimbalStreamValueHexUint64 = 6,
    NimbalStreamValueBool = 7,
} NimbalStreamValue;

typedef struct {
    const char* key;
    NimbalStreamValue type;
    const void* data; /* the value array, or the string for Str */
    size_t data_size; /* number of values; 1 for Str */
} NimbalStreamWriteData;

/* ---- Creation and files ------------------------------------------------------ */

NimbalFormat* nimbal_format_string_alloc(void);
NimbalFormat* nimbal_format_file_alloc(Storage* storage);
NimbalFormat* nimbal_format_buffered_file_alloc(Storage* storage);
/* Frees the stream, which closes an open file. */
void nimbal_format_free(NimbalFormat* format);

bool nimbal_format_file_open_existing(NimbalFormat* format, const char* path);
bool nimbal_format_buffered_file_open_existing(NimbalFormat* format, const char* path);
/* An existing file is emptied. */
bool nimbal_format_file_open_always(NimbalFormat* format, const char* path);
bool nimbal_format_buffered_file_open_always(NimbalFormat* format, const char* path);
bool nimbal_format_file_open_new(NimbalFormat* format, const char* path);
/* At the end, after a line feed added when the last byte is not one. */
bool nimbal_format_file_open_append(NimbalFormat* format, const char* path);
bool nimbal_format_file_close(NimbalFormat* format);
bool nimbal_format_buffered_file_close(NimbalFormat* format);

/* ---- Position ------------------------------------------------------------------ */

bool nimbal_format_rewind(NimbalFormat* format);
bool nimbal_format_seek_to_end(NimbalFormat* format);
size_t nimbal_format_tell(NimbalFormat* format);
bool nimbal_format_seek(NimbalFormat* format, int32_t offset, NimbalFormatOffset anchor);
Stream* nimbal_format_get_raw_stream(NimbalFormat* format);
void nimbal_format_set_strict_mode(NimbalFormat* format, bool strict_mode);

/* ---- Queries ---------------------------------------------------------------------- */

/* Searches the whole file, whatever the position and the strict mode; the position stays. */
bool nimbal_format_key_exist(NimbalFormat* format, const char* key);
/* The position stays. */
bool nimbal_format_get_value_count(NimbalFormat* format, const char* key, uint32_t* count);

/* ---- Header ------------------------------------------------------------------------ */

bool nimbal_format_read_header(NimbalFormat* format, RovaString* filetype, uint32_t* version);
bool nimbal_format_write_header(NimbalFormat* format, RovaString* filetype, const uint32_t version);
bool nimbal_format_write_header_cstr(NimbalFormat* format, const char* filetype, const uint32_t version);

/* ---- Reading, from the current position ----------------------------------------------
 * Arrays read the first `data_size` values of the line; a short line, a value
 * that does not parse or a number out of range fail (the array stays filled
 * up to the failing value). */

bool nimbal_format_read_string(NimbalFormat* format, const char* key, RovaString* data);
bool nimbal_format_read_hex(NimbalFormat* format, const char* key, uint8_t* data, const uint16_t data_size);
bool nimbal_format_read_hex_uint64(NimbalFormat* format, const char* key, uint64_t* data, const uint16_t data_size);
bool nimbal_format_read_uint32(NimbalFormat* format, const char* key, uint32_t* data, const uint16_t data_size);
bool nimbal_format_read_int32(NimbalFormat* format, const char* key, int32_t* data, const uint16_t data_size);
bool nimbal_format_read_float(NimbalFormat* format, const char* key, float* data, const uint16_t data_size);
/* "true" in any case is true, any other value false. */
bool nimbal_format_read_bool(NimbalFormat* format, const char* key, bool* data, const uint16_t data_size);

/* ---- Writing, at the current position ---------------------------------------------------- */

bool nimbal_format_write_string(NimbalFormat* format, const char* key, RovaString* data);
bool nimbal_format_write_string_cstr(NimbalFormat* format, const char* key, const char* data);
bool nimbal_format_write_hex(NimbalFormat* format, const char* key, const uint8_t* data, const uint16_t data_size);
bool nimbal_format_write_hex_uint64(NimbalFormat* format, const char* key, const uint64_t* data, const uint16_t data_size);
bool nimbal_format_write_uint32(NimbalFormat* format, const char* key, const uint32_t* data, const uint16_t data_size);
bool nimbal_format_write_int32(NimbalFormat* format, const char* key, const int32_t* data, const uint16_t data_size);
bool nimbal_format_write_float(NimbalFormat* format, const char* key, const float* data, const uint16_t data_size);
bool nimbal_format_write_bool(NimbalFormat* format, const char* key, const bool* data, const uint16_t data_size);
bool nimbal_format_write_comment(NimbalFormat* format, RovaString* data);
bool nimbal_format_write_comment_cstr(NimbalFormat* format, const char* data);
bool nimbal_format_write_empty_line(NimbalFormat* format);

/* ---- Editing: the first matching line is rewritten in place, the rest of the file kept ---- */

bool nimbal_format_delete_key(NimbalFormat* format, const char* key);

bool nimbal_format_update_string(NimbalFormat* format, const char* key, RovaString* data);
bool nimbal_format_update_string_cstr(NimbalFormat* format, const char* key, const char* data);
bool nimbal_format_update_uint32(NimbalFormat* format, const char* key, const uint32_t* data, const uint16_t data_size);
bool nimbal_format_update_int32(NimbalFormat* format, const char* key, const int32_t* data, const uint16_t data_size);
bool nimbal_format_update_bool(NimbalFormat* format, const char* key, const bool* data, const uint16_t data_size);
bool nimbal_format_update_float(NimbalFormat* format, const char* key, const float* data, const uint16_t data_size);
bool nimbal_format_update_hex(NimbalFormat* format, const char* key, const uint8_t* data, const uint16_t data_size);

/* Update, or a new line at the end when the key is missing. */
bool nimbal_format_insert_or_update_string(NimbalFormat* format, const char* key, RovaString* data);
bool nimbal_format_insert_or_update_string_cstr(NimbalFormat* format, const char* key, const char* data);
bool nimbal_format_insert_or_update_uint32(NimbalFormat* format, const char* key, const uint32_t* data, const uint16_t data_size);
bool nimbal_format_insert_or_update_int32(NimbalFormat* format, const char* key, const int32_t* data, const uint16_t data_size);
bool nimbal_format_insert_or_update_bool(NimbalFormat* format, const char* key, const bool* data, const uint16_t data_size);
bool nimbal_format_insert_or_update_float(NimbalFormat* format, const char* key, const float* data, const uint16_t data_size);
bool nimbal_format_insert_or_update_hex(NimbalFormat* format, const char* key, const uint8_t* data, const uint16_t data_size);

#ifdef __cplusplus
}
#endif
