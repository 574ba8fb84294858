// The shared speaker. Ownership is a thread id taken by compare-and-swap;
// a waiting acquirer sleeps a tick at a time, so it never blocks the host.
#include "hal/rova_hal_speaker.h"

#include <atomic>

#include "rova/core/kernel.h"
#include "rova/core/thread.h"
#include "targets/host/hal/outputs_host.h"

namespace {

std::atomic<RovaThreadId> g_owner{nullptr};

// Volume goes out in thousandths and frequency in hundredths. Adding 0.5 before the truncating
// cast rounds to nearest for values that are not negative: 440.0 becomes 44000.
void show_tone(float frequency, float volume) {
    host_outputs_set(HostOutput::Volume, static_cast<int32_t>(volume * 1000.0f + 0.5f));
    host_outputs_set(HostOutput::Tone, static_cast<int32_t>(frequency * 100.0f + 0.5f));
}

} // namespace

extern "C" {

void rova_hal_speaker_init(void) {
    g_owner.store(nullptr);
    show_tone(0, 0);
}

bool rova_hal_speaker_acquire(uint32_t timeout_ms) {
    const RovaThreadId self = rova_thread_get_current_id();
    const uint32_t start = rova_get_tick();
    for(;;) {
        // Reset on each try, because a failed exchange overwrites it with the current owner.
        RovaThreadId expected = nullptr;
        if(g_owner.compare_exchange_strong(expected, self)) return true;
        // Unsigned subtraction stays right when the tick counter wraps. A timeout of 0 gives
        // exactly one try.
        if(rova_get_tick() - start >= timeout_ms) return false;
        rova_delay_tick(1);
    }
}

void rova_hal_speaker_release(void) {
    RovaThreadId self = rova_thread_get_current_id();
    // For a thread that is not the owner the exchange fails, so the owner's tone plays on.
    if(g_owner.compare_exchange_strong(self, nullptr)) show_tone(0, 0);
}

bool rova_hal_speaker_is_mine(void) {
    return g_owner.load() == rova_thread_get_current_id();
}

void rova_hal_speaker_start(float frequency, float volume) {
    if(!rova_hal_speaker_is_mine()) return;
    // The negated comparison also turns NaN into 0, which `volume <= 0.0f` would let through to
    // the integer cast.
    if(!(volume > 0.0f)) volume = 0.0f;
    if(volume > 1.0f) volume = 1.0f;
    if(!(frequency > 0.0f)) frequency = 0.0f;
    show_tone(frequency, volume);
}

void rova_hal_speaker_stop(void) {
    if(!rova_hal_speaker_is_mine()) return;
    show_tone(0, 0);
}

} // extern "C"
