/**
 * Shared by the fuzz targets. Code that needs only strings and the heap runs
 * on libFuzzer's own thread in targets that never boot the kernel: the
 * firmware heap works before the kernel starts, but once it runs only its
 * tasks may take the heap's lock. Code that needs a task (standard output, waits) runs through
 * in_task: one kernel, booted on the first input on virtual time, runs each
 * input in a task of its own. A failed check ends the process through the
 * board's crash path, which libFuzzer reports with the input.
 */
#pragma once

#include <functional>

#include "tests/fuzz/fuzz_require.h"
#include "tests/support/kernel_test_util.h"

namespace fuzz {

inline void in_task(const std::function<void()>& body) {
    static const bool booted = [] {
        ktest::boot({});
        return true;
    }();
    (void)booted;
    ktest::run(body);
}

} // namespace fuzz
