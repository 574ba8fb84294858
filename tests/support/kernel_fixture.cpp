/*
 * Boots one kernel per process on a background host thread and runs test bodies in it as kernel
 * threads. The first boot points the board at a temporary state folder, starts the scheduler and
 * waits until the init thread has created the request queue and the runner. A body then travels
 * from the calling host thread through a simulated interrupt into that queue; the runner starts a
 * thread for it, waits for it to stop and raises the done count the caller waits on. A wall-clock
 * watchdog and an all-blocked hook abort with a task list when a body hangs.
 */
#include "tests/support/kernel_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "hal/rova_hal.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/message_queue.h"
#include "rova/port/kport.h"
#include "rova/rova.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/fault.h"
#include "targets/host/hal/serial_log.h"
#include "targets/host/kernel/kport_host.h"

namespace {

// Holds only a pointer to the body, which stays with the caller waiting in kernel_test_run.
struct Request {
    const std::function<void()>* body;
    RovaThreadPriority priority;
};

std::once_flag g_boot_once;
RovaMessageQueue* g_requests = nullptr;
RovaThreadId g_runner = nullptr;
std::atomic<bool> g_body_active{false};

std::mutex g_host_mutex;
std::condition_variable g_host_cv;
bool g_ready = false;
uint64_t g_done_count = 0;

// Sanitized builds run several times slower.
#if defined(NIMBAL_ASAN) || defined(NIMBAL_TSAN)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif
std::atomic<int64_t> g_watchdog_ms{5000 * kSlowdown};

void print_tasks() {
    // The first call only asks for the length; the spare 1024 bytes leave room for a list that
    // grows before the second call.
    std::string text(kport_host_task_list(nullptr, 0) + 1024, '\0');
    kport_host_task_list(text.data(), text.size());
    fprintf(stderr, "tasks:\n%s", text.c_str());
    fflush(stderr);
}

void host_signal(bool ready_flag) {
    std::lock_guard<std::mutex> lk(g_host_mutex);
    if(ready_flag) {
        g_ready = true;
    } else {
        g_done_count++;
    }
    g_host_cv.notify_all();
}

int32_t body_thread(void* context) {
    const Request* request = static_cast<const Request*>(context);
    // Armed only while the body itself runs: idle may have judged "all blocked"
    // just before a request arrived, and must not blame that on the body.
    g_body_active = true;
    (*request->body)();
    g_body_active = false;
    return 0;
}

void body_state(RovaThread* thread, RovaThreadState state, void* context) {
    (void)thread;
    (void)context;
    // Wakes the runner, which must not free the thread before it has stopped.
    if(state == RovaThreadStateStopped) rova_thread_flags_set(g_runner, 1);
}

int32_t runner_thread(void*) {
    for(;;) {
        // The body thread gets a pointer to this local, which stays valid because the loop waits
        // for that thread to stop before it goes round.
        Request request;
        rova_check(rova_message_queue_get(g_requests, &request, RovaWaitForever) == RovaStatusOk);
        RovaThread* thread = rova_thread_alloc_ex("Test", 4096, body_thread, &request);
        rova_thread_set_priority(thread, request.priority);
        rova_thread_set_state_callback(thread, body_state);
        rova_thread_start(thread);
        rova_thread_flags_wait(1, RovaFlagWaitAny, RovaWaitForever);
        rova_thread_free(thread);
        host_signal(false);
    }
}

int32_t init_thread(void*) {
    rova_hal_init();
    g_requests = rova_message_queue_alloc(4, sizeof(Request));
    RovaThread* runner = rova_thread_alloc_ex("TestRunner", 4096, runner_thread, nullptr);
    rova_thread_set_priority(runner, (RovaThreadPriority)24);
    rova_thread_start(runner);
    g_runner = rova_thread_get_id(runner);
    // Comes last because it lets boot return and requests arrive: by then post_request needs
    // g_requests and body_state needs g_runner.
    host_signal(true);
    rova_background();
}

void all_blocked() {
    // Between bodies the runner waits for ever on its queue, so every task being blocked is normal
    // then.
    if(g_body_active) {
        fprintf(stderr, "kernel test: every task is blocked for ever while a test body runs\n");
        print_tasks();
        abort();
    }
}

/* Death-test children re-run the binary, boot again and end by a crash that
 * skips every exit handler: their state folders go inside one made before
 * any test runs, which the environment passes down and its maker removes. */
class StateRoot {
public:
    StateRoot() {
        // A variable already set was inherited from the process that made the folder. owned_ then
        // stays empty, so the destructor in this process removes nothing.
        if(getenv(kEnv)) return;
        char templ[] = "/tmp/nimbal-test-XXXXXX";
        if(!mkdtemp(templ)) abort();
        owned_ = templ;
        setenv(kEnv, templ, 1);
    }
    ~StateRoot() {
        std::error_code ignored;
        if(!owned_.empty()) std::filesystem::remove_all(owned_, ignored);
    }
    StateRoot(const StateRoot&) = delete;
    StateRoot& operator=(const StateRoot&) = delete;

    static std::string make_dir() {
        std::string templ = std::string(getenv(kEnv)) + "/state-XXXXXX";
        if(!mkdtemp(templ.data())) abort();
        return templ;
    }

private:
    static constexpr const char* kEnv = "NIMBAL_TEST_STATE_ROOT";
    std::string owned_;
};

const StateRoot g_state_root;

void boot(const KernelTestOptions& options) {
    HostBoardConfig* board = host_board_config();
    host_board_config_defaults(board);
    board->reset_action = HostResetExit;
    const std::string dir = StateRoot::make_dir();
    snprintf(board->state_dir, sizeof(board->state_dir), "%s", dir.c_str());
    snprintf(board->sd_dir, sizeof(board->sd_dir), "%s/sd", dir.c_str());
    host_board_prepare_dirs(board);

    host_fault_install();
    KPortHostConfig host{};
    host.virtual_time = options.virtual_time;
    host.start_tick = options.start_tick;
    host.all_blocked = all_blocked;
    host.host_thread_start = host_fault_install_thread_stack;
    kport_host_setup(&host);
    memmgr_heap_configure(board->heap_size);

    rova_init();
    rova_hal_init_early();
    host_serial_log_to_stderr();

    RovaThread* init = rova_thread_alloc_ex("InitSrv", 4096, init_thread, nullptr);
    rova_thread_set_priority(init, RovaThreadPriorityInit);
    rova_thread_start(init);

    std::thread([] { rova_run(); }).detach();
    std::unique_lock<std::mutex> lk(g_host_mutex);
    g_host_cv.wait(lk, [] { return g_ready; });
}

void isr_trampoline(void* context) {
    (*static_cast<const std::function<void()>*>(context))();
}

void post_request(void* context) {
    // An interrupt cannot wait, so the timeout is 0 and a full queue fails the check.
    rova_check(rova_message_queue_put(g_requests, context, 0) == RovaStatusOk);
}

} // namespace

// The options count only on the first boot in a process. kernel_test_run boots with the defaults,
// so a test that needs others must call this before any run.
void kernel_test_boot(const KernelTestOptions& options) {
    std::call_once(g_boot_once, [&] { boot(options); });
}

void kernel_test_run(const std::function<void()>& body, RovaThreadPriority priority) {
    kernel_test_boot();
    Request request{&body, priority};
    uint64_t before;
    {
        std::lock_guard<std::mutex> lk(g_host_mutex);
        // Read before posting: if the body finished before the count was read, the wait would see
        // no change and run into the watchdog.
        before = g_done_count;
    }
    kport_isr_run(post_request, &request, 0);
    // Wall-clock time: a hang is caught even while virtual time stands still.
    const auto limit = std::chrono::milliseconds(g_watchdog_ms.load());
    std::unique_lock<std::mutex> lk(g_host_mutex);
    if(!g_host_cv.wait_for(lk, limit, [&] { return g_done_count != before; })) {
        fprintf(stderr, "kernel test: watchdog: the test body did not finish within %lld ms\n",
                static_cast<long long>(limit.count()));
        print_tasks();
        abort();
    }
}

void kernel_test_set_watchdog(std::chrono::milliseconds limit) {
    // Scaled like the default limit: 2000 ms becomes 8000 ms in a sanitized build.
    g_watchdog_ms = limit.count() * kSlowdown;
}

// Does not boot the kernel itself, so a boot or a run must have come first.
void kernel_test_isr(const std::function<void()>& body) {
    kport_isr_run(isr_trampoline, const_cast<std::function<void()>*>(&body), 0);
}
