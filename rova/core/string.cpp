/*
 * Implements a growable, NUL-terminated byte string that keeps short texts inside the object and
 * longer ones in a heap block. Editing calls first make room through the capacity helpers, then
 * write through buffer(), and finish by setting size and terminator together. Arguments that may
 * point into the string being edited are copied away or found again by offset, since growth can
 * move the text. Printing formats into separate memory first for the same reason. Null pointers,
 * bad indexes and oversized requests stop at rova_check instead of returning an error.
 */
#include "rova/core/string.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

// Seven text bytes and the NUL fit inside the object.
constexpr size_t kLocalCapacity = 8;

// Printed text up to this length is formatted on the stack first: the
// arguments may point into the string itself, so its buffer is never the
// print target.
constexpr size_t kPrintScratch = 64;

constexpr uint32_t kHashSeed = 0x811C9DC5U;
// Both hash constants shape the results of rova_string_hash, so changing either one changes the
// hash of nearly every text.
constexpr uint32_t kHashMultiplier = 709607U;

} // namespace

// Invariant: size < capacity, and the byte at size is NUL. While heap is null, capacity is
// kLocalCapacity; a heap block is larger than that and belongs to this object alone.
struct RovaString {
    char* heap; // null while the text lives in `local`
    size_t size;
    size_t capacity; // bytes usable, the NUL included
    char local[kLocalCapacity];
};

namespace {

// The text address must be fetched again after any call that may change capacity, because the text
// can move between local and heap in both directions.
inline char* buffer(RovaString* string) {
    return string->heap ? string->heap : string->local;
}

inline const char* buffer(const RovaString* string) {
    return string->heap ? string->heap : string->local;
}

// Overwrites heap without freeing it, so a caller that owns a block has to release it first.
void string_init(RovaString* string) {
    string->heap = nullptr;
    string->size = 0;
    string->capacity = kLocalCapacity;
    string->local[0] = '\0';
}

// The caller guarantees size < capacity; otherwise the terminator would land behind the buffer.
void string_terminate(RovaString* string, size_t size) {
    string->size = size;
    buffer(string)[size] = '\0';
}

// Capacity exactly `capacity` (never below size + 1); small ones move back inside.
void string_set_capacity(RovaString* string, size_t capacity) {
    // Raising the request to size + 1 means a shrink can never cut off text or its terminator.
    if(capacity < string->size + 1) capacity = string->size + 1;

    if(capacity <= kLocalCapacity) {
        if(string->heap) {
            // The copy includes the NUL and has to happen before the block is freed. It fits
            // because size + 1 <= capacity <= kLocalCapacity.
            memcpy(string->local, string->heap, string->size + 1);
            rova_free(string->heap);
            string->heap = nullptr;
        }
        string->capacity = kLocalCapacity;
    } else if(string->heap) {
        string->heap = static_cast<char*>(rova_realloc(string->heap, capacity));
        string->capacity = capacity;
    } else {
        char* heap = static_cast<char*>(rova_malloc(capacity));
        memcpy(heap, string->local, string->size + 1);
        string->heap = heap;
        string->capacity = capacity;
    }
}

// Room for `size` bytes and the NUL; growth goes to 1.5 times the need so
// that repeated appends stay cheap.
void string_ensure(RovaString* string, size_t size) {
    // The limit also keeps the growth sum from overflowing: needed is at most SIZE_MAX / 2, so one
    // and a half times that still fits in size_t.
    rova_check(size < SIZE_MAX / 2, "RovaString too large");
    const size_t needed = size + 1;
    if(needed <= string->capacity) return;
    // A text of 20 bytes needs 21, so the capacity becomes 21 + 10 = 31.
    string_set_capacity(string, needed + needed / 2);
}

// Exact growth, for texts whose final length is known.
void string_ensure_exact(RovaString* string, size_t size) {
    rova_check(size < SIZE_MAX / 2, "RovaString too large");
    if(size + 1 <= string->capacity) return;
    string_set_capacity(string, size + 1);
}

bool string_holds(const RovaString* string, const char* text) {
    // Compared as integers, because ordering pointers into unrelated objects has no specified
    // result in C++. The range covers the whole capacity, so a pointer to the terminator or to
    // spare bytes behind it also counts as held.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(buffer(string));
    const uintptr_t at = reinterpret_cast<uintptr_t>(text);
    return at >= begin && at < begin + string->capacity;
}

// A text argument that may point into the string being changed: copied
// away first, so growing or moving the buffer cannot pull it from under us.
class SafeText {
public:
    // Members are initialised in declaration order, so copy_ is set before text_ reads it.
    // Swapping the two fields would make text_ depend on an uninitialised pointer.
    SafeText(const RovaString* string, const char* text)
        : copy_(string_holds(string, text) ? duplicate(text) : nullptr)
        , text_(copy_ ? copy_ : text) {
    }
    ~SafeText() {
        if(copy_) rova_free(copy_);
    }
    // A copied object would free the same duplicate twice.
    SafeText(const SafeText&) = delete;
    SafeText& operator=(const SafeText&) = delete;

    const char* get() const {
        return text_;
    }

private:
    static char* duplicate(const char* text) {
        const size_t bytes = strlen(text) + 1;
        char* copy = static_cast<char*>(rova_malloc(bytes));
        memcpy(copy, text, bytes);
        return copy;
    }

    char* copy_;
    const char* text_;
};

// The data must not lie in the string's own buffer, since growth may release that block before the
// memcpy. Callers that accept such pointers deal with them beforehand.
void string_append(RovaString* string, const char* data, size_t length) {
    const size_t size = string->size;
    string_ensure(string, size + length);
    memcpy(buffer(string) + size, data, length);
    string_terminate(string, size + length);
}

// Formats at `offset`, replacing everything after it. Returns the printed
// length or a negative value on a format error (string untouched then).
ROVA_PRINTF(3, 0) int string_print_at(RovaString* string, size_t offset, const char* format, va_list args) {
    char scratch[kPrintScratch];
    va_list pass;

    // The arguments may be walked twice, and vsnprintf uses up the list it is given, so each pass
    // works on its own copy.
    va_copy(pass, args);
    const int printed = vsnprintf(scratch, sizeof(scratch), format, pass);
    va_end(pass);
    if(printed < 0) return printed;

    const size_t length = static_cast<size_t>(printed);
    // vsnprintf returns the full length even when it cut the text. Up to 63 characters fit the
    // 64-byte scratch with their NUL; at 64 the last one was lost and the long path takes over.
    if(length < sizeof(scratch)) {
        // Setting a whole text reserves exactly what it needs, while appending keeps spare room
        // for the next append.
        if(offset == 0) {
            string_ensure_exact(string, length);
        } else {
            string_ensure(string, offset + length);
        }
        memcpy(buffer(string) + offset, scratch, length);
        string_terminate(string, offset + length);
        return printed;
    }

    // Too long for the stack: print into a block of its own while the
    // arguments are still intact, then take it over or copy it in.
    char* block = static_cast<char*>(rova_malloc(length + 1));
    va_copy(pass, args);
    const int again = vsnprintf(block, length + 1, format, pass);
    va_end(pass);
    // The two passes must agree. A different length would mean an argument's text changed in
    // between, and the block would no longer match length.
    rova_check(again == printed);

    // The block becomes the string's buffer without a further copy. The old heap is freed only
    // now, as the arguments may have pointed into it, and vsnprintf has already written the NUL.
    if(offset == 0 && length + 1 > string->capacity) {
        if(string->heap) rova_free(string->heap);
        string->heap = block;
        string->capacity = length + 1;
        string->size = length;
        return printed;
    }

    // At offset 0 the text is known to fit here, so the existing buffer is kept. For example, with
    // capacity 100 a text of 70 bytes is copied in and the block is freed afterwards.
    if(offset == 0) {
        string_ensure_exact(string, length);
    } else {
        string_ensure(string, offset + length);
    }
    memcpy(buffer(string) + offset, block, length);
    string_terminate(string, offset + length);
    rova_free(block);
    return printed;
}

// Only A to Z are folded, independent of the locale; bytes of multi-byte UTF-8 characters pass
// through unchanged.
inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Bytes are compared as unsigned, so values from 0x80 up sort after ASCII whether or not char is
// signed. Equal bytes are tested for NUL after the difference, so a shorter text ends the loop by
// differing.
int cmpi(const char* text_1, const char* text_2) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(text_1);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text_2);
    for(;; ++a, ++b) {
        const int c1 = ascii_lower(*a);
        const int c2 = ascii_lower(*b);
        if(c1 != c2) return c1 - c2;
        if(c1 == 0) return 0;
    }
}

bool end_with(const RovaString* string, const char* end, size_t end_length, bool ignore_case) {
    // Must come first: with a longer ending, the tail pointer below would start before the buffer.
    if(end_length > string->size) return false;
    const char* tail = buffer(string) + string->size - end_length;
    if(!ignore_case) return memcmp(tail, end, end_length) == 0;
    for(size_t i = 0; i < end_length; i++) {
        if(ascii_lower(static_cast<unsigned char>(tail[i])) !=
           ascii_lower(static_cast<unsigned char>(end[i]))) {
            return false;
        }
    }
    return true;
}

// Length of `text`, reading at most `limit` bytes of it.
size_t bounded_length(const char* text, size_t limit) {
    // The limit is tested before the byte is read, so a source without a NUL is fine as long as
    // limit bytes are readable.
    size_t length = 0;
    while(length < limit && text[length] != '\0') length++;
    return length;
}

uint32_t load_le32(const unsigned char* bytes) {
    // Assembling single bytes gives the same value on every byte order and needs no alignment. The
    // casts keep the shift by 24 out of signed int.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// bits must lie between 1 and 31; with 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
inline uint32_t rotate_left(uint32_t value, unsigned bits) {
    return (value << bits) | (value >> (32U - bits));
}

// Needs a non-empty needle, and both texts must lie outside the string. Replacing "XX" by "-" in
// "aXXbXX" copies "a" and "-", then "b" and "-": read ends at 6, write at 4, giving "a-b-".
void replace_all_shrinking(RovaString* string, const char* needle, size_t needle_length, const char* replace, size_t replace_length) {
    // The replacement is not longer: compact from the front, the write
    // position never passes the read position.
    char* data = buffer(string);
    const size_t size = string->size;
    size_t read = 0;
    size_t write = 0;
    for(;;) {
        const char* found = strstr(data + read, needle);
        if(!found) break;
        const size_t at = static_cast<size_t>(found - data);
        // Source and target may overlap once a shorter replacement has been written, so this must
        // be memmove.
        memmove(data + write, data + read, at - read);
        write += at - read;
        memcpy(data + write, replace, replace_length);
        write += replace_length;
        read = at + needle_length;
    }
    // Carries over the rest behind the last match; without any match it moves the whole text onto
    // itself.
    memmove(data + write, data + read, size - read);
    write += size - read;
    string_terminate(string, write);
}

// Needs a non-empty needle shorter than the replacement. For "abab" with "b" replaced by "xyz",
// growth is 2, most is 4 and worst is 12. Two matches are found from the end, write stops at 4,
// and the 8 bytes of "axyzaxyz" then slide to the front.
void replace_all_growing(RovaString* string, const char* needle, size_t needle_length, const char* replace, size_t replace_length) {
    // The replacement is longer: make room for the worst case, then build
    // the result from the end of the buffer, scanning backwards, so the
    // unread front is never overwritten.
    const size_t size = string->size;
    const size_t growth = replace_length - needle_length;
    const size_t most = size / needle_length;
    // Bounds the product before it is computed. The test for most == 0 avoids a division by zero
    // when the text is shorter than the needle.
    rova_check(most == 0 || growth <= (SIZE_MAX / 4) / most, "RovaString too large");
    const size_t worst = size + most * growth;
    string_ensure(string, worst);

    char* data = buffer(string);
    size_t read = size; // bytes [0, read) not yet consumed
    size_t write = worst; // result lives in [write, worst)
    while(read >= needle_length) {
        // Starts one above the last possible match because the loop decrements before use; for
        // read 4 and a needle of 1 the first position tried is 3.
        size_t at = read - needle_length + 1;
        bool found = false;
        while(at-- > 0) {
            if(memcmp(data + at, needle, needle_length) == 0) {
                found = true;
                break;
            }
        }
        if(!found) break;
        // The bytes between this match and the previously handled part are moved before the
        // replacement goes in front of them.
        const size_t tail = read - (at + needle_length);
        write -= tail;
        memmove(data + write, data + at + needle_length, tail);
        write -= replace_length;
        memcpy(data + write, replace, replace_length);
        read = at;
    }
    // The untouched front is joined to the result. write cannot drop below read here, as each
    // match uses up only one share of the reserved growth.
    write -= read;
    memmove(data + write, data, read);

    const size_t result = worst - write;
    memmove(data, data + write, result);
    string_terminate(string, result);
}

} // namespace

extern "C" {

/* Construction and lifetime */

RovaString* rova_string_alloc(void) {
    RovaString* string = static_cast<RovaString*>(rova_malloc(sizeof(RovaString)));
    string_init(string);
    return string;
}

RovaString* rova_string_alloc_set(const RovaString* source) {
    rova_check(source);
    RovaString* string = rova_string_alloc();
    rova_string_set(string, source);
    return string;
}

RovaString* rova_string_alloc_set_str(const char cstr_source[]) {
    rova_check(cstr_source);
    RovaString* string = rova_string_alloc();
    rova_string_set_str(string, cstr_source);
    return string;
}

RovaString* rova_string_alloc_printf(const char format[], ...) {
    va_list args;
    va_start(args, format);
    RovaString* string = rova_string_alloc_vprintf(format, args);
    va_end(args);
    return string;
}

// If formatting fails, the caller still receives a valid string, but an empty one.
RovaString* rova_string_alloc_vprintf(const char format[], va_list args) {
    RovaString* string = rova_string_alloc();
    rova_string_vprintf(string, format, args);
    return string;
}

// Takes over the heap block along with the struct bytes, so only the source's shell is freed. The
// source pointer is dead afterwards.
RovaString* rova_string_alloc_move(RovaString* source) {
    rova_check(source);
    RovaString* string = static_cast<RovaString*>(rova_malloc(sizeof(RovaString)));
    *string = *source;
    rova_free(source);
    return string;
}

void rova_string_free(RovaString* string) {
    rova_check(string);
    if(string->heap) rova_free(string->heap);
    rova_free(string);
}

// Gives the heap block back and returns to the inline buffer, whereas setting an empty text would
// keep the block for reuse.
void rova_string_reset(RovaString* string) {
    rova_check(string);
    if(string->heap) rova_free(string->heap);
    string_init(string);
}

// size counts the NUL: 20 leaves room for 19 text bytes. A value below the present capacity
// shrinks the buffer, down to the text and its terminator at most, so 0 trims spare room.
void rova_string_reserve(RovaString* string, size_t size) {
    rova_check(string);
    string_set_capacity(string, size);
}

void rova_string_swap(RovaString* string_1, RovaString* string_2) {
    rova_check(string_1 && string_2);
    // The inline bytes travel with the struct, so a plain exchange is enough.
    RovaString keep = *string_1;
    *string_1 = *string_2;
    *string_2 = keep;
}

void rova_string_move(RovaString* destination, RovaString* source) {
    rova_check(destination && source);
    // Moving a string into itself would free the very object that is meant to survive.
    rova_check(destination != source, "RovaString moved into itself");
    if(destination->heap) rova_free(destination->heap);
    *destination = *source;
    // Releases just the shell, since its heap block now belongs to destination.
    rova_free(source);
}

/* Access and setting */

const char* rova_string_get_cstr(const RovaString* string) {
    rova_check(string);
    return buffer(string);
}

size_t rova_string_size(const RovaString* string) {
    rova_check(string);
    return string->size;
}

bool rova_string_empty(const RovaString* string) {
    rova_check(string);
    return string->size == 0;
}

char rova_string_get_char(const RovaString* string, size_t index) {
    rova_check(string);
    rova_check(index < string->size, "RovaString index out of range");
    return buffer(string)[index];
}

void rova_string_set_char(RovaString* string, size_t index, const char c) {
    rova_check(string);
    rova_check(index < string->size, "RovaString index out of range");
    buffer(string)[index] = c;
}

void rova_string_set(RovaString* string, const RovaString* source) {
    rova_check(string && source);
    if(string == source) return;
    // The old text is of no further use, but growth still carries it over. Its size must remain
    // valid until string_terminate sets the new one.
    string_ensure_exact(string, source->size);
    memcpy(buffer(string), buffer(source), source->size);
    string_terminate(string, source->size);
}

void rova_string_set_str(RovaString* string, const char cstr[]) {
    rova_check(string && cstr);
    // SIZE_MAX lifts the length limit, so the copy ends at the source's NUL.
    rova_string_set_strn(string, cstr, SIZE_MAX);
}

// Copies at most length bytes and stops early at a NUL.
void rova_string_set_strn(RovaString* string, const char cstr[], size_t length) {
    rova_check(string && cstr);
    const size_t count = bounded_length(cstr, length);
    if(string_holds(string, cstr)) {
        // A piece of our own text: it is already in the buffer.
        const size_t offset = static_cast<size_t>(cstr - buffer(string));
        rova_check(offset + count < string->capacity);
        // Source and target are in the same buffer and may overlap. No growth is needed, because
        // the check above shows the piece fits.
        memmove(buffer(string), cstr, count);
        string_terminate(string, count);
        return;
    }
    string_ensure_exact(string, count);
    memcpy(buffer(string), cstr, count);
    string_terminate(string, count);
}

void rova_string_set_n(RovaString* string, const RovaString* source, size_t offset, size_t length) {
    rova_check(string && source);
    rova_check(offset <= source->size, "RovaString offset out of range");
    // Clamps without adding offset and length, which could overflow. For size 6, offset 4 and
    // length 10 the count is 2.
    const size_t count = (length < source->size - offset) ? length : source->size - offset;
    if(string == source) {
        memmove(buffer(string), buffer(string) + offset, count);
        string_terminate(string, count);
        return;
    }
    string_ensure_exact(string, count);
    memcpy(buffer(string), buffer(source) + offset, count);
    string_terminate(string, count);
}

void rova_string_push_back(RovaString* string, char c) {
    rova_check(string);
    // Room is needed for the new byte and the NUL. At size 6 the inline 8 bytes suffice; at size 7
    // the string grows to hold 9 bytes and gets a capacity of 13.
    if(string->size + 2 > string->capacity) string_ensure(string, string->size + 1);
    char* data = buffer(string);
    data[string->size++] = c;
    data[string->size] = '\0';
}

void rova_string_cat(RovaString* string_1, const RovaString* string_2) {
    rova_check(string_1 && string_2);
    // Doubling a string needs its own path: the source address is taken after growth, and the two
    // halves do not overlap.
    if(string_1 == string_2) {
        const size_t size = string_1->size;
        string_ensure(string_1, size * 2);
        memcpy(buffer(string_1) + size, buffer(string_1), size);
        string_terminate(string_1, size * 2);
        return;
    }
    string_append(string_1, buffer(string_2), string_2->size);
}

void rova_string_cat_str(RovaString* string_1, const char cstring_2[]) {
    rova_check(string_1 && cstring_2);
    // Lives until the append is done, so the text remains readable even when it came from this
    // string's old buffer.
    SafeText text(string_1, cstring_2);
    string_append(string_1, text.get(), strlen(text.get()));
}

// Appends by length, so NUL bytes inside data are kept and counted. Null data is accepted for
// length 0 only.
void rova_string_cat_bytes(RovaString* string, const char data[], size_t length) {
    rova_check(string && (data || length == 0));
    if(length == 0) return;
    if(!string_holds(string, data)) {
        string_append(string, data, length);
        return;
    }
    // Our own bytes: found again by offset once the buffer has grown.
    const size_t offset = static_cast<size_t>(data - buffer(string));
    const size_t size = string->size;
    // A range in our own buffer has to lie within the text; the spare bytes behind it hold nothing
    // meaningful.
    rova_check(offset + length <= size);
    string_ensure(string, size + length);
    memmove(buffer(string) + size, buffer(string) + offset, length);
    string_terminate(string, size + length);
}

int rova_string_printf(RovaString* string, const char format[], ...) {
    va_list args;
    va_start(args, format);
    const int result = rova_string_vprintf(string, format, args);
    va_end(args);
    return result;
}

int rova_string_vprintf(RovaString* string, const char format[], va_list args) {
    rova_check(string && format);
    const int result = string_print_at(string, 0, format, args);
    // A format error leaves an empty string here, whereas rova_string_cat_vprintf leaves the
    // earlier text in place.
    if(result < 0) string_terminate(string, 0);
    return result;
}

int rova_string_cat_printf(RovaString* string, const char format[], ...) {
    va_list args;
    va_start(args, format);
    const int result = rova_string_cat_vprintf(string, format, args);
    va_end(args);
    return result;
}

int rova_string_cat_vprintf(RovaString* string, const char format[], va_list args) {
    rova_check(string && format);
    return string_print_at(string, string->size, format, args);
}

// Mixes eight bytes per round, then the remainder in steps of 4, 2 and 1; 15 bytes take one step
// of each kind. It runs over size, so embedded NULs take part. The result differs in method from
// the registry's rova_record_hash, so the two cannot stand in for each other.
uint32_t rova_string_hash(const RovaString* string) {
    rova_check(string);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer(string));
    size_t left = string->size;
    uint32_t hash = kHashSeed;

    for(; left >= 8; left -= 8, bytes += 8) {
        const uint32_t a = load_le32(bytes);
        const uint32_t b = load_le32(bytes + 4);
        // Rotating the first word keeps a and b from being interchangeable: without it, swapping
        // the two halves would give the same hash, and equal halves would cancel out.
        hash = (hash ^ b ^ rotate_left(a, 5)) * kHashMultiplier;
    }
    if(left >= 4) {
        hash = (hash ^ load_le32(bytes)) * kHashMultiplier;
        bytes += 4;
        left -= 4;
    }
    if(left >= 2) {
        const uint32_t word = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8);
        hash = (hash ^ word) * kHashMultiplier;
        bytes += 2;
        left -= 2;
    }
    if(left >= 1) {
        hash = (hash ^ bytes[0]) * kHashMultiplier;
    }
    // Folds the high half into the low half, which helps tables that use only the low bits as an
    // index.
    return hash ^ (hash >> 16);
}

/* Comparison and tests */

int rova_string_cmp(const RovaString* string_1, const RovaString* string_2) {
    rova_check(string_1 && string_2);
    // Stops at the first NUL, unlike rova_string_equal, which compares all size bytes.
    return strcmp(buffer(string_1), buffer(string_2));
}

int rova_string_cmp_str(const RovaString* string_1, const char cstring_2[]) {
    rova_check(string_1 && cstring_2);
    return strcmp(buffer(string_1), cstring_2);
}

int rova_string_cmpi(const RovaString* string_1, const RovaString* string_2) {
    rova_check(string_1 && string_2);
    return cmpi(buffer(string_1), buffer(string_2));
}

int rova_string_cmpi_str(const RovaString* string_1, const char cstring_2[]) {
    rova_check(string_1 && cstring_2);
    return cmpi(buffer(string_1), cstring_2);
}

bool rova_string_equal(const RovaString* string_1, const RovaString* string_2) {
    rova_check(string_1 && string_2);
    return string_1->size == string_2->size &&
           memcmp(buffer(string_1), buffer(string_2), string_1->size) == 0;
}

bool rova_string_equal_str(const RovaString* string_1, const char cstring_2[]) {
    rova_check(string_1 && cstring_2);
    return strcmp(buffer(string_1), cstring_2) == 0;
}

bool rova_string_start_with(const RovaString* string, const RovaString* start) {
    rova_check(string && start);
    // The size test runs first, so memcmp never reads past the shorter text.
    return start->size <= string->size && memcmp(buffer(string), buffer(start), start->size) == 0;
}

bool rova_string_start_with_str(const RovaString* string, const char start[]) {
    rova_check(string && start);
    // strncmp stops at the string's NUL, so a start longer than the string yields false without an
    // extra size test.
    return strncmp(buffer(string), start, strlen(start)) == 0;
}

bool rova_string_end_with(const RovaString* string, const RovaString* end) {
    rova_check(string && end);
    return end_with(string, buffer(end), end->size, false);
}

bool rova_string_end_with_str(const RovaString* string, const char end[]) {
    rova_check(string && end);
    return end_with(string, end, strlen(end), false);
}

bool rova_string_end_withi(const RovaString* string, const RovaString* end) {
    rova_check(string && end);
    return end_with(string, buffer(end), end->size, true);
}

bool rova_string_end_withi_str(const RovaString* string, const char end[]) {
    rova_check(string && end);
    return end_with(string, end, strlen(end), true);
}

/* Search */

size_t rova_string_search(const RovaString* string, const RovaString* needle, size_t start) {
    rova_check(needle);
    return rova_string_search_str(string, buffer(needle), start);
}

size_t rova_string_search_str(const RovaString* string, const char needle[], size_t start) {
    rova_check(string && needle);
    rova_check(start <= string->size, "RovaString start out of range");
    const char* data = buffer(string);
    // start may equal size, in which case the search sees just the terminator. An empty needle is
    // found at start itself. The result counts from the beginning of the string, not from start.
    const char* found = strstr(data + start, needle);
    return found ? static_cast<size_t>(found - data) : ROVA_STRING_NOT_FOUND;
}

size_t rova_string_search_char(const RovaString* string, char c, size_t start) {
    rova_check(string);
    rova_check(start <= string->size, "RovaString start out of range");
    const char* data = buffer(string);
    // Bounded by size, so the closing NUL is never reported as a match.
    const void* found = memchr(data + start, c, string->size - start);
    return found ? static_cast<size_t>(static_cast<const char*>(found) - data) : ROVA_STRING_NOT_FOUND;
}

size_t rova_string_search_rchar(const RovaString* string, char c, size_t start) {
    rova_check(string);
    rova_check(start <= string->size, "RovaString start out of range");
    const char* data = buffer(string);
    // Scans down from the end, with start as the lower bound: the result is the last match at or
    // after start. Testing at - 1 lets the unsigned counter stop without wrapping.
    for(size_t at = string->size; at > start; at--) {
        if(data[at - 1] == c) return at - 1;
    }
    return ROVA_STRING_NOT_FOUND;
}

/* Editing */

void rova_string_left(RovaString* string, size_t index) {
    rova_check(string);
    // Keeps the first index bytes; an index at or past the end changes nothing. Capacity is kept.
    if(index < string->size) string_terminate(string, index);
}

void rova_string_right(RovaString* string, size_t index) {
    rova_check(string);
    // Keeps the text from index on, so an index at or past the end leaves nothing.
    if(index >= string->size) {
        string_terminate(string, 0);
        return;
    }
    const size_t remaining = string->size - index;
    memmove(buffer(string), buffer(string) + index, remaining);
    string_terminate(string, remaining);
}

void rova_string_mid(RovaString* string, size_t index, size_t size) {
    // The front is cut first, so size then counts from the new beginning: index 2 and size 3 turn
    // "abcdef" into "cde".
    rova_string_right(string, index);
    rova_string_left(string, size);
}

void rova_string_trim(RovaString* string, const char chars[]) {
    rova_check(string && chars);
    char* data = buffer(string);
    // strchr would match the set's own terminator, so NUL is kept out explicitly.
    auto in_set = [chars](char c) { return c != '\0' && strchr(chars, c) != nullptr; };

    // The end is trimmed first and bounds the front scan, so a text made up entirely of set
    // characters ends with begin == end == 0.
    size_t end = string->size;
    while(end > 0 && in_set(data[end - 1])) end--;
    size_t begin = 0;
    while(begin < end && in_set(data[begin])) begin++;

    memmove(data, data + begin, end - begin);
    string_terminate(string, end - begin);
}

void rova_string_replace_at(RovaString* string, size_t position, size_t length, const char replace[]) {
    rova_check(string && replace);
    // The second test subtracts instead of adding, so a huge length cannot overflow past the
    // check.
    rova_check(position <= string->size && length <= string->size - position, "RovaString range out of bounds");
    SafeText text(string, replace);
    const size_t replace_length = strlen(text.get());
    const size_t size = string->size;
    const size_t tail = size - position - length;
    const size_t result = size - length + replace_length;

    string_ensure(string, result);
    char* data = buffer(string);
    // The tail must move before the replacement is written, or a longer replacement would
    // overwrite it. Replacing 2 bytes at 1 in "abcdef" by "XYZW" moves "def" from 3 to 5 and gives
    // "aXYZWdef".
    memmove(data + position + replace_length, data + position + length, tail);
    memcpy(data + position, text.get(), replace_length);
    string_terminate(string, result);
}

size_t rova_string_replace(RovaString* string, const RovaString* needle, const RovaString* replace, size_t start) {
    rova_check(needle && replace);
    return rova_string_replace_str(string, buffer(needle), buffer(replace), start);
}

// Replaces the first match at or after start and returns its position, or ROVA_STRING_NOT_FOUND
// with the string unchanged. An empty needle matches at start, which turns the call into an
// insertion.
size_t rova_string_replace_str(RovaString* string, const char needle[], const char replace[], size_t start) {
    rova_check(string && needle && replace);
    const size_t position = rova_string_search_str(string, needle, start);
    if(position == ROVA_STRING_NOT_FOUND) return ROVA_STRING_NOT_FOUND;
    rova_string_replace_at(string, position, strlen(needle), replace);
    return position;
}

void rova_string_replace_all(RovaString* string, const RovaString* needle, const RovaString* replace) {
    rova_check(needle && replace);
    rova_string_replace_all_str(string, buffer(needle), buffer(replace));
}

void rova_string_replace_all_str(RovaString* string, const char needle[], const char replace[]) {
    rova_check(string && needle && replace);
    const size_t needle_length = strlen(needle);
    // An empty needle occurs everywhere: there is nothing sensible to replace.
    if(needle_length == 0) return;
    // Both texts are used throughout the rewrite, so they must not change while the string is
    // edited in place.
    SafeText safe_needle(string, needle);
    SafeText safe_replace(string, replace);
    const size_t replace_length = strlen(safe_replace.get());

    // Equal lengths belong to the shrinking path, which never allocates; the growing path relies
    // on a strictly longer replacement.
    if(needle_length >= replace_length) {
        replace_all_shrinking(string, safe_needle.get(), needle_length, safe_replace.get(), replace_length);
    } else {
        replace_all_growing(string, safe_needle.get(), needle_length, safe_replace.get(), replace_length);
    }
}

/* UTF-8 */

void rova_string_utf8_push(RovaString* string, RovaStringUnicodeValue value) {
    rova_check(string);
    // Beyond U+10FFFF there is no Unicode character, and past 0x1FFFFF the
    // four-byte form would lose bits: write the replacement character.
    if(value > 0x10FFFFU) value = 0xFFFDU;

    char bytes[4];
    size_t count;
    // Each branch puts the length mark into the first byte and six payload bits into each
    // following one. U+20AC takes the three-byte branch and becomes E2 82 AC.
    if(value < 0x80U) {
        bytes[0] = static_cast<char>(value);
        count = 1;
    } else if(value < 0x800U) {
        bytes[0] = static_cast<char>(0xC0U | (value >> 6));
        bytes[1] = static_cast<char>(0x80U | (value & 0x3FU));
        count = 2;
    } else if(value <= 0xFFFFU) {
        bytes[0] = static_cast<char>(0xE0U | (value >> 12));
        bytes[1] = static_cast<char>(0x80U | ((value >> 6) & 0x3FU));
        bytes[2] = static_cast<char>(0x80U | (value & 0x3FU));
        count = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0U | (value >> 18));
        bytes[1] = static_cast<char>(0x80U | ((value >> 12) & 0x3FU));
        bytes[2] = static_cast<char>(0x80U | ((value >> 6) & 0x3FU));
        bytes[3] = static_cast<char>(0x80U | (value & 0x3FU));
        count = 4;
    }
    // Appended by count, so the value 0 adds a real NUL byte that size includes.
    string_append(string, bytes, count);
}

size_t rova_string_utf8_length(const RovaString* string) {
    rova_check(string);
    const char* data = buffer(string);
    RovaStringUTF8State state = RovaStringUTF8StateStarting;
    RovaStringUnicodeValue value = 0;
    size_t count = 0;
    for(size_t i = 0; i < string->size; i++) {
        rova_string_utf8_decode(data[i], &state, &value);
        // Being back at Starting means that this byte completed a character, so multi-byte
        // sequences count once.
        if(state == RovaStringUTF8StateStarting) {
            count++;
        } else if(state == RovaStringUTF8StateError) {
            return ROVA_STRING_NOT_FOUND;
        }
    }
    return count;
}

// Feeds one byte into a decoder whose progress lives in state and unicode, so the caller must pass
// the same pair for each byte. The value is complete when state returns to Starting. For C3 A9,
// the first byte gives 3 and Decoding1; the second gives (3 << 6) | 0x29 = 0xE9.
void rova_string_utf8_decode(char c, RovaStringUTF8State* state, RovaStringUnicodeValue* unicode) {
    rova_check(state && unicode);
    const uint8_t byte = static_cast<uint8_t>(c);
    // The number of leading one bits tells the byte's role: 0 is ASCII, 1 a continuation, 2 to 4
    // the start of a sequence of that length.
    unsigned ones = 0;
    while(ones < 8 && (byte & (0x80U >> ones))) ones++;
    const uint32_t low_bits = byte & (0xFFU >> ones);

    const RovaStringUTF8State current =
        (*state > RovaStringUTF8StateDecoding3) ? RovaStringUTF8StateError : *state;
    *unicode = (current == RovaStringUTF8StateStarting) ? low_bits : ((*unicode << 6) | low_bits);

    switch(current) {
    case RovaStringUTF8StateStarting:
        switch(ones) {
        case 0:
            *state = RovaStringUTF8StateStarting;
            break;
        case 2:
            *state = RovaStringUTF8StateDecoding1;
            break;
        case 3:
            *state = RovaStringUTF8StateDecoding2;
            break;
        case 4:
            *state = RovaStringUTF8StateDecoding3;
            break;
        // A continuation byte without a start, or five or more leading ones, cannot begin a
        // character.
        default:
            *state = RovaStringUTF8StateError;
            break;
        }
        break;
    case RovaStringUTF8StateDecoding1:
    case RovaStringUTF8StateDecoding2:
    case RovaStringUTF8StateDecoding3:
        // A continuation byte takes one step back towards Starting.
        *state = (ones == 1) ? static_cast<RovaStringUTF8State>(current - 1) : RovaStringUTF8StateError;
        break;
    // Error is final: later bytes cannot leave it, so the caller has to set state back to Starting
    // before decoding again.
    default:
        *state = RovaStringUTF8StateError;
        break;
    }
}

} // extern "C"
