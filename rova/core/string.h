/**
 * RovaString: the growable byte string of the system.
 *
 * The buffer always ends with a NUL byte; the size counts the bytes before
 * it. Texts of up to 7 bytes live inside the object, longer ones in a heap
 * buffer that grows by half again of the needed size. Running out of memory
 * while growing is fatal, so no operation reports it.
 */
#pragma once

#include <stdarg.h>

#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Result of a search or replace that found nothing. */
#define ROVA_STRING_NOT_FOUND ((size_t)-1)

typedef struct RovaString RovaString;

/** A Unicode code point. */
typedef uint32_t RovaStringUnicodeValue;

/** UTF-8 decoder state; the number is the count of continuation bytes still expected. */
typedef enum {
    RovaStringUTF8StateStarting = 0,
    RovaStringUTF8StateDecoding1 = 1,
    RovaStringUTF8StateDecoding2 = 2,
    RovaStringUTF8StateDecoding3 = 3,
    RovaStringUTF8StateError = 4,
} RovaStringUTF8State;

/* Construction and lifetime */

RovaString* rova_string_alloc(void);
RovaString* rova_string_alloc_set(const RovaString* source);
RovaString* rova_string_alloc_set_str(const char cstr_source[]);
RovaString* rova_string_alloc_printf(const char format[], ...) ROVA_PRINTF(1, 2);
RovaString* rova_string_alloc_vprintf(const char format[], va_list args) ROVA_PRINTF(1, 0);
/** New object owning the buffer of `source`; `source` is freed. */
RovaString* rova_string_alloc_move(RovaString* source);
void rova_string_free(RovaString* string);

/** Empties the string and releases its buffer. */
void rova_string_reset(RovaString* string);
/** Capacity becomes the larger of `size` and the string size + 1; at 8 or less the text moves back inside. */
void rova_string_reserve(RovaString* string, size_t size);
void rova_string_swap(RovaString* string_1, RovaString* string_2);
/** `destination` takes over the content of `source`, which is freed. */
void rova_string_move(RovaString* destination, RovaString* source);

/* Access and setting */

/** NUL-terminated bytes, valid until the next change of the string. */
const char* rova_string_get_cstr(const RovaString* string);
size_t rova_string_size(const RovaString* string);
bool rova_string_empty(const RovaString* string);
char rova_string_get_char(const RovaString* string, size_t index);
void rova_string_set_char(RovaString* string, size_t index, const char c);

void rova_string_set(RovaString* string, const RovaString* source);
void rova_string_set_str(RovaString* string, const char cstr[]);
/** Content becomes the first `length` bytes of `cstr`, or all of it when shorter. */
void rova_string_set_strn(RovaString* string, const char cstr[], size_t length);
/** Content becomes up to `length` bytes of `source` from `offset` (at most its size). */
void rova_string_set_n(RovaString* string, const RovaString* source, size_t offset, size_t length);

void rova_string_push_back(RovaString* string, char c);
void rova_string_cat(RovaString* string_1, const RovaString* string_2);
void rova_string_cat_str(RovaString* string_1, const char cstring_2[]);
/** Appends `length` bytes of `data`, NUL bytes included; `data` may lie in `string`. */
void rova_string_cat_bytes(RovaString* string, const char data[], size_t length);

/** Replaces the content; returns the printed length, or a negative value (string emptied) on a format error. */
int rova_string_printf(RovaString* string, const char format[], ...) ROVA_PRINTF(2, 3);
int rova_string_vprintf(RovaString* string, const char format[], va_list args) ROVA_PRINTF(2, 0);
/** Appends; returns the printed length, or a negative value (string unchanged) on a format error. */
int rova_string_cat_printf(RovaString* string, const char format[], ...) ROVA_PRINTF(2, 3);
int rova_string_cat_vprintf(RovaString* string, const char format[], va_list args) ROVA_PRINTF(2, 0);

uint32_t rova_string_hash(const RovaString* string);

/* Comparison and tests */

int rova_string_cmp(const RovaString* string_1, const RovaString* string_2);
int rova_string_cmp_str(const RovaString* string_1, const char cstring_2[]);
/** ASCII case-insensitive; the difference of the first differing pair, both in lower case. */
int rova_string_cmpi(const RovaString* string_1, const RovaString* string_2);
int rova_string_cmpi_str(const RovaString* string_1, const char cstring_2[]);

bool rova_string_equal(const RovaString* string_1, const RovaString* string_2);
bool rova_string_equal_str(const RovaString* string_1, const char cstring_2[]);

bool rova_string_start_with(const RovaString* string, const RovaString* start);
bool rova_string_start_with_str(const RovaString* string, const char start[]);
bool rova_string_end_with(const RovaString* string, const RovaString* end);
bool rova_string_end_with_str(const RovaString* string, const char end[]);
bool rova_string_end_withi(const RovaString* string, const RovaString* end);
bool rova_string_end_withi_str(const RovaString* string, const char end[]);

/* Search: byte positions from the start, or ROVA_STRING_NOT_FOUND; `start` must not exceed the size. */

size_t rova_string_search(const RovaString* string, const RovaString* needle, size_t start);
size_t rova_string_search_str(const RovaString* string, const char needle[], size_t start);
size_t rova_string_search_char(const RovaString* string, char c, size_t start);
/** Last occurrence of `c` at or after `start`. */
size_t rova_string_search_rchar(const RovaString* string, char c, size_t start);

/* Editing */

/** Keeps the first `index` bytes. */
void rova_string_left(RovaString* string, size_t index);
/** Removes the first `index` bytes. */
void rova_string_right(RovaString* string, size_t index);
/** Removes the first `index` bytes, then keeps the first `size`. */
void rova_string_mid(RovaString* string, size_t index, size_t size);
/** Removes leading and trailing bytes found in `chars`. */
void rova_string_trim(RovaString* string, const char chars[]);

/** Replaces `length` bytes at `position` by `replace` (position + length must not exceed the size). */
void rova_string_replace_at(RovaString* string, size_t position, size_t length, const char replace[]);
/** Replaces the first `needle` at or after `start`; returns its position or ROVA_STRING_NOT_FOUND. */
size_t rova_string_replace(
    RovaString* string,
    const RovaString* needle,
    const RovaString* replace,
    size_t start);
size_t rova_string_replace_str(RovaString* string, const char needle[], const char replace[], size_t start);
/** Replaces every non-overlapping `needle`; an empty needle changes nothing. */
void rova_string_replace_all(RovaString* string, const RovaString* needle, const RovaString* replace);
void rova_string_replace_all_str(RovaString* string, const char needle[], const char replace[]);

/* UTF-8 */

/** Appends the UTF-8 encoding of `value`; values beyond U+10FFFF append U+FFFD. */
void rova_string_utf8_push(RovaString* string, RovaStringUnicodeValue value);
/** Count of complete code points, or ROVA_STRING_NOT_FOUND for a malformed sequence. */
size_t rova_string_utf8_length(const RovaString* string);
/** Advances the decoder by one byte; `unicode` holds the code point whenever `state` is back at Starting. */
void rova_string_utf8_decode(char c, RovaStringUTF8State* state, RovaStringUnicodeValue* unicode);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/** Owns one RovaString for a scope: freed on every path out of it. */
class RovaStringOwner {
public:
    RovaStringOwner()
        : string_(rova_string_alloc()) {
    }
    explicit RovaStringOwner(const char* text)
        : string_(rova_string_alloc_set_str(text)) {
    }
    /** Takes a string made elsewhere, e.g. by rova_string_alloc_vprintf. */
    explicit RovaStringOwner(RovaString* adopted)
        : string_(adopted) {
    }
    ~RovaStringOwner() {
        rova_string_free(string_);
    }
    RovaStringOwner(const RovaStringOwner&) = delete;
    RovaStringOwner& operator=(const RovaStringOwner&) = delete;
    RovaString* get() const {
        return string_;
    }
    const char* cstr() const {
        return rova_string_get_cstr(string_);
    }

private:
    RovaString* string_;
};
#endif
