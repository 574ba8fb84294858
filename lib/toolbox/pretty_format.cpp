/*
 * Appends a hex and text dump of a byte range to the caller's string. The function clamps the
 * size, reserves room once, then writes each row in two passes over the same index range, first
 * the hex column and then the characters.
 */
#include "lib/toolbox/pretty_format.h"

#include <string.h>

#include "rova/core/check.h"

extern "C" {

void pretty_format_bytes_hex_canonical(
    RovaString* result,
    size_t num_places,
    const char* line_prefix,
    const uint8_t* data,
    size_t data_size) {
    rova_check(result);
    rova_check(num_places > 0);
    rova_check(data || data_size == 0);

    const bool truncated = data_size > PRETTY_FORMAT_MAX_CANONICAL_DATA_SIZE;
    const size_t shown = truncated ? PRETTY_FORMAT_MAX_CANONICAL_DATA_SIZE : data_size;
    const size_t prefix_length = line_prefix ? strlen(line_prefix) : 0;
    // Rounds up, so 20 bytes at 16 places give (20 + 15) / 16 = 2 lines, and no bytes give none.
    const size_t lines = (shown + num_places - 1) / num_places;
    /* Per line: prefix, three columns and two characters per place, '|'. */
    const size_t line_length = prefix_length + num_places * 5 + 1;
    rova_string_reserve(result, rova_string_size(result) + lines * line_length + (truncated ? 64 : 0) + 1);

    for(size_t line_start = 0; line_start < shown; line_start += num_places) {
        const size_t line_end = (line_start + num_places < shown) ? line_start + num_places : shown;
        if(line_prefix) rova_string_cat_str(result, line_prefix);
        // Runs over the full row width, not just the bytes left, so the bar of a short last row
        // lines up with those above.
        for(size_t i = line_start; i < line_start + num_places; i++) {
            if(i < line_end) {
                rova_string_cat_printf(result, "%02X ", data[i]);
            } else {
                rova_string_cat_str(result, "   ");
            }
        }
        rova_string_push_back(result, '|');
        for(size_t i = line_start; i < line_end; i++) {
            const uint8_t byte = data[i];
            rova_string_push_back(result, (byte >= 32 && byte <= 126) ? static_cast<char>(byte) : '.');
            // Leaves before a separator is written, so the dump's last byte gets neither blank nor
            // newline.
            if(i + 1 == shown) break;
            rova_string_push_back(result, (i + 1 == line_end) ? '\n' : ' ');
        }
    }

    if(truncated) {
        rova_string_cat_printf(
            result,
            "\n(Data is too big. Showing only the first %zu bytes.)",
            static_cast<size_t>(PRETTY_FORMAT_MAX_CANONICAL_DATA_SIZE));
    }
}

} // extern "C"
