/**
 * Record-level tar reader and writer: V7/ustar headers in 512-byte records.
 *
 * Knows nothing of files: it moves bytes through a table of four operations
 * on an opaque stream, so one engine serves plain files and decoded streams.
 * Headers read from outside are checked (checksum, octal fields); a damaged
 * header is an error, never a read past a buffer.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAR_RECORD_SIZE 512
#define TAR_NAME_MAX 100
/* A ustar prefix, '/', and the name field. */
#define TAR_FULL_NAME_MAX (155 + 1 + TAR_NAME_MAX)

typedef enum {
    TarEngineOk = 0,
    TarEngineFailure = -1,
    TarEngineOpenFail = -2,
    TarEngineReadFail = -3,
    TarEngineWriteFail = -4,
    TarEngineSeekFail = -5,
    TarEngineBadChecksum = -6,
    TarEngineNullRecord = -7,
    TarEngineNotFound = -8,
    TarEngineNameTooLong = -9,
    TarEngineBadHeader = -10,
} TarEngineStatus;

enum {
    TarTypeFile = '0',
    TarTypeHardLink = '1',
    TarTypeSymLink = '2',
    TarTypeDirectory = '5',
};

typedef struct {
    /* Each answers the full count (read, write) or 0 (seek, close) on success, else a TarEngineStatus. */
    int (*read)(void* stream, void* data, unsigned size);
    int (*write)(void* stream, const void* data, unsigned size); /* NULL: read-only */
    int (*seek)(void* stream, unsigned offset);
    int (*close)(void* stream);
} TarEngineOps;

typedef struct {
    char name[TAR_FULL_NAME_MAX + 1];
    uint32_t mode;
    uint64_t size;
    uint64_t mtime;
    char type;
} TarEngineHeader;

typedef struct {
    const TarEngineOps* ops;
    void* stream;
    uint64_t pos; /* archive position of the stream */
    uint64_t header_pos; /* position of the current member's header */
    uint64_t data_left; /* bytes of the current member not yet read or written */
    uint64_t data_written;
    bool header_valid;
    TarEngineHeader header;
} TarEngine;

void tar_engine_init(TarEngine* engine, const TarEngineOps* ops, void* stream);
/* Closes the stream through its close operation. */
int tar_engine_close(TarEngine* engine);

const char* tar_engine_strerror(int status);

/* ---- Reading ---- */

int tar_engine_rewind(TarEngine* engine);
/* The header at the current member; TarEngineNullRecord at the end of the archive. */
int tar_engine_read_header(TarEngine* engine, TarEngineHeader* header);
/* Moves to the member after the current one. */
int tar_engine_next(TarEngine* engine);
/* Rewinds and stops at the member whose name equals `name`. */
int tar_engine_find(TarEngine* engine, const char* name, TarEngineHeader* header);
/* Up to `size` bytes of the current member's data (after read_header); answers the count or a status. */
int tar_engine_read_data(TarEngine* engine, void* data, unsigned size);
bool tar_engine_data_end(const TarEngine* engine);

/* Calls `callback` for every member from the start; stops at the first non-zero
 * answer and returns it; the end of the archive answers 0. */
typedef int (*TarEngineForeachCb)(TarEngine* engine, const TarEngineHeader* header, void* context);
int tar_engine_foreach(TarEngine* engine, TarEngineForeachCb callback, void* context);

/* ---- Writing ---- */

int tar_engine_write_file_header(TarEngine* engine, const char* name, uint64_t size);
int tar_engine_write_dir_header(TarEngine* engine, const char* name);
int tar_engine_write_data(TarEngine* engine, const void* data, unsigned size);
/* Pads the member's data to a whole record; TarEngineFailure when the bytes
 * written differ from the header's size. */
int tar_engine_end_data(TarEngine* engine);
/* The two zero records that end an archive. */
int tar_engine_finalize(TarEngine* engine);

#ifdef __cplusplus
}
#endif
