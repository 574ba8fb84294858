/**
 * Streams: positioned, seekable, resizable byte sequences with one operation
 * set over three kinds: a file, a file behind a 1024-byte cache, and a string
 * in memory. Text readers and writers work on streams only, so one parser
 * runs over a file or a string.
 *
 * A stream is used by one thread at a time. Null streams, and streams of
 * another kind given to a kind's own calls, are failed checks.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "applications/services/storage/storage.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Stream Stream;

typedef enum {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

typedef enum {
    StreamDirectionForward = 0,
    StreamDirectionBackward = 1,
} StreamDirection;

/* Writes the inserted data at the stream's position; false fails the insert. */
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

typedef struct {
    const uint8_t* data;
    size_t size;
} StreamWriteData;

/* ---- Kinds ------------------------------------------------------------------ */

Stream* file_stream_alloc(Storage* storage);
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool file_stream_close(Stream* stream);
FS_Error file_stream_get_error(Stream* stream);

Stream* buffered_file_stream_alloc(Storage* storage);
bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
/* Writes a pending cache first; when that fails the file stays open and the answer is false. */
bool buffered_file_stream_close(Stream* stream);
/* Writes a pending cache; true when nothing is pending afterwards. */
bool buffered_file_stream_sync(Stream* stream);
FS_Error buffered_file_stream_get_error(Stream* stream);

/* An empty string at position 0. */
Stream* string_stream_alloc(void);

/* ---- Operations of every kind ------------------------------------------------ */

void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
void stream_clean(Stream* stream);
/* Never past the end: a target outside 0..size stops at the nearer bound and answers false. */
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
/* Overwrites at the position and extends past the end. */
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
/* Deletes up to `delete_size` bytes at the position, then lets `write_callback`
 * (may be null) write the inserted data there. On a file this rewrites the
 * whole file through a scratch file, which is moved over the original in one
 * step where the card allows it. */
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context);

bool stream_rewind(Stream* stream);

size_t stream_write_char(Stream* stream, char c);
size_t stream_write_string(Stream* stream, RovaString* string);
size_t stream_write_cstring(Stream* stream, const char* string);
size_t stream_write_format(Stream* stream, const char* format, ...) ROVA_PRINTF(2, 3);
size_t stream_write_vaformat(Stream* stream, const char* format, va_list args) ROVA_PRINTF(2, 0);

/* The standard StreamWriteCB over a StreamWriteData: true when all of it was written. */
bool stream_write_struct(Stream* stream, const void* context);

bool stream_insert(Stream* stream, const uint8_t* data, size_t size);
bool stream_insert_char(Stream* stream, char c);
bool stream_insert_string(Stream* stream, RovaString* string);
bool stream_insert_cstring(Stream* stream, const char* string);
bool stream_insert_format(Stream* stream, const char* format, ...) ROVA_PRINTF(2, 3);
bool stream_insert_vaformat(Stream* stream, const char* format, va_list args) ROVA_PRINTF(2, 0);

bool stream_delete_and_insert_char(Stream* stream, size_t delete_size, char c);
bool stream_delete_and_insert_string(Stream* stream, size_t delete_size, RovaString* string);
bool stream_delete_and_insert_cstring(Stream* stream, size_t delete_size, const char* string);
bool stream_delete_and_insert_format(Stream* stream, size_t delete_size, const char* format, ...) ROVA_PRINTF(3, 4);
bool stream_delete_and_insert_vaformat(Stream* stream, size_t delete_size, const char* format, va_list args)
    ROVA_PRINTF(3, 0);

bool stream_delete(Stream* stream, size_t size);

/* The next line with its line feed (none at the end of the data); carriage
 * returns are dropped. False when nothing was left to read. */
bool stream_read_line(Stream* stream, RovaString* str_result);
/* Leaves the stream on the nearest `c` after (or before) the current byte,
 * which never matches itself; without one the position stays. */
bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction);

/* From both current positions; stops at the first short read or write. */
size_t stream_copy(Stream* from, Stream* to, size_t size);
/* Rewinds both first. */
size_t stream_copy_full(Stream* from, Stream* to);
/* Bytes before the position into `left`, from it into `right`; the position stays. */
bool stream_split(Stream* stream, Stream* left, Stream* right);

/* Inserts nothing: writes the whole file at the current position. 0 when it cannot be opened. */
size_t stream_load_from_file(Stream* stream, Storage* storage, const char* path);
/* Writes the stream from its current position on (rewind first to save all of it). */
size_t stream_save_to_file(Stream* stream, Storage* storage, const char* path, FS_OpenMode mode);

/* Debug: size, position and the whole content to standard output. */
void stream_dump_data(Stream* stream);

#ifdef __cplusplus
}
#endif
