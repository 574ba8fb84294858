// Crash safety of key-value updates: a child process rewrites one line of a
// file in a loop and is killed with SIGKILL at random moments. After every
// kill the file holds one whole version, and scratch files do not pile up;
// the next mount removes the one a kill left.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "tests/support/crash_child.h"

#ifndef KV_CRASH_DRIVER
#error "KV_CRASH_DRIVER must name the driver executable"
#endif

namespace {

namespace fs = std::filesystem;
using crash_child::Child;
using crash_child::finish;

constexpr int kKills = 30;
constexpr int kReadyTimeoutMs = 20000;

// Digits that show any shift of the text after the payload.
std::string bulk() {
    std::string text;
    for(int i = 0; i < 40000; i++) text.push_back((char)('0' + i % 10));
    return text;
}

// Written by hand: the file at round n, as the format must write it. The
// bulk after the rewritten line makes a rewrite long enough for kills to
// land in every step of it.
std::string version(unsigned long n) {
    static const std::string tail = "Bulk: " + bulk() + "\nTail: end\n";
    return "Filetype: Crash test\nVersion: 1\n# kept across kills\nPayload: " + std::to_string(n) + ":" +
           std::string(n % 300, 'x') + "\n" + tail;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string data(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

// The round the file holds, or -1 when it is not one whole version.
long round_of(const std::string& content) {
    const std::string marker = "Payload: ";
    size_t at = content.find(marker);
    if(at == std::string::npos) return -1;
    unsigned long n = std::strtoul(content.c_str() + at + marker.size(), nullptr, 10);
    return content == version(n) ? (long)n : -1;
}

int scratch_count(const fs::path& card) {
    int count = 0;
    for(const auto& entry : fs::directory_iterator(card)) {
        if(entry.path().filename().string().rfind(".scratch", 0) == 0) count++;
    }
    return count;
}

TEST(KeyValueCrash, EveryKillLeavesOneWholeVersion) {
    char templ[] = "/tmp/nimbal-kv-crash-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const fs::path card = fs::path(templ) / "sd";
    fs::create_directories(card);
    const fs::path file = card / "state.txt";
    {
        std::ofstream out(file, std::ios::binary);
        out << version(0);
    }
    std::mt19937 random(20261220);
    long last_round = 0;
    for(int kill_point = 0; kill_point < kKills; kill_point++) {
        Child child = crash_child::spawn(KV_CRASH_DRIVER, "update", card);
        ASSERT_GT(child.pid, 0);
        bool ready = crash_child::wait_ready(child, kReadyTimeoutMs);
        if(ready) std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        int status = finish(child, true);
        ASSERT_TRUE(ready) << "kill point " << kill_point << ": the driver did not start (status " << status << ")";
        long round = round_of(read_file(file));
        ASSERT_GE(round, last_round) << "kill point " << kill_point << ": the file holds\n" << read_file(file).substr(0, 200);
        // At most the one rewrite that was under way.
        EXPECT_LE(scratch_count(card), 1) << "kill point " << kill_point;
        last_round = round;
    }
    // Each child finishes one update before it says ready.
    EXPECT_GE(last_round, kKills);
    Child mount = crash_child::spawn(KV_CRASH_DRIVER, "mount", card);
    int status = finish(mount, false);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(scratch_count(card), 0);
    EXPECT_EQ(round_of(read_file(file)), last_round);
    std::error_code ignored;
    fs::remove_all(templ, ignored);
}

} // namespace
