/*
 * Checks the small toolbox helpers for number parsing, hex, argument splitting, paths, hex dumps,
 * value lookup, varints, CRC-32, property output and generated names. Much of it is table driven:
 * a row holds the input and the expected result, and a loop feeds the rows to the function.
 * Outputs are often preset to a marker value, so that a failed call can be shown to leave them
 * alone. Varints and CRC-32 are also compared with Python, by writing the inputs to a scratch
 * folder and matching the printed text line by line. The tests do not depend on each other's
 * results; the clock test needs the kernel fixture, and the last test expects invalid arguments to
 * end the process.
 */
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hal/rova_hal_rtc.h"
#include "lib/toolbox/args.h"
#include "lib/toolbox/crc32_calc.h"
#include "lib/toolbox/hex.h"
#include "lib/toolbox/name_generator.h"
#include "lib/toolbox/path.h"
#include "lib/toolbox/pretty_format.h"
#include "lib/toolbox/property.h"
#include "lib/toolbox/strint.h"
#include "lib/toolbox/value_index.h"
#include "lib/toolbox/varint.h"
#include "rova/core/string.h"
#include "tests/support/kernel_fixture.h"

namespace {

using test_util::random_bytes;
using test_util::run_command;

// Owns one RovaString for a scope.
class Str {
public:
    explicit Str(const char* text = "")
        : string_(rova_string_alloc_set_str(text)) {
    }
    ~Str() {
        rova_string_free(string_);
    }
    // A copy would free the same string twice, so copying is ruled out.
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    // Lets a Str be passed straight to the C functions. The pointer stays owned by this object and
    // must not be freed or kept beyond its scope.
    operator RovaString*() const {
        return string_;
    }
    // Takes the length from the string object instead of searching for the terminator, so a wrong
    // stored size shows up in comparisons.
    std::string text() const {
        return std::string(rova_string_get_cstr(string_), rova_string_size(string_));
    }

private:
    RovaString* string_;
};


// A scratch directory removed at the end of the scope.
class TempDir {
public:
    TempDir() {
        // Has to be a writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/toolbox_test_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        run_command("rm -rf '" + path_ + "'");
    }
    // Writes the bytes and returns the full path. The file goes away with the TempDir, so the
    // object must live until the command that reads it has finished.
    std::string file(const std::string& name, const std::vector<uint8_t>& content) const {
        const std::string full = path_ + "/" + name;
        FILE* f = fopen(full.c_str(), "wb");
        // An empty vector may have a null data pointer, so the write is skipped; opening has
        // already created the empty file.
        if(!content.empty()) fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return full;
    }

private:
    std::string path_;
};


// ------------------------------------------------------------------ strint

struct StrintCase {
    const char* text;
    // 0 infers the base from the prefix: 0x for 16, 0b for 2 and a leading 0 for 8.
    uint8_t base;
    StrintParseError error;
    uint64_t value; // for unsigned cases; signed cases use svalue
    // Counted from the start of the text, including spaces, sign and prefix: "  +42" gives 2 + 1 +
    // 2 = 5.
    size_t consumed;
};

TEST(Strint, Uint32Table) {
    // Parsing stops at the first character that is no digit of the base and succeeds if a digit
    // was read. "0B12" gives 1 after 3 characters, since 2 is no binary digit. "0x1F" in base 10
    // skips the prefix, reads 1 and stops at F. A minus is a sign error for unsigned types even in
    // "-0".
    const StrintCase cases[] = {
        {"  +42", 10, StrintParseNoError, 42, 5},
        {"-1", 10, StrintParseSignError, 0, 0},
        {"-0", 0, StrintParseSignError, 0, 0},
        {"++1", 10, StrintParseSignError, 0, 0},
        {"+-1", 10, StrintParseSignError, 0, 0},
        {"4294967295", 10, StrintParseNoError, 4294967295U, 10},
        {"4294967296", 10, StrintParseOverflowError, 0, 0},
        {"0xFFFFFFFF", 0, StrintParseNoError, 0xFFFFFFFFU, 10},
        {"0x100000000", 0, StrintParseOverflowError, 0, 0},
        {"", 10, StrintParseAbsentError, 0, 0},
        {"   ", 10, StrintParseAbsentError, 0, 0},
        {"abc", 10, StrintParseAbsentError, 0, 0},
        {"0", 10, StrintParseNoError, 0, 1},
        {"0", 0, StrintParseNoError, 0, 1},
        {"09", 0, StrintParseNoError, 0, 1}, // lone '0' of an inferred octal
        {"010", 0, StrintParseNoError, 8, 3},
        {"0x1F", 0, StrintParseNoError, 31, 4},
        {"0X1f", 0, StrintParseNoError, 31, 4},
        {"0b101", 0, StrintParseNoError, 5, 5},
        {"0B12", 0, StrintParseNoError, 1, 3},
        {"0x", 0, StrintParseAbsentError, 0, 0},
        {"0xg", 0, StrintParseAbsentError, 0, 0},
        {"\t\n\v\f\r 7x", 10, StrintParseNoError, 7, 7},
        {"12 34", 10, StrintParseNoError, 12, 2},
        {"zz", 36, StrintParseNoError, 35 * 36 + 35, 2},
        // A prefix whose letter is no digit of the explicit base is skipped...
        {"0x1F", 10, StrintParseNoError, 1, 3},
        {"0x1F", 16, StrintParseNoError, 0x1F, 4},
        {"0b11", 2, StrintParseNoError, 3, 4},
        // ...but one whose letter is a digit of that base belongs to the number.
        {"0b1", 16, StrintParseNoError, 0xB1, 3},
        {"0BAD", 16, StrintParseNoError, 0xBAD, 4},
        {"0b1", 12, StrintParseNoError, 11 * 12 + 1, 3},
        {"0x10", 36, StrintParseNoError, 0 * 46656 + 33 * 1296 + 1 * 36 + 0, 4},
        {"017", 10, StrintParseNoError, 17, 3},
        {"017", 8, StrintParseNoError, 15, 3},
    };
    for(const StrintCase& c : cases) {
        // Marker values: a failed parse must leave both the number and the end pointer as they
        // were.
        uint32_t value = 0xDEADBEEF;
        char* end = nullptr;
        const StrintParseError error = strint_to_uint32(c.text, &end, &value, c.base);
        EXPECT_EQ(error, c.error) << "'" << c.text << "' base " << int(c.base);
        if(c.error == StrintParseNoError && error == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << "'" << c.text << "' base " << int(c.base);
            EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << "'" << c.text << "'";
        } else {
            EXPECT_EQ(value, 0xDEADBEEFU) << "'" << c.text << "' failure must not write";
            EXPECT_EQ(end, nullptr);
        }
    }
}

TEST(Strint, LimitsOfEveryType) {
    struct Case {
        const char* text;
        StrintParseError u16, i16, u32, i32, u64, i64;
    };
    constexpr StrintParseError ok = StrintParseNoError;
    constexpr StrintParseError over = StrintParseOverflowError;
    constexpr StrintParseError sign = StrintParseSignError;
    // For unsigned types a minus wins over the range: "-32769" is a sign error for uint16 but an
    // overflow for int16. The negative limit reaches one further than the positive one, so
    // "-32768" fits int16 while "32768" does not.
    const Case cases[] = {
        {"65535", ok, over, ok, ok, ok, ok},
        {"65536", over, over, ok, ok, ok, ok},
        {"32767", ok, ok, ok, ok, ok, ok},
        {"32768", ok, over, ok, ok, ok, ok},
        {"-32768", sign, ok, sign, ok, sign, ok},
        {"-32769", sign, over, sign, ok, sign, ok},
        {"2147483647", over, over, ok, ok, ok, ok},
        {"2147483648", over, over, ok, over, ok, ok},
        {"-2147483648", sign, over, sign, ok, sign, ok},
        {"-2147483649", sign, over, sign, over, sign, ok},
        {"18446744073709551615", over, over, over, over, ok, over},
        {"18446744073709551616", over, over, over, over, over, over},
        {"9223372036854775807", over, over, over, over, ok, ok},
        {"-9223372036854775808", sign, over, sign, over, sign, ok},
        {"-9223372036854775809", sign, over, sign, over, sign, over},
    };
    for(const Case& c : cases) {
        // Null is allowed for the end pointer and the value; the call then just reports the error
        // code.
        EXPECT_EQ(strint_to_uint16(c.text, nullptr, nullptr, 10), c.u16) << c.text;
        EXPECT_EQ(strint_to_int16(c.text, nullptr, nullptr, 10), c.i16) << c.text;
        EXPECT_EQ(strint_to_uint32(c.text, nullptr, nullptr, 10), c.u32) << c.text;
        EXPECT_EQ(strint_to_int32(c.text, nullptr, nullptr, 10), c.i32) << c.text;
        EXPECT_EQ(strint_to_uint64(c.text, nullptr, nullptr, 10), c.u64) << c.text;
        EXPECT_EQ(strint_to_int64(c.text, nullptr, nullptr, 10), c.i64) << c.text;
    }

    // The table compares error codes only, so the values at the negative limits are checked here,
    // where the magnitude does not fit the positive range of the type.
    int16_t i16 = 0;
    ASSERT_EQ(strint_to_int16("-32768", nullptr, &i16, 10), StrintParseNoError);
    EXPECT_EQ(i16, INT16_MIN);
    int32_t i32 = 0;
    // The sign stands before the prefix, and the base is still inferred as 16.
    ASSERT_EQ(strint_to_int32("-0x80000000", nullptr, &i32, 0), StrintParseNoError);
    EXPECT_EQ(i32, INT32_MIN);
    int64_t i64 = 0;
    ASSERT_EQ(strint_to_int64("-9223372036854775808", nullptr, &i64, 10), StrintParseNoError);
    EXPECT_EQ(i64, INT64_MIN);
    ASSERT_EQ(strint_to_int64("-12", nullptr, &i64, 10), StrintParseNoError);
    EXPECT_EQ(i64, -12);
    uint64_t u64 = 0;
    ASSERT_EQ(strint_to_uint64("0xFFFFFFFFFFFFFFFF", nullptr, &u64, 0), StrintParseNoError);
    EXPECT_EQ(u64, UINT64_MAX);
    uint16_t u16 = 0;
    // Octal 177777 is 32768 + 7 * 4681 = 65535, the largest uint16.
    ASSERT_EQ(strint_to_uint16("0177777", nullptr, &u16, 0), StrintParseNoError);
    EXPECT_EQ(u16, 0xFFFF);
}

// -------------------------------------------------------------------- hex

TEST(Hex, NibblesAndPairs) {
    const char valid[] = "0123456789abcdefABCDEF";
    for(const char* p = valid; *p; p++) {
        uint8_t nibble = 0xFF;
        EXPECT_TRUE(hex_char_to_hex_nibble(*p, &nibble)) << *p;
        // strtoul on the single character serves as the independent reference for both cases of
        // letters.
        EXPECT_EQ(nibble, strtoul(std::string(1, *p).c_str(), nullptr, 16)) << *p;
    }
    // Includes the direct neighbours of the valid ranges: '/' and ':' around the digits, '@' and
    // 'G' around the capitals, '`' and 'g' around the small letters. An off-by-one in a range
    // check would accept one of them.
    for(char c : {'g', 'G', ' ', '\0', '/', ':', '@', '`', 'x'}) {
        uint8_t nibble = 0x55;
        EXPECT_FALSE(hex_char_to_hex_nibble(c, &nibble)) << int(c);
        EXPECT_EQ(nibble, 0x55);
    }
    uint8_t byte = 0;
    EXPECT_TRUE(hex_char_to_uint8('a', 'F', &byte));
    EXPECT_EQ(byte, 0xAF);
    // The first character is fine here; a bad second one is enough to refuse the pair.
    EXPECT_FALSE(hex_char_to_uint8('a', 'z', &byte));
}

TEST(Hex, CharsToBytes) {
    struct Case {
        const char* text;
        size_t capacity;
        bool result;
        // Bytes expected at the start of the buffer, also when the result is false: "0aXY12" fails
        // at XY but has already stored 0x0A.
        std::vector<uint8_t> written;
    };
    const Case cases[] = {
        {"", 4, false, {}},
        {"A", 4, false, {}},
        {"0aFf", 4, true, {0x0A, 0xFF}},
        {"0aF", 4, true, {0x0A}}, // a trailing half pair is not converted
        {"0aXY12", 4, false, {0x0A}},
        {"01020304", 4, true, {1, 2, 3, 4}},
        // Bounded: one complete pair more than fits is refused, and nothing past the end is written.
        {"0102030405", 4, false, {1, 2, 3, 4}},
        {"01020304A", 4, true, {1, 2, 3, 4}},
        {"01", 0, false, {}},
    };
    for(const Case& c : cases) {
        uint8_t buffer[8];
        // The buffer is larger than any capacity in the table, so the bytes from the capacity
        // onward must keep the fill value.
        memset(buffer, 0xEE, sizeof(buffer));
        EXPECT_EQ(hex_chars_to_uint8_bounded(c.text, buffer, c.capacity), c.result) << c.text;
        for(size_t i = 0; i < c.written.size(); i++)
            EXPECT_EQ(buffer[i], c.written[i]) << c.text << " byte " << i;
        for(size_t i = c.capacity; i < sizeof(buffer); i++)
            EXPECT_EQ(buffer[i], 0xEE) << c.text << " wrote past the end at " << i;
    }
    // This variant takes no capacity, so the caller's buffer has to hold half as many bytes as
    // there are characters: 6 characters fill these 3.
    uint8_t buffer[3] = {};
    EXPECT_TRUE(hex_chars_to_uint8("c0ffee", buffer));
    EXPECT_EQ(buffer[0], 0xC0);
    EXPECT_EQ(buffer[2], 0xEE);
}

TEST(Hex, Uint64) {
    struct Case {
        const char* text;
        bool result;
        uint64_t value;
    };
    // Exactly 16 digits are required; both fewer and more are refused. The first pair is the most
    // significant byte.
    const Case cases[] = {
        {"0123456789ABCDEF", true, 0x0123456789ABCDEFULL},
        {"ffffffffffffffff", true, UINT64_MAX},
        {"0000000000000000", true, 0},
        {"0123456789ABCDE", false, 0},
        {"0123456789ABCDEF0", false, 0},
        {"0123456789ABCDEF0123456789", false, 0}, // would overflow an 8-byte buffer unbounded
        {"0123456789ABCDEG", false, 0},
        {"", false, 0},
    };
    for(const Case& c : cases) {
        // A refused text must leave this value in place.
        uint64_t value = 42;
        EXPECT_EQ(hex_chars_to_uint64(c.text, &value), c.result) << c.text;
        EXPECT_EQ(value, c.result ? c.value : 42U) << c.text;
    }
}

TEST(Hex, BytesToChars) {
    const uint8_t bytes[] = {0x01, 0xAB, 0xF0};
    uint8_t out[8];
    memset(out, '#', sizeof(out));
    // The last argument counts hex characters, not bytes: 6 characters use 3 bytes. The '#' behind
    // them shows that no terminator is added.
    uint8_to_hex_chars(bytes, out, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "01ABF0##");
    memset(out, '#', sizeof(out));
    uint8_to_hex_chars(bytes, out, 3); // odd length: high nibble of the second byte only
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "01A#####");
}

// ------------------------------------------------------------------- args

TEST(Args, WordsAndTrimming) {
    // 5 + 2 + 6 letters and spaces plus three control characters make the 16 checked below.
    Str args("first  second\t\r\n");
    Str word;
    EXPECT_EQ(args_get_first_word_length(args), 5U);
    EXPECT_EQ(args_length(args), 16U);
    ASSERT_TRUE(args_read_string_and_trim(args, word));
    EXPECT_EQ(word.text(), "first");
    // Taking a word also removes the whitespace around what is left, so both the double space and
    // the line end are gone.
    EXPECT_EQ(std::string(rova_string_get_cstr(args)), "second");
    ASSERT_TRUE(args_read_string_and_trim(args, word));
    EXPECT_EQ(word.text(), "second");
    EXPECT_EQ(args_length(args), 0U);
    // Nothing is left to read: the call fails and the word keeps its last content.
    EXPECT_FALSE(args_read_string_and_trim(args, word));
    EXPECT_EQ(word.text(), "second");

    // A leading space means that the first word is empty, which is a failure; the arguments are
    // not trimmed on that path.
    Str leading_space(" x");
    EXPECT_FALSE(args_read_string_and_trim(leading_space, word));
    EXPECT_EQ(leading_space.text(), " x");
}

TEST(Args, ProbablyQuoted) {
    struct Case {
        const char* args;
        bool result;
        const char* word;
        const char* rest;
    };
    // Quotes are dropped and the text between them may hold spaces or be empty. The closing quote
    // ends the word even without a space after it, as in "a"b c. An opening quote without a
    // partner fails and changes neither string.
    const Case cases[] = {
        {"\"/ext/my file.txt\" next", true, "/ext/my file.txt", "next"},
        {"\"\" next", true, "", "next"},
        {"\"unterminated next", false, "old", "\"unterminated next"},
        {"plain next", true, "plain", "next"},
        {"\"", true, "\"", ""}, // one character: read as a plain word
        {"\"a\"b c", true, "a", "b c"},
    };
    for(const Case& c : cases) {
        Str args(c.args);
        Str word("old");
        EXPECT_EQ(args_read_probably_quoted_string_and_trim(args, word), c.result) << c.args;
        EXPECT_EQ(word.text(), c.word) << c.args;
        EXPECT_EQ(args.text(), c.rest) << c.args;
    }
}

TEST(Args, IntegersAndFloats) {
    struct IntCase {
        const char* args;
        bool result;
        int value;
        const char* rest;
    };
    // The whole first word is removed on success, even if the number covers just part of it:
    // "12abc next" gives 12 and leaves "next". On failure the arguments and the value stay as they
    // were.
    const IntCase int_cases[] = {
        {"42 rest", true, 42, "rest"},
        {"-2147483648", true, INT32_MIN, ""},
        {"2147483648 x", false, 0, "2147483648 x"},
        {"12abc next", true, 12, "next"},
        {"abc", false, 0, "abc"},
        {"", false, 0, ""},
        {" 5", false, 0, " 5"}, // empty first word
    };
    for(const IntCase& c : int_cases) {
        Str args(c.args);
        int value = -7;
        EXPECT_EQ(args_read_int_and_trim(args, &value), c.result) << c.args;
        EXPECT_EQ(value, c.result ? c.value : -7) << c.args;
        EXPECT_EQ(args.text(), c.rest) << c.args;
    }

    Str args("1.25 2e3 x");
    float value = 0;
    ASSERT_TRUE(args_read_float_and_trim(args, &value));
    EXPECT_FLOAT_EQ(value, 1.25f);
    ASSERT_TRUE(args_read_float_and_trim(args, &value));
    EXPECT_FLOAT_EQ(value, 2000.0f);
    value = 9;
    // "x" is no number, so the earlier 9 and the remaining text must survive.
    EXPECT_FALSE(args_read_float_and_trim(args, &value));
    EXPECT_EQ(value, 9.0f);
    EXPECT_EQ(args.text(), "x");
}

TEST(Args, HexBytes) {
    uint8_t bytes[3] = {};
    Str good("a1B2c3 rest");
    EXPECT_TRUE(args_read_hex_bytes(good, bytes, 3));
    EXPECT_EQ(bytes[0], 0xA1);
    EXPECT_EQ(bytes[1], 0xB2);
    EXPECT_EQ(bytes[2], 0xC3);
    // Unlike the readers that trim, this one leaves the arguments untouched.
    EXPECT_EQ(good.text(), "a1B2c3 rest");
    // The first word has to hold exactly two characters per byte, here 6. "a1 b2c3" fails because
    // its first word has just 2, and "a1b2c3d4" because it has 8.
    for(const char* bad : {"a1b2", "a1b2c3d4", "a1b2cz", "", "a1 b2c3"}) {
        Str args(bad);
        EXPECT_FALSE(args_read_hex_bytes(args, bytes, 3)) << bad;
    }
}

TEST(Args, Duration) {
    struct Case {
        const char* args;
        // Used when the text has no unit of its own; with null, a bare number means milliseconds.
        const char* default_unit;
        bool result;
        uint32_t value;
    };
    // The result is in milliseconds and has to fit 32 bits. 1193h is 1193 * 3600000 = 4294800000
    // and fits, while 1194h is 4298400000 and does not. Units may be written in capitals, as 3M
    // for 180000. A unit in the text wins over the default, so "250ms" stays 250 with "h". Halves
    // round up: 2.5 gives 3.
    const Case cases[] = {
        {"1.5s", nullptr, true, 1500},
        {"2", "s", true, 2000},
        {"2", nullptr, true, 2},
        {"250ms", "h", true, 250},
        {"3M", nullptr, true, 180000},
        {"1.5H", nullptr, true, 5400000},
        {"0.5", nullptr, true, 1}, // rounded to the nearest millisecond
        {"0.4", nullptr, true, 0},
        {"1.5", nullptr, true, 2},
        {"2.5", nullptr, true, 3},
        {"4294967295", nullptr, true, 4294967295U},
        {"4294967.295s", nullptr, true, 4294967295U},
        {"4294967296", nullptr, false, 0},
        {"4294967.296s", nullptr, false, 0},
        {"1193h", nullptr, true, 4294800000U},
        {"1194h", nullptr, false, 0},
        {"5 s", nullptr, false, 0}, // the unit is " s"
        {"5sec", nullptr, false, 0},
        {"5", "days", false, 0},
        {"-1", nullptr, false, 0},
        {"", nullptr, false, 0},
        {"s", nullptr, false, 0},
        {"1e400", nullptr, false, 0},
        {"nan", nullptr, false, 0},
        {"NAN(123)s", nullptr, false, 0},
        {"inf", nullptr, false, 0},
        {"infinity", "s", false, 0},
        {"-inf", nullptr, false, 0},
    };
    for(const Case& c : cases) {
        Str args(c.args);
        uint32_t value = 77;
        EXPECT_EQ(args_read_duration(args, &value, c.default_unit), c.result) << c.args;
        EXPECT_EQ(value, c.result ? c.value : 77U) << c.args;
        // The text is only read, on success as well as on failure.
        EXPECT_EQ(args.text(), c.args);
    }
}

// ------------------------------------------------------------------- path

TEST(Path, CleanupAppendConcat) {
    struct Case {
        const char* path;
        const char* suffix;
        const char* result;
    };
    // Surrounding whitespace goes first, then the slashes at the joint and at the end, and one
    // slash is put between the parts. Whitespace uncovered by removing a slash stays: " / x / "
    // becomes "/ x /" and then " x ", which gives "/ext/ x ". An empty suffix still leaves the
    // joining slash.
    const Case cases[] = {
        {"dir/", "/file/", "dir/file"},
        {" /ext/apps// \n", " \tname.txt ", "/ext/apps/name.txt"},
        {"", "file", "/file"},
        {"/", "file", "/file"},
        {"/ext", "", "/ext/"},
        {"/ext", "a/b/", "/ext/a/b"},
        {"/ext", " / x / ", "/ext/ x "},
    };
    for(const Case& c : cases) {
        Str path(c.path);
        path_append(path, c.suffix);
        EXPECT_EQ(path.text(), c.result) << c.path << " + " << c.suffix;
        // The old content has to be replaced, not extended.
        Str out("junk");
        path_concat(c.path, c.suffix, out);
        EXPECT_EQ(out.text(), c.result) << c.path << " + " << c.suffix;
    }
    Str path("  /a/b///  ");
    path_cleanup(path);
    EXPECT_EQ(path.text(), "/a/b");
    // The root consists of slashes alone, so cleaning it leaves an empty string; appending "file"
    // then gives "/file" again.
    Str root("///");
    path_cleanup(root);
    EXPECT_EQ(root.text(), "");
}

TEST(Path, Extraction) {
    struct Case {
        const char* path;
        const char* no_ext; // path_extract_filename_no_ext
        const char* filename; // path_extract_filename, trim_ext false
        const char* filename_trim; // trim_ext true
        const char* ext; // path_extract_extension, "<none>" when not written
        const char* basename;
        const char* dirname;
    };
    // The last dot of the last component decides, so dir.d/file has no extension. For ".hidden"
    // the variants differ: the one without extension gives "", while trimming keeps the whole
    // name. A path without a slash is its own dirname. For "/ext/dir/" the filename is empty, but
    // the basename skips the final slash and gives "dir".
    const Case cases[] = {
        {"/ext/dir/a.tar.gz", "a.tar", "a.tar.gz", "a.tar", ".gz", "a.tar.gz", "/ext/dir"},
        {"/ext/.hidden", "", ".hidden", ".hidden", ".hidden", ".hidden", "/ext"},
        {"/ext/dir.d/file", "file", "file", "file", "<none>", "file", "/ext/dir.d"},
        {"/ext/file.", "file", "file.", "file", ".", "file.", "/ext"},
        {"file.txt", "file", "file.txt", "file", ".txt", "file.txt", "file.txt"},
        {"/file.txt", "file", "file.txt", "file", ".txt", "file.txt", ""},
        {"/ext/dir/", "", "", "", "<none>", "dir", "/ext"},
        {"", "", "", "", "<none>", "", ""},
    };
    for(const Case& c : cases) {
        // The same string is reused for the calls below, so each of them must overwrite the result
        // before it.
        Str out("junk");
        path_extract_filename_no_ext(c.path, out);
        EXPECT_EQ(out.text(), c.no_ext) << c.path;
        Str path(c.path);
        path_extract_filename(path, out, false);
        EXPECT_EQ(out.text(), c.filename) << c.path;
        path_extract_filename(path, out, true);
        EXPECT_EQ(out.text(), c.filename_trim) << c.path;
        // Stays as it is when the name has no extension, since the function then writes nothing.
        char ext[16] = "<none>";
        path_extract_extension(path, ext, sizeof(ext));
        EXPECT_STREQ(ext, c.ext) << c.path;
        path_extract_basename(c.path, out);
        EXPECT_EQ(out.text(), c.basename) << c.path;
        path_extract_dirname(c.path, out);
        EXPECT_EQ(out.text(), c.dirname) << c.path;
    }

    Str path("/ext/archive.longextension");
    // Room for four characters and the terminator, so ".longextension" is cut to ".lon".
    char ext[5];
    memset(ext, '#', sizeof(ext));
    path_extract_extension(path, ext, sizeof(ext));
    EXPECT_STREQ(ext, ".lon");
}

TEST(Path, OnlyAscii) {
    // Null is an accepted input here and counts as not plain.
    EXPECT_FALSE(path_contains_only_ascii(nullptr));
    EXPECT_TRUE(path_contains_only_ascii("/ext/plain name (1).txt"));
    EXPECT_TRUE(path_contains_only_ascii("/ext/dir:odd/name.txt")); // only the last component counts
    EXPECT_TRUE(path_contains_only_ascii("/ext/"));
    // Besides the reserved punctuation, the list holds a two-byte UTF-8 letter, a tab and the
    // delete character 0x7F.
    for(const char* bad : {"/ext/a\\b", "/ext/a<b", "/ext/a>b", "/ext/a*b", "/ext/a|b", "/ext/a\"b", "/ext/a:b",
                           "/ext/a?b", "/ext/caf\xc3\xa9", "/ext/tab\there", "/ext/del\x7f"}) {
        EXPECT_FALSE(path_contains_only_ascii(bad)) << bad;
    }
}

// --------------------------------------------------------------- hex dump

TEST(PrettyFormat, CanonicalLayout) {
    struct Case {
        std::vector<uint8_t> data;
        size_t places;
        const char* prefix;
        std::string expected;
    };
    // A line shows the bytes, a bar and the characters, with a dot for anything outside 0x20 to
    // 0x7E. A short last line is padded by three spaces for each absent byte, which keeps the bars
    // aligned: two bytes in four places get six more. The prefix opens each line, and no line
    // break follows the last one.
    const Case cases[] = {
        {{0x41, 0x42, 0x01, 0x43}, 4, nullptr, "41 42 01 43 |A B . C"},
        {{0x41, 0x42}, 4, nullptr, "41 42       |A B"},
        {{0x20, 0x7E, 0x7F, 0x1F, 0xFF}, 2, "> ", "> 20 7E |  ~\n> 7F 1F |. .\n> FF    |."},
        {{0x30, 0x31, 0x32, 0x33}, 2, nullptr, "30 31 |0 1\n32 33 |2 3"},
        {{}, 4, nullptr, ""},
    };
    for(const Case& c : cases) {
        Str result;
        pretty_format_bytes_hex_canonical(result, c.places, c.prefix, c.data.data(), c.data.size());
        EXPECT_EQ(result.text(), c.expected);
    }

    // Appends, and shows only the first 256 bytes of a larger buffer.
    std::vector<uint8_t> big(300);
    for(size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<uint8_t>(i);
    Str result("head:");
    pretty_format_bytes_hex_canonical(result, 16, nullptr, big.data(), big.size());
    std::string expected = "head:";
    // Builds 16 lines of 16 bytes, the 256 that are shown of the 300.
    for(size_t line = 0; line < 16; line++) {
        for(size_t i = 0; i < 16; i++) {
            char hex[4];
            snprintf(hex, sizeof(hex), "%02X ", unsigned(line * 16 + i));
            expected += hex;
        }
        expected += '|';
        for(size_t i = 0; i < 16; i++) {
            const uint8_t byte = static_cast<uint8_t>(line * 16 + i);
            expected += (byte >= 32 && byte <= 126) ? char(byte) : '.';
            // Byte 255 gets no separator, because the line break before the notice is part of the
            // text added below.
            if(line * 16 + i != 255) expected += (i == 15) ? '\n' : ' ';
        }
    }
    expected += "\n(Data is too big. Showing only the first 256 bytes.)";
    EXPECT_EQ(result.text(), expected);

    Str exact;
    pretty_format_bytes_hex_canonical(exact, 16, nullptr, big.data(), 256);
    // A buffer of exactly 256 bytes gets no notice. The expected text is the one above without the
    // 5 characters of "head:" and without the notice.
    EXPECT_EQ(exact.text(), expected.substr(5, expected.find("\n(Data") - 5));
}

// ------------------------------------------------------------ value index

TEST(ValueIndex, FirstMatchOrZero) {
    // The value 7 occurs twice and the lower index wins. Index 0 is also the answer for a value
    // that is not found, so callers cannot tell the two apart.
    const int32_t ints[] = {-5, 0, 7, 7};
    EXPECT_EQ(value_index_int32(7, ints, 4), 2U);
    EXPECT_EQ(value_index_int32(-5, ints, 4), 0U);
    EXPECT_EQ(value_index_int32(8, ints, 4), 0U);
    // The last value does not fit int32, so it would reveal a signed conversion.
    const uint32_t uints[] = {10, 20, 4000000000U};
    EXPECT_EQ(value_index_uint32(4000000000U, uints, 3), 2U);
    EXPECT_EQ(value_index_uint32(30, uints, 3), 0U);
    const bool bools[] = {false, true};
    EXPECT_EQ(value_index_bool(true, bools, 2), 1U);
    EXPECT_EQ(value_index_bool(true, bools, 1), 0U);
    // Floats match within a tolerance that grows with the value: 99 is taken for 100, a distance
    // of 1, while 1.02 is not taken for 1.0, a distance of 0.02.
    const float floats[] = {0.0f, 0.5f, 1.0f, 100.0f};
    EXPECT_EQ(value_index_float(1.0f, floats, 4), 2U);
    EXPECT_EQ(value_index_float(0.995f, floats, 4), 2U);
    EXPECT_EQ(value_index_float(1.02f, floats, 4), 0U);
    EXPECT_EQ(value_index_float(99.0f, floats, 4), 3U);
    EXPECT_EQ(value_index_float(0.0f, floats, 4), 0U);
    EXPECT_EQ(value_index_float(0.5f, floats, 4), 1U);
    EXPECT_EQ(value_index_float(0.5f, floats, 0), 0U);
}

// ----------------------------------------------------------------- varint

// Each row packs to exactly its bytes, reports that length and unpacks back.
template <typename Table, typename Pack, typename Length, typename Unpack>
void check_varint_table(const Table& rows, Pack pack, Length length, Unpack unpack) {
    for(const auto& c : rows) {
        uint8_t out[8] = {};
        // Has to stop the test on a mismatch, because the next line reads as many bytes as the row
        // expects.
        ASSERT_EQ(pack(c.value, out), c.bytes.size()) << c.value;
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes) << c.value;
        EXPECT_EQ(length(c.value), c.bytes.size()) << c.value;
        // decltype of a member gives its declared type, so this variable is writable although the
        // row is const.
        decltype(c.value) back = 0;
        EXPECT_EQ(unpack(&back, c.bytes.data(), c.bytes.size()), c.bytes.size());
        EXPECT_EQ(back, c.value);
    }
}

TEST(Varint, HandVectors) {
    struct Case {
        uint32_t value;
        std::vector<uint8_t> bytes;
    };
    // Seven bits go into a byte, lowest first, and the top bit says that more follow. 300 has the
    // low bits 0x2C, stored as 0xAC, and 300 >> 7 = 2 as the second byte. The rows sit on both
    // sides of the points where the length grows, up to five bytes.
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0x10000000, {0x80, 0x80, 0x80, 0x80, 0x01}},
        {UINT32_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    check_varint_table(cases, varint_uint32_pack, varint_uint32_length, varint_uint32_unpack);

    struct SignedCase {
        int32_t value;
        std::vector<uint8_t> bytes;
    };
    // Signed values are mapped to 0, -1, 1, -2 and so on before packing, so small negative numbers
    // stay short: -64 becomes 127 and takes one byte, 64 becomes 128 and takes two.
    const SignedCase signed_cases[] = {
        {0, {0x00}},
        {-1, {0x01}},
        {1, {0x02}},
        {-2, {0x03}},
        {-64, {0x7F}},
        {64, {0x80, 0x01}},
        {INT32_MAX, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
        {INT32_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    check_varint_table(signed_cases, varint_int32_pack, varint_int32_length, varint_int32_unpack);
}

TEST(Varint, UnpackEdges) {
    // Only the bytes of the first value are used.
    const uint8_t two[] = {0xAC, 0x02, 0x05};
    uint32_t value = 0;
    EXPECT_EQ(varint_uint32_unpack(&value, two, sizeof(two)), 2U);
    EXPECT_EQ(value, 300U);
    // A value that runs past the input is no value: nothing used, nothing written.
    value = 99;
    // With a length of 1 the input ends after 0xAC, whose top bit promises another byte.
    EXPECT_EQ(varint_uint32_unpack(&value, two, 1), 0U);
    EXPECT_EQ(value, 99U);
    EXPECT_EQ(varint_uint32_unpack(&value, two, 0), 0U);
    int32_t signed_value = 99;
    EXPECT_EQ(varint_int32_unpack(&signed_value, two, 1), 0U);
    EXPECT_EQ(signed_value, 99);
    // Ten bytes, as protobuf writes a negative int32: the bits beyond 32 are dropped.
    const uint8_t wide[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    // The full ten bytes are reported as used, so a reader continues behind the value even though
    // the upper bits are dropped.
    EXPECT_EQ(varint_uint32_unpack(&value, wide, sizeof(wide)), 10U);
    EXPECT_EQ(value, UINT32_MAX);
}

TEST(Varint, AgainstProtobufEncoder) {
    NIMBAL_REQUIRE_PEER(run_command("/usr/bin/python3 -c 'import google.protobuf' 2>/dev/null && echo yes") == "yes\n",
                        "python3-protobuf");
    // A fixed seed, so that a failure repeats with the same values.
    std::mt19937 generator(7);
    std::vector<uint32_t> values = {0, 1, 127, 128, 300, UINT32_MAX, 0x80000000U};
    // The random shift by 0 to 31 bits brings in small numbers as well, so short encodings are
    // covered too.
    for(int i = 0; i < 200; i++)
        values.push_back(generator() >> (generator() % 32));
    // For each input line the script prints the plain varint and the zigzag one. Values from 2^31
    // up are turned negative by subtracting 2^32, which matches the cast to int32_t in the loop
    // below.
    std::string script =
        "from google.protobuf.internal import encoder, wire_format\n"
        "import sys\n"
        "for line in sys.stdin:\n"
        "    v = int(line)\n"
        "    s = v - (1 << 32) if v >= (1 << 31) else v\n"
        "    print(encoder._VarintBytes(v).hex(), encoder._VarintBytes(wire_format.ZigZagEncode(s)).hex())\n";
    TempDir dir;
    const std::string script_path = dir.file("oracle.py", std::vector<uint8_t>(script.begin(), script.end()));
    std::string input;
    for(uint32_t v : values)
        input += std::to_string(v) + "\n";
    const std::string input_path = dir.file("values.txt", std::vector<uint8_t>(input.begin(), input.end()));
    const std::string output = run_command("/usr/bin/python3 " + script_path + " < " + input_path);

    // Rebuilds the script's output in the same format, with lowercase hex as Python's hex() prints
    // it. For 300 the line is "ac02 d804", because zigzag turns 300 into 600.
    std::string expected;
    for(uint32_t v : values) {
        uint8_t plain[8];
        uint8_t zigzag[8];
        const size_t plain_size = varint_uint32_pack(v, plain);
        const size_t zigzag_size = varint_int32_pack(static_cast<int32_t>(v), zigzag);
        char hex[4];
        for(size_t i = 0; i < plain_size; i++) {
            snprintf(hex, sizeof(hex), "%02x", plain[i]);
            expected += hex;
        }
        expected += ' ';
        for(size_t i = 0; i < zigzag_size; i++) {
            snprintf(hex, sizeof(hex), "%02x", zigzag[i]);
            expected += hex;
        }
        expected += '\n';
    }
    EXPECT_EQ(output, expected);
}

// ----------------------------------------------------------------- CRC-32

TEST(Crc32, CheckValue) {
    // The usual check value of CRC-32 for the nine digits.
    EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926U);
    // Null is fine when the length is zero, and a call without data returns the running value it
    // was given.
    EXPECT_EQ(crc32_calc_buffer(0, nullptr, 0), 0U);
    EXPECT_EQ(crc32_calc_buffer(0x12345678U, "", 0), 0x12345678U);
}

TEST(Crc32, AgainstZlib) {
    TempDir dir;
    // Covers the empty file, a single byte, both sides of 512 and a large buffer.
    const size_t sizes[] = {0, 1, 511, 512, 513, 100000};
    std::vector<std::vector<uint8_t>> buffers;
    std::string paths;
    for(size_t i = 0; i < ROVA_COUNT_OF(sizes); i++) {
        buffers.push_back(random_bytes(sizes[i], static_cast<uint32_t>(1000 + i)));
        // The paths are passed in the order of the buffers, since the continued values depend on
        // the sequence.
        paths += " " + dir.file("buffer" + std::to_string(i), buffers.back());
    }
    // zlib's value of each whole buffer, and of each buffer continued from the previous one's.
    const std::string output = run_command(
        "/usr/bin/python3 -c \"import sys, zlib\n"
        "prev = 0\n"
        "for p in sys.argv[1:]:\n"
        "    d = open(p, 'rb').read()\n"
        "    print(zlib.crc32(d), zlib.crc32(d, prev))\n"
        "    prev = zlib.crc32(d)\n\"" +
        paths);
    std::string expected;
    uint32_t previous = 0;
    for(const std::vector<uint8_t>& buffer : buffers) {
        const uint32_t whole = crc32_calc_buffer(0, buffer.data(), buffer.size());
        const uint32_t continued = crc32_calc_buffer(previous, buffer.data(), buffer.size());
        expected += std::to_string(whole) + " " + std::to_string(continued) + "\n";
        // Carries on the value of the whole buffer, not the continued one, just as the script sets
        // prev.
        previous = whole;
    }
    EXPECT_EQ(output, expected);

    // Splitting anywhere gives the same running value as one pass.
    const std::vector<uint8_t>& big = buffers.back();
    const uint32_t one_pass = crc32_calc_buffer(0, big.data(), big.size());
    // Feeding the first result into the second call has to bridge the split. The ends matter too:
    // split 0 starts with an empty part, and 99999 leaves one byte for the second call.
    for(size_t split : {size_t(0), size_t(1), size_t(511), size_t(512), size_t(513), size_t(99999)}) {
        const uint32_t first = crc32_calc_buffer(0, big.data(), split);
        EXPECT_EQ(crc32_calc_buffer(first, big.data() + split, big.size() - split), one_pass) << split;
    }
}

// ------------------------------------------------------------- properties

struct PropertyCapture {
    std::vector<std::string> lines;
    // Static, so that it can serve as a plain C callback; the object arrives through the context
    // pointer. Key and value are copied into a new string at once, because the caller reuses its
    // buffers for the next property.
    static void out(const char* key, const char* value, bool last, void* context) {
        static_cast<PropertyCapture*>(context)->lines.push_back(
            std::string(key) + "=" + value + (last ? " (last)" : ""));
    }
};

TEST(Property, KeysAndValues) {
    Str key;
    Str value;
    PropertyCapture capture;
    // The key and value strings are work space that the calls fill in turn. The initial separator
    // is '.', and the last field is the context handed to the callback.
    PropertyValueContext ctx = {key, value, PropertyCapture::out, '.', false, &capture};
    // The number after the format says how many key parts follow; the arguments behind them belong
    // to the format. Here two parts give "firmware.version", and 1 and 5 give "1.05".
    property_value_out(&ctx, "%d.%02d", 2, "firmware", "version", 1, 5);
    // Without a format, the argument after the key parts is taken as the value itself.
    property_value_out(&ctx, nullptr, 3, "hardware", "radio", "name", "stack");
    ctx.sep = '_';
    ctx.last = true;
    property_value_out(&ctx, "%s-%u", 1, "build", "abc", 7U);
    // With zero key parts the first argument already belongs to the format, and the key is
    // reported empty.
    property_value_out(&ctx, "%s", 0, "empty key");
    const std::vector<std::string> expected = {
        "firmware.version=1.05",
        "hardware.radio.name=stack",
        "build=abc-7 (last)",
        "=empty key (last)",
    };
    EXPECT_EQ(capture.lines, expected);
}

// --------------------------------------------------------- name generator

TEST(NameGenerator, RandomNamesFollowRand) {
    for(unsigned seed : {1U, 2U, 3U, 12345U}) {
        srand(seed);
        // The order of the two draws matters: the left word is picked first, and swapping them
        // would give other names for the same seed.
        const int left = rand() % 20;
        const int right = rand() % 12;
        std::string expected = std::string(name_generator_left[left]) + "_" + name_generator_right[right];
        // Subtracting 32 makes a small ASCII letter a capital, 'a' (97) to 'A' (65), so the words
        // on the left must start with a small letter.
        expected[0] = static_cast<char>(expected[0] - 32);

        // Seeding again replays the same draws for the function under test.
        srand(seed);
        char name[64];
        name_generator_make_random(name, sizeof(name));
        EXPECT_EQ(std::string(name), expected) << seed;

        srand(seed);
        // Holds four characters and the terminator, so the name is cut to the first four.
        char small[5];
        name_generator_make_random(small, sizeof(small));
        EXPECT_EQ(std::string(small), expected.substr(0, 4)) << seed;
    }
    EXPECT_STREQ(name_generator_left[0], "ancient");
    EXPECT_STREQ(name_generator_left[19], "untold");
    EXPECT_STREQ(name_generator_right[11], "port");
}

TEST(NameGenerator, TinyBuffersKeepTheirTerminator) {
    char one[2] = {'x', 'y'};
    // One byte has room for just the terminator, and the 'y' behind it must survive. With size 0
    // below, not even the terminator may be written.
    name_generator_make_random(one, 1);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(one[1], 'y');
    char untouched = 'z';
    name_generator_make_random(&untouched, 0);
    EXPECT_EQ(untouched, 'z');
}

TEST(NameGenerator, DetailedAndAuto) {
    kernel_test_run([] {
        DateTime datetime = {};
        datetime.year = 2024;
        datetime.month = 3;
        datetime.day = 9;
        datetime.hour = 7;
        datetime.minute = 5;
        datetime.second = 59;
        datetime.weekday = 6;
        rova_hal_rtc_set_datetime(&datetime);

        char name[64];
        name_generator_make_detailed(name, sizeof(name), "Shot");
        // Date and time are padded with zeros, and the seconds are left out.
        EXPECT_STREQ(name, "Shot-2024_03_09-07_05");
        // Eight bytes keep the first 7 characters and the terminator.
        char short_name[8];
        name_generator_make_detailed(short_name, sizeof(short_name), "Shot");
        EXPECT_STREQ(short_name, "Shot-20");

        // The flag in the clock's settings decides which kind of name the automatic variant makes.
        rova_hal_rtc_set_flag(RovaHalRtcFlagDetailedFilename);
        name_generator_make_auto(name, sizeof(name), "Auto");
        EXPECT_STREQ(name, "Auto-2024_03_09-07_05");
        // Clearing the flag switches to random names, recognised below by an underscore and the
        // absence of the dash that follows the prefix in the detailed form.
        rova_hal_rtc_reset_flag(RovaHalRtcFlagDetailedFilename);
        name_generator_make_auto(name, sizeof(name), "Auto");
        EXPECT_EQ(strchr(name, '-'), nullptr);
        EXPECT_NE(strchr(name, '_'), nullptr);
    });
}

// ----------------------------------------------------------- failed checks

TEST(ToolboxDeathTest, NullArgumentsAreFailedChecks) {
    // A death test runs its statement in a child process, so this string is not changed by the
    // calls below. The empty pattern accepts whatever is printed; what counts is that the process
    // ends.
    Str s("x");
    EXPECT_DEATH(strint_to_uint32(nullptr, nullptr, nullptr, 10), "");
    // Bases go up to 36, the ten digits plus 26 letters.
    EXPECT_DEATH(strint_to_uint32("1", nullptr, nullptr, 37), "");
    EXPECT_DEATH(args_read_string_and_trim(s, nullptr), "");
    EXPECT_DEATH(path_append(s, nullptr), "");
    // The zero places per line are what is refused here; an empty buffer alone is valid, as the
    // layout test shows.
    EXPECT_DEATH(pretty_format_bytes_hex_canonical(s, 0, nullptr, nullptr, 0), "");
    EXPECT_DEATH(varint_uint32_pack(1, nullptr), "");
    EXPECT_DEATH(hex_chars_to_uint64(nullptr, nullptr), "");
}

} // namespace
