// Storage service and the SD card on a host folder, through the public
// storage API, in virtual time. The card folder is <temp state>/sd; its
// descriptor <temp state>/sd.card simulates insertion and removal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "applications/services/storage/storage.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/kernel.h"
#include "rova/core/record.h"
#include "targets/host/hal/board.h"
#include "hal/rova_hal_sdfs.h"
#include "tests/support/kernel_test_util.h"
#include "tests/support/storage_fixture.h"

namespace fs = std::filesystem;

namespace {

// The one service handle that the helpers and the tests share. SetUpTestSuite fills it before the
// first test, and it stays valid for the whole suite, so mounts and clock settings carry over from
// one test to the next. Host folder access goes directly through fs, while calls that take this
// handle run on a kernel thread inside ktest::run, and host checks placed after such a call rely
// on its body having finished.
Storage* g_storage = nullptr;

// Files placed or read here bypass the service, so nothing done through this path enters its open
// list or passes its name rules. That makes it an independent view of what the API really left on
// the card.
fs::path card_dir() {
    return fs::path(host_board_config()->sd_dir);
}

fs::path state_dir() {
    return fs::path(host_board_config()->state_dir);
}

// The stream closes when the function returns, so the bytes are in the file before a following API
// call looks for them. Binary mode keeps them unchanged, and a failed write is not reported.
void host_write(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string. Comparing with non-empty content
// therefore also proves that the file exists, but comparing with "" would not.
std::string host_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Gives the same bytes for the same seed, so a test can rebuild the expected content instead of
// keeping it. The bytes come out in sequence, which makes a shorter pattern a prefix of a longer
// one with the same seed.
std::string pattern(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    uint32_t x = seed;
    for(size_t i = 0; i < size; i++) {
        x = x * 1103515245U + 12345U;
        // Takes bits 16 to 23 of the state, because the low bits of a power-of-two generator
        // repeat after short periods. With seed 3 the first state is 3310558080; shifted right by
        // 16 that is 50515, whose low byte is 83.
        data[i] = (char)(x >> 16);
    }
    return data;
}

// Replaced in one step: the service may read it at any moment.
void set_descriptor(const std::string& text) {
    // The temporary lies beside the descriptor because a rename replaces its target atomically
    // only within one filesystem. The new text takes effect when the service next looks at it, so
    // callers follow up with wait_tick() or an explicit unmount and mount.
    std::string path = rova_hal_sdfs_descriptor_path();
    host_write(path + ".tmp", text);
    fs::rename(path + ".tmp", path);
}

// Long enough for the service to go idle and run its tick.
void wait_tick() {
    // 2100 ms of virtual time: two seconds plus a margin of 100 ms. It delays the calling kernel
    // thread, so it belongs inside a ktest::run body.
    rova_delay_ms(2 * 1000 + 100);
}

// Runs `body` in its own thread with the application id `appid` (null: none).
void run_as_app(const char* appid, std::function<void()> body) {
    // The outer body starts the application thread and joins it, so assertions made in `body` are
    // complete when this function returns. References captured by `body` stay valid for the same
    // reason.
    ktest::run([&] {
        // Adapts the void body to the int32_t entry that the thread expects. The thread gets the
        // address of this object, so it must outlive the thread, which the join in this same scope
        // ensures.
        std::function<int32_t()> wrapped = [&] {
            body();
            return 0;
        };
        RovaThread* thread = ktest::thread_of("App", RovaThreadPriorityNormal, &wrapped);
        // The id is set before the start so that the body runs under it from its first call; the
        // "/data" and "/assets" paths are resolved by this id.
        rova_thread_set_appid(thread, appid);
        rova_thread_start(thread);
        ktest::join_free(thread);
    });
}

// Records the types of storage events, in order of arrival, for as long as the object lives. The
// mutex guards the list because the publisher may call back from another thread than the one that
// reads it.
class Events {
public:
    explicit Events(RovaPubSub* pubsub)
        : pubsub_(pubsub) {
        // Subscribing in the constructor body, not in the initializer list, means that mutex_ and
        // seen_ already exist if an event arrives at once, although they are declared after
        // subscription_.
        subscription_ = rova_pubsub_subscribe(pubsub_, callback, this);
    }
    ~Events() {
        // Runs before the members are destroyed, so the subscription ends while the mutex and the
        // list still exist.
        rova_pubsub_unsubscribe(pubsub_, subscription_);
    }
    // The subscription holds the address of this object. A copy would not receive events itself,
    // and its destructor would unsubscribe the same subscription a second time.
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;
    // Leaves out the close events, since the file work of a test produces them too and they would
    // blur the order of mounts and unmounts. The result is a copy made under the lock, so later
    // events do not change it.
    std::vector<StorageEventType> card_events() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<StorageEventType> out;
        for(StorageEventType t : seen_) {
            if(t != StorageEventTypeFileClose && t != StorageEventTypeDirClose) out.push_back(t);
        }
        return out;
    }

private:
    // Static because the pubsub takes a plain function pointer; the object comes back through the
    // context. Only the type is taken from the message, so no pointer to it is kept after the
    // call.
    static void callback(const void* message, void* context) {
        Events* self = static_cast<Events*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->seen_.push_back(static_cast<const StorageEvent*>(message)->type);
    }
    RovaPubSub* pubsub_;
    RovaPubSubSubscription* subscription_;
    std::mutex mutex_;
    std::vector<StorageEventType> seen_;
};

// Writes `data` to `path` through the API.
bool api_write(const char* path, const std::string& data, FS_OpenMode mode = FSOM_CREATE_ALWAYS) {
    File* file = storage_file_alloc(g_storage);
    // A failed open skips the write, and a short write counts as a failure just as an error does.
    bool ok = storage_file_open(file, path, FSAM_WRITE, mode) &&
              storage_file_write(file, data.data(), data.size()) == data.size();
    // The close stands on the left of && so that it runs even when the open or write failed: a
    // failed open still holds an entry. A close that fails turns an otherwise good write into a
    // failure.
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    return ok;
}

// Returns an empty string both for an empty file and for a failed open, so callers compare with
// non-empty content when they need proof that the file could be read.
std::string api_read(const char* path) {
    File* file = storage_file_alloc(g_storage);
    std::string data;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        data.resize((size_t)storage_file_size(file));
        // The first resize makes room for the reported size, and this one cuts the string to the
        // count really read. A short read then shows up as a content mismatch instead of trailing
        // zeros.
        data.resize(storage_file_read(file, data.data(), data.size()));
    }
    // There is no explicit close: freeing an open handle closes it too, and several tests below
    // depend on that.
    storage_file_free(file);
    return data;
}

// Returns the names sorted, because a directory gives no fixed order, and marks folders with a
// trailing "/". A folder that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> api_list(const char* path) {
    std::vector<std::string> names;
    File* dir = storage_file_alloc(g_storage);
    if(storage_dir_open(dir, path)) {
        // Room for the longest valid name, 255 characters, and its terminator.
        char name[256];
        FileInfo info;
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            names.push_back(std::string(name) + (file_info_is_dir(&info) ? "/" : ""));
        }
        // A read answers false both at the end and on an error. FSE_NOT_EXIST is the code for a
        // normal end, so another code means that the list was cut short.
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
    }
    storage_file_free(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Boots the kernel and starts the service once for the suite, then gives each test an empty,
// mounted card. The RTC clock, the RTC flags and files beside the card folder are not reset
// between tests, so a test that changes them has to allow for that.
class StorageTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ktest::boot({});
        ktest::run([] {
            g_storage = storage_test_start();
        });
    }

    void SetUp() override {
        // A fresh, mounted card for every test.
        std::error_code ignored;
        // Empties the card from the host side while the service keeps running. remove_all deletes
        // a symbolic link itself and not its target, so links left by a test do not lead the
        // cleanup out of the card folder.
        for(const auto& entry : fs::directory_iterator(card_dir())) fs::remove_all(entry.path(), ignored);
        // With no descriptor the card counts as present with its default properties, as the status
        // check below expects. The error code overload accepts that the file may not exist.
        fs::remove(rova_hal_sdfs_descriptor_path(), ignored);
        ktest::run([] {
            // The wait is needed only if the last test left the card out or unusable; the service
            // then notices the change on its tick. A card that is already mounted stays mounted,
            // without a new read of the descriptor.
            if(storage_sd_status(g_storage) != FSE_OK) wait_tick();
            // ASSERT leaves only the lambda it stands in, here as in the tests below, so code
            // after the enclosing ktest::run still runs.
            ASSERT_EQ(storage_sd_status(g_storage), FSE_OK);
        });
    }
};

// ---- Texts --------------------------------------------------------------------

// Each error text as a caller meets it: after the situation that causes it.
TEST_F(StorageTest, ErrorTextsFollowWhatHappened) {
    // A folder with something in it, so that the removal further down is refused.
    fs::create_directories(card_dir() / "full");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the API calls begin.
    std::ofstream(card_dir() / "full" / "x") << "x";
    std::ofstream(card_dir() / "f.txt") << "f";
    ktest::run([] {
        File* file = storage_file_alloc(g_storage);
        // `fails` performs the operation and returns true when it was refused, which leaves the
        // error on the shared handle for the text check. `situation` only labels a failed check.
        struct Case {
            const char* situation;
            std::function<bool()> fails;
            const char* text;
        };
        const Case cases[] = {
            {"opening a missing file", [&] { return !storage_file_open(file, EXT_PATH("nope"), FSAM_READ, FSOM_OPEN_EXISTING); },
             "file/dir not exist"},
            {"creating a file that exists", [&] { return !storage_file_open(file, EXT_PATH("f.txt"), FSAM_WRITE, FSOM_CREATE_NEW); },
             "file/dir already exist"},
            {"a name the card cannot hold", [&] { return !storage_file_open(file, EXT_PATH("a:b"), FSAM_WRITE, FSOM_CREATE_ALWAYS); },
             "invalid name/path"},
            {"a path with no storage", [&] { return !storage_file_open(file, "/nowhere/x", FSAM_READ, FSOM_OPEN_EXISTING); },
             "invalid name/path"},
        };
        for(const Case& c : cases) {
            EXPECT_TRUE(c.fails()) << c.situation;
            EXPECT_STREQ(storage_file_get_error_desc(file), c.text) << c.situation;
            // Drops the entry that the failed open still holds, so the next case starts with a
            // free handle. It comes after the text check because the close is an operation on the
            // handle as well and may set its error.
            storage_file_close(file);
        }
        storage_file_free(file);

        // The same texts for the codes the common operations answer.
        EXPECT_STREQ(storage_error_get_desc(storage_common_remove(g_storage, EXT_PATH("full"))), "access denied");
        EXPECT_STREQ(storage_error_get_desc(storage_common_mkdir(g_storage, EXT_PATH("full"))), "file/dir already exist");
        // A null FileInfo is accepted: the caller then learns only whether the entry exists.
        EXPECT_STREQ(storage_error_get_desc(storage_common_stat(g_storage, EXT_PATH("f.txt"), nullptr)), "OK");
        File* open = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(open, EXT_PATH("f.txt"), FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_STREQ(storage_error_get_desc(storage_common_remove(g_storage, EXT_PATH("f.txt"))), "file is already open");
        // Closes the file through the free, which ends the state that made the removal above
        // answer "file is already open".
        storage_file_free(open);

        // A code that no operation answers still gets a text, never a null.
        EXPECT_STREQ(storage_error_get_desc((FS_Error)255), "unknown error");
        // The lookup exists under two names, and both need the same fallback text for an unknown
        // code.
        EXPECT_STREQ(filesystem_api_error_get_desc((FS_Error)255), "unknown error");
        EXPECT_STREQ(sd_api_get_fs_type_text(FST_FAT12), "FAT12");
        EXPECT_STREQ(sd_api_get_fs_type_text(FST_EXFAT), "EXFAT");
        EXPECT_STREQ(sd_api_get_fs_type_text((SDFsType)9), "UNKNOWN");
    });
    // With the card out every request answers that the storage is not ready.
    set_descriptor("present: false\n");
    ktest::run([] {
        // The descriptor was changed from the host side, so the service does not know about the
        // removal until its tick has run.
        wait_tick();
        EXPECT_STREQ(storage_error_get_desc(storage_common_stat(g_storage, EXT_PATH("f.txt"), nullptr)), "filesystem not ready");
    });
}

// ---- Files ---------------------------------------------------------------------

TEST_F(StorageTest, WrittenFilesMatchHostBytesAndPlantedFilesReadBack) {
    // 100000 bytes take two requests each way (65535 + 34465).
    const std::string data = pattern(100000, 7);
    ktest::run([&] { EXPECT_TRUE(api_write(EXT_PATH("out.bin"), data)); });
    EXPECT_EQ(host_read(card_dir() / "out.bin"), data);

    // Byte-identical by the host's own tool as well.
    host_write(state_dir() / "expected.bin", data);
    // The single quotes keep the shell from splitting a temporary path that contains spaces.
    std::string command = "cmp -s '" + (card_dir() / "out.bin").string() + "' '" + (state_dir() / "expected.bin").string() + "'";
    // cmp -s prints nothing and exits with 0 only for identical files; a difference or a missing
    // file gives a nonzero status.
    EXPECT_EQ(system(command.c_str()), 0);
    fs::create_directories(card_dir() / "planted");
    // 70000 bytes also exceed one request, so this read is split into 65535 + 4465.
    const std::string planted = pattern(70000, 11);
    host_write(card_dir() / "planted" / "in.bin", planted);
    ktest::run([&] {
        EXPECT_EQ(api_read(EXT_PATH("planted/in.bin")), planted);
        EXPECT_EQ(api_read(EXT_PATH("out.bin")), data);
    });
}

// Uses one handle for all the modes. Each error is read before the close, and each close releases
// the path before it is opened in another mode.
TEST_F(StorageTest, OpenModes) {
    host_write(card_dir() / "old.txt", "0123456789");
    ktest::run([] {
        File* file = storage_file_alloc(g_storage);

        // Missing file: the failed open still holds an entry, the close drops it.
        EXPECT_FALSE(storage_file_open(file, EXT_PATH("none.txt"), FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
        EXPECT_TRUE(storage_file_is_open(file));
        // The close answers false because the open had failed, yet it still clears the entry, as
        // the next check shows.
        EXPECT_FALSE(storage_file_close(file));
        EXPECT_FALSE(storage_file_is_open(file));

        EXPECT_FALSE(storage_file_open(file, EXT_PATH("old.txt"), FSAM_WRITE, FSOM_CREATE_NEW));
        EXPECT_EQ(storage_file_get_error(file), FSE_EXIST);
        storage_file_close(file);

        // Append: one seek to the end, then writes go where the position is.
        ASSERT_TRUE(storage_file_open(file, EXT_PATH("old.txt"), FSAM_READ_WRITE, FSOM_OPEN_APPEND));
        // "0123456789" has 10 bytes, so the append open starts at position 10.
        EXPECT_EQ(storage_file_tell(file), 10U);
        EXPECT_EQ(storage_file_write(file, "ab", 2), 2U);
        EXPECT_TRUE(storage_file_seek(file, 0, true));
        EXPECT_EQ(storage_file_write(file, "X", 1), 1U);
        storage_file_close(file);
        // "ab" went to positions 10 and 11, then the seek to 0 let "X" replace the "0". Had each
        // write been forced to the end, the result would be "0123456789abX".
        EXPECT_EQ(api_read(EXT_PATH("old.txt")), "X123456789ab");

        ASSERT_TRUE(storage_file_open(file, EXT_PATH("old.txt"), FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // The file held 12 bytes before this open, so a size of 0 shows that the open itself
        // truncated it.
        EXPECT_EQ(storage_file_size(file), 0U);
        storage_file_close(file);

        ASSERT_TRUE(storage_file_open(file, EXT_PATH("new.txt"), FSAM_WRITE, FSOM_OPEN_ALWAYS));
        storage_file_close(file);
        EXPECT_TRUE(storage_file_exists(g_storage, EXT_PATH("new.txt")));

        // Access bits are enforced on the handle.
        ASSERT_TRUE(storage_file_open(file, EXT_PATH("new.txt"), FSAM_READ, FSOM_OPEN_EXISTING));
        // A refused write reports 0 bytes, and the reason is found only in the handle's error.
        EXPECT_EQ(storage_file_write(file, "z", 1), 0U);
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
        storage_file_close(file);

        // A directory is no file.
        EXPECT_EQ(storage_common_mkdir(g_storage, EXT_PATH("dir")), FSE_OK);
        // The code depends on the mode: opening an existing file finds none by that name, while
        // creating one below is denied because a folder holds the name.
        EXPECT_FALSE(storage_file_open(file, EXT_PATH("dir"), FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
        storage_file_close(file);
        EXPECT_FALSE(storage_file_open(file, EXT_PATH("dir"), FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
        storage_file_free(file);
    });
}

TEST_F(StorageTest, SeekTruncateEof) {
    host_write(card_dir() / "f.bin", "0123456789");
    ktest::run([] {
        File* file = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(file, EXT_PATH("f.bin"), FSAM_READ, FSOM_OPEN_EXISTING));
        // Read-only: a seek past the end stops at the end.
        EXPECT_TRUE(storage_file_seek(file, 100, true));
        EXPECT_EQ(storage_file_tell(file), 10U);
        EXPECT_TRUE(storage_file_eof(file));
        EXPECT_TRUE(storage_file_seek(file, 4, true));
        // 4 from the start plus 2 from there gives position 6, which leaves the 4 bytes "6789" for
        // the read.
        EXPECT_TRUE(storage_file_seek(file, 2, false));
        char buffer[8] = {};
        // Asking for 8 bytes with 4 left is a short read and no error. The buffer began as zeros,
        // so the 4 bytes read are already terminated for the string comparison.
        EXPECT_EQ(storage_file_read(file, buffer, sizeof(buffer)), 4U);
        EXPECT_EQ(storage_file_get_error(file), FSE_OK);
        EXPECT_STREQ(buffer, "6789");
        EXPECT_EQ(storage_file_read(file, buffer, 0), 0U);
        storage_file_close(file);

        // Writable: a seek past the end grows the file with zeros.
        ASSERT_TRUE(storage_file_open(file, EXT_PATH("f.bin"), FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        // The same seek that stopped at 10 on the read-only handle now grows the file from 10 to
        // 20 bytes.
        EXPECT_TRUE(storage_file_seek(file, 20, true));
        EXPECT_EQ(storage_file_size(file), 20U);
        EXPECT_TRUE(storage_file_eof(file));
        EXPECT_TRUE(storage_file_seek(file, 5, true));
        // Truncation cuts at the current position. After the seek to 5 the file keeps "01234",
        // which the host check at the end confirms.
        EXPECT_TRUE(storage_file_truncate(file));
        EXPECT_EQ(storage_file_size(file), 5U);
        EXPECT_TRUE(storage_file_sync(file));
        storage_file_free(file);
    });
    EXPECT_EQ(host_read(card_dir() / "f.bin"), "01234");
}

TEST_F(StorageTest, CopyToFile) {
    host_write(card_dir() / "src.bin", pattern(1500, 3));
    ktest::run([] {
        File* src = storage_file_alloc(g_storage);
        File* dst = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(src, EXT_PATH("src.bin"), FSAM_READ, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(storage_file_open(dst, EXT_PATH("dst.bin"), FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // The copy starts at the current positions and moves both on, so after these 1200 bytes
        // the source has 300 of its 1500 left.
        EXPECT_TRUE(storage_file_copy_to_file(src, dst, 1200));
        EXPECT_FALSE(storage_file_copy_to_file(src, dst, 1000)); // only 300 left
        storage_file_free(src);
        storage_file_free(dst);
    });
    // Exactly the first 1200 bytes: the second copy failed without leaving the remaining 300 in
    // the destination.
    EXPECT_EQ(host_read(card_dir() / "dst.bin"), pattern(1500, 3).substr(0, 1200));
}

// ---- Directories and entries ------------------------------------------------------

TEST_F(StorageTest, DirectoryListing) {
    // Makes three levels, so that each listing can show it holds direct children only: "deep"
    // appears under "sub" and not in the root.
    fs::create_directories(card_dir() / "sub" / "deep");
    host_write(card_dir() / "a.txt", "12345");
    host_write(card_dir() / "sub" / "b.txt", "");
    ktest::run([] {
        // "/ext" alone is the card's root.
        EXPECT_EQ(api_list(STORAGE_EXT_PATH_PREFIX), (std::vector<std::string>{"a.txt", "sub/"}));
        EXPECT_EQ(api_list(EXT_PATH("sub")), (std::vector<std::string>{"b.txt", "deep/"}));
        EXPECT_EQ(api_list(EXT_PATH("sub/deep")), std::vector<std::string>{});

        File* dir = storage_file_alloc(g_storage);
        // The root may also be written with a trailing slash.
        ASSERT_TRUE(storage_dir_open(dir, "/ext/"));
        EXPECT_TRUE(storage_file_is_dir(dir));
        // Room for two characters and the terminator, so "a.txt" and "sub" have to be cut. A long
        // name is shortened and does not end the loop, which is why two entries are still
        // expected.
        char name[3];
        FileInfo info;
        std::vector<std::string> first;
        while(storage_dir_read(dir, &info, name, sizeof(name))) first.push_back(name);
        EXPECT_EQ(first.size(), 2U);
        for(const auto& n : first) EXPECT_LE(n.size(), 2U); // truncated with the terminator
        EXPECT_TRUE(storage_dir_rewind(dir));
        // Null outputs with size 0 skip an entry. The call succeeds only because the rewind
        // brought the handle back from the end of the listing.
        EXPECT_TRUE(storage_dir_read(dir, nullptr, nullptr, 0));
        storage_dir_close(dir);

        // Opening a file as a directory answers FSE_NOT_EXIST, the mirror of opening a folder as a
        // file.
        EXPECT_FALSE(storage_dir_open(dir, EXT_PATH("a.txt")));
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
        storage_file_free(dir);
    });
}

TEST_F(StorageTest, StatRemoveMkdir) {
    fs::create_directories(card_dir() / "full");
    host_write(card_dir() / "full" / "x", "x");
    host_write(card_dir() / "f.txt", "abc");
    ktest::run([] {
        FileInfo info;
        EXPECT_EQ(storage_common_stat(g_storage, EXT_PATH("f.txt"), &info), FSE_OK);
        EXPECT_EQ(info.size, 3U);
        EXPECT_FALSE(file_info_is_dir(&info));
        EXPECT_EQ(storage_common_stat(g_storage, EXT_PATH("full"), &info), FSE_OK);
        EXPECT_TRUE(file_info_is_dir(&info));
        EXPECT_EQ(storage_common_stat(g_storage, EXT_PATH("nope"), nullptr), FSE_NOT_EXIST);
        EXPECT_TRUE(storage_dir_exists(g_storage, EXT_PATH("full")));
        EXPECT_FALSE(storage_file_exists(g_storage, EXT_PATH("full")));

        // Removal is not recursive. The folder goes only after its "x" has been removed, as the
        // calls below show.
        EXPECT_EQ(storage_common_remove(g_storage, EXT_PATH("full")), FSE_DENIED);
        EXPECT_EQ(storage_common_mkdir(g_storage, EXT_PATH("full")), FSE_EXIST);
        // mkdir creates one level and needs the parent: "a" does not exist, so "a/b" is refused.
        EXPECT_EQ(storage_common_mkdir(g_storage, EXT_PATH("a/b")), FSE_NOT_EXIST);
        // The "simply" calls ask for a final state: a folder that exists already, or an entry that
        // is gone already, counts as success, where the common calls answer FSE_EXIST or
        // FSE_NOT_EXIST.
        EXPECT_TRUE(storage_simply_mkdir(g_storage, EXT_PATH("full")));
        EXPECT_EQ(storage_common_remove(g_storage, EXT_PATH("full/x")), FSE_OK);
        EXPECT_EQ(storage_common_remove(g_storage, EXT_PATH("full")), FSE_OK);
        EXPECT_TRUE(storage_simply_remove(g_storage, EXT_PATH("full")));
        EXPECT_EQ(storage_common_remove(g_storage, EXT_PATH("full")), FSE_NOT_EXIST);

        // An open path cannot be removed, in any spelling.
        File* file = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(file, EXT_PATH("f.txt"), FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_common_remove(g_storage, EXT_PATH("f.txt")), FSE_ALREADY_OPEN);
        // The open list compares resolved paths, so a double slash and other letter case still
        // find the open file.
        EXPECT_EQ(storage_common_remove(g_storage, "/ext//F.TXT"), FSE_ALREADY_OPEN);
        storage_file_free(file);
        EXPECT_TRUE(storage_common_exists(g_storage, EXT_PATH("f.txt")));

        uint64_t total = 0, free_space = 0;
        EXPECT_EQ(storage_common_fs_info(g_storage, STORAGE_EXT_PATH_PREFIX, &total, &free_space), FSE_OK);
        EXPECT_GT(total, 0U);
        EXPECT_LE(free_space, total);
        // Both outputs are optional, so a caller can ask for just one of them or for neither.
        EXPECT_EQ(storage_common_fs_info(g_storage, STORAGE_EXT_PATH_PREFIX, nullptr, nullptr), FSE_OK);
    });
}

// Names match without regard to case, but an entry keeps the spelling it was created with.
TEST_F(StorageTest, CaseInsensitiveCasePreserving) {
    ktest::run([] {
        EXPECT_TRUE(api_write(EXT_PATH("Foo.TXT"), "hello"));
        EXPECT_EQ(api_read(EXT_PATH("foo.txt")), "hello");
        EXPECT_EQ(storage_common_mkdir(g_storage, EXT_PATH("Apps")), FSE_OK);
        EXPECT_EQ(storage_common_mkdir(g_storage, EXT_PATH("APPS")), FSE_EXIST);
        // "apps" has to lead into the existing "Apps". On a host file system that tells case
        // apart, a plain path join would miss it, so the host check at the end looks for the file
        // under "Apps".
        EXPECT_TRUE(api_write(EXT_PATH("apps/Inner.bin"), "x"));
        File* file = storage_file_alloc(g_storage);
        EXPECT_FALSE(storage_file_open(file, EXT_PATH("FOO.txt"), FSAM_WRITE, FSOM_CREATE_NEW));
        EXPECT_EQ(storage_file_get_error(file), FSE_EXIST);
        storage_file_free(file);
        // Two entries in their first spelling: neither the refused mkdir nor the refused create
        // added a variant. "Apps/" sorts before "Foo.TXT".
        EXPECT_EQ(api_list(STORAGE_EXT_PATH_PREFIX), (std::vector<std::string>{"Apps/", "Foo.TXT"}));
    });
    EXPECT_TRUE(fs::exists(card_dir() / "Apps" / "Inner.bin"));
}

TEST_F(StorageTest, FatNameRules) {
    // 256 characters are one more than the limit, and the 255 of the next string are exactly at
    // it.
    const std::string long_name(256, 'n');
    const std::string longest(255, 'n');
    // The control character case is joined from two strings because a hex escape takes all hex
    // digits that follow: "\x01b" would be the single character 0x1b, not 0x01 and "b".
    const std::vector<std::string> invalid = {
        "a:b", "a*b", "a?b", "a|b", "a<b", "a>b", "a\"b", std::string("a\x01") + "b", "a\x7f", "trail.",
        "trail ", long_name,
    };
    ktest::run([&] {
        File* file = storage_file_alloc(g_storage);
        for(const std::string& name : invalid) {
            std::string path = "/ext/" + name;
            EXPECT_FALSE(storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) << name;
            EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_NAME) << name;
            storage_file_close(file);
            EXPECT_EQ(storage_common_mkdir(g_storage, path.c_str()), FSE_INVALID_NAME) << name;
            // The rule holds for a folder in the middle of a path too, so the answer is the name
            // error and not FSE_NOT_EXIST.
            EXPECT_EQ(storage_common_stat(g_storage, (path + "/x").c_str(), nullptr), FSE_INVALID_NAME) << name;
        }
        std::string path = "/ext/" + longest;
        EXPECT_TRUE(api_write(path.c_str(), "ok"));
        storage_file_free(file);
    });
    // Only the valid longest name reached the card.
    size_t count = 0;
    // Looks from the host side, so an entry that the API might hide from its listings would still
    // be counted.
    for(const auto& entry : fs::directory_iterator(card_dir())) {
        EXPECT_EQ(entry.path().filename().string(), longest);
        count++;
    }
    EXPECT_EQ(count, 1U);
}

// ---- Virtual paths ------------------------------------------------------------------

TEST_F(StorageTest, VirtualPrefixes) {
    ktest::run([] {
        // A prefix counts only as a whole path component: "/extra", "/intx" and "/database" begin
        // like real ones and are still refused. FSE_NOT_EXIST marks the paths that resolved and
        // merely found no entry.
        const std::pair<const char*, FS_Error> prefixes[] = {
            {"/extra/x", FSE_INVALID_NAME},
            {"/ext", FSE_INVALID_NAME}, // the root has no entry of its own
            {"/", FSE_INVALID_NAME},
            {"", FSE_INVALID_NAME},
            {"ext/x", FSE_INVALID_NAME},
            {"/foo/x", FSE_INVALID_NAME},
            {"/int/none", FSE_NOT_EXIST},
            {"/any/none", FSE_NOT_EXIST},
            {"/intx", FSE_INVALID_NAME},
            {"/database", FSE_INVALID_NAME},
        };
        for(const auto& [path, error] : prefixes) {
            EXPECT_EQ(storage_common_stat(g_storage, path, nullptr), error) << path;
        }
        // "/any" leads to the card here, so a file written through it is readable under "/ext".
        EXPECT_TRUE(api_write("/any/via_any.txt", "any"));
        EXPECT_EQ(api_read(EXT_PATH("via_any.txt")), "any");
    });
    // The stat of "/int/none" alone created the internal folder on the card.
    EXPECT_TRUE(fs::is_directory(card_dir() / ".int"));
    // Internal paths are kept in the hidden ".int" folder of the card, where the host finds the
    // bytes.
    ktest::run([] { EXPECT_TRUE(api_write(INT_PATH("settings.bin"), "int")); });
    EXPECT_EQ(host_read(card_dir() / ".int" / "settings.bin"), "int");
}

TEST_F(StorageTest, ApplicationFolders) {
    run_as_app("foo", [] {
        // A stat alone creates nothing.
        EXPECT_EQ(storage_common_stat(g_storage, APP_DATA_PATH("x"), nullptr), FSE_NOT_EXIST);
        // Uses the full card path, since looking through the "/data" alias would not show which
        // folder it stands for.
        EXPECT_FALSE(storage_dir_exists(g_storage, EXT_PATH("apps_data/foo")));
        // The write creates the application's folder on the way; no mkdir came before it.
        EXPECT_TRUE(api_write(APP_DATA_PATH("x"), "foo data"));
        EXPECT_EQ(api_read(EXT_PATH("apps_data/foo/x")), "foo data");

        // The resolve call rewrites the string in place, so the same string is filled again for
        // the assets path and freed once at the end.
        RovaString* path = rova_string_alloc_set_str(APP_DATA_PATH("y"));
        storage_common_resolve_path_and_ensure_app_directory(g_storage, path);
        EXPECT_STREQ(rova_string_get_cstr(path), "/ext/apps_data/foo/y");
        rova_string_set_str(path, APP_ASSETS_PATH("icon.png"));
        storage_common_resolve_path_and_ensure_app_directory(g_storage, path);
        EXPECT_STREQ(rova_string_get_cstr(path), "/ext/apps_assets/foo/icon.png");
        rova_string_free(path);

        // Another application's folder that shares the prefix is out of reach.
        EXPECT_EQ(storage_common_stat(g_storage, "/data_bar/x", nullptr), FSE_INVALID_NAME);
        // ".." is refused as a name and not folded away, so "/data/../bar" cannot turn into a
        // neighbouring folder.
        EXPECT_EQ(storage_common_mkdir(g_storage, "/data/../bar"), FSE_INVALID_NAME);
    });
    // A thread without an id shares the "system" folder, which the host check below finds as
    // apps_data/system/d.
    run_as_app(nullptr, [] { EXPECT_EQ(storage_common_mkdir(g_storage, APP_DATA_PATH("d")), FSE_OK); });
    // The id becomes part of the path, so one that contains path steps has to be refused before a
    // folder is made from it.
    run_as_app("../../evil", [] { EXPECT_EQ(storage_common_mkdir(g_storage, APP_DATA_PATH("d")), FSE_INVALID_NAME); });
    EXPECT_TRUE(fs::is_directory(card_dir() / "apps_data" / "foo"));
    EXPECT_TRUE(fs::is_directory(card_dir() / "apps_data" / "system" / "d"));
}

TEST_F(StorageTest, EquivalentPathsAndSubdirs) {
    // `equivalent` tells whether both paths name the same entry; `subdir` tells whether b is a
    // itself or lies below it.
    struct Case {
        const char* a;
        const char* b;
        bool equivalent;
        bool subdir;
    };
    // "/ext/a" and "/ext/ab" share their characters but no folder, so the comparison must go by
    // components. "/int/x" and "/ext/.int/x" are equal because the aliases are resolved first. A
    // path that cannot be resolved, with an unknown prefix or "..", is neither equal nor inside.
    const Case cases[] = {
        {"/ext/a", "/ext/A", true, true},
        {"/ext/a", "/ext/a/", true, true},
        {"/ext/a", "/ext//a", true, true},
        {"/ext/a", "/ext/A/b", false, true},
        {"/ext/a", "/ext/ab", false, false},
        {"/ext", "/ext/x", false, true},
        {"/int/x", "/ext/.int/x", true, true},
        {"/any/x", "/ext/x", true, true},
        {"/ext/a", "/foo/a", false, false},
        {"/ext/a/..", "/ext", false, false},
    };
    ktest::run([&] {
        for(const Case& c : cases) {
            EXPECT_EQ(storage_common_equivalent_path(g_storage, c.a, c.b), c.equivalent) << c.a << " " << c.b;
            EXPECT_EQ(storage_common_is_subdir(g_storage, c.a, c.b), c.subdir) << c.a << " " << c.b;
        }
    });
}

// ---- Confinement -----------------------------------------------------------------------

TEST_F(StorageTest, NothingOutsideTheCardIsReachable) {
    // Lies in the state folder beside the card folder, so one ".." from the card leads to it.
    const fs::path outside = state_dir() / "outside";
    fs::create_directories(outside / "sub");
    host_write(outside / "secret.txt", "secret");
    host_write(outside / "sub" / "deep.txt", "deep");
    fs::create_directory_symlink(outside, card_dir() / "link");
    fs::create_symlink(outside / "secret.txt", card_dir() / "flink");
    // A relative link, resolved from the folder that holds it, so "../outside" reaches the same
    // place as the absolute link.
    fs::create_symlink("../outside", card_dir() / "rlink");
    // A hard link has no target path to inspect: by its path it is an ordinary file on the card.
    // It can be told apart only by its link count, which is now 2.
    fs::create_hard_link(outside / "secret.txt", card_dir() / "hard");
    host_write(card_dir() / "inside.txt", "inside");

    const std::string abs = outside.string();
    // The routes are dot steps, backslashes, links in either letter case, absolute host paths, and
    // dot steps behind each alias. "/ext/./inside.txt" names a file that is on the card and is
    // refused all the same, because a dot component is not accepted.
    const std::vector<std::string> paths = {
        "/ext/..",
        "/ext/../outside/secret.txt",
        "/ext/a/../../outside/secret.txt",
        "/ext/./inside.txt",
        "/ext/\\..\\outside\\secret.txt",
        "/ext/link",
        "/ext/link/secret.txt",
        "/ext/link/sub/deep.txt",
        "/ext/LINK/new.txt",
        "/ext/flink",
        "/ext/FLINK",
        "/ext/rlink/secret.txt",
        "/ext/hard",
        "/ext/" + abs + "/secret.txt",
        "/ext/" + abs,
        abs + "/secret.txt",
        "/int/../../outside/secret.txt",
        "/data/../../../outside/secret.txt",
        "/any/../outside",
    };
    ktest::run([&] {
        File* file = storage_file_alloc(g_storage);
        for(const std::string& path : paths) {
            const char* p = path.c_str();
            // The three modes differ in what they could do to a target: open it as it is, truncate
            // or create it, or move to its end for writing.
            for(FS_OpenMode mode : {FSOM_OPEN_EXISTING, FSOM_CREATE_ALWAYS, FSOM_OPEN_APPEND}) {
                // An open that succeeds is already a failure. Writing through it as well makes the
                // damage visible in the content checks at the end.
                if(storage_file_open(file, p, FSAM_READ_WRITE, mode)) {
                    ADD_FAILURE() << "opened " << path;
                    storage_file_write(file, "pwned", 5);
                    storage_file_truncate(file);
                }
                EXPECT_NE(storage_file_get_error(file), FSE_OK) << path;
                storage_file_close(file);
            }
            EXPECT_NE(storage_common_remove(g_storage, p), FSE_OK) << path;
            // Tries to create something below each path. The count of outside entries and the
            // check for "made" in the state folder would reveal one that got through.
            EXPECT_NE(storage_common_mkdir(g_storage, (path + "/made").c_str()), FSE_OK) << path;
            if(storage_dir_open(file, p)) {
                char name[256];
                while(storage_dir_read(file, nullptr, name, sizeof(name))) ADD_FAILURE() << path << ": " << name;
            }
            storage_dir_close(file);
        }
        // Links and extra hard links do not appear in listings.
        EXPECT_EQ(api_list(STORAGE_EXT_PATH_PREFIX), std::vector<std::string>{"inside.txt"});
        FileInfo info;
        // The name itself is valid and an entry exists, so the answer is FSE_DENIED and not a name
        // error.
        EXPECT_EQ(storage_common_stat(g_storage, EXT_PATH("flink"), &info), FSE_DENIED);
        storage_file_free(file);
    });
    // Untouched outside, and the links themselves still in place.
    EXPECT_EQ(host_read(outside / "secret.txt"), "secret");
    EXPECT_EQ(host_read(outside / "sub" / "deep.txt"), "deep");
    size_t outside_count = 0;
    for(auto it = fs::recursive_directory_iterator(outside); it != fs::recursive_directory_iterator(); ++it) {
        outside_count++;
    }
    // The three entries made above: secret.txt, sub and sub/deep.txt.
    EXPECT_EQ(outside_count, 3U);
    // is_symlink examines the link and not its target, so this shows that the remove calls above
    // did not delete the link.
    EXPECT_TRUE(fs::is_symlink(card_dir() / "link"));
    EXPECT_TRUE(fs::is_symlink(card_dir() / "flink"));
    EXPECT_TRUE(fs::exists(card_dir() / "hard"));
    EXPECT_EQ(host_read(card_dir() / "inside.txt"), "inside");
    EXPECT_FALSE(fs::exists(state_dir() / "made"));
    // SetUp clears only the card folder, so this tree would otherwise remain for later tests.
    fs::remove_all(outside);
}

// ---- Open list ---------------------------------------------------------------------------

TEST_F(StorageTest, SameThreadReopeningItsOwnPathFailsAtOnce) {
    host_write(card_dir() / "A.TXT", "a");
    ktest::run([] {
        File* first = storage_file_alloc(g_storage);
        File* second = storage_file_alloc(g_storage);
        // A second open from this thread must not wait: the thread that would close the file is
        // the one asking, so the wait could never end.
        ASSERT_TRUE(storage_file_open(first, EXT_PATH("A.TXT"), FSAM_READ, FSOM_OPEN_EXISTING));
        // Four spellings of one file: a double slash, a trailing slash, the "/any" alias and a
        // backslash, each also in other letter case or equal to the first path after resolving.
        for(const char* path : {"/ext//a.txt", "/ext/a.txt/", "/any/A.txt", "/ext\\a.txt"}) {
            EXPECT_FALSE(storage_file_open(second, path, FSAM_READ, FSOM_OPEN_EXISTING)) << path;
            EXPECT_EQ(storage_file_get_error(second), FSE_ALREADY_OPEN) << path;
            // Directories and files share the conflict check, so the path is reported as open
            // before its type matters.
            EXPECT_FALSE(storage_dir_open(second, path)) << path;
            EXPECT_EQ(storage_file_get_error(second), FSE_ALREADY_OPEN) << path;
            storage_dir_close(second);
        }
        // Releases the path, and the open that was refused in the loop now succeeds with the same
        // handle.
        storage_file_free(first);
        EXPECT_TRUE(storage_file_open(second, "/ext//a.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        storage_file_free(second);
    });
}

TEST_F(StorageTest, SecondThreadWaitsForTheClose) {
    ktest::run([] {
        // Set just before the first handle is freed. The second thread reads it right after its
        // open returns, which shows whether that open really waited.
        std::atomic<bool> holding_closed{false};
        std::atomic<bool> second_opened{false};
        std::atomic<bool> second_saw_close{false};
        std::string seen;
        File* first = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(first, EXT_PATH("shared.txt"), FSAM_WRITE, FSOM_CREATE_ALWAYS));

        std::function<int32_t()> second_body = [&] {
            File* file = storage_file_alloc(g_storage);
            // The other letter case names the same entry, so this open blocks until the first
            // thread lets go of the file.
            bool ok = storage_file_open(file, EXT_PATH("SHARED.txt"), FSAM_READ, FSOM_OPEN_EXISTING);
            second_saw_close = holding_closed.load();
            second_opened = ok;
            seen.resize(16);
            // Up to 16 bytes are requested and the string is cut to the number read, here the 7 of
            // "written".
            seen.resize(storage_file_read(file, seen.data(), seen.size()));
            storage_file_free(file);
            return 0;
        };
        RovaThread* second = ktest::thread_of("Second", RovaThreadPriorityNormal, &second_body);
        rova_thread_start(second);
        // Gives the second thread time to reach its open and block there. Without it the next
        // check could pass simply because the thread had not run yet.
        rova_delay_ms(300);
        EXPECT_FALSE(second_opened.load());
        EXPECT_EQ(storage_file_write(first, "written", 7), 7U);
        // Must come before the free: the free wakes the second thread, which could otherwise still
        // read false after a correct wait.
        holding_closed = true;
        storage_file_free(first);
        // `seen` is a plain string, so it may be read here only after the join. The join also
        // keeps second_body alive for as long as the thread uses it.
        ktest::join_free(second);
        EXPECT_TRUE(second_opened.load());
        EXPECT_TRUE(second_saw_close.load());
        EXPECT_EQ(seen, "written");
    });
}

TEST_F(StorageTest, HandleMisuse) {
    ktest::run([] {
        File* file = storage_file_alloc(g_storage);
        // Never opened: not in any open list.
        char c;
        EXPECT_EQ(storage_file_read(file, &c, 1), 0U);
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_file_close(file));
        // A directory handle is not a file handle.
        ASSERT_TRUE(storage_dir_open(file, STORAGE_EXT_PATH_PREFIX));
        // The size query has no separate failure value: 0 may also be the size of an empty file,
        // and the error on the handle tells the two apart.
        EXPECT_EQ(storage_file_size(file), 0U);
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        EXPECT_TRUE(storage_dir_close(file));
        // Reopening a handle that is open closes it first.
        ASSERT_TRUE(storage_file_open(file, EXT_PATH("r.txt"), FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // Without the implied close this open would meet its own entry in the open list and fail
        // with FSE_ALREADY_OPEN.
        ASSERT_TRUE(storage_file_open(file, EXT_PATH("r.txt"), FSAM_READ, FSOM_OPEN_EXISTING));
        storage_file_free(file);
    });
}

// ---- Card ----------------------------------------------------------------------------------

TEST_F(StorageTest, CardRemovalAndReinsertion) {
    ktest::run([] {
        // Subscribed before the first change of the card, so the list compared at the end covers
        // the whole removal and return.
        Events events(storage_get_pubsub(g_storage));
        File* file = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(file, EXT_PATH("keep.txt"), FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_write(file, "before", 6), 6U);

        set_descriptor("present: false\n");
        wait_tick();
        EXPECT_EQ(storage_sd_status(g_storage), FSE_NOT_READY);
        EXPECT_EQ(storage_common_stat(g_storage, EXT_PATH("keep.txt"), nullptr), FSE_NOT_READY);
        EXPECT_EQ(storage_file_write(file, "after", 5), 0U);
        // The two codes differ on purpose: a path request finds no card, while this handle has
        // lost its place in the open list and is itself no longer valid.
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);

        set_descriptor("present: true\n");
        wait_tick();
        EXPECT_EQ(storage_sd_status(g_storage), FSE_OK);
        // Handles from before the removal stay dead.
        EXPECT_EQ(storage_file_tell(file), 0U);
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_file_seek(file, 0, true));
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_file_close(file));
        // The bytes written before the removal are on the card although the handle was never
        // closed successfully.
        EXPECT_EQ(api_read(EXT_PATH("keep.txt")), "before");
        storage_file_free(file);
        // Exactly one event for each change: the service's repeated ticks do not announce the same
        // state again.
        EXPECT_EQ(events.card_events(),
                  (std::vector<StorageEventType>{StorageEventTypeCardUnmount, StorageEventTypeCardMount}));
    });
}

TEST_F(StorageTest, CardWithoutFileSystemAndCardRequests) {
    set_descriptor(
        "label: MY CARD\ncapacity_kb: 1048576\nmanufacturer_id: 0x1b\noem_id: SM\nproduct_name: EB1QT\n"
        "product_revision: 3.1\nserial_number: 0xdeadbeef\nmanufacturing_date: 7/2022\n");
    ktest::run([] {
        // The descriptor is read at mount: remount to take it.
        EXPECT_EQ(storage_sd_mount(g_storage), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_unmount(g_storage), FSE_OK);
        EXPECT_EQ(storage_sd_unmount(g_storage), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_mount(g_storage), FSE_OK);

        SDInfo info;
        ASSERT_EQ(storage_sd_info(g_storage, &info), FSE_OK);
        EXPECT_STREQ(info.label, "MY CARD");
        EXPECT_EQ(info.fs_type, FST_FAT32);
        // 1048576 KiB is 1 GiB, taken from capacity_kb in the descriptor and not from the host
        // disk.
        EXPECT_EQ(info.kb_total, 1048576U);
        EXPECT_EQ(info.kb_total % 512U, 0U);
        EXPECT_LE(info.kb_free, info.kb_total);
        EXPECT_EQ(info.sector_size, 512U);
        EXPECT_EQ(info.manufacturer_id, 0x1bU);
        // Compares a fixed number of characters, so the check does not depend on a terminator
        // after the id; the product name is handled the same way.
        EXPECT_EQ(std::string(info.oem_id, 2), "SM");
        EXPECT_EQ(std::string(info.product_name, 5), "EB1QT");
        // The descriptor's "3.1" arrives as two numbers, as does the date "7/2022" further down.
        EXPECT_EQ(info.product_revision_major, 3U);
        EXPECT_EQ(info.product_revision_minor, 1U);
        EXPECT_EQ(info.product_serial_number, 0xdeadbeefU);
        EXPECT_EQ(info.manufacturing_month, 7U);
        EXPECT_EQ(info.manufacturing_year, 2022U);

        // Unmount is refused while anything is open.
        File* dir = storage_file_alloc(g_storage);
        // An open directory is enough to block the unmount, not just an open file.
        ASSERT_TRUE(storage_dir_open(dir, STORAGE_EXT_PATH_PREFIX));
        EXPECT_EQ(storage_sd_unmount(g_storage), FSE_DENIED);
        storage_file_free(dir);

        // Subscribed after the manual unmount and mount above, so those do not appear in the list
        // compared below.
        Events events(storage_get_pubsub(g_storage));
        set_descriptor("present: false\n");
        // The service must see the card absent before the next descriptor appears. Without this
        // wait the two changes could merge, and no removal would be noticed.
        wait_tick();
        set_descriptor("filesystem: none\n");
        wait_tick();
        // The status names the cause, a card that is present but cannot be mounted, while path
        // requests just answer that the storage is not ready.
        EXPECT_EQ(storage_sd_status(g_storage), FSE_INTERNAL);
        EXPECT_EQ(storage_common_stat(g_storage, EXT_PATH("x"), nullptr), FSE_NOT_READY);
        // Formatting gives the card a file system and the label.
        EXPECT_EQ(storage_sd_format(g_storage), FSE_OK);
        EXPECT_EQ(storage_sd_status(g_storage), FSE_OK);
        SDInfo formatted = {};
        EXPECT_EQ(storage_sd_info(g_storage, &formatted), FSE_OK);
        EXPECT_STREQ(formatted.label, "Nimbal SD");
        EXPECT_EQ(formatted.fs_type, FST_FAT32);
        // One more tick before the events are read, so a late one would be caught. The list shows
        // that formatting on request announces no mount event.
        wait_tick();
        EXPECT_EQ(events.card_events(),
                  (std::vector<StorageEventType>{StorageEventTypeCardUnmount, StorageEventTypeCardMountError}));
        // Leaves the card out, so the next SetUp sees a status other than FSE_OK, waits for a tick
        // and mounts without this test's descriptor.
        set_descriptor("present: false\n");
        wait_tick();
    });
}

TEST_F(StorageTest, MountAfterRecoveryWipesTheInternalFolder) {
    // Nested folders, so the wipe has to work through the whole tree and not just the top level.
    fs::create_directories(card_dir() / ".int" / "a" / "b");
    host_write(card_dir() / ".int" / "a" / "b" / "c.txt", "c");
    host_write(card_dir() / ".int" / "x.txt", "x");
    host_write(card_dir() / "keep.txt", "k");
    ktest::run([] {
        rova_hal_rtc_set_flag(RovaHalRtcFlagStorageFormatInternal);
        // The flag acts during a mount, so the card that is mounted already has to be taken off
        // and mounted again.
        EXPECT_EQ(storage_sd_unmount(g_storage), FSE_OK);
        EXPECT_EQ(storage_sd_mount(g_storage), FSE_OK);
        // The wipe happened: the flag is gone, the next mount leaves the data.
        EXPECT_FALSE(rova_hal_rtc_is_flag_set(RovaHalRtcFlagStorageFormatInternal));
        EXPECT_EQ(storage_sd_status(g_storage), FSE_OK);
    });
    EXPECT_FALSE(fs::exists(card_dir() / ".int"));
    // The wipe is limited to ".int"; the rest of the card keeps its files.
    EXPECT_EQ(host_read(card_dir() / "keep.txt"), "k");

    // A wipe that fails keeps the flag, so the next mount tries again.
    fs::create_directories(card_dir() / ".int");
    host_write(card_dir() / ".int" / "locked.txt", "l");
    // POSIX lets a read-only file be deleted when its folder is writable, so the failure expected
    // below depends on the storage layer respecting the file's own mode.
    fs::permissions(card_dir() / ".int" / "locked.txt", fs::perms::owner_read);
    ktest::run([] {
        rova_hal_rtc_set_flag(RovaHalRtcFlagStorageFormatInternal);
        EXPECT_EQ(storage_sd_unmount(g_storage), FSE_OK);
        EXPECT_EQ(storage_sd_mount(g_storage), FSE_INTERNAL);
        EXPECT_TRUE(rova_hal_rtc_is_flag_set(RovaHalRtcFlagStorageFormatInternal));
    });
    EXPECT_TRUE(fs::exists(card_dir() / ".int" / "locked.txt"));
    fs::permissions(card_dir() / ".int" / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
    ktest::run([] {
        // The unmount succeeds although the last mount answered FSE_INTERNAL, so a failed wipe
        // does not block the way to another attempt.
        EXPECT_EQ(storage_sd_unmount(g_storage), FSE_OK);
        EXPECT_EQ(storage_sd_mount(g_storage), FSE_OK);
        EXPECT_FALSE(rova_hal_rtc_is_flag_set(RovaHalRtcFlagStorageFormatInternal));
    });
    EXPECT_FALSE(fs::exists(card_dir() / ".int"));
}

TEST_F(StorageTest, TimestampsFollowTheRtc) {
    ktest::run([] {
        DateTime when = {12, 34, 57, 5, 6, 2025, 4};
        rova_hal_rtc_set_datetime(&when);
        EXPECT_TRUE(api_write(EXT_PATH("t.txt"), "t"));
        uint32_t stamp = 0;
        ASSERT_EQ(storage_common_timestamp(g_storage, EXT_PATH("t.txt"), &stamp), FSE_OK);
        // Greater or equal, because the clock keeps running between setting it and the write.
        EXPECT_GE(stamp, datetime_datetime_to_timestamp(&when));

        DateTime later = {13, 0, 0, 5, 6, 2025, 4};
        rova_hal_rtc_set_datetime(&later);
        EXPECT_EQ(api_read(EXT_PATH("t.txt")), "t");
        uint32_t after_read = 0;
        // Asks for the root because the stamp belongs to the storage as a whole. It is unchanged,
        // so reading a file at the later time did not count as a change.
        EXPECT_EQ(storage_common_timestamp(g_storage, STORAGE_EXT_PATH_PREFIX, &after_read), FSE_OK);
        EXPECT_EQ(after_read, stamp);
        EXPECT_TRUE(api_write(EXT_PATH("u.txt"), "u"));
        // "anything" does not exist and still gets an answer, since the path only selects the
        // storage.
        EXPECT_EQ(storage_common_timestamp(g_storage, EXT_PATH("anything"), &after_read), FSE_OK);
        EXPECT_GE(after_read, datetime_datetime_to_timestamp(&later));
    });
    // The written file carries the RTC time at its close, seconds in steps of two.
    struct stat st;
    // Asks the host for the file time itself, separate from the storage-wide stamp that the API
    // reported above.
    ASSERT_EQ(stat((card_dir() / "t.txt").c_str(), &st), 0);
    DateTime stamped;
    datetime_timestamp_to_datetime((uint32_t)st.st_mtime, &stamped);
    EXPECT_EQ(stamped.hour, 12U);
    EXPECT_EQ(stamped.minute, 34U);
    // 12:34:57 gives 56; the running clock may have reached 58.
    EXPECT_TRUE(stamped.second == 56U || stamped.second == 58U) << (int)stamped.second;
    EXPECT_EQ(stamped.year, 2025U);
}

// The card's size as the descriptor gives it: the two reserved FAT entries
// are no space, and a size that is no whole cluster rounds down to one.
TEST_F(StorageTest, TotalSpaceIsTheCardsDataClusters) {
    struct Case {
        uint64_t capacity_kb;
        uint64_t total_bytes; // 32 KiB clusters
    };
    // 1048576 / 32 is exactly 32768 clusters, 100 / 32 gives 3 whole clusters or 96 KiB, and 32 is
    // a single one. Counting the two reserved entries would add 64 KiB and report 96 KiB for the
    // last card.
    for(const Case& c : {Case{1048576, 1048576ULL * 1024}, Case{100, 96 * 1024}, Case{32, 32 * 1024}}) {
        set_descriptor("capacity_kb: " + std::to_string(c.capacity_kb) + "\n");
        ktest::run([&] {
            // The capacity is read at mount, so each size needs a remount before it shows.
            EXPECT_EQ(storage_sd_unmount(g_storage), FSE_OK);
            EXPECT_EQ(storage_sd_mount(g_storage), FSE_OK);
            uint64_t total = 0, free_space = 0;
            EXPECT_EQ(storage_common_fs_info(g_storage, STORAGE_EXT_PATH_PREFIX, &total, &free_space), FSE_OK);
            EXPECT_EQ(total, c.total_bytes) << c.capacity_kb << " KiB";
            EXPECT_LE(free_space, total);
        });
    }
}

// The internal-data backup never reports success it did not have, and a
// restore from something that is no archive leaves "/int" as it was.
TEST_F(StorageTest, BackupAndRestoreFailClosed) {
    std::ofstream(card_dir() / "not_a_tar.tar") << "this is not a tar archive\n";
    ktest::run([] {
        ASSERT_TRUE(api_write("/int/settings.bin", "keep me"));
        EXPECT_NE(storage_int_restore(g_storage, EXT_PATH("not_a_tar.tar"), nullptr), FSE_OK);
        EXPECT_NE(storage_int_restore(g_storage, EXT_PATH("missing.tar"), nullptr), FSE_OK);
        EXPECT_EQ(api_read("/int/settings.bin"), "keep me");
        // A restore that had unpacked something before failing would leave extra names here, which
        // the content check alone would not notice.
        EXPECT_EQ(api_list("/int"), std::vector<std::string>{"settings.bin"});
        // A destination in a folder that does not exist cannot be written.
        EXPECT_NE(storage_int_backup(g_storage, EXT_PATH("no/such/folder/backup.tar")), FSE_OK);
        // The failed backup did not create the missing parent folders on its way either.
        EXPECT_EQ(storage_common_stat(g_storage, EXT_PATH("no"), nullptr), FSE_NOT_EXIST);
    });
}

} // namespace
