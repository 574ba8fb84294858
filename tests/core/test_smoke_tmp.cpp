/*
 * Runs the kernel test harness through tick delays, a full message queue and one thread's start,
 * join and return code.
 */
#include <gtest/gtest.h>
#include "tests/support/kernel_fixture.h"
#include "rova/rova.h"
TEST(Smoke, Runs) {
    int x = 0;
    kernel_test_run([&] {
        uint32_t t0 = rova_get_tick();
        rova_delay_tick(100);
        EXPECT_EQ(rova_get_tick() - t0, 100u);
        RovaMessageQueue* q = rova_message_queue_alloc(1, 4);
        uint32_t v = 5;
        EXPECT_EQ(rova_message_queue_put(q, &v, 0), RovaStatusOk);
        // The single slot is taken; with no timeout this reports a lack of room, not a timeout.
        EXPECT_EQ(rova_message_queue_put(q, &v, 0), RovaStatusErrorResource);
        t0 = rova_get_tick();
        EXPECT_EQ(rova_message_queue_put(q, &v, 10), RovaStatusErrorTimeout);
        EXPECT_EQ(rova_get_tick() - t0, 10u);
        rova_message_queue_free(q);
        x = 1;
    });
    // Proves that the body ran to its end and was not skipped.
    EXPECT_EQ(x, 1);
}
TEST(Smoke, ThreadLifecycle) {
    kernel_test_run([&] {
        RovaThread* t = rova_thread_alloc_ex("child", 1024, [](void*) -> int32_t { return 5; }, nullptr);
        rova_thread_start(t);
        rova_thread_join(t);
        EXPECT_EQ(rova_thread_get_return_code(t), 5);
        rova_thread_free(t);
    });
}
