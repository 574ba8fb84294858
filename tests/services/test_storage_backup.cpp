// Backup and restore of "/int" through the storage service on the simulated
// card, checked against the host folder with diff and GNU tar.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "applications/services/storage/storage.h"
#include "tests/support/crash_child.h"
#include "tests/support/storage_start.h"
#include "tests/support/test_util.h"

#ifndef BACKUP_CRASH_DRIVER
#error "BACKUP_CRASH_DRIVER must name the driver executable"
#endif

namespace {

namespace fs = std::filesystem;
using storage_test::card_dir;
using storage_test::read_host;
using storage_test::write_host;

// The subshell makes the redirection cover the whole command, so a compound command stays silent
// too. The result is the raw wait status from system(), not an exit code: exit 1 arrives as 256 on
// Linux, so callers compare with 0 only. Callers put paths in single quotes themselves.
int sh(const std::string& command) {
    return system(("(" + command + ") >/dev/null 2>&1").c_str());
}

// The same size and seed must give the same bytes: tests rebuild expected contents from the two
// numbers instead of storing them.
std::string bytes_of(size_t size, uint32_t seed) {
    const auto bytes = test_util::random_bytes(size, seed);
    return std::string(bytes.begin(), bytes.end());
}

// A "/int" tree as services leave it: settings files, a folder of state, an
// empty folder, sizes around the 512-byte records.
void plant(const fs::path& root, uint32_t seed) {
    // Starting from nothing means a second plant leaves no file of the earlier tree behind.
    fs::remove_all(root);
    fs::create_directories(root / "bt" / "keys");
    fs::create_directories(root / "empty");
    // The seed changes both length and content, so trees of neighbouring seeds differ in every
    // non-empty file: seed 20 gives 60 bytes here, seed 21 gives 61.
    write_host(root / "notification.settings", bytes_of(40 + seed, seed));
    // 512 bytes fill one tar record exactly and need no padding, while the 513 of the next file
    // spill one byte into a second record and need 511 bytes of padding.
    write_host(root / "desktop.settings", bytes_of(512, seed + 1));
    write_host(root / "bt" / "bt.settings", bytes_of(513, seed + 2));
    // A file of many records: with seed 1 it is 9001 bytes, which take 18 records with 215 bytes
    // of padding in the last.
    write_host(root / "bt" / "keys" / "pairing.keys", bytes_of(9000 + seed, seed + 3));
    write_host(root / "zero.bin", "");
}

// diff exits with 0 only when names and contents agree. Differences and errors such as a missing
// folder are both nonzero, so an absent tree counts as different. Modes and times are not
// compared.
bool same_tree(const fs::path& a, const fs::path& b) {
    return sh("diff -r '" + a.string() + "' '" + b.string() + "'") == 0;
}

// Tests arrange and inspect the card straight through the host folder, and go through the service
// only for the operation being tested. Service calls run inside kernel_test_run, host file work
// outside it.
class StorageBackup : public testing::Test {
protected:
    void SetUp() override {
        storage_ = storage_test::start();
        storage_test::wipe_card();
        // A fatal failure in SetUp keeps the test body from running, so a machine without tar
        // gives this message and not a row of puzzling mismatches.
        ASSERT_EQ(sh("command -v tar"), 0) << "GNU tar is needed: ./nimbal setup";
    }
    void TearDown() override { fs::remove_all(reference_); }

    FS_Error backup(const char* path) {
        // Starting with an error means that a call that never ran cannot pass for a success. The
        // lambda writes to this local by reference, so it has to be done when kernel_test_run
        // returns.
        FS_Error error = FSE_INTERNAL;
        kernel_test_run([&] { error = storage_int_backup(storage_, path); });
        return error;
    }
    FS_Error restore(const char* path, StorageNameConverter converter = nullptr) {
        FS_Error error = FSE_INTERNAL;
        kernel_test_run([&] { error = storage_int_restore(storage_, path, converter); });
        return error;
    }

    Storage* storage_ = nullptr;
    // The process id keeps test processes running side by side out of each other's reference tree.
    fs::path reference_ = fs::temp_directory_path() / ("nimbal-backup-ref-" + std::to_string(getpid()));
};

TEST_F(StorageBackup, RoundTripsByteForByte) {
    const fs::path internal = card_dir() / ".int";
    plant(internal, 1);
    fs::remove_all(reference_);
    fs::copy(internal, reference_, fs::copy_options::recursive);

    ASSERT_EQ(backup(EXT_PATH("backup.tar")), FSE_OK);
    // GNU tar reads it as the same tree.
    const fs::path peer = reference_.string() + "-peer";
    fs::create_directories(peer);
    EXPECT_EQ(sh("tar -xf '" + (card_dir() / "backup.tar").string() + "' -C '" + peer.string() + "'"), 0);
    EXPECT_TRUE(same_tree(reference_, peer));
    fs::remove_all(peer);

    // Whatever "/int" became, the restore brings back the tree of the backup.
    plant(internal, 7);
    // This name is not in the archive, so it tells a replaced tree from one the archive was merely
    // unpacked over.
    write_host(internal / "new_since.txt", "gone after the restore");
    ASSERT_EQ(restore(EXT_PATH("backup.tar")), FSE_OK);
    EXPECT_TRUE(same_tree(reference_, internal));
    EXPECT_FALSE(fs::exists(card_dir() / STORAGE_INT_STAGED_NAME));
    EXPECT_FALSE(fs::exists(card_dir() / STORAGE_INT_OLD_NAME));

    // The files are reachable through "/int" again.
    bool exists = false;
    // The comparisons above read the host folder directly; this one asks the service, which has to
    // find the new tree after the swap.
    kernel_test_run([&] { exists = storage_file_exists(storage_, INT_PATH("bt/keys/pairing.keys")); });
    EXPECT_TRUE(exists);
}

// A tar archive ends with two zero records, 2 * 512 = 1024 bytes. Nothing else may appear, so the
// root folder gets no member of its own. Restoring such an archive succeeds, unlike a file of zero
// bytes, which is refused.
TEST_F(StorageBackup, EmptyInternalFolderGivesTheEndRecordsOnly) {
    fs::create_directories(card_dir() / ".int");
    ASSERT_EQ(backup(EXT_PATH("empty.tar")), FSE_OK);
    EXPECT_EQ(read_host(card_dir() / "empty.tar"), std::string(1024, '\0'));
    EXPECT_EQ(restore(EXT_PATH("empty.tar")), FSE_OK);
    EXPECT_TRUE(fs::is_empty(card_dir() / ".int"));
}

// Edits the name in place and replaces each occurrence: "bt.settings" becomes "bt.conf", and a
// name without ".settings" stays as it is.
void rename_settings(RovaString* name) {
    rova_string_replace_all_str(name, ".settings", ".conf");
}

TEST_F(StorageBackup, ConverterRenamesRestoredFiles) {
    plant(card_dir() / ".int", 3);
    ASSERT_EQ(backup(EXT_PATH("b.tar")), FSE_OK);
    ASSERT_EQ(restore(EXT_PATH("b.tar"), rename_settings), FSE_OK);
    EXPECT_TRUE(fs::exists(card_dir() / ".int" / "bt" / "bt.conf"));
    EXPECT_FALSE(fs::exists(card_dir() / ".int" / "bt" / "bt.settings"));
}

TEST_F(StorageBackup, BadArchiveLeavesTheCurrentTree) {
    const fs::path internal = card_dir() / ".int";
    plant(internal, 4);
    ASSERT_EQ(backup(EXT_PATH("good.tar")), FSE_OK);
    const std::string good = read_host(card_dir() / "good.tar");
    // The current tree must differ from the archived one, otherwise a restore that wrongly went
    // through would look the same as one that changed nothing.
    plant(internal, 5);
    fs::remove_all(reference_);
    fs::copy(internal, reference_, fs::copy_options::recursive);

    std::string flipped = good;
    flipped[600] ^= 0x40; // inside the first member's data: still a tar, now a wrong header later
    // The checksum field starts at byte 148 of a tar header and holds octal digits, so a '9' can
    // never be valid there.
    flipped[148] = '9'; // the first header's checksum
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut.tar", good.substr(0, good.size() / 2)},
        {"flipped.tar", flipped},
        {"empty_file.tar", ""},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_host(card_dir() / c.name, c.bytes);
        // Each refusal must leave the tree whole, as the next case is compared with the same
        // reference without planting again.
        EXPECT_EQ(restore((std::string("/ext/") + c.name).c_str()), FSE_INTERNAL);
        EXPECT_TRUE(same_tree(reference_, internal));
        EXPECT_FALSE(fs::exists(card_dir() / STORAGE_INT_STAGED_NAME));
    }
    EXPECT_EQ(restore(EXT_PATH("missing.tar")), FSE_INTERNAL);
    EXPECT_TRUE(same_tree(reference_, internal));
}

// Kept names never travel in an archive: left out of the backup (GNU tar
// sees no trace), never unpacked from one, and the device's copy survives.
TEST_F(StorageBackup, KeptNamesStayOnTheDevice) {
    // One kept file at the top and one kept folder further down; keeping "bt/keys" covers what
    // lies inside it, but not its neighbour "bt/bt.settings". The count in the next line has to
    // follow this list.
    static const char* const kNames[] = {".bt.keys", "bt/keys"};
    const StorageIntKept kept = {kNames, 2};
    const fs::path internal = card_dir() / ".int";
    plant(internal, 30);
    write_host(internal / ".bt.keys", "device secret");
    FS_Error error = FSE_INTERNAL;
    kernel_test_run([&] { error = storage_int_backup_keeping(storage_, EXT_PATH("k.tar"), &kept); });
    ASSERT_EQ(error, FSE_OK);
    const fs::path peer = reference_.string() + "-peer";
    fs::create_directories(peer);
    ASSERT_EQ(sh("tar -xf '" + (card_dir() / "k.tar").string() + "' -C '" + peer.string() + "'"), 0);
    EXPECT_FALSE(fs::exists(peer / ".bt.keys"));
    EXPECT_FALSE(fs::exists(peer / "bt" / "keys"));
    EXPECT_TRUE(fs::exists(peer / "bt" / "bt.settings"));

    // An archive from elsewhere carrying its own copies, in other spellings.
    write_host(peer / ".BT.KEYS", "planted");
    fs::create_directories(peer / "bt" / "keys");
    write_host(peer / "bt" / "keys" / "pairing.keys", "planted");
    // Given ".", GNU tar stores members as "./bt/keys/...", so kept names must match despite the
    // prefix as well as the different case.
    ASSERT_EQ(sh("tar --format=ustar -C '" + peer.string() + "' -cf '" + (card_dir() / "p.tar").string() + "' ."), 0);
    fs::remove_all(peer);
    // Changed since the backup, so the check below shows that the device's present content
    // survives, not the one from backup time.
    write_host(internal / ".bt.keys", "device secret 2");
    kernel_test_run([&] { error = storage_int_restore_keeping(storage_, EXT_PATH("p.tar"), nullptr, &kept); });
    ASSERT_EQ(error, FSE_OK);
    EXPECT_EQ(read_host(internal / ".bt.keys"), "device secret 2");
    // plant(internal, 30) wrote this file with 9000 + 30 bytes and seed 30 + 3.
    EXPECT_EQ(read_host(internal / "bt" / "keys" / "pairing.keys"), bytes_of(9030, 33));
    EXPECT_FALSE(fs::exists(internal / ".BT.KEYS"));
}

// What a restore cut short leaves, and what the next mount makes of it.
TEST_F(StorageBackup, MountFinishesOrUndoesACutSwap) {
    // Without "/int" the old tree is put back. With "/int" present it wins, and an old or staged
    // tree beside it is thrown away.
    const struct {
        const char* name;
        bool has_int, has_old, has_staged;
        uint32_t expected_seed; // the tree "/int" holds afterwards
    } cases[] = {
        {"between the renames", false, true, false, 21},
        {"before the old tree went", true, true, false, 20},
        {"while unpacking", true, false, true, 20},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage_test::wipe_card();
        if(c.has_int) plant(card_dir() / ".int", 20);
        // Each folder gets its own seed, so the final comparison also tells which tree was wrongly
        // picked: 22 for a leftover old tree, 23 for a staged one.
        if(c.has_old) plant(card_dir() / STORAGE_INT_OLD_NAME, c.has_int ? 22 : 21);
        if(c.has_staged) plant(card_dir() / STORAGE_INT_STAGED_NAME, 23);
        plant(reference_, c.expected_seed);
        kernel_test_run([&] {
            EXPECT_EQ(storage_sd_unmount(storage_), FSE_OK);
            EXPECT_EQ(storage_sd_mount(storage_), FSE_OK);
        });
        EXPECT_TRUE(same_tree(reference_, card_dir() / ".int"));
        EXPECT_FALSE(fs::exists(card_dir() / STORAGE_INT_OLD_NAME));
        EXPECT_FALSE(fs::exists(card_dir() / STORAGE_INT_STAGED_NAME));
    }
}

// SIGKILL at random moments of endless restores from two archives: after
// the next mount "/int" is always one of the two trees, whole.
TEST_F(StorageBackup, KillDuringRestoreLeavesOldOrNewTree) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, and the paths
    // below are built only after the call.
    char templ[] = "/tmp/nimbal-backup-crash-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const fs::path card = fs::path(templ) / "sd";
    const fs::path tree_a = fs::path(templ) / "a";
    const fs::path tree_b = fs::path(templ) / "b";
    plant(tree_a, 11);
    plant(tree_b, 12);
    fs::create_directories(card);
    ASSERT_EQ(sh("tar --format=ustar -C '" + tree_a.string() + "' -cf '" + (card / "a.tar").string() + "' ."), 0);
    ASSERT_EQ(sh("tar --format=ustar -C '" + tree_b.string() + "' -cf '" + (card / "b.tar").string() + "' ."), 0);
    // The card starts with tree a, so a kill before the first swap also leaves one of the two
    // trees.
    fs::copy(tree_a, card / ".int", fs::copy_options::recursive);

    // The fixed seed repeats the same delays in each run, though where the kill lands still
    // depends on scheduling.
    std::mt19937 random(20261220);
    for(int kill_point = 0; kill_point < 20; kill_point++) {
        // The card is not reset between rounds: each one starts from whatever the previous kill
        // and mount left.
        crash_child::Child child = crash_child::spawn(BACKUP_CRASH_DRIVER, "restore", card);
        ASSERT_GT(child.pid, 0);
        const bool ready = crash_child::wait_ready(child, 20000);
        if(ready) std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        // The child is finished before readiness is asserted, because a failed ASSERT returns at
        // once and would leave it running. The delay before it is 0 to 29.999 ms.
        const int status = crash_child::finish(child, true);
        ASSERT_TRUE(ready) << "kill point " << kill_point << ": the driver did not start (status " << status << ")";
        // A fresh process does the mount, so recovery can rely only on what is on the card, not on
        // memory of the killed one.
        crash_child::Child mount = crash_child::spawn(BACKUP_CRASH_DRIVER, "mount", card);
        const int mounted = crash_child::finish(mount, false);
        ASSERT_TRUE(WIFEXITED(mounted) && WEXITSTATUS(mounted) == 0) << mounted;
        const bool is_a = same_tree(tree_a, card / ".int");
        const bool is_b = same_tree(tree_b, card / ".int");
        ASSERT_TRUE(is_a || is_b) << "kill point " << kill_point << ": \"/int\" is neither tree";
        EXPECT_FALSE(fs::exists(card / STORAGE_INT_STAGED_NAME));
        EXPECT_FALSE(fs::exists(card / STORAGE_INT_OLD_NAME));
    }
    // With an error code remove_all does not throw, so a failed cleanup does not fail the test.
    std::error_code ignored;
    fs::remove_all(templ, ignored);
}

} // namespace
