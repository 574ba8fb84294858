/**
 * Path texts with '/' separators.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Trims whitespace at both ends, then every trailing '/'. */
void path_cleanup(RovaString* path);

/* Cleans `path` up, then appends "/" and `suffix` trimmed of whitespace and of '/' at both ends. */
void path_append(RovaString* path, const char* suffix);

/* `out` = `path` + "/" + `suffix`, as path_append. */
void path_concat(const char* path, const char* suffix, RovaString* out);

/* The last component up to its last '.' (the whole component when it has none). */
void path_extract_filename_no_ext(const char* path, RovaString* out);

/* The text after the last '/' (all of it without one); `trim_ext` cuts
 * before the last '.' unless that '.' starts the name (".hidden" stays whole). */
void path_extract_filename(const RovaString* path, RovaString* out, bool trim_ext);

/* Copies the extension of the last component, dot included, truncated to
 * `ext_len_max` - 1 characters and terminated; `ext` is left alone when the
 * last component has no '.'. */
void path_extract_extension(const RovaString* path, char* ext, size_t ext_len_max);

/* After cleanup: the text after the last '/'. */
void path_extract_basename(const char* path, RovaString* out);

/* After cleanup: the text before the last '/' (the whole text without one). */
void path_extract_dirname(const char* path, RovaString* out);

/* False for null; the last component must be printable ASCII without any of \ < > * | " : ? */
bool path_contains_only_ascii(const char* path);

#ifdef __cplusplus
}
#endif
