/*
 * Edits and splits '/'-separated paths purely as text. Two private helpers hold the shared rules:
 * one strips trailing slashes, the other finds where the last component starts. The file name and
 * extension functions take the path as given, so "/a/b/" has an empty file name. The basename and
 * dirname functions clean a copy first and get "b" and "/a" from it.
 */
#include "lib/toolbox/path.h"

#include <string.h>

#include "rova/core/check.h"

namespace {

constexpr char kWhitespace[] = " \n\r\t";

/* Removes trailing '/' only: rova_string_trim would strip leading ones too. */
void trim_trailing_slashes(RovaString* path) {
    size_t size = rova_string_size(path);
    // A text of slashes alone shrinks to nothing, so the root "/" becomes empty.
    while(size > 0 && rova_string_get_char(path, size - 1) == '/')
        size--;
    rova_string_left(path, size);
}

/* Offset just after the last '/', or 0 without one. */
size_t component_start(const char* path, size_t length) {
    // `i` runs one above the index it tests, so the unsigned counter can stop at 0 without
    // wrapping. For "/a/b" the result is 3, the offset of "b".
    for(size_t i = length; i > 0; i--) {
        if(path[i - 1] == '/') return i;
    }
    return 0;
}

} // namespace

extern "C" {

void path_cleanup(RovaString* path) {
    rova_check(path);
    // Whitespace goes first, or the blank in "/a/ " would hide the slash from the next step.
    rova_string_trim(path, kWhitespace);
    trim_trailing_slashes(path);
}

void path_append(RovaString* path, const char* suffix) {
    rova_check(path);
    rova_check(suffix);
    path_cleanup(path);
    RovaString* part = rova_string_alloc_set_str(suffix);
    rova_string_trim(part, kWhitespace);
    rova_string_trim(part, "/");
    // With both sides trimmed this is the only separator at the joint: "/a/" and "/b/" give
    // "/a/b". It is added even for an empty suffix, so "/a" and "" give "/a/".
    rova_string_push_back(path, '/');
    rova_string_cat(path, part);
    rova_string_free(part);
}

void path_concat(const char* path, const char* suffix, RovaString* out) {
    rova_check(path);
    rova_check(out);
    // `out` is overwritten before `suffix` is read, so `suffix` must not point into it.
    rova_string_set_str(out, path);
    path_append(out, suffix);
}

void path_extract_filename_no_ext(const char* path, RovaString* out) {
    rova_check(path);
    rova_check(out);
    const size_t length = strlen(path);
    const size_t start = component_start(path, length);
    const char* dot = strrchr(path, '.');
    size_t end = length;
    // A dot before the last slash belongs to a directory: "/a.b/c" gives "c". A leading dot does
    // count here, so ".hidden" gives an empty name, unlike in path_extract_filename.
    if(dot && static_cast<size_t>(dot - path) >= start) end = static_cast<size_t>(dot - path);
    rova_string_set_strn(out, path + start, end - start);
}

void path_extract_filename(const RovaString* path, RovaString* out, bool trim_ext) {
    rova_check(path);
    rova_check(out);
    const char* text = rova_string_get_cstr(path);
    const size_t length = rova_string_size(path);
    /* A path whose only '/' leads ("/name") still names a file. */
    const size_t start = component_start(text, length);
    rova_string_set_strn(out, text + start, length - start);
    if(trim_ext) {
        const size_t dot = rova_string_search_rchar(out, '.', 0);
        if(dot != ROVA_STRING_NOT_FOUND && dot > 0) rova_string_left(out, dot);
    }
}

void path_extract_extension(const RovaString* path, char* ext, size_t ext_len_max) {
    rova_check(path);
    rova_check(ext);
    const char* text = rova_string_get_cstr(path);
    const size_t length = rova_string_size(path);
    /* A bare name ("file.txt") has an extension as well. */
    const size_t start = component_start(text, length);
    const size_t dot = rova_string_search_rchar(path, '.', start);
    if(dot == ROVA_STRING_NOT_FOUND || ext_len_max == 0) return;
    size_t count = length - dot;
    // Keeps one byte for the terminator: with an `ext_len_max` of 4, ".json" is cut to ".js".
    if(count > ext_len_max - 1) count = ext_len_max - 1;
    memcpy(ext, text + dot, count);
    ext[count] = '\0';
}

void path_extract_basename(const char* path, RovaString* out) {
    rova_check(path);
    rova_check(out);
    rova_string_set_str(out, path);
    path_cleanup(out);
    const size_t slash = rova_string_search_rchar(out, '/', 0);
    if(slash != ROVA_STRING_NOT_FOUND) rova_string_right(out, slash + 1);
}

void path_extract_dirname(const char* path, RovaString* out) {
    rova_check(path);
    rova_check(out);
    rova_string_set_str(out, path);
    path_cleanup(out);
    const size_t slash = rova_string_search_rchar(out, '/', 0);
    // The cut falls before the slash, so "/a" gives an empty text and not "/".
    if(slash != ROVA_STRING_NOT_FOUND) rova_string_left(out, slash);
}

bool path_contains_only_ascii(const char* path) {
    if(!path) return false;
    // Directory names are not tested, and a path ending in '/' has an empty last component, which
    // passes.
    const char* name = path + component_start(path, strlen(path));
    for(const char* p = name; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if(c < 32 || c > 126) return false;
        if(strchr("\\<>*|\":?", c)) return false;
    }
    return true;
}

} // extern "C"
