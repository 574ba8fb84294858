// The toolbox helpers that work on files, against a running storage service
// on the simulated card.
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <stdio.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "applications/services/storage/storage.h"
#include "lib/toolbox/crc32_calc.h"
#include "lib/toolbox/md5_calc.h"
#include "lib/toolbox/saved_struct.h"
#include "rova/core/log.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"
#include "targets/host/hal/board.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/log_capture.h"

#ifndef SAVED_STRUCT_ORACLE_SCRIPT
#error "SAVED_STRUCT_ORACLE_SCRIPT must name the reference script"
#endif

namespace {

using test_util::random_bytes;
using test_util::LogCapture;
using test_util::run_command;

// The error line as the log prints it after its tick and colour.
std::string error_line(const std::string& message) {
    // The match runs from the level tag to the closing line break, so a message with extra text at
    // either end does not count as found.
    return "[E][SavedStruct] \033[0m" + message + "\r\n";
}

// The record the settings code would store; no padding, so Python's '<IhBB' reads it.
struct Record {
    uint32_t a;
    int16_t b;
    uint8_t c;
    uint8_t d;
};
// 4 + 2 + 1 + 1 bytes make 8. Padding would end up in the saved file and in its checksum, and the
// byte-for-byte comparison below would break.
static_assert(sizeof(Record) == 8);

// These appear in decimal in the log messages and in the Python arguments: 0x5A is 90.
constexpr uint8_t kMagic = 0x5A;
constexpr uint8_t kVersion = 3;

class ToolboxStorage : public testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one storage service and one
    // card directory. No test here deletes its files, so give each test file names of its own.
    static void SetUpTestSuite() {
        kernel_test_run([] {
            storage_test_start();
        });
    }

    void SetUp() override {
        // The handler keeps the address of log_, a member of the fixture. gtest builds a new
        // fixture for each test, so each one begins with its own log.
        kernel_test_run([this] { rova_log_add_handler({LogCapture::callback, &log_}); });
    }
    void TearDown() override {
        // Takes the same callback and context pair that SetUp added. It has to go before the
        // fixture is destroyed, or the log would keep a pointer to a dead log_.
        kernel_test_run([this] { rova_log_remove_handler({LogCapture::callback, &log_}); });
    }

    // Host path of a card path "/ext/NAME".
    static std::string host_path(const std::string& name) {
        // Lets a test prepare or inspect a file directly on the host, without going through the
        // storage service it is testing.
        return std::string(host_board_config()->sd_dir) + "/" + name;
    }
    static void write_host_file(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream out(host_path(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<uint8_t> read_host_file(const std::string& name) {
        // A file that cannot be opened gives an empty vector, so a missing file shows up as a
        // failed comparison in the caller.
        std::ifstream in(host_path(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // Gives back what the reference script prints, so its output can be compared as text.
    static std::string oracle(const std::string& arguments) {
        return run_command(std::string("/usr/bin/python3 ") + SAVED_STRUCT_ORACLE_SCRIPT + " " + arguments);
    }

    LogCapture log_;
};

TEST_F(ToolboxStorage, SavedStructRoundTripAndLayout) {
    // The values show byte order and sign: a has four different bytes, -2 is stored as FE FF, and
    // 0xFE must come back as 254 rather than as a negative number.
    const Record saved = {0x01020304U, -2, 0xFE, 7};
    bool ok = false;
    kernel_test_run([&] { ok = saved_struct_save("/ext/settings.bin", &saved, sizeof(saved), kMagic, kVersion); });
    ASSERT_TRUE(ok);
    EXPECT_NE(log_.text().find("[I][SavedStruct] \033[0mSaving \"/ext/settings.bin\"\r\n"), std::string::npos);

    // The layout is an 8-byte header (magic, version, checksum, five zero bytes) followed by the
    // record in little-endian order. The checksum is the sum of the record bytes modulo 256: 780 -
    // 768 = 12, the third number the Python script prints below.
    const std::vector<uint8_t> expected = {
        kMagic, kVersion, (0x04 + 0x03 + 0x02 + 0x01 + 0xFE + 0xFF + 0xFE + 7) & 0xFF, 0, 0, 0, 0, 0,
        0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFE, 0x07,
    };
    EXPECT_EQ(read_host_file("settings.bin"), expected);

    Record loaded = {};
    kernel_test_run([&] { ok = saved_struct_load("/ext/settings.bin", &loaded, sizeof(loaded), kMagic, kVersion); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(memcmp(&loaded, &saved, sizeof(saved)), 0);
    EXPECT_NE(log_.text().find("[I][SavedStruct] \033[0mLoading \"/ext/settings.bin\"\r\n"), std::string::npos);
    // The log has not been cleared since the test began, so this covers both the save and the
    // load.
    EXPECT_EQ(log_.text().find("[E]"), std::string::npos);

    // Python's struct reads what we wrote.
    EXPECT_EQ(oracle("read " + host_path("settings.bin")), "90 3 12 0 0 16909060 -2 254 7 ok\n");

    // All zero bytes: checksum 0.
    const uint8_t zeros[12] = {};
    kernel_test_run([&] { ok = saved_struct_save("/ext/zeros.bin", zeros, sizeof(zeros), 1, 1); });
    ASSERT_TRUE(ok);
    const std::vector<uint8_t> zero_file = read_host_file("zeros.bin");
    // 8 header bytes plus 12 data bytes.
    ASSERT_EQ(zero_file.size(), 20U);
    EXPECT_EQ(zero_file[2], 0);
}

TEST_F(ToolboxStorage, SavedStructFromPython) {
    // The other direction: Python writes and the toolbox reads. 4000000000 does not fit a signed
    // 32-bit integer, -300 needs both bytes of b, and 255 is the largest value of d.
    oracle("write " + host_path("python.bin") + " 90 3 4000000000 -300 17 255");
    Record loaded = {};
    bool ok = false;
    kernel_test_run([&] { ok = saved_struct_load("/ext/python.bin", &loaded, sizeof(loaded), kMagic, kVersion); });
    ASSERT_TRUE(ok) << log_.text();
    EXPECT_EQ(loaded.a, 4000000000U);
    EXPECT_EQ(loaded.b, -300);
    EXPECT_EQ(loaded.c, 17);
    EXPECT_EQ(loaded.d, 255);
}

TEST_F(ToolboxStorage, SavedStructRejectsBadFiles) {
    const Record record = {123456, 789, 10, 20};
    // The vector starts zeroed, so header bytes 3 to 7 stay 0 as in a saved file. Each bad file
    // below is a copy of this valid one with a single thing wrong.
    std::vector<uint8_t> good(8 + sizeof(record));
    good[0] = kMagic;
    good[1] = kVersion;
    memcpy(&good[8], &record, sizeof(record));
    // Wraps at 256 like the stored checksum. Here the record bytes add up to 345, which leaves 89.
    uint8_t sum = 0;
    for(size_t i = 8; i < good.size(); i++)
        sum = static_cast<uint8_t>(sum + good[i]);
    good[2] = sum;

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes; // empty: no file
        std::string message;
    };
    // The checksum covers only the record, so changing the magic or the version leaves it valid
    // and the load must fail on the header field itself.
    std::vector<uint8_t> magic = good;
    magic[0] = 0x11;
    std::vector<uint8_t> version = good;
    version[1] = 2;
    // One byte short of a full record, 15 instead of 16. The next case ends right after the
    // header, with no record at all.
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    std::vector<uint8_t> header_only(good.begin(), good.begin() + 8);
    std::vector<uint8_t> flipped = good;
    flipped[10] ^= 0x10;
    // Flipping one bit moves the sum by exactly 0x10, up if the bit is now set and down if it was
    // cleared. Byte 10 goes from 0x01 to 0x11, so the sum goes from 89 to 105 and the message
    // reads "Checksum(89 != 105)": stored value first, computed value second.
    const uint8_t flipped_sum = static_cast<uint8_t>(sum + ((flipped[10] & 0x10) ? 0x10 : -0x10));
    const Case cases[] = {
        {"magic.bin", magic, "Magic(17 != 90) or Version(3 != 3) mismatch of file \"/ext/magic.bin\""},
        {"version.bin", version, "Magic(90 != 90) or Version(2 != 3) mismatch of file \"/ext/version.bin\""},
        {"truncated.bin", truncated, "Size mismatch of file \"/ext/truncated.bin\""},
        {"header_only.bin", header_only, "Size mismatch of file \"/ext/header_only.bin\""},
        {"flipped.bin",
         flipped,
         "Checksum(" + std::to_string(sum) + " != " + std::to_string(flipped_sum) +
             ") mismatch of file \"/ext/flipped.bin\""},
        {"missing.bin",
         {},
         std::string("Failed to read \"/ext/missing.bin\". Error: ") + storage_error_get_desc(FSE_NOT_EXIST)},
    };
    for(const Case& c : cases) {
        if(!c.bytes.empty()) write_host_file(c.name, c.bytes);
        log_.clear();
        Record loaded;
        // A fill pattern no load should leave by accident: any byte written to the caller's buffer
        // before the failure is noticed shows up in the comparison below.
        memset(&loaded, 0xA5, sizeof(loaded));
        // Starts as true so that the expected false can only come from the call.
        bool ok = true;
        const std::string path = std::string("/ext/") + c.name;
        kernel_test_run([&] { ok = saved_struct_load(path.c_str(), &loaded, sizeof(loaded), kMagic, kVersion); });
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(log_.text().find(error_line(c.message)), std::string::npos) << c.name << "\n" << log_.text();
        const std::vector<uint8_t> untouched(sizeof(loaded), 0xA5);
        EXPECT_EQ(memcmp(&loaded, untouched.data(), sizeof(loaded)), 0) << c.name << ": data changed on failure";
    }

    // A longer file is read only as far as the record goes.
    std::vector<uint8_t> longer = good;
    // The extra byte is not in the stored checksum, so the load succeeds only if the sum stops at
    // the size the caller asked for.
    longer.push_back(0x99);
    write_host_file("longer.bin", longer);
    Record loaded = {};
    bool ok = false;
    kernel_test_run([&] { ok = saved_struct_load("/ext/longer.bin", &loaded, sizeof(loaded), kMagic, kVersion); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(loaded.a, 123456U);
}

// The path a migration takes: loading with the new version fails, the metadata then tells which
// version and size the file really has, and the caller can load it in that old form.
TEST_F(ToolboxStorage, SavedStructMetadataForMigration) {
    const uint8_t old_record[5] = {1, 2, 3, 4, 5};
    bool saved = false;
    bool loaded = true;
    bool meta = false;
    uint8_t magic = 0;
    uint8_t version = 0;
    size_t payload_size = 0;
    kernel_test_run([&] {
        saved = saved_struct_save("/ext/migrate.bin", old_record, sizeof(old_record), 0x42, 1);
        uint8_t current[5];
        // The file holds version 1, so asking for version 2 must fail although magic and size
        // match.
        loaded = saved_struct_load("/ext/migrate.bin", current, sizeof(current), 0x42, 2);
        meta = saved_struct_get_metadata("/ext/migrate.bin", &magic, &version, &payload_size);
    });
    ASSERT_TRUE(saved);
    EXPECT_FALSE(loaded);
    ASSERT_TRUE(meta);
    EXPECT_EQ(magic, 0x42);
    EXPECT_EQ(version, 1);
    // The record alone, without the 8 header bytes that are also in the file.
    EXPECT_EQ(payload_size, 5U);

    // Three bytes are fewer than the 8-byte header. The call also passes null for all three
    // outputs, so it must reach its normal error path without them.
    write_host_file("short_header.bin", {1, 2, 3});
    log_.clear();
    kernel_test_run([&] {
        meta = saved_struct_get_metadata("/ext/short_header.bin", nullptr, nullptr, nullptr);
    });
    EXPECT_FALSE(meta);
    EXPECT_NE(log_.text().find(error_line("Failed to read header")), std::string::npos) << log_.text();

    log_.clear();
    kernel_test_run([&] { meta = saved_struct_get_metadata("/ext/none.bin", &magic, nullptr, nullptr); });
    EXPECT_FALSE(meta);
    EXPECT_NE(
        log_.text().find(error_line(
            std::string("Failed to read \"/ext/none.bin\". Error: ") + storage_error_get_desc(FSE_NOT_EXIST))),
        std::string::npos)
        << log_.text();
}

TEST_F(ToolboxStorage, SavedStructSaveOpenFailure) {
    const uint8_t record[4] = {};
    bool ok = true;
    kernel_test_run([&] { ok = saved_struct_save("/ext/no_such_dir/x.bin", record, sizeof(record), 1, 1); });
    EXPECT_FALSE(ok);
    // Only the start of the message is matched, up to the opening quote; the error text after it
    // is left open.
    EXPECT_NE(log_.text().find("[E][SavedStruct] \033[0mOpen failed \"/ext/no_such_dir/x.bin\". Error: '"),
              std::string::npos)
        << log_.text();
}

// Collects each reported percentage in order. The values are widened to int so they compare with
// plain integer lists.
struct Progress {
    std::vector<int> values;
    static void callback(uint8_t progress, void* context) {
        static_cast<Progress*>(context)->values.push_back(progress);
    }
};

TEST_F(ToolboxStorage, Crc32OfFilesAgainstZlib) {
    // Sizes around the 512-byte block, where a block is missing, exact or followed by a tail, plus
    // an empty file and a long one.
    const size_t sizes[] = {0, 511, 512, 513, 1300, 100000};
    std::string paths;
    for(size_t size : sizes) {
        const std::string name = "crc_" + std::to_string(size) + ".bin";
        write_host_file(name, random_bytes(size, static_cast<uint32_t>(size)));
        paths += " " + host_path(name);
    }
    // One Python process prints one checksum per line in the order of the paths. The loop below
    // builds its text in the same order, so the two strings can be compared whole.
    const std::string expected = run_command(
        "/usr/bin/python3 -c \"import sys, zlib\n"
        "for p in sys.argv[1:]: print(zlib.crc32(open(p, 'rb').read()))\"" +
        paths);

    std::string actual;
    std::vector<std::vector<int>> progress(ROVA_COUNT_OF(sizes));
    kernel_test_run([&] {
        Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
        File* file = storage_file_alloc(storage);
        for(size_t i = 0; i < ROVA_COUNT_OF(sizes); i++) {
            const std::string path = "/ext/crc_" + std::to_string(sizes[i]) + ".bin";
            ASSERT_TRUE(storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING));
            // Starts from the beginning wherever the position was left.
            uint8_t skip[3];
            storage_file_read(file, skip, sizeof(skip));
            Progress p;
            actual += std::to_string(crc32_calc_file(file, Progress::callback, &p)) + "\n";
            progress[i] = p.values;
            storage_file_close(file);
        }
        storage_file_free(file);
        rova_record_close(RECORD_STORAGE);
    });
    EXPECT_EQ(actual, expected);
    // Progress is reported after each full 512-byte block, as a percentage rounded down; a shorter
    // tail gives no report. So 0 and 511 bytes report nothing, 513 reports 51200 / 513 = 99, and
    // 1300 reports 39 and 78 but never 100.
    EXPECT_EQ(progress[0], std::vector<int>{});
    EXPECT_EQ(progress[1], std::vector<int>{});
    EXPECT_EQ(progress[2], std::vector<int>{100});
    EXPECT_EQ(progress[3], std::vector<int>{99});
    EXPECT_EQ(progress[4], (std::vector<int>{39, 78}));
    // 195 full blocks. The first is 0.5 percent, rounded down to 0, and the last ends at 99840
    // bytes, rounded down to 99.
    ASSERT_EQ(progress[5].size(), 100000U / 512);
    EXPECT_EQ(progress[5].front(), 0);
    EXPECT_EQ(progress[5].back(), 99);
}

TEST_F(ToolboxStorage, Md5OfFilesAgainstMd5sum) {
    const size_t sizes[] = {0, 511, 512, 513, 100000};
    std::string expected;
    for(size_t size : sizes) {
        const std::string name = "md5_" + std::to_string(size) + ".bin";
        write_host_file(name, random_bytes(size, static_cast<uint32_t>(size + 7)));
        // md5sum prints the digest and then the file name; cut keeps the digest and its line
        // break, which is why a line break is added to each digest below.
        expected += run_command("md5sum " + host_path(name) + " | cut -d' ' -f1");
    }

    std::string actual;
    // The starting values are the opposite of what the missing file must produce, so a call that
    // sets nothing fails the test.
    FS_Error missing_error = FSE_OK;
    bool missing_result = true;
    std::string missing_output;
    bool closed_after = false;
    kernel_test_run([&] {
        Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
        File* file = storage_file_alloc(storage);
        RovaString* digest = rova_string_alloc();
        for(size_t size : sizes) {
            const std::string path = "/ext/md5_" + std::to_string(size) + ".bin";
            // Starts as an error so that FSE_OK has to be written by the call.
            FS_Error error = FSE_INTERNAL;
            EXPECT_TRUE(md5_string_calc_file(file, path.c_str(), digest, &error)) << path;
            EXPECT_EQ(error, FSE_OK) << path;
            actual += std::string(rova_string_get_cstr(digest)) + "\n";
        }
        // The loop never closes the file itself; the same object serves every path, so the
        // calculation must close it each time.
        closed_after = !storage_file_is_open(file);

        // A known text that shows whether the failed call below touches the output string.
        rova_string_set_str(digest, "unchanged");
        missing_result = md5_string_calc_file(file, "/ext/absent.bin", digest, &missing_error);
        missing_output = rova_string_get_cstr(digest);

        uint8_t raw[16] = {};
        // Passes null for the error, which the caller may leave out.
        EXPECT_TRUE(md5_calc_file(file, "/ext/md5_0.bin", raw, nullptr));
        EXPECT_EQ(raw[0], 0xD4); // d41d8cd9... the digest of nothing
        EXPECT_EQ(raw[15], 0x7E);

        rova_string_free(digest);
        storage_file_free(file);
        rova_record_close(RECORD_STORAGE);
    });
    EXPECT_EQ(actual, expected);
    EXPECT_TRUE(closed_after);
    EXPECT_FALSE(missing_result);
    EXPECT_EQ(missing_error, FSE_NOT_EXIST);
    EXPECT_EQ(missing_output, "unchanged");
}

// EXPECT_DEATH runs its statement in a child process, so a failed check ends only the child and
// the next line still runs. The save and load calls each break one rule: null path, null data or
// zero size.
TEST(ToolboxStorageDeathTest, MissingArgumentsAreFailedChecks) {
    uint8_t record[4] = {};
    EXPECT_DEATH(saved_struct_save(nullptr, record, sizeof(record), 1, 1), "");
    EXPECT_DEATH(saved_struct_save("/ext/x", nullptr, sizeof(record), 1, 1), "");
    EXPECT_DEATH(saved_struct_save("/ext/x", record, 0, 1, 1), "");
    EXPECT_DEATH(saved_struct_load(nullptr, record, sizeof(record), 1, 1), "");
    EXPECT_DEATH(saved_struct_load("/ext/x", nullptr, sizeof(record), 1, 1), "");
    EXPECT_DEATH(saved_struct_load("/ext/x", record, 0, 1, 1), "");
    // Only the path matters here; the outputs may be null, as the short header test above relies
    // on.
    EXPECT_DEATH(saved_struct_get_metadata(nullptr, nullptr, nullptr, nullptr), "");
}

} // namespace
