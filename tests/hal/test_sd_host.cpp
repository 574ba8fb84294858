// The SD card backend on a host folder against a local process that swaps
// the entry being opened for a hard link out of the card or for a FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hal/rova_hal_sdfs.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/sd_host.h"
#include "tests/support/kernel_fixture.h"

namespace fs = std::filesystem;

namespace {

// A file that can't be opened yields an empty string, so a comparison with the expected text fails
// instead of throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

enum class Swap { HardLink, Fifo };

// A child process that keeps replacing `victim` with a regular file and with
// the other kind of entry, each by an atomic rename, until it is stopped.
pid_t start_swapper(const fs::path& victim, const fs::path& outside, Swap swap) {
    // All strings are built before the fork, because a heap lock held by another thread at that
    // moment would stay locked in the child. The two temporary names sit beside the victim, which
    // keeps each rename inside one file system and therefore atomic.
    const std::string regular = victim.string() + ".regular";
    const std::string other = victim.string() + ".other";
    const std::string target = victim.string();
    const std::string outside_path = outside.string();
    const pid_t pid = fork();
    if(pid != 0) return pid;
    // Only system calls from here: the parent has threads.
    for(;;) {
        const int fd = open(regular.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if(fd >= 0) {
            (void)!write(fd, "card", 4);
            close(fd);
        }
        rename(regular.c_str(), target.c_str());
        // link and mkfifo fail on an existing name, so a leftover entry has to go first. On a
        // normal pass there is none and the failed unlink is ignored.
        unlink(other.c_str());
        // A hard link can't cross file systems, which is why the outside file lives under the same
        // temporary root as the card.
        const int made = swap == Swap::HardLink ? link(outside_path.c_str(), other.c_str()) : mkfifo(other.c_str(), 0644);
        if(made == 0) rename(other.c_str(), target.c_str());
    }
}

// The child's loop has no exit, so only a signal ends it. Waiting for it also ensures that no new
// entry appears in the folder once this returns.
void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class SdHostRace : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/nimbal-sd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "sd");
        fs::create_directories(root_ / "outside");
        HostBoardConfig* board = host_board_config();
        snprintf(board->state_dir, sizeof(board->state_dir), "%s", root_.c_str());
        snprintf(board->sd_dir, sizeof(board->sd_dir), "%s", (root_ / "sd").c_str());
        outside_ = root_ / "outside" / "keep.txt";
        write_file(outside_, "outside the card");
        // ASSERT_EQ leaves only the lambda, but gtest skips the test body after a fatal failure in
        // SetUp and still runs TearDown.
        kernel_test_run([] { ASSERT_EQ(rova_hal_sdfs_mount(), FR_OK); });
    }

    void TearDown() override {
        kernel_test_run([] { rova_hal_sdfs_unmount(); });
        fs::remove_all(root_);
    }

    // Opens the victim with `mode` again and again while the swapper runs.
    // A stall shows as the watchdog ending the test program.
    int race(Swap swap, uint8_t mode) {
        const pid_t swapper = start_swapper(root_ / "sd" / "victim.txt", outside_, swap);
        std::atomic<bool> finished{false};
        std::thread watchdog([&] {
            // 300 naps of 100 ms allow about 30 seconds for a race meant to last 2. The short naps
            // let the join below return soon after the flag is set.
            for(int i = 0; i < 300 && !finished; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if(finished) return;
            fprintf(stderr, "an open of the swapped entry stalled\n");
            // The swapper would outlive this process and loop on, so it is killed first. _exit
            // then ends the program without waiting for the stalled thread.
            kill(swapper, SIGKILL);
            _exit(1);
        });
        int opened = 0;
        kernel_test_run([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while(std::chrono::steady_clock::now() < end) {
                RovaHalSdFsFile* file = nullptr;
                // A refusal is expected whenever the swapped entry is caught, so it is just
                // retried. Only successful opens count.
                if(rova_hal_sdfs_file_open(&file, "/victim.txt", mode) != FR_OK) continue;
                opened++;
                uint32_t done = 0;
                // The outside text contains no 'x', so this byte written over any part of it
                // changes the comparison.
                uint8_t byte = 'x';
                if(mode & ROVA_HAL_SDFS_FA_WRITE) rova_hal_sdfs_file_write(file, &byte, 1, &done);
                rova_hal_sdfs_file_close(file);
            }
        });
        // This must come before the join; otherwise the watchdog would run out its 30 seconds and
        // end a healthy run.
        finished = true;
        watchdog.join();
        stop(swapper);
        return opened;
    }

    fs::path root_;
    fs::path outside_;
};

TEST_F(SdHostRace, AHardLinkSwappedInIsNeverTruncatedOrWritten) {
    // The modes could do damage in different ways: CREATE_ALWAYS truncates during the open itself,
    // while OPEN_ALWAYS keeps the content and leaves the harm to the one-byte write.
    for(uint8_t mode : {uint8_t(ROVA_HAL_SDFS_FA_WRITE | ROVA_HAL_SDFS_FA_CREATE_ALWAYS),
                        uint8_t(ROVA_HAL_SDFS_FA_WRITE | ROVA_HAL_SDFS_FA_OPEN_ALWAYS)}) {
        SCOPED_TRACE(mode);
        // Without a successful open the content check would pass on a backend that refuses
        // everything.
        EXPECT_GT(race(Swap::HardLink, mode), 0) << "the card file itself never opened";
        EXPECT_EQ(read_file(outside_), "outside the card");
    }
}

TEST_F(SdHostRace, AFifoSwappedInNeverStallsAnOpen) {
    // A plain blocking read-only open of a FIFO waits for a writer, and none exists here. Neither
    // mode creates files, so opens before the swapper's first rename simply fail.
    for(uint8_t mode : {uint8_t(ROVA_HAL_SDFS_FA_READ), uint8_t(ROVA_HAL_SDFS_FA_READ | ROVA_HAL_SDFS_FA_WRITE)}) {
        SCOPED_TRACE(mode);
        EXPECT_GT(race(Swap::Fifo, mode), 0);
    }
    // What stays in place is refused at once.
    fs::remove(root_ / "sd" / "victim.txt");
    ASSERT_EQ(mkfifo((root_ / "sd" / "victim.txt").c_str(), 0644), 0);
    kernel_test_run([] {
        RovaHalSdFsFile* file = nullptr;
        EXPECT_EQ(rova_hal_sdfs_file_open(&file, "/victim.txt", ROVA_HAL_SDFS_FA_READ), FR_DENIED);
        RovaHalSdFsDir* dir = nullptr;
        EXPECT_NE(rova_hal_sdfs_dir_open(&dir, "/victim.txt"), FR_OK);
    });
}

// The same swaps made exactly between the walk and the open.
TEST_F(SdHostRace, AnEntrySwappedAfterTheWalkIsRefusedUntouched) {
    // The hook is a plain function with a context pointer, so what the lambda needs travels in
    // this struct instead of in captures.
    struct Swapper {
        fs::path victim;
        fs::path outside;
        Swap swap;
    };
    for(Swap swap : {Swap::HardLink, Swap::Fifo}) {
        for(uint8_t mode : {uint8_t(ROVA_HAL_SDFS_FA_WRITE | ROVA_HAL_SDFS_FA_CREATE_ALWAYS), uint8_t(ROVA_HAL_SDFS_FA_READ)}) {
            SCOPED_TRACE(testing::Message() << (swap == Swap::Fifo ? "fifo" : "hard link") << " mode " << int(mode));
            Swapper swapper{root_ / "sd" / "victim.txt", outside_, swap};
            // Each pass starts from a regular file, so the walk sees an ordinary entry and only
            // the later open meets the swapped one.
            write_file(swapper.victim, "card");
            host_sdfs_set_open_race_hook(
                [](void* context) {
                    const Swapper* s = static_cast<const Swapper*>(context);
                    // Neither a hard link nor a FIFO can be created over an existing name.
                    fs::remove(s->victim);
                    if(s->swap == Swap::HardLink) {
                        fs::create_hard_link(s->outside, s->victim);
                    } else {
                        mkfifo(s->victim.c_str(), 0644);
                    }
                },
                &swapper);
            kernel_test_run([&] {
                RovaHalSdFsFile* file = nullptr;
                EXPECT_EQ(rova_hal_sdfs_file_open(&file, "/victim.txt", mode), FR_DENIED);
                EXPECT_EQ(file, nullptr);
            });
            // The hook holds a pointer to the local swapper, so it is cleared before that goes out
            // of scope.
            host_sdfs_set_open_race_hook(nullptr, nullptr);
            // If the entry stayed, write_file in the next pass would overwrite the outside file
            // through the hard link, or block opening the FIFO for writing.
            fs::remove(swapper.victim);
            EXPECT_EQ(read_file(outside_), "outside the card");
        }
    }
}

// The descriptor's text, as a local user might leave it.
TEST(SdHostDescriptor, KeysAreReadAndDamageFallsBackToDefaults) {
    // A null label means the exact text is not compared, only that it is terminated within its
    // field.
    struct Case {
        std::string text;
        bool present;
        uint64_t capacity_bytes;
        const char* label;
    };
    // The capacity after the overlong label must still be read: 8 KB gives 8192 bytes.
    const std::string long_line = "label: " + std::string(1000, 'L') + "\ncapacity_kb: 8\n";
    // The length is explicit because construction from a plain literal would stop at the NUL,
    // after 14 of the 33 characters. The damaged capacity is expected as 0, while the label on the
    // next line still counts.
    const std::string with_nul = std::string("capacity_kb: 4\0junk\nlabel: AFTER\n", 33);
    const Case cases[] = {
        {"", true, 0, "NIMBAL SD"},
        {"present: no\n", false, 0, "NIMBAL SD"},
        {"  label :  MY CARD  \r\ncapacity_kb: 2048\n# label: not this\n", true, 2048 * 1024, "MY CARD"},
        {"no colon here\nlabel: X", true, 0, "X"},
        {long_line, true, 8 * 1024, nullptr},
        {with_nul, true, 0, "AFTER"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        RovaHalSdFsCard card;
        host_sdfs_card_parse(c.text.data(), c.text.size(), &card);
        EXPECT_EQ(card.present, c.present);
        // Widening before the multiplication keeps capacities of 4 GiB and more from wrapping in
        // 32 bits.
        EXPECT_EQ(uint64_t{card.info.kb_total} * 1024U, c.capacity_bytes);
        if(c.label) {
            EXPECT_STREQ(card.info.label, c.label);
        }
        EXPECT_LT(strlen(card.info.label), sizeof(card.info.label));
    }
}

} // namespace
