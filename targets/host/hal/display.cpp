// The simulated panel: keeps the last frame the canvas sent.
#include "targets/host/hal/display_host.h"
#include "targets/host/hal/outputs_host.h"

#include <cstring>
#include <mutex>

#include "rova/core/check.h"

namespace {

// The lock guards every field, so a reader on another thread never sees half a frame or a counter
// in mid-change.
struct HostDisplay {
    std::mutex lock;
    uint8_t frame[ROVA_HAL_DISPLAY_BUFFER_SIZE] = {};
    uint32_t sends = 0;
    uint32_t inits = 0;
    // A panel comes up in power save until told otherwise.
    bool power_save = true;
};

// Built on the first call, so it is ready even for code that runs before main.
HostDisplay& display() {
    static HostDisplay instance;
    return instance;
}

} // namespace

extern "C" {

void rova_hal_display_init(void) {
    HostDisplay& d = display();
    std::lock_guard guard(d.lock);
    d.inits++;
}

void rova_hal_display_send_buffer(const uint8_t* buffer, size_t size) {
    rova_check(buffer);
    // Only a full frame is accepted; any other size stops at the check before the stored frame is
    // touched.
    rova_check(size == ROVA_HAL_DISPLAY_BUFFER_SIZE);
    HostDisplay& d = display();
    std::lock_guard guard(d.lock);
    std::memcpy(d.frame, buffer, size);
    d.sends++;
}

void rova_hal_display_set_power_save(bool enable) {
    HostDisplay& d = display();
    std::lock_guard guard(d.lock);
    d.power_save = enable;
}

// Contrast is kept with the other simulated outputs, not in HostDisplay, so host_display_reset
// leaves it alone.
void rova_hal_display_set_contrast(int8_t offset) {
    host_outputs_set(HostOutput::Contrast, offset);
}

void host_display_get_frame(uint8_t* out) {
    HostDisplay& d = display();
    std::lock_guard guard(d.lock);
    // Copies under the lock, so `out` needs room for the whole frame and stays unchanged by later
    // sends.
    std::memcpy(out, d.frame, sizeof(d.frame));
}

uint32_t host_display_send_count(void) {
    HostDisplay& d = display();
    std::lock_guard guard(d.lock);
    return d.sends;
}

uint32_t host_display_init_count(void) {
    HostDisplay& d = display();
    std::lock_guard guard(d.lock);
    return d.inits;
}

bool host_display_power_save(void) {
    HostDisplay& d = display();
    std::lock_guard guard(d.lock);
    return d.power_save;
}

void host_display_reset(void) {
    HostDisplay& d = display();
    std::lock_guard guard(d.lock);
    std::memset(d.frame, 0, sizeof(d.frame));
    d.sends = 0;
    d.inits = 0;
    // Back to the state of a newly built panel, power save included.
    d.power_save = true;
}

} // extern "C"
