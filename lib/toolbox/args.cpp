/*
 * Splits a command line held in one string into arguments, each reader looking only at the front
 * of the text. The readers that consume share one pattern: measure the first word, parse it, then
 * pass the length to consume_and_trim, so the next call finds its argument at the start. They
 * store a value and shorten the text only after parsing succeeded, which lets a caller try another
 * reader after a failure. Hex bytes and durations are read without shortening the text.
 */
#include "lib/toolbox/args.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>

#include "lib/toolbox/hex.h"
#include "lib/toolbox/strint.h"
#include "rova/core/check.h"

namespace {

constexpr char kWhitespace[] = " \r\n\t";

/* ASCII case-insensitive equality. */
bool equal_nocase(const char* a, const char* b) {
    // Folding only A to Z keeps the result independent of the locale. Strings of different length
    // differ at the shorter one's terminator, so neither is read past its end.
    for(;; a++, b++) {
        char ca = *a;
        char cb = *b;
        if(ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca - 'A' + 'a');
        if(cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb - 'A' + 'a');
        if(ca != cb) return false;
        if(ca == '\0') return true;
    }
}

void consume_and_trim(RovaString* args, size_t length) {
    rova_string_right(args, length);
    rova_string_trim(args, kWhitespace);
}

} // namespace

extern "C" {

// Only a space ends a word, a tab does not. A leading space gives 0, which the readers built on
// this take as no argument.
size_t args_get_first_word_length(const RovaString* args) {
    rova_check(args);
    const size_t space = rova_string_search_char(args, ' ', 0);
    return space == ROVA_STRING_NOT_FOUND ? rova_string_size(args) : space;
}

size_t args_length(const RovaString* args) {
    rova_check(args);
    return rova_string_size(args);
}

bool args_read_string_and_trim(RovaString* args, RovaString* word) {
    rova_check(args);
    rova_check(word);
    const size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    rova_string_set_n(word, args, 0, length);
    consume_and_trim(args, length);
    return true;
}

bool args_read_probably_quoted_string_and_trim(RovaString* args, RovaString* word) {
    rova_check(args);
    rova_check(word);
    // A lone quote character fails the size test and is read as an ordinary word.
    if(rova_string_size(args) > 1 && rova_string_get_char(args, 0) == '"') {
        const size_t closing = rova_string_search_char(args, '"', 1);
        if(closing == ROVA_STRING_NOT_FOUND) return false;
        // For "ab cd" x the closing quote is at index 6: five characters from index 1 are copied,
        // seven are dropped, and x remains. An empty pair of quotes succeeds with an empty word.
        rova_string_set_n(word, args, 1, closing - 1);
        consume_and_trim(args, closing + 1);
        return true;
    }
    return args_read_string_and_trim(args, word);
}

bool args_read_int_and_trim(RovaString* args, int* value) {
    rova_check(args);
    rova_check(value);
    const size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    int32_t parsed = 0;
    if(strint_to_int32(rova_string_get_cstr(args), nullptr, &parsed, 10) != StrintParseNoError) return false;
    *value = parsed;
    // The whole word goes, not just its digits: 12abc 7 gives 12 and leaves 7.
    consume_and_trim(args, length);
    return true;
}

bool args_read_float_and_trim(RovaString* args, float* value) {
    rova_check(args);
    rova_check(value);
    const size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    const char* start = rova_string_get_cstr(args);
    char* end = nullptr;
    const float parsed = strtof(start, &end);
    if(end == start) return false;
    *value = parsed;
    consume_and_trim(args, length);
    return true;
}

bool args_char_to_hex(char hi_nibble, char low_nibble, uint8_t* byte) {
    return hex_char_to_uint8(hi_nibble, low_nibble, byte);
}

bool args_read_hex_bytes(const RovaString* args, uint8_t* bytes, size_t bytes_count) {
    rova_check(args);
    rova_check(bytes || bytes_count == 0);
    // The exact length keeps every index below inside the text. A bad digit later still leaves the
    // earlier bytes written.
    if(args_get_first_word_length(args) != bytes_count * 2) return false;
    const char* text = rova_string_get_cstr(args);
    for(size_t i = 0; i < bytes_count; i++) {
        if(!args_char_to_hex(text[i * 2], text[i * 2 + 1], &bytes[i])) return false;
    }
    return true;
}

bool args_read_duration(const RovaString* args, uint32_t* value, const char* default_unit) {
    rova_check(args);
    rova_check(value);
    const char* start = rova_string_get_cstr(args);
    char* end = nullptr;
    errno = 0;
    const double parsed = strtod(start, &end);
    if(end == start || errno == ERANGE) return false;
    /* strtod also reads "nan" and "inf": neither is a duration. */
    if(!isfinite(parsed) || parsed < 0) return false;

    // The unit is all the text after the number, so 1.5s gives 1500, while a space before or after
    // the unit makes it unknown.
    const char* unit = (*end != '\0') ? end : (default_unit ? default_unit : "ms");
    uint32_t multiplier = 0;
    if(equal_nocase(unit, "ms")) {
        multiplier = 1;
    } else if(equal_nocase(unit, "s")) {
        multiplier = 1000;
    } else if(equal_nocase(unit, "m")) {
        multiplier = 60000;
    } else if(equal_nocase(unit, "h")) {
        multiplier = 3600000;
    } else {
        return false;
    }

    // Dividing the limit avoids judging a product already too large: 1193h passes, 1194h does not.
    if(parsed > static_cast<double>(UINT32_MAX) / multiplier) return false;
    const double milliseconds = round(parsed * multiplier);
    /* Rounding just below the limit cannot pass it, but guard the cast anyway. */
    if(milliseconds > static_cast<double>(UINT32_MAX)) return false;
    *value = static_cast<uint32_t>(milliseconds);
    return true;
}

} // extern "C"
