// The storage service on a card in memory: what only a fake card can do to
// it (failing calls, a full card, a card pulled out with files open) and the
// card's description as storage reports it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "applications/services/storage/storage.h"
#include "rova/core/kernel.h"
#include "tests/support/fake_card.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/storage_fixture.h"

namespace {

// Storage looks at the slot once a second.
constexpr uint32_t kSlotLookMs = 2500;

// Each test starts with an empty mounted card and works in two ways: requests go through storage_
// under "/ext", while fake_card calls arrange and inspect the same files without that prefix,
// behind the service's back. What the service reports can so be checked against what the card
// holds.
class StorageCard : public testing::Test {
protected:
    void SetUp() override {
        kernel_test_run([this] {
            fake_card_reset();
            storage_ = storage_test_start();
            // The reset took the volume away: the next look mounts the empty card.
            storage_sd_unmount(storage_);
            // A failed ASSERT returns from the lambda only, but it is recorded as fatal, so
            // googletest skips the test body.
            ASSERT_EQ(storage_sd_mount(storage_), FSE_OK);
        });
    }
    void TearDown() override {
        // The count comes from the card, so it also catches a handle the service left open after
        // the test had freed its File.
        EXPECT_EQ(fake_card_open_handles(), 0U) << "every handle closed";
    }

    // Writes `content` to `path`; the count written.
    size_t write(const char* path, const std::string& content) {
        // Returns 0 when the file could not be opened and a smaller count when the card took only
        // a part. The File is closed and freed on both paths, which the handle count in TearDown
        // depends on.
        File* file = storage_file_alloc(storage_);
        size_t written = 0;
        if(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            written = storage_file_write(file, content.data(), content.size());
        }
        storage_file_close(file);
        storage_file_free(file);
        return written;
    }

    Storage* storage_ = nullptr;
};

TEST_F(StorageCard, SdInfoIsTheCardsDescriptionWithTheVolumeFigures) {
    // Zeroed first, so fields the test does not set have a known value.
    SDInfo given{};
    given.fs_type = FST_EXFAT;
    given.kb_total = 4096;
    snprintf(given.label, sizeof(given.label), "PHOTOS");
    given.manufacturer_id = 0x27;
    // Only the two characters are copied, without a terminator, which is why the check below
    // compares by length and not as a C string.
    memcpy(given.oem_id, "PH", 2);
    memcpy(given.product_name, "SD04G", 5);
    given.product_revision_major = 3;
    given.product_revision_minor = 1;
    given.product_serial_number = 0xfeedf00dU;
    given.manufacturing_month = 11;
    given.manufacturing_year = 2019;
    kernel_test_run([&] {
        // The description is set before a fresh mount, so the volume is mounted with it already in
        // place.
        fake_card_set_info(given);
        storage_sd_unmount(storage_);
        ASSERT_EQ(storage_sd_mount(storage_), FSE_OK);
        SDInfo info;
        ASSERT_EQ(storage_sd_info(storage_, &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_EXFAT);
        EXPECT_STREQ(info.label, "PHOTOS");
        EXPECT_EQ(info.kb_total, 4096U);
        // Cluster and sector size are not taken from the given description but must equal the
        // HAL's constants.
        EXPECT_EQ(info.cluster_size, ROVA_HAL_SDFS_SECTORS_PER_CLUSTER);
        EXPECT_EQ(info.sector_size, ROVA_HAL_SDFS_SECTOR_SIZE);
        EXPECT_EQ(info.manufacturer_id, 0x27);
        EXPECT_EQ(std::string(info.oem_id, 2), "PH");
        EXPECT_EQ(std::string(info.product_name, 5), "SD04G");
        EXPECT_EQ(info.product_revision_major, 3);
        EXPECT_EQ(info.product_revision_minor, 1);
        EXPECT_EQ(info.product_serial_number, 0xfeedf00dU);
        EXPECT_EQ(info.manufacturing_month, 11);
        EXPECT_EQ(info.manufacturing_year, 2019);

        // The figures come in steps of 512 KiB.
        const uint32_t free_before = info.kb_free;
        // 1 MiB is exactly two steps of 512 KiB, so the free figure must drop by 1024 and no
        // rounding gets in the way.
        ASSERT_EQ(write("/ext/big.bin", std::string(1024 * 1024, 'x')), 1024U * 1024U);
        ASSERT_EQ(storage_sd_info(storage_, &info), FSE_OK);
        EXPECT_EQ(info.kb_free, free_before - 1024U);
    });
}

TEST_F(StorageCard, FailingCardCallsReachTheCallerAndLoseNothing) {
    struct Case {
        const char* name;
        // The card call that is made to fail, which need not share the request's name: the rename
        // case breaks a file write.
        FakeCardOp op;
        RovaHalSdFsResult result;
        FS_Error expected;
        // A plain function pointer, so the lambdas below cannot capture anything and get the
        // storage as their argument.
        FS_Error (*act)(Storage*);
    } const cases[] = {
        {"remove", FakeCardOp::Unlink, FR_DISK_ERR, FSE_INTERNAL,
         [](Storage* s) { return storage_common_remove(s, "/ext/keep.txt"); }},
        // A rename is a copy, then the removal of the source.
        {"rename", FakeCardOp::FileWrite, FR_DISK_ERR, FSE_INTERNAL,
         [](Storage* s) { return storage_common_rename(s, "/ext/keep.txt", "/ext/moved.txt"); }},
        {"mkdir", FakeCardOp::Mkdir, FR_DISK_ERR, FSE_INTERNAL,
         [](Storage* s) { return storage_common_mkdir(s, "/ext/folder"); }},
        {"stat", FakeCardOp::Stat, FR_DISK_ERR, FSE_INTERNAL,
         [](Storage* s) {
             FileInfo info;
             return storage_common_stat(s, "/ext/keep.txt", &info);
         }},
        {"open", FakeCardOp::FileOpen, FR_DISK_ERR, FSE_INTERNAL,
         [](Storage* s) {
             File* file = storage_file_alloc(s);
             // This mode empties an existing file, so the failure has to come before the old
             // content is touched; the loop checks that "kept" is still there.
             storage_file_open(file, "/ext/keep.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS);
             // Read before the close, so that it is the result of the open and not of a later
             // call.
             const FS_Error error = storage_file_get_error(file);
             storage_file_close(file);
             storage_file_free(file);
             return error;
         }},
        {"write", FakeCardOp::FileWrite, FR_DISK_ERR, FSE_INTERNAL,
         [](Storage* s) {
             File* file = storage_file_alloc(s);
             storage_file_open(file, "/ext/keep.txt", FSAM_WRITE, FSOM_OPEN_APPEND);
             const size_t written = storage_file_write(file, "more", 4);
             // Any nonzero count passes as success here, and the file's error is asked for only
             // when nothing was written.
             const FS_Error error = written ? FSE_OK : storage_file_get_error(file);
             storage_file_close(file);
             storage_file_free(file);
             return error;
         }},
    };
    kernel_test_run([&] {
        for(const Case& c : cases) {
            // Put back for each case, because the successful second call changes it: remove and
            // rename take it away, open empties it, and write turns it into "keptmore".
            fake_card_put("/keep.txt", "kept");
            fake_card_fail(c.op, c.result);
            EXPECT_EQ(c.act(storage_), c.expected) << c.name;
            EXPECT_EQ(fake_card_get("/keep.txt"), std::optional<std::string>("kept")) << c.name;
            EXPECT_FALSE(fake_card_get("/moved.txt")) << c.name;
            EXPECT_FALSE(fake_card_is_dir("/folder")) << c.name;
            // The fault was one call: the same request works now.
            EXPECT_EQ(c.act(storage_), FSE_OK) << c.name;
            // Clears what the second rename or mkdir made, or the checks for absence in the next
            // case would fail.
            storage_simply_remove(storage_, "/ext/moved.txt");
            storage_simply_remove(storage_, "/ext/folder");
        }
    });
}

TEST_F(StorageCard, FullCardTakesWhatFitsThenNothing) {
    kernel_test_run([&] {
        // 64 KB of room against 100 KB of data, so the write must stop partway.
        fake_card_set_capacity_kb(64);
        const std::string data(100 * 1024, 'f');
        const size_t written = write("/ext/fill.bin", data);
        EXPECT_GT(written, 0U);
        // Only bounds are checked, not an exact count, as the card may not give all its room to
        // file data. What did fit must be an unbroken start of the data.
        EXPECT_LE(written, 64U * 1024U);
        EXPECT_EQ(fake_card_get("/fill.bin"), data.substr(0, written));
        // A count of 0 covers both a refused open and a write that takes nothing.
        EXPECT_EQ(write("/ext/more.bin", "x"), 0U) << "nothing fits any more";
        EXPECT_EQ(fake_card_get("/fill.bin")->size(), written);
    });
}

TEST_F(StorageCard, PulledCardEndsOpenFilesAndComesBackWithTheirData) {
    kernel_test_run([&] {
        File* file = storage_file_alloc(storage_);
        ASSERT_TRUE(storage_file_open(file, "/ext/open.txt", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        ASSERT_EQ(storage_file_write(file, "before", 6), 6U);

        fake_card_set_present(false);
        // Nobody tells the service about the pull. The wait of 2.5 s is longer than two of its
        // one-second looks, so it must have noticed by then.
        rova_delay_ms(kSlotLookMs);
        EXPECT_EQ(storage_sd_status(storage_), FSE_NOT_READY);
        char buffer[8];
        // Either the seek is refused or, if it is accepted, the read gives nothing; the read is
        // tried only after a successful seek.
        EXPECT_TRUE(storage_file_seek(file, 0, true) == false || storage_file_read(file, buffer, sizeof(buffer)) == 0);
        EXPECT_EQ(storage_file_write(file, "after", 5), 0U) << "a handle of the pulled card writes nothing";
        // A handle still has to be closed and freed after its card is gone.
        storage_file_close(file);
        storage_file_free(file);
        EXPECT_FALSE(storage_file_exists(storage_, "/ext/open.txt"));

        fake_card_set_present(true);
        // No mount is requested here: the service has to find the returned card and mount it by
        // itself.
        rova_delay_ms(kSlotLookMs);
        EXPECT_EQ(storage_sd_status(storage_), FSE_OK);
        // The file was still open when the card went, so "before" must have reached the card
        // without a close, and nothing of "after" may follow it.
        EXPECT_EQ(fake_card_get("/open.txt"), std::optional<std::string>("before"));
        EXPECT_TRUE(storage_file_exists(storage_, "/ext/open.txt"));
    });
}

TEST_F(StorageCard, FailedReplaceKeepsTheOldContentAndTheSource) {
    kernel_test_run([&] {
        fake_card_put("/settings.txt", "old");
        fake_card_put("/settings.new", "new");
        File* file = storage_file_alloc(storage_);
        // The target is given as an open handle and the source as a path, so the handle has to
        // stay usable through the failed attempt for the retry below.
        ASSERT_TRUE(storage_file_open(file, "/ext/settings.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        fake_card_fail(FakeCardOp::FileReplace, FR_DISK_ERR);
        EXPECT_FALSE(storage_file_replace(file, "/ext/settings.new"));
        EXPECT_EQ(fake_card_get("/settings.txt"), std::optional<std::string>("old"));
        EXPECT_EQ(fake_card_get("/settings.new"), std::optional<std::string>("new"));

        EXPECT_TRUE(storage_file_replace(file, "/ext/settings.new"));
        // Zeroed so that the three bytes read are followed by a terminator for the string
        // comparison.
        char buffer[8] = {};
        // There is no seek before this read, so a successful replace must leave the handle at the
        // start of the new content.
        EXPECT_EQ(storage_file_read(file, buffer, sizeof(buffer)), 3U);
        EXPECT_STREQ(buffer, "new");
        storage_file_close(file);
        storage_file_free(file);
        EXPECT_EQ(fake_card_get("/settings.txt"), std::optional<std::string>("new"));
        // A successful replace uses up the source, while the failed one above had to leave it.
        EXPECT_FALSE(fake_card_get("/settings.new"));
    });
}

TEST_F(StorageCard, CardThatWillNotMountIsReportedAndMountsLater) {
    kernel_test_run([&] {
        storage_sd_unmount(storage_);
        fake_card_fail(FakeCardOp::Mount, FR_DISK_ERR, 0, 1000);
        // Any error will do here, as the test does not depend on which one is reported.
        EXPECT_NE(storage_sd_mount(storage_), FSE_OK);
        EXPECT_NE(storage_sd_status(storage_), FSE_OK);
        EXPECT_FALSE(storage_file_exists(storage_, "/ext/anything"));
        // Lets mounts succeed again. The unmount after it makes the next attempt a fresh one, and
        // its own result is not checked.
        fake_card_fail(FakeCardOp::Mount, FR_OK, 0, 0);
        storage_sd_unmount(storage_);
        EXPECT_EQ(storage_sd_mount(storage_), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage_), FSE_OK);
    });
}

} // namespace
