// The kernel-test watchdog: a body that never finishes fails the test with
// the task list, even when an armed interrupt source keeps the all-blocked
// detector quiet and virtual time stands still.
#include <gtest/gtest.h>

#include "rova/core/mutex.h"
#include "rova/core/thread.h"
#include "targets/host/kernel/kport_host.h"
#include "tests/support/kernel_fixture.h"

namespace {

struct Pair {
    RovaMutex* first;
    RovaMutex* second;
};

// Takes its first mutex, lets the other task take its own, then wants the other one.
int32_t take_both(void* context) {
    const Pair* pair = static_cast<const Pair*>(context);
    rova_mutex_acquire(pair->first, RovaWaitForever);
    rova_thread_yield();
    rova_mutex_acquire(pair->second, RovaWaitForever);
    return 0;
}

void deadlocked_pair() {
    kernel_test_set_watchdog(std::chrono::milliseconds(300));
    kernel_test_boot({});
    kport_isr_source_add(); // an interrupt could still come: not "all blocked"
    kernel_test_run([] {
        RovaMutex* a = rova_mutex_alloc(RovaMutexTypeNormal);
        RovaMutex* b = rova_mutex_alloc(RovaMutexTypeNormal);
        static Pair ab, ba;
        ab = {a, b};
        ba = {b, a};
        RovaThread* one = rova_thread_alloc_ex("DeadlockA", 2048, take_both, &ab);
        RovaThread* two = rova_thread_alloc_ex("DeadlockB", 2048, take_both, &ba);
        rova_thread_start(one);
        rova_thread_start(two);
        rova_thread_join(one);
    });
}

TEST(KernelWatchdogDeathTest, DeadlockedPairFailsWithBothTasksStates) {
    EXPECT_DEATH(deadlocked_pair(),
                 "watchdog: the test body did not finish within [0-9]+ ms"
                 ".*DeadlockA +Blocked +waits on mutex 0x[0-9a-f]+ held by DeadlockB"
                 ".*DeadlockB +Blocked +waits on mutex 0x[0-9a-f]+ held by DeadlockA");
}

} // namespace
