#include "targets/host/hal/exit_host.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
/* Fixed storage: the clean-up runs in signal handlers. */
constexpr size_t kPathMax = 4096;

std::atomic<HostExitHook> g_terminal_hook{nullptr};
char g_link[kPathMax];
char g_target[kPathMax];
std::atomic<bool> g_link_set{false};
std::atomic<bool> g_done{false};

void remove_own_link() {
    if(!g_link_set.load()) return;
    char current[kPathMax];
    ssize_t length = readlink(g_link, current, sizeof(current) - 1);
    if(length < 0) return;
    current[length] = '\0';
    if(strcmp(current, g_target) == 0) unlink(g_link);
}

void on_stop_signal(int sig) {
    const int saved = errno;
    host_exit_cleanup();
    /* SA_RESETHAND made the default action current: the process ends with
     * the signal, as its parent expects. */
    raise(sig);
    errno = saved;
}

void at_exit() {
    host_exit_cleanup();
}

} // namespace

extern "C" {

void host_exit_install(void) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for(int sig : kStopSignals) sigaddset(&action.sa_mask, sig);
    /* On the alternate stack where a thread has one: a stop may land on a
     * firmware thread whose own stack is nearly used up. */
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    action.sa_handler = on_stop_signal;
    for(int sig : kStopSignals) sigaction(sig, &action, nullptr);
    static bool registered = false;
    if(!registered) atexit(at_exit);
    registered = true;
}

void host_exit_set_terminal_hook(HostExitHook hook) {
    g_terminal_hook.store(hook);
}

void host_exit_remove_link(const char* link, const char* target) {
    if(strlen(link) >= kPathMax || strlen(target) >= kPathMax) return;
    g_link_set.store(false);
    memcpy(g_link, link, strlen(link) + 1);
    memcpy(g_target, target, strlen(target) + 1);
    g_link_set.store(true);
}

void host_exit_cleanup(void) {
    if(g_done.exchange(true)) return;
    HostExitHook hook = g_terminal_hook.load();
    if(hook) hook();
    remove_own_link();
}

} // extern "C"
