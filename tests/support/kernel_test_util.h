/**
 * Helpers shared by the kernel tests: bodies with the all-blocked detector
 * armed only while they run, interrupts raised from host threads, and a
 * thread-safe event log for ordering checks.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rova/rova.h"
#include "targets/host/kernel/kport_host.h"
#include "tests/support/kernel_fixture.h"

namespace ktest {

/* Between bodies every task waits for ever, which the all-blocked detector
 * would take for a hang while the next body is being posted. A source held
 * outside the bodies keeps it quiet there; each body gives it up so that a
 * body that hangs is still reported. */
inline void hold_detector_between_bodies() {
    static std::once_flag armed;
    std::call_once(armed, [] { kport_isr_source_add(); });
}

/* Boots with `options` unless already booted; call before the first run(). */
inline void boot(const KernelTestOptions& options) {
    hold_detector_between_bodies();
    kernel_test_boot(options);
}

inline void run(const std::function<void()>& body, RovaThreadPriority priority = RovaThreadPriorityNormal) {
    hold_detector_between_bodies();
    kernel_test_run(
        [&] {
            struct Detector {
                Detector() {
                    kport_isr_source_remove();
                }
                ~Detector() {
                    kport_isr_source_add();
                }
            } detector;
            body();
        },
        priority);
}

/* An interrupt that arrives now, while the calling task runs. */
inline void isr_now(const std::function<void()>& body) {
    std::thread([&] { kernel_test_isr(body); }).join();
}

/* An interrupt raised from a host thread a little later, while the task waits
 * (without a timeout: virtual time would jump past any timeout first). */
class LaterIsr {
public:
    explicit LaterIsr(std::function<void()> body, int delay_ms = 3)
        : body_(std::move(body)) {
        kport_isr_source_add();
        thread_ = std::thread([this, delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            kernel_test_isr(body_);
            kport_isr_source_remove();
        });
    }
    ~LaterIsr() {
        thread_.join();
    }
    LaterIsr(const LaterIsr&) = delete;
    LaterIsr& operator=(const LaterIsr&) = delete;

private:
    std::function<void()> body_;
    std::thread thread_;
};

/* Ordered record of what ran, written from tasks, interrupts and callbacks. */
class EventLog {
public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

/* A thread that runs a std::function; the caller starts, joins and frees it. */
inline RovaThread* thread_of(const char* name, RovaThreadPriority priority, std::function<int32_t()>* body, size_t stack = 4096) {
    RovaThread* thread = rova_thread_alloc_ex(
        name, (uint32_t)stack, [](void* context) { return (*static_cast<std::function<int32_t()>*>(context))(); }, body);
    rova_thread_set_priority(thread, priority);
    return thread;
}

inline void join_free(RovaThread* thread) {
    rova_thread_join(thread);
    rova_thread_free(thread);
}

/* A thread running `fn`, started at once; joined and freed on scope exit. */
struct Helper {
    std::function<int32_t()> body;
    RovaThread* thread;
    Helper(const char* name, RovaThreadPriority priority, std::function<int32_t()> fn)
        : body(std::move(fn))
        , thread(thread_of(name, priority, &body)) {
        rova_thread_start(thread);
    }
    ~Helper() {
        join_free(thread);
    }
    RovaThreadId id() const {
        return rova_thread_get_id(thread);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
};

} // namespace ktest

/* Death tests: a failed check reboots, which the test board turns into exit code 3. */
#define EXPECT_CHECK_FAILS(statement, message) EXPECT_EXIT(statement, testing::ExitedWithCode(3), message)

namespace ktest {

/* Names parameterised cases after the `name` field of their table row. */
struct CaseName {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& info) const {
        return info.param.name;
    }
};

/* One misuse: a body run in a firmware thread that must end in a failed check. */
struct MisuseCase {
    const char* name;
    void (*body)();
    const char* message;
};

} // namespace ktest

/* A parameterised suite `suite` over the MisuseCase table `table`: each case
 * runs in a death-test child and must fail its check with the message. */
#define KTEST_MISUSE_SUITE(suite, table)                                                     \
    class suite : public testing::TestWithParam<ktest::MisuseCase> {};                        \
    TEST_P(suite, IsAFailedCheck) {                                                          \
        EXPECT_CHECK_FAILS(ktest::run([] { GetParam().body(); }), GetParam().message);       \
    }                                                                                        \
    INSTANTIATE_TEST_SUITE_P(                                                                \
        Cases, suite, testing::ValuesIn(table), ktest::CaseName())
