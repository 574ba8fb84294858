// Crash safety of key-value updates: a child process rewrites one line of a
// file in a loop and is killed with SIGKILL at random moments. After every
// kill the file holds one whole version, and scratch files do not pile up;
// the next mount removes the one a kill left.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#ifndef KV_CRASH_DRIVER
#error "KV_CRASH_DRIVER must name the driver executable"
#endif

namespace {

namespace fs = std::filesystem;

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

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string seen; // its standard output so far
};

Child spawn(const char* mode, const fs::path& card) {
    int pipe_fds[2];
    if(pipe(pipe_fds) != 0) return {};
    pid_t pid = fork();
    if(pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execl(KV_CRASH_DRIVER, KV_CRASH_DRIVER, mode, card.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(pipe_fds[1]);
    return {pid, pipe_fds[0], {}};
}

// Waits for the child's "ready" line; false on timeout or an early end.
bool wait_ready(Child& child) {
    std::string& seen = child.seen;
    while(seen.find("ready\n") == std::string::npos) {
        pollfd pfd = {child.out, POLLIN, 0};
        if(poll(&pfd, 1, kReadyTimeoutMs) <= 0) return false;
        char buffer[64];
        ssize_t got = read(child.out, buffer, sizeof(buffer));
        if(got <= 0) return false;
        seen.append(buffer, (size_t)got);
    }
    return true;
}

// Ends the child (killed or not) and removes the state folder it announced.
int finish(Child& child, bool kill_it) {
    if(kill_it) kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    char buffer[256];
    ssize_t got;
    while((got = read(child.out, buffer, sizeof(buffer))) > 0) child.seen.append(buffer, (size_t)got);
    close(child.out);
    const std::string marker = "state ";
    size_t at = child.seen.find(marker);
    if(at != std::string::npos) {
        size_t end = child.seen.find('\n', at);
        std::string dir = child.seen.substr(at + marker.size(), end - at - marker.size());
        std::error_code ignored;
        if(dir.rfind("/tmp/nimbal-test-", 0) == 0) fs::remove_all(dir, ignored);
    }
    return status;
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
        Child child = spawn("update", card);
        ASSERT_GT(child.pid, 0);
        bool ready = wait_ready(child);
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
    Child mount = spawn("mount", card);
    int status = finish(mount, false);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(scratch_count(card), 0);
    EXPECT_EQ(round_of(read_file(file)), last_round);
    std::error_code ignored;
    fs::remove_all(templ, ignored);
}

} // namespace
