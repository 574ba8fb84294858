/*
 * Builds file names in the caller's buffer, either from two word tables or from a prefix and the
 * clock. name_generator_make_auto picks one of the two ways at each call. Both rely on snprintf to
 * cut a long name to the buffer.
 */
#include "lib/toolbox/name_generator.h"

#include <stdio.h>
#include <stdlib.h>

#include "hal/rova_hal_rtc.h"
#include "rova/core/check.h"

extern "C" {

// Words are picked by index, so reordering them changes the names a given rand() sequence
// produces. Fewer words than the declared count would leave null entries.
const char* const name_generator_left[NAME_GENERATOR_LEFT_COUNT] = {
    "ancient",   "hollow",    "strange",    "disappeared", "unknown",   "unthinkable", "unnameable",
    "nameless",  "my",        "concealed",  "forgotten",   "hidden",    "mysterious",  "obscure",
    "random",    "remote",    "uncharted",  "undefined",   "untraveled", "untold",
};

const char* const name_generator_right[NAME_GENERATOR_RIGHT_COUNT] = {
    "door",    "entrance", "doorway", "entry",  "portal",   "entree",
    "opening", "crack",    "access",  "corridor", "passage", "port",
};

void name_generator_make_random(char* name, size_t max_name_size) {
    rova_check(name || max_name_size == 0);
    if(max_name_size == 0) return;
    /* Two statements: the order of rand() calls is part of the result. */
    const char* left = name_generator_left[rand() % NAME_GENERATOR_LEFT_COUNT];
    // 20 left and 12 right words make 240 different names, so a name can come up again.
    const char* right = name_generator_right[rand() % NAME_GENERATOR_RIGHT_COUNT];
    // In a 5-byte buffer "ancient_door" is cut to "anci" and then becomes "Anci".
    snprintf(name, max_name_size, "%s_%s", left, right);
    /* A 1-byte buffer holds only the terminator, which must stay. */
    if(name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
}

void name_generator_make_detailed(char* name, size_t max_name_size, const char* prefix) {
    rova_check(name || max_name_size == 0);
    rova_check(prefix);
    DateTime datetime = {};
    rova_hal_rtc_get_datetime(&datetime);
    // Zero padding (month 3 becomes "03") makes names with the same prefix sort by time. Calls
    // within the same minute give equal names.
    snprintf(
        name,
        max_name_size,
        "%s-%.4d_%.2d_%.2d-%.2d_%.2d",
        prefix,
        static_cast<int>(datetime.year),
        static_cast<int>(datetime.month),
        static_cast<int>(datetime.day),
        static_cast<int>(datetime.hour),
        static_cast<int>(datetime.minute));
}

void name_generator_make_auto(char* name, size_t max_name_size, const char* prefix) {
    if(rova_hal_rtc_is_flag_set(RovaHalRtcFlagDetailedFilename)) {
        name_generator_make_detailed(name, max_name_size, prefix);
    } else {
        // `prefix` is not looked at on this path.
        name_generator_make_random(name, max_name_size);
    }
}

} // extern "C"
