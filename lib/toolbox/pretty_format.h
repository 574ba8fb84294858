/**
 * Human-readable dumps of binary data.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PRETTY_FORMAT_MAX_CANONICAL_DATA_SIZE 256U

/* Appends to `result` lines of `num_places` bytes: optional `line_prefix`,
 * "%02X " per byte (blanks pad a short last line), '|', then each byte as a
 * character ('.' when not printable) separated by spaces. Lines end in "\n"
 * except the last. Only the first 256 bytes are shown; a note follows when
 * there are more. */
void pretty_format_bytes_hex_canonical(
    RovaString* result,
    size_t num_places,
    const char* line_prefix,
    const uint8_t* data,
    size_t data_size);

#ifdef __cplusplus
}
#endif
