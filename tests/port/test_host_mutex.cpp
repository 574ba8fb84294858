// The host's spin-then-sleep locks: exclusion with holds both shorter and far
// longer than the spin, and re-entry by the holder. The thread sanitizer run
// also checks that a hand-over orders memory.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "targets/host/kernel/host_mutex.h"

namespace {

struct Contention {
    const char* name;
    int threads;
    int rounds;
    // Every this many rounds the holder sleeps inside: the others give up
    // spinning and sleep too. 0: never.
    int sleep_every;
};

class HostMutex : public testing::TestWithParam<Contention> {};

template <typename Mutex, typename Body>
long run_contended(const Contention& c, Mutex& mutex, Body body) {
    long counter = 0;
    std::vector<std::thread> threads;
    for(int t = 0; t < c.threads; t++) {
        threads.emplace_back([&] {
            for(int i = 0; i < c.rounds; i++) {
                body(mutex, [&] {
                    counter++;
                    if(c.sleep_every && i % c.sleep_every == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(300));
                });
            }
        });
    }
    for(auto& thread : threads)
        thread.join();
    return counter;
}

TEST_P(HostMutex, NoIncrementIsLost) {
    const Contention c = GetParam();
    host::SpinThenWaitMutex mutex;
    const long counter = run_contended(c, mutex, [](auto& m, auto inside) {
        std::lock_guard<host::SpinThenWaitMutex> lock(m);
        inside();
    });
    EXPECT_EQ(counter, (long)c.threads * c.rounds);
}

TEST_P(HostMutex, TheHolderTakesItAgain) {
    const Contention c = GetParam();
    host::RecursiveSpinThenWaitMutex mutex;
    const long counter = run_contended(c, mutex, [](auto& m, auto inside) {
        std::lock_guard<host::RecursiveSpinThenWaitMutex> outer(m);
        std::lock_guard<host::RecursiveSpinThenWaitMutex> middle(m);
        {
            std::lock_guard<host::RecursiveSpinThenWaitMutex> inner(m);
        }
        inside();
    });
    EXPECT_EQ(counter, (long)c.threads * c.rounds);
}

INSTANTIATE_TEST_SUITE_P(
    Holds,
    HostMutex,
    testing::Values(
        Contention{"ShortHolds", 4, 50000, 0},
        Contention{"HoldsLongerThanTheSpin", 3, 200, 10},
        Contention{"OneThread", 1, 1000, 0}),
    [](const testing::TestParamInfo<Contention>& param) { return param.param.name; });

} // namespace
