/**
 * Shared by the fuzz targets. Code that needs only strings and the heap runs
 * on libFuzzer's own thread in targets that never boot the kernel: the
 * firmware heap works before the kernel starts, but once it runs only its
 * tasks may take the heap's lock. Code that needs a task (standard output, waits) runs through
 * in_task: one kernel, booted on the first input on virtual time, runs each
 * input in one long-lived task. A failed check ends the process through the
 * board's crash path, which libFuzzer reports with the input.
 */
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "rova/core/message_queue.h"
#include "rova/core/thread.h"
#include "targets/host/kernel/kport_host.h"

#include "tests/fuzz/fuzz_require.h"
#include "tests/support/kernel_test_util.h"

namespace fuzz {

// One long-lived task runs the inputs: a thread per input would cost more
// than most inputs. The fuzzer's thread posts each body as an interrupt
// would and waits on a host condition for the task to finish it.
class Worker {
public:
    static Worker& get() {
        static Worker worker;
        return worker;
    }
    void run(const std::function<void()>& body) {
        const std::function<void()>* request = &body;
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t before = done_;
        kport_isr_run(post, &request, 0);
        finished_.wait(lock, [&] { return done_ != before; });
    }

private:
    Worker() {
        ktest::boot({});
        // The detector stays quiet while the worker waits for the next input.
        ktest::run([this] {
            queue_ = rova_message_queue_alloc(1, sizeof(const std::function<void()>*));
            RovaThread* thread = rova_thread_alloc_ex("Fuzz", 16 * 1024, loop, this);
            rova_thread_start(thread);
        });
    }
    static void post(void* context) {
        rova_check(rova_message_queue_put(get().queue_, context, 0) == RovaStatusOk);
    }
    static int32_t loop(void* context) {
        Worker* self = static_cast<Worker*>(context);
        for(;;) {
            const std::function<void()>* body = nullptr;
            rova_check(rova_message_queue_get(self->queue_, &body, RovaWaitForever) == RovaStatusOk);
            (*body)();
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->done_++;
            self->finished_.notify_all();
        }
    }

    RovaMessageQueue* queue_ = nullptr;
    std::mutex mutex_;
    std::condition_variable finished_;
    uint64_t done_ = 0;
};

inline void in_task(const std::function<void()>& body) {
    Worker::get().run(body);
}

} // namespace fuzz
