/**
 * Files of the persistent state folder: paths and crash-safe writes.
 * Lock-free and allocation-free, so the crash path may use them.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "<state folder>/<name>"; false when it does not fit or no folder is set. */
bool host_state_path(char* out, size_t size, const char* name);

/* Temporary file (mode 0600), fsync, rename, fsync of the folder: a crash or
 * power cut at any point leaves either the old or the new file. Keeps errno
 * of the failing step. */
bool host_state_write_atomic(const char* path, const uint8_t* data, size_t size);

/* Opens a file for reading without waiting on it: anything but a regular
 * file (a FIFO, a device, a folder) is refused with EINVAL and a line on
 * standard error. -1 with errno on failure. */
int host_state_open_regular(const char* path);

/* Reads up to `capacity` bytes; -1 when the file cannot be opened or read
 * (errno ENOENT: there is none). */
ssize_t host_state_read(const char* path, uint8_t* data, size_t capacity);

/* Exactly `size` bytes and nothing more, or false. */
bool host_state_read_exact(const char* path, uint8_t* data, size_t size);

/* Keeps a damaged file as "<path>.damaged" (replacing an older one), so that
 * defaults written in its place lose nothing. */
bool host_state_keep_damaged(const char* path);

#ifdef __cplusplus
}
#endif
