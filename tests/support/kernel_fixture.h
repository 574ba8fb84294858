/**
 * Test support: boots the kernel once per test process and runs test bodies
 * inside firmware threads.
 *
 * The first call boots; later calls reuse the running kernel. Virtual time
 * is chosen by the first boot and holds for the whole process.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "rova/core/thread.h"

struct KernelTestOptions {
    bool virtual_time = true;
    uint32_t start_tick = 0;
};

/* Boots on first use: rova_init, a reaper thread "InitSrv" (priority 4),
 * the scheduler on a host thread. Log output goes to standard error. */
void kernel_test_boot(const KernelTestOptions& options = {});

/* Runs `body` in a new RovaThread named "Test" at `priority` and returns when
 * the thread has been reaped (state Stopped). Call from the test's host thread. */
void kernel_test_run(const std::function<void()>& body, RovaThreadPriority priority = RovaThreadPriorityNormal);

/* Wall-clock limit of each kernel_test_run body (default 5 s, longer in
 * sanitized builds): on expiry the task list (name, state, what each waits on)
 * goes to standard error and the test process aborts, even when virtual time
 * stands still. */
void kernel_test_set_watchdog(std::chrono::milliseconds limit);

/* Runs `body` as a simulated interrupt from the calling host thread. */
void kernel_test_isr(const std::function<void()>& body);
