// Spinning, and locks for the state that host threads share with the runner. Each is held
// for a few microseconds at most, while waking a sleeping host thread costs
// several: a contender spins briefly before it sleeps. Only targets/host
// includes this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace host {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Whether spinning can help: another CPU must be able to release the lock
// meanwhile, and valgrind runs one thread at a time.
inline bool spinning_helps() {
    static const bool helps = [] {
#ifdef RUNNING_ON_VALGRIND
        if(RUNNING_ON_VALGRIND) return false;
#endif
        return std::thread::hardware_concurrency() > 1;
    }();
    return helps;
}

// A mutex (BasicLockable) that spins, then sleeps on its word.
class SpinThenWaitMutex {
public:
    void lock() {
        if(try_spin()) return;
        // 2: locked, and someone may sleep on it.
        int c = state_.exchange(2, std::memory_order_acquire);
        while(c != 0) {
            state_.wait(2, std::memory_order_relaxed);
            c = state_.exchange(2, std::memory_order_acquire);
        }
    }
    bool try_lock() {
        int expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    void unlock() {
        if(state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    }

private:
    // Longer than a hold, shorter than a wake-up.
    static constexpr auto kSpinTime = std::chrono::microseconds(20);
    static constexpr uint32_t kFreeSpins = 64;

    bool try_spin() {
        if(try_lock()) return true;
        if(!spinning_helps()) return false;
        // Most holds end within these first pauses: no clock read for them.
        for(uint32_t i = 0; i < kFreeSpins; i++) {
            cpu_relax();
            if(state_.load(std::memory_order_relaxed) == 0 && try_lock()) return true;
        }
        const auto until = std::chrono::steady_clock::now() + kSpinTime;
        for(uint32_t i = 1;; i++) {
            cpu_relax();
            if(state_.load(std::memory_order_relaxed) == 0 && try_lock()) return true;
            // The clock is read now and then: a pause costs far less.
            if(i % 32 == 0 && std::chrono::steady_clock::now() >= until) return false;
        }
    }

    std::atomic<int> state_{0};
};

// The same, taken again by the thread that holds it.
class RecursiveSpinThenWaitMutex {
public:
    void lock() {
        const uintptr_t me = self();
        if(owner_.load(std::memory_order_relaxed) == me) {
            depth_++;
            return;
        }
        mutex_.lock();
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock() {
        if(--depth_ > 0) return;
        owner_.store(0, std::memory_order_relaxed);
        mutex_.unlock();
    }

private:
    static uintptr_t self() {
        static thread_local char marker;
        return reinterpret_cast<uintptr_t>(&marker);
    }

    SpinThenWaitMutex mutex_;
    // Only the holder writes it, so a thread reads its own mark or another's.
    std::atomic<uintptr_t> owner_{0};
    int depth_ = 0; // the holder's alone
};

} // namespace host
