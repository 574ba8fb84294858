// The key-value text format: files the writer produces against hand-written
// expected files, hand-written files read back, and the reading rules on
// small texts in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/nimbal_format/nimbal_format.h"
#include "tests/support/storage_start.h"

#ifndef NIMBAL_FORMAT_FILES
#error "NIMBAL_FORMAT_FILES must name the folder of expected files"
#endif

namespace {

namespace fs = std::filesystem;
using storage_test::card_dir;
using storage_test::read_host;
using storage_test::write_host;

// Written, hand-made and edited expectations all come from the folder the build names. They go
// through the same reader as the card files, so both sides of a comparison are read alike.
std::string expected_file(const char* name) {
    return read_host(fs::path(NIMBAL_FORMAT_FILES) / name);
}

// Returns the whole text of the format's stream, whatever the current position, and then puts the
// position back, so a test can look at the text between two calls without disturbing a later
// search.
std::string raw(NimbalFormat* format) {
    Stream* stream = nimbal_format_get_raw_stream(format);
    // The position has to be taken before the rewind below, or the restore at the end would always
    // go to the start.
    size_t position = stream_tell(stream);
    std::string data(stream_size(stream), '\0');
    stream_rewind(stream);
    // Cut to the number of bytes really read, so a short read shows as a shorter text and not as
    // trailing zero bytes.
    data.resize(stream_read(stream, reinterpret_cast<uint8_t*>(data.data()), data.size()));
    stream_seek(stream, (int32_t)position, StreamOffsetFromStart);
    return data;
}

// A format over a string stream holding `text`, rewound, in a firmware thread.
void with_text(const std::string& text, const std::function<void(NimbalFormat*)>& body) {
    // The lambda holds `text` and `body` by reference, so this relies on kernel_test_run not
    // returning before the firmware thread has finished with them.
    kernel_test_run([&] {
        NimbalFormat* format = nimbal_format_string_alloc();
        Stream* stream = nimbal_format_get_raw_stream(format);
        stream_write(stream, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        // The write leaves the position behind the last byte. Key searches run forward from the
        // position, so without this rewind `body` would find no key.
        stream_rewind(stream);
        body(format);
        // The format belongs to this helper: `body` must neither free it nor keep the pointer for
        // later.
        nimbal_format_free(format);
    });
}

// Gives back the value as a std::string and the result of the read through `ok`. The text is
// returned after a failed read too, so a test can check that a failure put nothing into the fresh
// string.
std::string read_string(NimbalFormat* format, const char* key, bool* ok) {
    RovaString* value = rova_string_alloc();
    *ok = nimbal_format_read_string(format, key, value);
    // The characters belong to `value`, so they are copied out before it is freed.
    std::string out = rova_string_get_cstr(value);
    rova_string_free(value);
    return out;
}

// The keys, their order and their values are tied to written.txt. The read-back test asks for the
// same keys in strict mode, and the edit test starts from that same file, so a change here needs
// the expected files and both tests changed with it.
void write_every_kind(NimbalFormat* format) {
    // The last value is the largest int32_t and the first is negative, so the sign and the full
    // ten digits both have to survive the text form.
    const int32_t ints[] = {-5, 0, 2147483647};
    // The largest uint32_t. Printed as a signed number it would come out as -1.
    const uint32_t uint = 4294967295U;
    // All three have an exact binary form, so the value read back can be compared with plain
    // equality.
    const float floats[] = {1.5f, -0.25f, 3.0f};
    // 0x00 and 0x0F need their leading zero. Hex values are read as pairs of digits, so a lone "F"
    // would not read back.
    const uint8_t bytes[] = {0x00, 0xAB, 0x0F};
    // Sixteen different digits, so any swapped byte or half byte changes the text. The first digit
    // is 0, which must be written as well because the reader wants all sixteen.
    const uint64_t key = 0x0123456789ABCDEFULL;
    const bool flags[] = {true, false};
    EXPECT_TRUE(nimbal_format_write_header_cstr(format, "Test file", 2));
    EXPECT_TRUE(nimbal_format_write_comment_cstr(format, "values of every kind"));
    EXPECT_TRUE(nimbal_format_write_string_cstr(format, "Name", "Hello world"));
    EXPECT_TRUE(nimbal_format_write_int32(format, "Ints", ints, 3));
    EXPECT_TRUE(nimbal_format_write_uint32(format, "Uint", &uint, 1));
    EXPECT_TRUE(nimbal_format_write_float(format, "Floats", floats, 3));
    EXPECT_TRUE(nimbal_format_write_hex(format, "Bytes", bytes, 3));
    EXPECT_TRUE(nimbal_format_write_hex_uint64(format, "Key", &key, 1));
    EXPECT_TRUE(nimbal_format_write_bool(format, "Flags", flags, 2));
    // Leaves a blank line between two keys. The strict read-back goes from "Flags" straight to
    // "Last", so a blank line must not count as the next key.
    EXPECT_TRUE(nimbal_format_write_empty_line(format));
    EXPECT_TRUE(nimbal_format_write_string_cstr(format, "Last", "end"));
}

// Each test gets a started storage and a wiped card. The same file is then reached from two sides:
// as card_dir() / "x" by the host helpers, and as "/ext/x" by the code under test inside
// kernel_test_run.
class NimbalFormatFiles : public testing::Test {
protected:
    void SetUp() override {
        // GoogleTest makes a new fixture object for every test, so this runs before each one and
        // no test sees files of an earlier one.
        storage_ = storage_test::start();
        storage_test::wipe_card();
    }
    Storage* storage_ = nullptr;
};

// Compares whole files byte for byte, so spacing, digit case, number of decimals and line ends are
// all part of what is checked.
TEST_F(NimbalFormatFiles, WrittenFileIsByteIdenticalToTheExpectedOne) {
    Storage* storage = storage_;
    kernel_test_run([&] {
        NimbalFormat* format = nimbal_format_buffered_file_alloc(storage);
        // A failed ASSERT in a lambda leaves only the lambda. The code after kernel_test_run still
        // runs, so an open that fails is reported here and again by the comparison.
        ASSERT_TRUE(nimbal_format_buffered_file_open_always(format, "/ext/written.txt"));
        write_every_kind(format);
        // Nothing else closes the file in this test. The host may read it only after this call,
        // since a buffered format can still hold text that is not on the card.
        nimbal_format_free(format);
    });
    EXPECT_EQ(read_host(card_dir() / "written.txt"), expected_file("written.txt"));
}

// Starts from the expected file and not from the writer's output, so a mistake made alike in
// writer and reader cannot cancel out.
TEST_F(NimbalFormatFiles, WrittenFileReadsBackInOrder) {
    write_host(card_dir() / "written.txt", expected_file("written.txt"));
    Storage* storage = storage_;
    kernel_test_run([&] {
        NimbalFormat* format = nimbal_format_buffered_file_alloc(storage);
        ASSERT_TRUE(nimbal_format_buffered_file_open_existing(format, "/ext/written.txt"));
        // From here on a key is found only when it is the next one, so the reads below must follow
        // the order of the file. The comment line after the header is passed over.
        nimbal_format_set_strict_mode(format, true);
        RovaString* filetype = rova_string_alloc();
        uint32_t version = 0;
        EXPECT_TRUE(nimbal_format_read_header(format, filetype, &version));
        EXPECT_STREQ(rova_string_get_cstr(filetype), "Test file");
        EXPECT_EQ(version, 2U);
        bool ok = false;
        EXPECT_EQ(read_string(format, "Name", &ok), "Hello world");
        EXPECT_TRUE(ok);
        int32_t ints[3] = {};
        EXPECT_TRUE(nimbal_format_read_int32(format, "Ints", ints, 3));
        // The middle value is 0, which the cleared array would show without any read, so the first
        // and the last carry the check.
        EXPECT_EQ(ints[0], -5);
        EXPECT_EQ(ints[2], 2147483647);
        uint32_t uint = 0;
        EXPECT_TRUE(nimbal_format_read_uint32(format, "Uint", &uint, 1));
        EXPECT_EQ(uint, 4294967295U);
        float floats[3] = {};
        EXPECT_TRUE(nimbal_format_read_float(format, "Floats", floats, 3));
        EXPECT_EQ(floats[1], -0.25f);
        uint8_t bytes[3] = {};
        EXPECT_TRUE(nimbal_format_read_hex(format, "Bytes", bytes, 3));
        EXPECT_EQ(bytes[1], 0xAB);
        uint64_t key = 0;
        EXPECT_TRUE(nimbal_format_read_hex_uint64(format, "Key", &key, 1));
        EXPECT_EQ(key, 0x0123456789ABCDEFULL);
        // Each flag starts as the opposite of what the file holds, so both assertions fail if the
        // read leaves the array alone.
        bool flags[2] = {false, true};
        EXPECT_TRUE(nimbal_format_read_bool(format, "Flags", flags, 2));
        EXPECT_TRUE(flags[0]);
        EXPECT_FALSE(flags[1]);
        EXPECT_EQ(read_string(format, "Last", &ok), "end");
        rova_string_free(filetype);
        nimbal_format_free(format);
    });
}

// Reads a file with CRLF line ends that the writer did not make. Strict mode stays off, so
// searches run forward from the position and may pass over lines.
TEST_F(NimbalFormatFiles, HandWrittenFileReadsBack) {
    write_host(card_dir() / "hand.txt", expected_file("handwritten_crlf.txt"));
    Storage* storage = storage_;
    kernel_test_run([&] {
        NimbalFormat* format = nimbal_format_buffered_file_alloc(storage);
        ASSERT_TRUE(nimbal_format_buffered_file_open_existing(format, "/ext/hand.txt"));
        RovaString* filetype = rova_string_alloc();
        uint32_t version = 0;
        EXPECT_TRUE(nimbal_format_read_header(format, filetype, &version));
        EXPECT_STREQ(rova_string_get_cstr(filetype), "Hand made");
        EXPECT_EQ(version, 7U);
        bool ok = false;
        // Only the one space after ':' goes; inner and trailing spaces stay, the CR does not.
        EXPECT_EQ(read_string(format, "Name", &ok), "  spaced  value ");
        EXPECT_TRUE(ok);
        uint32_t indented = 0;
        // Blanks before a key belong to the key: "Indented" is not found, while " Indented" with
        // its leading space is.
        EXPECT_FALSE(nimbal_format_read_uint32(format, "Indented", &indented, 1));
        // The failed search may have run past the line, so the next one starts from the top again.
        EXPECT_TRUE(nimbal_format_rewind(format));
        EXPECT_TRUE(nimbal_format_read_uint32(format, " Indented", &indented, 1));
        EXPECT_EQ(indented, 1U);
        uint32_t nums[3] = {};
        uint32_t count = 0;
        // Counting must leave the position before the line, since the read of the same key follows
        // without a rewind.
        EXPECT_TRUE(nimbal_format_get_value_count(format, "Nums", &count));
        EXPECT_EQ(count, 3U);
        EXPECT_TRUE(nimbal_format_read_uint32(format, "Nums", nums, 3));
        EXPECT_EQ(nums[2], 3U);
        // "Empty:" and its CRLF: nothing, and never the next line.
        EXPECT_EQ(read_string(format, "Empty", &ok), "");
        EXPECT_FALSE(ok);
        float ratio = 0;
        // Found right after the failed read of "Empty", with no rewind: that failure must not
        // carry the position past this line.
        EXPECT_TRUE(nimbal_format_read_float(format, "Ratio", &ratio, 1));
        EXPECT_EQ(ratio, 0.5f);
        uint8_t hex[2] = {};
        EXPECT_TRUE(nimbal_format_read_hex(format, "Hex", hex, 2));
        EXPECT_EQ(hex[0], 0x0A);
        EXPECT_EQ(hex[1], 0xFF);
        bool flag = false;
        EXPECT_TRUE(nimbal_format_read_bool(format, "Flag", &flag, 1));
        EXPECT_TRUE(flag);
        EXPECT_TRUE(nimbal_format_key_exist(format, "Filetype"));
        // Text that merely stands in front of some colon is no key. Neither a name with a colon
        // inside nor the start of a comment line may be reported as present.
        EXPECT_FALSE(nimbal_format_key_exist(format, "Name: never read"));
        EXPECT_FALSE(nimbal_format_key_exist(format, "# a comment, Name"));
        rova_string_free(filetype);
        nimbal_format_free(format);
    });
}

TEST_F(NimbalFormatFiles, EditsRewriteOnlyTheirLines) {
    // Starts from the writer's expected file, so edited.txt has to equal written.txt in every line
    // that the edits below do not touch.
    write_host(card_dir() / "edit.txt", expected_file("written.txt"));
    Storage* storage = storage_;
    kernel_test_run([&] {
        NimbalFormat* format = nimbal_format_file_alloc(storage);
        ASSERT_TRUE(nimbal_format_file_open_existing(format, "/ext/edit.txt"));
        const int32_t seven = 7;
        // Three values become one: "-5 0 2147483647" has 15 characters and "7" has one, so the
        // text behind the line moves forward by 14 bytes.
        EXPECT_TRUE(nimbal_format_update_int32(format, "Ints", &seven, 1));
        EXPECT_TRUE(nimbal_format_delete_key(format, "Bytes"));
        EXPECT_TRUE(nimbal_format_insert_or_update_string_cstr(format, "Added", "new"));
        // Both edits of a missing key must fail and leave the file as it is. They run before the
        // comparison, so a stray change would show there.
        EXPECT_FALSE(nimbal_format_update_string_cstr(format, "Missing", "x"));
        EXPECT_FALSE(nimbal_format_delete_key(format, "Missing"));
        nimbal_format_free(format);
    });
    EXPECT_EQ(read_host(card_dir() / "edit.txt"), expected_file("edited.txt"));
    // An edit may use a scratch file on the card, but none may be left once the edits are done and
    // the format is freed.
    EXPECT_FALSE(fs::exists(card_dir() / ".scratch.pad"));
}

// Appending to "A: 1" has to add the missing line feed first, or the result would be "A: 1B: 2".
// When the line feed is there already, no second one may be added, as it would leave a blank line.
TEST_F(NimbalFormatFiles, AppendStartsOnANewLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"A: 1", "A: 1\nB: 2\n"},
        {"A: 1\n", "A: 1\nB: 2\n"},
        {"", "B: 2\n"},
    };
    Storage* storage = storage_;
    for(const auto& [before, after] : cases) {
        // Writes the file anew for each case, so nothing appended in the round before remains.
        write_host(card_dir() / "append.txt", before);
        kernel_test_run([&] {
            NimbalFormat* format = nimbal_format_file_alloc(storage);
            ASSERT_TRUE(nimbal_format_file_open_append(format, "/ext/append.txt"));
            const uint32_t two = 2;
            EXPECT_TRUE(nimbal_format_write_uint32(format, "B", &two, 1));
            nimbal_format_free(format);
        });
        EXPECT_EQ(read_host(card_dir() / "append.txt"), after) << before;
    }
}

// One format object goes through all the open modes in turn, with a close between them, so it also
// has to be usable again after an open that failed.
TEST_F(NimbalFormatFiles, OpenModes) {
    Storage* storage = storage_;
    write_host(card_dir() / "old.txt", "A: 1\n");
    kernel_test_run([&] {
        NimbalFormat* format = nimbal_format_file_alloc(storage);
        EXPECT_FALSE(nimbal_format_file_open_existing(format, "/ext/none.txt"));
        // The open before it failed, so there is no file to close and the close has to say so.
        EXPECT_TRUE(nimbal_format_file_close(format) == false);
        EXPECT_FALSE(nimbal_format_file_open_new(format, "/ext/old.txt"));
        nimbal_format_file_close(format);
        // The same path that open_new has just refused because the file is there: open_always
        // takes it.
        EXPECT_TRUE(nimbal_format_file_open_always(format, "/ext/old.txt"));
        EXPECT_TRUE(nimbal_format_file_close(format));
        nimbal_format_free(format);
    });
    EXPECT_EQ(read_host(card_dir() / "old.txt"), "");
}

// ---- Reading rules, on texts in memory ----------------------------------------------------------

TEST(NimbalFormatText, KeysAreFoundFromThePositionOnAndInStrictModeOnlyWhenNext) {
    const std::string text = "Filetype: T\nVersion: 1\nA: 5\nB: 6\n";
    // "B" is read first, which puts the position behind "A". A search never wraps round to the
    // start, so "A" is found only after the rewind.
    with_text(text, [](NimbalFormat* format) {
        uint32_t value = 0;
        EXPECT_TRUE(nimbal_format_read_uint32(format, "B", &value, 1));
        EXPECT_EQ(value, 6U);
        EXPECT_FALSE(nimbal_format_read_uint32(format, "A", &value, 1));
        EXPECT_TRUE(nimbal_format_rewind(format));
        EXPECT_TRUE(nimbal_format_read_uint32(format, "A", &value, 1));
        EXPECT_EQ(value, 5U);
        EXPECT_TRUE(nimbal_format_read_uint32(format, "B", &value, 1));
        // Existence looks at the whole text and keeps the position.
        size_t position = nimbal_format_tell(format);
        EXPECT_TRUE(nimbal_format_key_exist(format, "A"));
        EXPECT_EQ(nimbal_format_tell(format), position);
    });
    with_text(text, [](NimbalFormat* format) {
        nimbal_format_set_strict_mode(format, true);
        RovaString* filetype = rova_string_alloc();
        uint32_t version = 0;
        uint32_t value = 0;
        EXPECT_TRUE(nimbal_format_read_header(format, filetype, &version));
        // Right after the header the next key is "A", so strict mode refuses "B" although it
        // stands one line further on. Existence takes no notice of strict mode, as the next check
        // shows.
        EXPECT_FALSE(nimbal_format_read_uint32(format, "B", &value, 1));
        EXPECT_TRUE(nimbal_format_key_exist(format, "B"));
        rova_string_free(filetype);
    });
}

// Every case reads the key "A" from a small text with the reader of its type, asking for `count`
// values.
TEST(NimbalFormatText, ValuesOfEveryKindAndTheirErrors) {
    struct Case {
        const char* text;
        NimbalStreamValue type;
        uint16_t count;
        bool ok;
        // A double holds every 32-bit integer exactly, so one vector type serves all kinds without
        // rounding, up to 4294967295 and down to -2147483648.
        std::vector<double> values; // what a success reads
    };
    // A line may hold more values than asked for, never fewer. Integers out of range fail and do
    // not wrap: 4294967295 is read, 4294967296 is not. Junk after the digits is ignored for
    // integers ("12abc" gives 12) but fails a float ("1.5x"). Hex needs two digits per value, so
    // "1" and "0AB" fail. For bools "TRUE" is true, and words such as "yes" read as false without
    // an error. A key counts only at the start of a line.
    const Case cases[] = {
        {"A: 1 2 3\n", NimbalStreamValueUint32, 2, true, {1, 2}},
        {"A: 1 2 3\n", NimbalStreamValueUint32, 4, false, {}},
        {"A:  \t 4  \n", NimbalStreamValueUint32, 1, true, {4}},
        {"A: 4294967295", NimbalStreamValueUint32, 1, true, {4294967295.0}},
        {"A: 4294967296\n", NimbalStreamValueUint32, 1, false, {}},
        {"A: -1\n", NimbalStreamValueUint32, 1, false, {}},
        {"A: 12abc\n", NimbalStreamValueUint32, 1, true, {12}},
        {"A: -2147483648\n", NimbalStreamValueInt32, 1, true, {-2147483648.0}},
        {"A: 2147483648\n", NimbalStreamValueInt32, 1, false, {}},
        {"A: -2147483649\n", NimbalStreamValueInt32, 1, false, {}},
        {"A: +7 -7\n", NimbalStreamValueInt32, 2, true, {7, -7}},
        {"A: 0.5 -1e3 2\n", NimbalStreamValueFloat, 3, true, {0.5, -1000, 2}},
        {"A: 1.5x\n", NimbalStreamValueFloat, 1, false, {}},
        {"A: 1e39\n", NimbalStreamValueFloat, 1, false, {}},
        {"A: nan\n", NimbalStreamValueFloat, 1, false, {}},
        {"A: 0A ff 1\n", NimbalStreamValueHex, 3, false, {}},
        {"A: 0A ff 1\n", NimbalStreamValueHex, 2, true, {10, 255}},
        {"A: 0AB\n", NimbalStreamValueHex, 1, false, {}},
        {"A: 0G\n", NimbalStreamValueHex, 1, false, {}},
        {"A: TRUE yes false\n", NimbalStreamValueBool, 3, true, {1, 0, 0}},
        {"A:\nB: 5\n", NimbalStreamValueUint32, 1, false, {}},
        {"A:", NimbalStreamValueUint32, 1, false, {}},
        {"# A: 9\n", NimbalStreamValueUint32, 1, false, {}},
        {" A: 9\n", NimbalStreamValueUint32, 1, false, {}},
        {": A: 9\n", NimbalStreamValueUint32, 1, false, {}},
        {"X #A: 9\nA: 3\n", NimbalStreamValueUint32, 1, true, {3}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\" count " << c.count);
        with_text(c.text, [&](NimbalFormat* format) {
            std::vector<double> got;
            bool ok = false;
            if(c.type == NimbalStreamValueUint32) {
                std::vector<uint32_t> data(c.count);
                ok = nimbal_format_read_uint32(format, "A", data.data(), c.count);
                got.assign(data.begin(), data.end());
            } else if(c.type == NimbalStreamValueInt32) {
                std::vector<int32_t> data(c.count);
                ok = nimbal_format_read_int32(format, "A", data.data(), c.count);
                got.assign(data.begin(), data.end());
            } else if(c.type == NimbalStreamValueFloat) {
                std::vector<float> data(c.count);
                ok = nimbal_format_read_float(format, "A", data.data(), c.count);
                got.assign(data.begin(), data.end());
            } else if(c.type == NimbalStreamValueHex) {
                std::vector<uint8_t> data(c.count);
                ok = nimbal_format_read_hex(format, "A", data.data(), c.count);
                got.assign(data.begin(), data.end());
            } else {
                // A plain array, because std::vector<bool> packs its bits and has no bool pointer
                // to hand out. No case may ask for more than 8 values.
                bool data[8] = {};
                ok = nimbal_format_read_bool(format, "A", data, c.count);
                got.assign(data, data + c.count);
            }
            EXPECT_EQ(ok, c.ok);
            // Values are compared only after a success: a read that fails part way may have stored
            // some of them already.
            if(c.ok) {
                EXPECT_EQ(got, c.values);
            }
        });
    }
}

// Exactly one space after the colon is dropped and the carriage return of a CRLF end goes too.
// What remains is the value, with '#' and ':' as ordinary characters in it. A key with nothing
// behind it is a failed read.
TEST(NimbalFormatText, StringValues) {
    struct Case {
        const char* text;
        bool ok;
        const char* value;
    };
    const Case cases[] = {
        {"A: plain text\n", true, "plain text"},
        {"A:  two spaces\n", true, " two spaces"},
        {"A: crlf\r\n", true, "crlf"},
        {"A: no final line feed", true, "no final line feed"},
        {"A: \n", false, ""},
        // The value of an empty key is never the next line.
        {"A:\nB: next\n", false, ""},
        {"A:\r\nB: next\n", false, ""},
        {"A:", false, ""},
        {"A: has # and : inside\n", true, "has # and : inside"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.text);
        with_text(c.text, [&](NimbalFormat* format) {
            bool ok = false;
            // This call sets `ok`, so it has to stand before the check of `ok`.
            EXPECT_EQ(read_string(format, "A", &ok), c.value);
            EXPECT_EQ(ok, c.ok);
        });
    }
}

// Exactly sixteen digits are taken, in either case, and what follows them is ignored. Fifteen
// digits fail, and so does a sixteenth that is no hex digit.
TEST(NimbalFormatText, HexUint64NeedsSixteenDigits) {
    const std::pair<const char*, bool> cases[] = {
        {"A: 00000000000000FF\n", true},
        {"A: 00000000000000ffXYZ\n", true},
        {"A: 00000000000000F\n", false},
        {"A: 000000000000000G\n", false},
    };
    for(const auto& [text, ok] : cases) {
        with_text(text, [&](NimbalFormat* format) {
            uint64_t value = 0;
            EXPECT_EQ(nimbal_format_read_hex_uint64(format, "A", &value, 1), ok) << text;
            if(ok) {
                EXPECT_EQ(value, 0xFFU) << text;
            }
        });
    }
}

// Each case makes one edit and compares the whole text afterwards, so damage to any other line
// shows.
TEST(NimbalFormatText, EditsKeepEverythingElse) {
    struct Case {
        const char* name;
        const char* before;
        std::function<bool(NimbalFormat*)> edit;
        bool ok;
        const char* after;
    };
    // The edit lambdas below hold these by reference, so they must stay in scope until the loop
    // over the cases is done.
    const uint32_t nine = 9;
    const float half = 0.5f;
    const bool yes = true;
    const uint8_t bytes[] = {0xBE, 0xEF};
    // A rewritten line always ends in a plain line feed, even if the old one ended in CRLF or in
    // nothing, while untouched lines keep their CRLF. With two equal keys only the first changes.
    // A carriage return inside a key is ignored in the search, so "A\r: 1" is found as "A" and
    // written back without it. Floats get six decimals, so 0.5 becomes "0.500000". A failed update
    // adds nothing, not even a line feed.
    const Case cases[] = {
        {"update a middle line", "A: 5\nB: 6\nC: 7\n",
         [&](NimbalFormat* f) { return nimbal_format_update_uint32(f, "B", &nine, 1); }, true, "A: 5\nB: 9\nC: 7\n"},
        {"update the last line without a line feed", "A: 5\nB: 6",
         [&](NimbalFormat* f) { return nimbal_format_update_uint32(f, "B", &nine, 1); }, true, "A: 5\nB: 9\n"},
        {"delete the first line", "A: 5\nB: 6\n", [](NimbalFormat* f) { return nimbal_format_delete_key(f, "A"); },
         true, "B: 6\n"},
        {"delete the last line without a line feed", "A: 5\nB: 6",
         [](NimbalFormat* f) { return nimbal_format_delete_key(f, "B"); }, true, "A: 5\n"},
        {"delete an empty value", "A:\nB: 6\n", [](NimbalFormat* f) { return nimbal_format_delete_key(f, "A"); }, true,
         "B: 6\n"},
        {"update keeps comments and CRLF lines", "# c\r\nA: 1\r\nB: x\r\n",
         [&](NimbalFormat* f) { return nimbal_format_update_float(f, "A", &half, 1); }, true,
         "# c\r\nA: 0.500000\nB: x\r\n"},
        {"update of the first of two", "A: 1\nA: 2\n",
         [&](NimbalFormat* f) { return nimbal_format_update_bool(f, "A", &yes, 1); }, true, "A: true\nA: 2\n"},
        {"insert appends", "A: 1\n",
         [&](NimbalFormat* f) { return nimbal_format_insert_or_update_hex(f, "H", bytes, 2); }, true,
         "A: 1\nH: BE EF\n"},
        {"insert after a last line without a line feed", "A: 1",
         [&](NimbalFormat* f) { return nimbal_format_insert_or_update_uint32(f, "B", &nine, 1); }, true,
         "A: 1\nB: 9\n"},
        {"insert updates a present key", "A: 1\nB: 2\n",
         [&](NimbalFormat* f) { return nimbal_format_insert_or_update_string_cstr(f, "A", "s"); }, true,
         "A: s\nB: 2\n"},
        {"update of a key with a carriage return inside", "X: 0\nA\r: 1\nB: 2\n",
         [&](NimbalFormat* f) { return nimbal_format_update_uint32(f, "A", &nine, 1); }, true, "X: 0\nA: 9\nB: 2\n"},
        {"update of a missing key", "A: 1\n",
         [&](NimbalFormat* f) { return nimbal_format_update_uint32(f, "B", &nine, 1); }, false, "A: 1\n"},
        {"update of an empty text", "",
         [&](NimbalFormat* f) { return nimbal_format_update_uint32(f, "B", &nine, 1); }, false, ""},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_text(c.before, [&](NimbalFormat* format) {
            EXPECT_EQ(c.edit(format), c.ok);
            // Reads from the start of the stream, so it does not matter where the edit left the
            // position.
            EXPECT_EQ(raw(format), c.after);
        });
    }
}

TEST(NimbalFormatDeathTest, NullFormatIsAFailedCheck) {
    // In this style the child process runs the test program again from its start instead of going
    // on from a fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The kernel is started inside the statement, so it runs only in the child that is meant to
    // die.
    EXPECT_DEATH(kernel_test_run([] { nimbal_format_rewind(nullptr); }), "");
}

} // namespace
