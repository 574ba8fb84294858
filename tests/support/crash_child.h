/**
 * Test support: a driver program run as a child process for crash tests,
 * which kill it at random moments and inspect the card folder it leaves.
 */
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace crash_child {

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string seen; // its standard output so far
};

// Starts `driver MODE CARD` with its standard output on a pipe.
inline Child spawn(const char* driver, const char* mode, const std::filesystem::path& card) {
    int pipe_fds[2];
    if(pipe(pipe_fds) != 0) return {};
    pid_t pid = fork();
    if(pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execl(driver, driver, mode, card.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(pipe_fds[1]);
    return {pid, pipe_fds[0], {}};
}

// Waits for the child's "ready" line; false on timeout or an early end.
inline bool wait_ready(Child& child, int timeout_ms) {
    std::string& seen = child.seen;
    while(seen.find("ready\n") == std::string::npos) {
        pollfd pfd = {child.out, POLLIN, 0};
        if(poll(&pfd, 1, timeout_ms) <= 0) return false;
        char buffer[64];
        ssize_t got = read(child.out, buffer, sizeof(buffer));
        if(got <= 0) return false;
        seen.append(buffer, (size_t)got);
    }
    return true;
}

// Ends the child (killed or not) and removes the state folder it announced,
// with the folder of state folders the child made around it.
inline int finish(Child& child, bool kill_it) {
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
        if(dir.rfind("/tmp/nimbal-test-", 0) == 0) std::filesystem::remove_all(dir, ignored);
        // "/tmp/nimbal-test-XXXXXX/state-XXXXXX": a child that made the outer
        // folder itself could not remove it when it was killed. One that
        // inherited ours leaves it to us.
        const std::filesystem::path root = std::filesystem::path(dir).parent_path();
        const char* ours = getenv("NIMBAL_TEST_STATE_ROOT");
        const bool inherited = ours && root == std::filesystem::path(ours);
        if(!inherited && root.parent_path() == "/tmp" && root.filename().string().rfind("nimbal-test-", 0) == 0)
            std::filesystem::remove_all(root, ignored);
    }
    return status;
}

} // namespace crash_child
