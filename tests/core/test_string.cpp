/*
 * Checks the string functions one behaviour at a time against literals, a std::string built
 * alongside, or values worked out separately. Str owns the strings and hands them over to calls
 * that consume their argument. Short text lives inside the string object and longer text on the
 * heap, so many tests use both sizes or cross from one to the other. Several also pass a string's
 * own bytes back in as an argument, which must work even when the buffer moves. Failed checks end
 * the process, so they are tested as death tests, whose style main selects before the run.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "rova/core/string.h"

namespace {

// Owns one RovaString for the length of a scope.
class Str {
public:
    // Copies the text up to its first NUL; embedded NUL bytes have to be added later with
    // rova_string_cat_bytes.
    explicit Str(const char* text = "")
        : string_(rova_string_alloc_set_str(text)) {
    }
    // Takes ownership of a string made by one of the alloc functions, so the caller must not free
    // it.
    explicit Str(RovaString* adopted)
        : string_(adopted) {
    }
    ~Str() {
        // Null after release(), when the string belongs to someone else.
        if(string_) rova_string_free(string_);
    }
    // A copy would hold the same pointer and free it a second time.
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;

    RovaString* get() const {
        return string_;
    }
    // Lets a Str be passed straight to the string functions. Ownership stays here, so a call that
    // frees its argument needs release() instead.
    operator RovaString*() const {
        return string_;
    }
    // For APIs that free their argument.
    RovaString* release() {
        // Leaves null behind, so the Str must not be used again apart from being destroyed.
        RovaString* string = string_;
        string_ = nullptr;
        return string;
    }
    // Built from pointer and size, not up to the first NUL, so embedded NUL bytes and a wrong size
    // both show up in comparisons.
    std::string text() const {
        return std::string(rova_string_get_cstr(string_), rova_string_size(string_));
    }

private:
    RovaString* string_;
};

std::string repeat(const char* piece, size_t times) {
    std::string result;
    for(size_t i = 0; i < times; i++) result += piece;
    return result;
}

// Turns variable arguments into the va_list that the two vprintf functions take. append chooses
// between adding to the string and replacing it.
int vprintf_into(RovaString* string, bool append, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = append ? rova_string_cat_vprintf(string, format, args) :
                                rova_string_vprintf(string, format, args);
    va_end(args);
    return result;
}

// Reduces a comparison result to -1, 0 or 1: for 5 it is 1 - 0, for -3 it is 0 - 1. Tests can then
// check the sign without fixing the size.
int sign(int value) {
    return (value > 0) - (value < 0);
}

} // namespace

// ---------------------------------------------------------------- lifetime

TEST(RovaStringLifetime, AllocVariantsCopyTheirSource) {
    Str empty(rova_string_alloc());
    EXPECT_TRUE(rova_string_empty(empty));
    EXPECT_STREQ(rova_string_get_cstr(empty), "");

    Str original("a text longer than seven bytes");
    Str copy(rova_string_alloc_set(original));
    // Changed after the copy was made; if the two shared a buffer, the copy would start with 'A'
    // too.
    rova_string_set_char(original, 0, 'A');
    EXPECT_EQ(copy.text(), "a text longer than seven bytes");

    Str printed(rova_string_alloc_printf("%d-%s", 42, "x"));
    EXPECT_EQ(printed.text(), "42-x");
}

TEST(RovaStringLifetime, AllocMoveTakesTheBufferWithoutCopying) {
    Str source("long enough to live on the heap");
    const char* bytes = rova_string_get_cstr(source);
    // The call consumes its argument, so the source is released first; otherwise both Str objects
    // would free what was one string.
    Str moved(rova_string_alloc_move(source.release()));
    // The same address before and after shows that the heap buffer was handed over and not copied.
    EXPECT_EQ(rova_string_get_cstr(moved), bytes);
    EXPECT_EQ(moved.text(), "long enough to live on the heap");

    Str small("tiny");
    // Short text sits inside the object and may change address when moved, so only the content is
    // compared.
    Str small_moved(rova_string_alloc_move(small.release()));
    EXPECT_EQ(small_moved.text(), "tiny");
}

TEST(RovaStringLifetime, MoveReplacesContentAndFreesSource) {
    Str destination("old content that is on the heap");
    Str source("new");
    rova_string_move(destination, source.release());
    EXPECT_EQ(destination.text(), "new");
    // An append after the move checks that size and capacity came over consistently, not just the
    // bytes.
    rova_string_push_back(destination, '!');
    EXPECT_EQ(destination.text(), "new!");
}

TEST(RovaStringLifetime, SwapExchangesInlineAndHeapContents) {
    const std::string long_text = repeat("0123456789", 5);
    Str a("abc");
    Str b(long_text.c_str());
    // One side is 3 bytes and the other 50. Text kept inside an object has to be moved as bytes,
    // because a pointer to it would lead back into the other string.
    rova_string_swap(a, b);
    EXPECT_EQ(a.text(), long_text);
    EXPECT_EQ(b.text(), "abc");
    // Both must still be usable on their own after the exchange.
    rova_string_cat_str(b, "defghijkl");
    rova_string_push_back(a, '!');
    EXPECT_EQ(b.text(), "abcdefghijkl");
    EXPECT_EQ(a.text(), long_text + "!");
}

TEST(RovaStringLifetime, ResetEmptiesAndStaysUsable) {
    Str s(repeat("x", 40).c_str());
    rova_string_reset(s);
    EXPECT_TRUE(rova_string_empty(s));
    EXPECT_STREQ(rova_string_get_cstr(s), "");
    // The reset string is empty but still valid, and can grow again without a new alloc.
    rova_string_cat_str(s, "again");
    EXPECT_EQ(s.text(), "again");
}

TEST(RovaStringLifetime, ReserveHoldsCapacityAndNeverTruncates) {
    Str s("abc");
    rova_string_reserve(s, 200);
    const char* bytes = rova_string_get_cstr(s);
    // The 3 bytes present plus 196 make 199, and the closing NUL fills the 200 reserved bytes
    // exactly. The buffer therefore has no reason to move.
    for(int i = 0; i < 196; i++) rova_string_push_back(s, 'x');
    EXPECT_EQ(rova_string_get_cstr(s), bytes) << "reserved room was not kept";
    EXPECT_EQ(rova_string_size(s), 199u);

    // Asking for less than the text needs keeps every byte.
    rova_string_reserve(s, 1);
    EXPECT_EQ(s.text(), "abc" + repeat("x", 196));

    // Short text moves back inside the object and stays intact.
    rova_string_left(s, 5);
    rova_string_reserve(s, 0);
    EXPECT_EQ(s.text(), "abcxx");
    // Brings the text to 17 bytes, so it has to grow again right after being shrunk.
    rova_string_cat_str(s, "yyyyyyyyyyyy");
    EXPECT_EQ(s.text(), "abcxxyyyyyyyyyyyy");
}

TEST(RovaStringLifetime, GrowsAcrossTheInlineLimitByteByByte) {
    Str s;
    std::string expected;
    // Passes through each length from 1 to 300, so an off-by-one at any growth step fails at the
    // exact length where it occurs.
    for(int i = 0; i < 300; i++) {
        const char c = static_cast<char>('a' + i % 26);
        rova_string_push_back(s, c);
        expected += c;
        ASSERT_EQ(s.text(), expected) << "after " << i + 1 << " bytes";
        // The terminator must be in place after each push, not just when the C string is asked for
        // at the end.
        ASSERT_EQ(rova_string_get_cstr(s)[expected.size()], '\0');
    }
}

// ------------------------------------------------------- access and setting

TEST(RovaStringSet, SetFromItselfAndFromItsOwnBytes) {
    Str s("hello world, from the heap");
    // Source and destination are the same object, so clearing the destination first would lose the
    // text.
    rova_string_set(s, s);
    EXPECT_EQ(s.text(), "hello world, from the heap");

    // The source starts 6 bytes into the buffer being written, just after "hello ", so the two
    // ranges overlap.
    rova_string_set_str(s, rova_string_get_cstr(s) + 6);
    EXPECT_EQ(s.text(), "world, from the heap");

    // In "world, from the heap" the 'f' is at offset 7, so 4 bytes from there give "from".
    rova_string_set_n(s, s, 7, 4);
    EXPECT_EQ(s.text(), "from");
}

TEST(RovaStringSet, SetStrnTakesAtMostNBytes) {
    struct Case {
        const char* text;
        size_t n;
        const char* expected;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"abcdef", 6, "abcdef"},
        {"abc", 100, "abc"},
        {"abc", 0, ""},
        {"a longer text for the heap", 20, "a longer text for th"},
    };
    for(const Case& c : cases) {
        // Starts with other text so that leftovers would show, above all in the n = 0 case, which
        // must leave the string empty.
        Str s("previous");
        rova_string_set_strn(s, c.text, c.n);
        EXPECT_EQ(s.text(), c.expected) << c.text << " n=" << c.n;
    }

    // n bounds the read: bytes without a NUL inside the limit are fine.
    const char unterminated[3] = {'x', 'y', 'z'};
    Str s;
    // The limit is the full array size; looking for a NUL beyond it would read outside the array.
    rova_string_set_strn(s, unterminated, sizeof(unterminated));
    EXPECT_EQ(s.text(), "xyz");
}

TEST(RovaStringSet, SetNClampsToTheSourceEnd) {
    Str source("0123456789");
    struct Case {
        size_t offset, length;
        const char* expected;
    } cases[] = {
        {0, 3, "012"}, {4, 100, "456789"}, {10, 5, ""}, {9, 1, "9"}, {0, SIZE_MAX, "0123456789"},
    };
    for(const Case& c : cases) {
        Str s("x");
        // The length is cut to what remains: offset 4 of 10 leaves 6 bytes, even when 100 are
        // asked for. An offset equal to the size is valid and gives an empty string; one beyond it
        // is a failed check.
        rova_string_set_n(s, source, c.offset, c.length);
        EXPECT_EQ(s.text(), c.expected) << c.offset << "," << c.length;
    }
}

TEST(RovaStringSet, AppendVariants) {
    Str s("ab");
    Str tail("cd");
    rova_string_cat(s, tail);
    rova_string_cat_str(s, "ef");
    rova_string_push_back(s, 'g');
    EXPECT_EQ(s.text(), "abcdefg");

    // Appending itself, over the inline limit and again on the heap.
    rova_string_cat(s, s);
    EXPECT_EQ(s.text(), "abcdefgabcdefg");
    rova_string_reserve(s, 0); // no spare room: the next append must move the buffer
    // The source is the last 7 bytes of the buffer that is about to move, so the old bytes have to
    // be copied before they are lost or found again at their new place.
    rova_string_cat_str(s, rova_string_get_cstr(s) + 7);
    EXPECT_EQ(s.text(), "abcdefgabcdefgabcdefg");
}

TEST(RovaStringSet, CatBytesKeepsNulBytesAndMayTakeItsOwn) {
    Str s("ab");
    // The length is given, so the NUL in the middle counts as an ordinary byte and the size
    // becomes 5.
    rova_string_cat_bytes(s, "c\0d", 3);
    const auto bytes = [&] { return std::string(rova_string_get_cstr(s), rova_string_size(s)); };
    EXPECT_EQ(bytes(), std::string("abc\0d", 5));
    rova_string_reserve(s, 0); // no spare room: the append must move the buffer under its source
    // Takes "bc", the NUL and "d" from the string itself, which brings the size from 5 to 9.
    rova_string_cat_bytes(s, rova_string_get_cstr(s) + 1, 4);
    EXPECT_EQ(bytes(), std::string("abc\0dbc\0d", 9));
    // A null pointer is accepted when the length is zero, and nothing changes.
    rova_string_cat_bytes(s, nullptr, 0);
    EXPECT_EQ(rova_string_size(s), 9U);
}

TEST(RovaStringSet, GetAndSetChar) {
    Str s("abc");
    EXPECT_EQ(rova_string_get_char(s, 2), 'c');
    rova_string_set_char(s, 1, 'X');
    EXPECT_EQ(s.text(), "aXc");
}

// -------------------------------------------------------------- formatting

TEST(RovaStringPrintf, HundredBytesIntoAFreshString) {
    Str s;
    const std::string hundred = repeat("0123456789", 10);
    // The result counts the printed bytes without the NUL, and the empty string has to grow to
    // hold them all.
    EXPECT_EQ(rova_string_printf(s, "%s", hundred.c_str()), 100);
    EXPECT_EQ(s.text(), hundred);
}

TEST(RovaStringPrintf, ConversionsAndLengths) {
    Str s;
    // Covers padding, precision and flags: %-4d pads 42 on the right to four places, %05.1f gives
    // 003.1, %.3s cuts the text to abc and %#o writes 8 as 010.
    const int printed = rova_string_printf(
        s, "%zu|%lu|%lx|%-4d|%05.1f|%c|%.3s|%+d|%#o|%%", static_cast<size_t>(7), 123456789UL, 0xBEEFUL, 42, 3.14159,
        'z', "abcdef", 5, 8);
    EXPECT_EQ(s.text(), "7|123456789|beef|42  |003.1|z|abc|+5|010|%");
    EXPECT_EQ(printed, static_cast<int>(s.text().size()));

    // Printing replaces; shorter text after longer leaves no stale bytes.
    rova_string_printf(s, "%s", repeat("y", 150).c_str());
    // Overwrites 150 bytes with one, so the size has to shrink as well.
    EXPECT_EQ(rova_string_printf(s, "%d", 1), 1);
    EXPECT_EQ(s.text(), "1");
}

TEST(RovaStringPrintf, CatPrintfAppendsAndReturnsOnlyItsLength) {
    Str s("start:");
    // Returns the 2 bytes added, not the new total of 8.
    EXPECT_EQ(rova_string_cat_printf(s, "%d", 12), 2);
    const std::string long_piece = repeat("z", 90);
    // 90 bytes plus the two brackets.
    EXPECT_EQ(rova_string_cat_printf(s, "[%s]", long_piece.c_str()), 92);
    EXPECT_EQ(s.text(), "start:12[" + long_piece + "]");

    // Many appends accumulate.
    Str log;
    std::string expected;
    for(int i = 0; i < 200; i++) {
        rova_string_cat_printf(log, "line %d\r\n", i);
        expected += "line " + std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(log.text(), expected);
}

// The arguments may be the string's own bytes: the result must be as if
// they had been copied first.
TEST(RovaStringPrintf, ArgumentsMayPointIntoTheString) {
    // A 3-byte and a 100-byte start, so both the text inside the object and the text on the heap
    // act as source and destination at once.
    for(const std::string& start : {std::string("abc"), repeat("long-", 20)}) {
        Str s(start.c_str());
        // The %s argument is the very text being replaced, so writing the result directly over it
        // would destroy the input.
        rova_string_printf(s, "%s/%s", rova_string_get_cstr(s), "name");
        EXPECT_EQ(s.text(), start + "/name");

        Str t(start.c_str());
        // The argument would dangle if the buffer moved during the append, and would lose its
        // terminator if the '+' were written over it.
        rova_string_cat_printf(t, "+%s", rova_string_get_cstr(t));
        EXPECT_EQ(t.text(), start + "+" + start);
    }
}

TEST(RovaStringPrintf, FormatErrorEmptiesOnPrintfAndKeepsOnCat) {
    // A wide character the C locale cannot encode makes the printer fail.
    const wchar_t bad[] = {static_cast<wchar_t>(0x00E9), 0};

    Str s("kept?");
    // A failed print returns a negative value. Since printf replaces the content, the old text is
    // gone as well and the string is left empty.
    EXPECT_LT(vprintf_into(s, false, "%ls", bad), 0);
    EXPECT_TRUE(rova_string_empty(s));

    Str t("kept");
    // A failed append must take back anything it had begun to write, so the old text stays exactly
    // as it was.
    EXPECT_LT(vprintf_into(t, true, "%ls", bad), 0);
    EXPECT_EQ(t.text(), "kept");
}

// ---------------------------------------------------------------- compare

TEST(RovaStringCompare, CmpAndCmpiSigns) {
    struct Case {
        const char *a, *b;
        int cmp_sign, cmpi_sign;
    } cases[] = {
        {"abc", "abc", 0, 0},
        {"abc", "abd", -1, -1},
        {"ab", "abc", -1, -1},
        {"abc", "ab", 1, 1},
        {"ABC", "abc", -1, 0},
        {"a", "B", 1, -1}, // 'a' > 'B' bytewise, but a < b ignoring case
        {"Z", "a", -1, 1},
        {"_", "A", 1, -1}, // '_' sits between the two cases
        {"", "", 0, 0},
        {"\xC3", "a", 1, 1}, // bytes compare unsigned
    };
    // Each pair goes through the string and the C string form of both comparisons, so the two
    // forms have to agree. The "_" row also fixes the direction of folding: '_' sorts after 'A'
    // but before 'a', so ignoring case has to mean lower case.
    for(const Case& c : cases) {
        Str a(c.a), b(c.b);
        EXPECT_EQ(sign(rova_string_cmp(a, b)), c.cmp_sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(rova_string_cmp_str(a, c.b)), c.cmp_sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(rova_string_cmpi(a, b)), c.cmpi_sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(rova_string_cmpi_str(a, c.b)), c.cmpi_sign) << c.a << " vs " << c.b;
    }
    // The value is the lower-case difference of the first differing pair.
    Str mixed("FILE.Nap");
    // The first five characters match when case is ignored, so the result is 'a' - 'b', which is
    // -1.
    EXPECT_EQ(rova_string_cmpi_str(mixed, "file.nbp"), 'a' - 'b');
    // The shorter text ends at the '.', which is compared with the NUL there, so the result is the
    // value of '.' itself.
    EXPECT_EQ(rova_string_cmpi_str(mixed, "FILE"), '.');
}

TEST(RovaStringCompare, EqualityAndAffixes) {
    Str s("FILE.NAP");
    Str same("FILE.NAP"), other("FILE.NAQ"), prefix("FILE"), suffix(".nap"), empty("");

    EXPECT_TRUE(rova_string_equal(s, same));
    EXPECT_FALSE(rova_string_equal(s, other));
    EXPECT_FALSE(rova_string_equal(s, prefix));
    EXPECT_TRUE(rova_string_equal_str(s, "FILE.NAP"));
    EXPECT_FALSE(rova_string_equal_str(s, "FILE.NA"));

    EXPECT_TRUE(rova_string_start_with(s, prefix));
    // An empty affix matches at either end of a string, including an empty one.
    EXPECT_TRUE(rova_string_start_with(s, empty));
    EXPECT_TRUE(rova_string_start_with_str(s, ""));
    // An affix longer than the string is simply no match; the comparison must not run past the
    // end.
    EXPECT_FALSE(rova_string_start_with_str(s, "FILE.NAP.X"));
    EXPECT_FALSE(rova_string_start_with_str(s, "file"));

    EXPECT_TRUE(rova_string_end_with_str(s, ".NAP"));
    EXPECT_FALSE(rova_string_end_with(s, suffix));
    // 10 bytes against 8: the lengths have to be compared before the start position is worked out,
    // because 8 - 10 would wrap around in size_t.
    EXPECT_FALSE(rova_string_end_with_str(s, "X.FILE.NAP"));
    EXPECT_TRUE(rova_string_end_with_str(s, ""));

    EXPECT_TRUE(rova_string_end_withi_str(s, ".nap"));
    EXPECT_TRUE(rova_string_end_withi(s, suffix));
    EXPECT_FALSE(rova_string_end_withi_str(s, ".nab"));
    EXPECT_FALSE(rova_string_end_withi_str(s, "a.file.nap"));

    // An affix as long as the whole string: the whole string.
    Str abc("abc");
    EXPECT_TRUE(rova_string_end_with(abc, abc));
    EXPECT_TRUE(rova_string_end_with_str(abc, "abc"));
    EXPECT_TRUE(rova_string_end_withi_str(abc, "ABC"));
    EXPECT_FALSE(rova_string_end_with_str(abc, "abd"));
    EXPECT_TRUE(rova_string_start_with_str(abc, "abc"));
    EXPECT_TRUE(rova_string_end_with(empty, empty));
    EXPECT_TRUE(rova_string_end_with_str(empty, ""));
    EXPECT_TRUE(rova_string_end_withi_str(empty, ""));
    EXPECT_FALSE(rova_string_end_with_str(empty, "a"));
}

// ------------------------------------------------------------------ search

TEST(RovaStringSearch, PositionsAndNotFound) {
    Str s("abcb");
    // The third argument is where the search starts, but the result counts from the beginning of
    // the string: from 2, the next 'b' is at 3.
    EXPECT_EQ(rova_string_search_str(s, "b", 2), 3u);
    // Starting at the size, here 4, is valid and finds nothing. One further is a failed check.
    EXPECT_EQ(rova_string_search_str(s, "b", 4), ROVA_STRING_NOT_FOUND);
    EXPECT_EQ(rova_string_search_str(s, "cb", 0), 2u);
    // "bcb" matches at index 1, then the needle runs past the end of the string, which must not
    // count as a match.
    EXPECT_EQ(rova_string_search_str(s, "bcbx", 0), ROVA_STRING_NOT_FOUND);
    Str needle("bc");
    EXPECT_EQ(rova_string_search(s, needle, 0), 1u);
    EXPECT_EQ(rova_string_search(s, needle, 2), ROVA_STRING_NOT_FOUND);

    EXPECT_EQ(rova_string_search_char(s, 'b', 0), 1u);
    EXPECT_EQ(rova_string_search_char(s, 'b', 2), 3u);
    EXPECT_EQ(rova_string_search_char(s, 'z', 0), ROVA_STRING_NOT_FOUND);
    EXPECT_EQ(rova_string_search_char(s, 'a', 4), ROVA_STRING_NOT_FOUND);

    Str path("/ext/apps/x");
    // Finds the last match, while the start is still the lowest index allowed. The slashes are at
    // 0, 4 and 9, so starting at 0 or 9 gives 9 and starting at 10 gives nothing.
    EXPECT_EQ(rova_string_search_rchar(path, '/', 0), 9u);
    EXPECT_EQ(rova_string_search_rchar(path, '/', 9), 9u);
    EXPECT_EQ(rova_string_search_rchar(path, '/', 10), ROVA_STRING_NOT_FOUND);
    EXPECT_EQ(rova_string_search_rchar(path, 'q', 0), ROVA_STRING_NOT_FOUND);
}

// ----------------------------------------------------------------- editing

TEST(RovaStringEdit, LeftRightMid) {
    struct Case {
        const char* op;
        size_t a, b;
        const char* expected;
    } cases[] = {
        {"left", 3, 0, "abc"},     {"left", 6, 0, "abcdef"}, {"left", 99, 0, "abcdef"}, {"left", 0, 0, ""},
        {"right", 2, 0, "cdef"},   {"right", 6, 0, ""},      {"right", 99, 0, ""},      {"right", 0, 0, "abcdef"},
        {"mid", 1, 3, "bcd"},      {"mid", 4, 9, "ef"},      {"mid", 9, 1, ""},
    };
    for(const Case& c : cases) {
        Str s("abcdef");
        if(!strcmp(c.op, "left")) rova_string_left(s, c.a);
        // right drops the first a bytes; it does not keep the last a. With 2, "abcdef" becomes
        // "cdef".
        if(!strcmp(c.op, "right")) rova_string_right(s, c.a);
        // mid takes an offset and a length, and clamps both: (4, 9) gives "ef" and (9, 1) gives an
        // empty string. It does not fail on an offset past the end, as set_n does.
        if(!strcmp(c.op, "mid")) rova_string_mid(s, c.a, c.b);
        EXPECT_EQ(s.text(), c.expected) << c.op << " " << c.a << " " << c.b;
    }
}

TEST(RovaStringEdit, Trim) {
    struct Case {
        const char *text, *set, *expected;
    } cases[] = {
        {"  a b \n", " \n", "a b"},
        {"   ", " \n", ""},
        {"", " ", ""},
        {"xxabcxx", "x", "abc"},
        {"abc", "", "abc"},
        {"\t\r\nline\r\n", "\r\n\t", "line"},
    };
    for(const Case& c : cases) {
        Str s(c.text);
        // The set is a list of single characters in any order, not a piece of text. They are
        // removed from both ends, and a space between other characters stays.
        rova_string_trim(s, c.set);
        EXPECT_EQ(s.text(), c.expected) << "[" << c.text << "]";
    }
}

TEST(RovaStringEdit, ReplaceAt) {
    struct Case {
        size_t position, length;
        const char *replace, *expected;
    } cases[] = {
        {1, 2, "XYZ", "aXYZdef"}, {0, 6, "", ""}, {6, 0, "!", "abcdef!"}, {2, 3, "-", "ab-f"}, {0, 0, ">", ">abcdef"},
    };
    for(const Case& c : cases) {
        Str s("abcdef");
        // Replaces length bytes from position. A length of 0 inserts, and position 6 of 6 appends;
        // the range must not reach past the end of the text.
        rova_string_replace_at(s, c.position, c.length, c.replace);
        EXPECT_EQ(s.text(), c.expected);
    }

    // The replacement may be the string's own text while the buffer grows.
    Str s("abcdefghijkl");
    // Inserts the whole 12-byte text into itself after "abc", giving 24 bytes. Both the growth and
    // the shift of the tail would spoil the source if it were read afterwards.
    rova_string_replace_at(s, 3, 0, rova_string_get_cstr(s));
    EXPECT_EQ(s.text(), "abcabcdefghijkldefghijkl");
}

TEST(RovaStringEdit, ReplaceFirst) {
    Str s("axbx");
    // Replaces one match and returns its position, so the second 'x' stays.
    EXPECT_EQ(rova_string_replace_str(s, "x", "yy", 0), 1u);
    EXPECT_EQ(s.text(), "ayybx");
    // The search starts at 2 and finds the 'x' at 4; an empty replacement deletes it.
    EXPECT_EQ(rova_string_replace_str(s, "x", "", 2), 4u);
    EXPECT_EQ(s.text(), "ayyb");
    // The only 'a' is at 0, before the start, so nothing is found and the text is left alone.
    EXPECT_EQ(rova_string_replace_str(s, "a", "z", 1), ROVA_STRING_NOT_FOUND);
    EXPECT_EQ(s.text(), "ayyb");

    Str needle("yy"), replacement("Y");
    EXPECT_EQ(rova_string_replace(s, needle, replacement, 0), 1u);
    EXPECT_EQ(s.text(), "aYb");
}

TEST(RovaStringEdit, ReplaceAll) {
    struct Case {
        const char *text, *needle, *replace, *expected;
    } cases[] = {
        {"aaa", "aa", "bbb", "abbb"}, // longer, self-overlapping: rightmost wins
        {"aaa", "aa", "b", "ba"}, // shorter: leftmost wins
        {"aaaa", "aa", "b", "bb"},
        {"a.b.c", ".", "::", "a::b::c"},
        {"a::b::c", "::", ".", "a.b.c"},
        {"abcabc", "abc", "xyz", "xyzxyz"},
        {"abc", "abc", "", ""},
        {"abc", "x", "yyy", "abc"},
        {"", "x", "yyy", ""},
        {"xxx", "x", "", ""},
        {"x", "x", "a much longer replacement text", "a much longer replacement text"},
        {"abc", "", "z", "abc"}, // empty needle: nothing to replace
    };
    // Overlapping matches depend on the lengths. In "aaa" with needle "aa", a longer replacement
    // takes the match at 1 and keeps the first 'a', giving "abbb"; a shorter one takes the match
    // at 0 and gives "ba". Changing the direction of the scan changes these results.
    for(const Case& c : cases) {
        Str s(c.text);
        rova_string_replace_all_str(s, c.needle, c.replace);
        EXPECT_EQ(s.text(), c.expected) << c.text << " / " << c.needle << " -> " << c.replace;

        Str t(c.text), needle(c.needle), replacement(c.replace);
        rova_string_replace_all(t, needle, replacement);
        EXPECT_EQ(t.text(), c.expected);
    }
}

TEST(RovaStringEdit, ReplaceAllOnLongTextMatchesReference) {
    std::string text;
    // Each seventh piece is the needle, starting with the first, which makes 58 matches in one
    // text.
    for(int i = 0; i < 400; i++) text += (i % 7 == 0) ? "<sep>" : std::string(1, static_cast<char>('a' + i % 26));

    // Replacements of 0, 1, 5 and 13 bytes against a 5-byte needle: shorter, equal and longer.
    for(const char* replacement : {"", "|", "<sep>", "<<separator>>"}) {
        std::string expected;
        // Builds the expected text by scanning the original from left to right. "<sep>" cannot
        // overlap itself, so the direction of the scan makes no difference here.
        for(size_t at = 0;;) {
            const size_t found = text.find("<sep>", at);
            if(found == std::string::npos) {
                expected += text.substr(at);
                break;
            }
            expected += text.substr(at, found - at) + replacement;
            // Continues after the 5 bytes of the needle in the original text, so a replacement
            // that contains the needle is not replaced again.
            at = found + 5;
        }
        Str s(text.c_str());
        rova_string_replace_all_str(s, "<sep>", replacement);
        EXPECT_EQ(s.text(), expected) << "replacement " << replacement;
    }
}

TEST(RovaStringEdit, ReplaceAllWithItsOwnBytes) {
    Str s("a-b-c-d-e-f-g-h");
    // Needle "-h" and replacement "-g-h" both live in the string itself.
    const char* text = rova_string_get_cstr(s);
    // The 'h' is at index 14, so text + 13 is "-h" and text + 11 is "-g-h". Both must be read
    // before the edit changes or moves the buffer.
    rova_string_replace_all_str(s, text + 13, text + 11);
    EXPECT_EQ(s.text(), "a-b-c-d-e-f-g-g-h");

    Str t("xyxy");
    // The string is text, needle and replacement at once: one match over its full length, replaced
    // by the same bytes.
    rova_string_replace_all(t, t, t);
    EXPECT_EQ(t.text(), "xyxy");
}

// -------------------------------------------------------------------- UTF-8

TEST(RovaStringUtf8, PushAndLength) {
    Str s;
    // This value needs three bytes in UTF-8, so one push adds three to the size.
    rova_string_utf8_push(s, 0x20AC);
    EXPECT_EQ(s.text(), "\xE2\x82\xAC");
    rova_string_push_back(s, 'a');
    // Four bytes, but two characters.
    EXPECT_EQ(rova_string_utf8_length(s), 2u);

    // A continuation byte with no lead byte before it makes the whole length fail.
    Str lone("\x80");
    EXPECT_EQ(rova_string_utf8_length(lone), ROVA_STRING_NOT_FOUND);

    // An incomplete sequence at the end is not counted; a broken one inside fails.
    Str truncated("a\xE2\x82");
    EXPECT_EQ(rova_string_utf8_length(truncated), 1u);
    // The literal is split because a hex escape takes in all hex digits that follow, and 'a' is
    // one of them.
    Str broken("\xE2\x82" "a");
    EXPECT_EQ(rova_string_utf8_length(broken), ROVA_STRING_NOT_FOUND);
    Str empty;
    EXPECT_EQ(rova_string_utf8_length(empty), 0u);
}

TEST(RovaStringUtf8, ValuesBeyondUnicodeBecomeReplacementCharacter) {
    // Starts with the first value above the Unicode limit and goes up to the largest 32-bit one.
    // Each is written as U+FFFD, which is the three bytes checked here.
    for(RovaStringUnicodeValue value : {0x110000U, 0x1FFFFFU, 0x200000U, 0xFFFFFFFFU}) {
        Str s;
        rova_string_utf8_push(s, value);
        EXPECT_EQ(s.text(), "\xEF\xBF\xBD") << std::hex << value;
    }
    Str last;
    // The highest valid value still gets its own four-byte encoding, which fixes the limit from
    // the other side.
    rova_string_utf8_push(last, 0x10FFFF);
    EXPECT_EQ(last.text(), "\xF4\x8F\xBF\xBF");
}

TEST(RovaStringUtf8, DecoderTransitions) {
    using S = RovaStringUTF8State;
    const S St = RovaStringUTF8StateStarting, D1 = RovaStringUTF8StateDecoding1, D2 = RovaStringUTF8StateDecoding2,
            D3 = RovaStringUTF8StateDecoding3, E = RovaStringUTF8StateError;
    // One byte per class of leading ones: 0, 1, 2, 3, 4, 5, 8.
    const unsigned char bytes[] = {0x41, 0x80, 0xC3, 0xE2, 0xF0, 0xF8, 0xFF};
    // Rows are the state before the byte, columns the bytes above. A continuation byte, column 1,
    // moves Decoding3 to 2 to 1 and back to Starting. A different byte in the middle of a sequence
    // is an error, and no byte leads out of Error.
    const S table[5][7] = {
        {St, E, D1, D2, D3, E, E},
        {E, St, E, E, E, E, E},
        {E, D1, E, E, E, E, E},
        {E, D2, E, E, E, E, E},
        {E, E, E, E, E, E, E},
    };
    for(int from = 0; from < 5; from++) {
        for(int column = 0; column < 7; column++) {
            // Relies on the states being numbered 0 to 4 in the order of the table rows.
            S state = static_cast<S>(from);
            RovaStringUnicodeValue value = 0;
            rova_string_utf8_decode(static_cast<char>(bytes[column]), &state, &value);
            EXPECT_EQ(state, table[from][column]) << "state " << from << " byte " << std::hex << +bytes[column];
        }
    }
    // Any state above Decoding3 counts as Error.
    S state = static_cast<S>(7);
    RovaStringUnicodeValue value = 0;
    rova_string_utf8_decode('a', &state, &value);
    EXPECT_EQ(state, E);

    // The value is complete whenever the state is back at Starting.
    state = St;
    // The lead byte adds no bits here and the other three add 0x1F, 0x18 and 0 in six-bit steps:
    // 0x1F000 + 0x600 = 0x1F600.
    for(unsigned char byte : {0xF0, 0x9F, 0x98, 0x80}) rova_string_utf8_decode(static_cast<char>(byte), &state, &value);
    EXPECT_EQ(state, St);
    EXPECT_EQ(value, 0x1F600u);
    // A new character replaces the old value; nothing of the previous one is carried over.
    rova_string_utf8_decode('z', &state, &value);
    EXPECT_EQ(value, static_cast<RovaStringUnicodeValue>('z'));
}

// --------------------------------------------------------------------- hash

TEST(RovaStringHash, KnownValues) {
    // Expected values from an independent implementation; lengths cover
    // every mix of 8-byte blocks and 4/2/1-byte tails.
    struct Case {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"", 0x811C1CD9U},
        {"a", 0x3F2855D4U},
        {"ab", 0x6446BCBAU},
        {"abc", 0x56AED2D7U},
        {"abcd", 0x929B4A67U},
        {"abcde", 0x3420B92FU},
        {"abcdef", 0x1A9B0D94U},
        {"abcdefg", 0xC04C1694U},
        {"abcdefgh", 0xF027F373U},
        {"abcdefghi", 0xFB41C84AU},
        {"abcdefghijklmno", 0xA387DCA4U},
        {"abcdefghijklmnop", 0xB6B8D8B4U},
        {"help", 0xB0A84BB3U},
        {"storage", 0x9317085FU},
        {"\xe2\x82\xac\xff", 0xB21FF32EU},
    };
    // The 15-byte text has one full block and a tail of 4 + 2 + 1, the 16-byte one has two blocks
    // and no tail. The last row uses bytes above 0x7F, which must not be treated as negative.
    for(const Case& c : cases) {
        Str s(c.text);
        EXPECT_EQ(rova_string_hash(s), c.hash) << "[" << c.text << "]";
    }
}

// ---------------------------------------------------------- failed checks

TEST(RovaStringDeathTest, OutOfRangeArgumentsAreFailedChecks) {
    Str s("abc");
    Str other("xyz");
    // Index 3 is the position of the closing NUL, which is not part of the text. The empty pattern
    // accepts any output, so just the end of the process is checked.
    EXPECT_DEATH(rova_string_get_char(s, 3), "");
    EXPECT_DEATH(rova_string_set_char(s, 3, 'x'), "");
    // A start of 3, the size, would still be valid; 4 is the first value that is not.
    EXPECT_DEATH(rova_string_search_str(s, "a", 4), "");
    EXPECT_DEATH(rova_string_search_char(s, 'a', 4), "");
    EXPECT_DEATH(rova_string_search_rchar(s, 'a', 4), "");
    EXPECT_DEATH(rova_string_set_n(other, s, 4, 1), "");
    // 2 + 2 reaches one byte past the size of 3.
    EXPECT_DEATH(rova_string_replace_at(s, 2, 2, "x"), "");
    // 1 + SIZE_MAX wraps to 0, so a check on the plain sum would let this through.
    EXPECT_DEATH(rova_string_replace_at(s, 1, SIZE_MAX, "x"), "");
    // A move frees its source, so moving a string onto itself would free the destination too.
    EXPECT_DEATH(rova_string_move(s, s), "");
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests then start the test program anew for the child process instead of carrying on
    // from a bare fork. Set after InitGoogleTest, so it also overrides a style given on the
    // command line.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
