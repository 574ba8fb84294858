// The outputs model. Writers are firmware tasks and the kernel timer; readers
// are host threads (control channel, front-ends), so one host mutex guards it.
#include "targets/host/hal/outputs_host.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "rova/core/kernel.h"

namespace {

// The mutex guards every other field. The log is a ring in which a change sits at its serial
// modulo the log size.
struct Model {
    std::mutex mutex;
    HostOutputsState state;
    HostOutputChange log[kHostOutputsLogSize];
    uint64_t next_serial = 0;
    HostOutputsListener listener = nullptr;
    void* listener_context = nullptr;
};

// Built on the first call, which the language makes thread-safe, so use does not depend on the
// order of static initialisation.
Model& model() {
    static Model m;
    return m;
}

// Gives an output in the integer units of the change log. It must undo store exactly, or record
// would take a repeated value for a change. Rounding serves this: a volume of 300 is kept as about
// 0.3f, and cutting off the fraction could turn it into 299.
int32_t current(const HostOutputsState& s, HostOutput output) {
    switch(output) {
    case HostOutput::Red:
        return s.red;
    case HostOutput::Green:
        return s.green;
    case HostOutput::Blue:
        return s.blue;
    case HostOutput::Backlight:
        return s.backlight;
    case HostOutput::Vibro:
        return s.vibro ? 1 : 0;
    case HostOutput::Tone:
        return static_cast<int32_t>(std::lround(s.tone_hz * 100.0f));
    case HostOutput::Volume:
        return static_cast<int32_t>(std::lround(s.volume * 1000.0f));
    case HostOutput::Blink:
        return s.blink_color;
    case HostOutput::Contrast:
        return s.contrast;
    }
    return 0;
}

// Values are narrowed to the field's type, while the log keeps them as passed. Callers must
// therefore stay in range: 0 to 255 for levels, 0 or 1 for vibro.
void store(HostOutputsState& s, HostOutput output, int32_t value) {
    switch(output) {
    case HostOutput::Red:
        s.red = static_cast<uint8_t>(value);
        break;
    case HostOutput::Green:
        s.green = static_cast<uint8_t>(value);
        break;
    case HostOutput::Blue:
        s.blue = static_cast<uint8_t>(value);
        break;
    case HostOutput::Backlight:
        s.backlight = static_cast<uint8_t>(value);
        break;
    case HostOutput::Vibro:
        s.vibro = value != 0;
        break;
    case HostOutput::Tone:
        s.tone_hz = static_cast<float>(value) / 100.0f;
        break;
    case HostOutput::Volume:
        s.volume = static_cast<float>(value) / 1000.0f;
        break;
    case HostOutput::Blink:
        s.blink_color = static_cast<uint8_t>(value);
        break;
    case HostOutput::Contrast:
        s.contrast = static_cast<int8_t>(value);
        break;
    }
}

// Under the mutex; true when something changed.
bool record(Model& m, HostOutput output, int32_t value) {
    if(current(m.state, output) == value) return false;
    store(m.state, output, value);
    // Serials advance only for real changes. With 1024 slots, serial 1024 lands in slot 0 and
    // overwrites serial 0.
    const uint64_t serial = m.next_serial++;
    m.log[serial % kHostOutputsLogSize] = HostOutputChange{rova_get_tick(), serial, output, value};
    return true;
}

// Call this with the mutex released. The listener is copied under the lock but runs outside it, so
// it can read the state or the log without a deadlock. A listener that has just been replaced may
// still get one late call.
void notify(Model& m, bool changed) {
    HostOutputsListener listener = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        listener = m.listener;
        context = m.listener_context;
    }
    if(changed && listener) listener(context);
}

} // namespace

// Only the state returns to its defaults. The log, the serial count and the listener stay, and the
// reset itself is neither logged nor announced.
void host_outputs_reset() {
    Model& m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.state = HostOutputsState{};
}

void host_outputs_set(HostOutput output, int32_t value) {
    Model& m = model();
    bool changed;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        changed = record(m, output, value);
    }
    notify(m, changed);
}

void host_outputs_set_blink(uint8_t color, uint8_t brightness, uint16_t on_ms, uint16_t period_ms) {
    Model& m = model();
    bool changed;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // Brightness and timing are stored without a log entry. If the colour stays the same, they
        // still take effect, but no serial is used and the listener is not called.
        m.state.blink_brightness = brightness;
        m.state.blink_on_ms = on_ms;
        m.state.blink_period_ms = period_ms;
        changed = record(m, HostOutput::Blink, color);
    }
    notify(m, changed);
}

HostOutputsState host_outputs_state() {
    Model& m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.state;
}

std::vector<HostOutputChange> host_outputs_log(uint64_t since, uint64_t* next) {
    Model& m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // After 1500 changes the ring holds serials 476 to 1499, so the oldest is 1500 - 1024 = 476.
    const uint64_t oldest = m.next_serial > kHostOutputsLogSize ? m.next_serial - kHostOutputsLogSize : 0;
    std::vector<HostOutputChange> out;
    // A reader that fell too far behind starts at the oldest kept entry and can tell the gap from
    // its serial. A `since` at or past the end gives an empty list.
    for(uint64_t serial = since > oldest ? since : oldest; serial < m.next_serial; serial++) {
        out.push_back(m.log[serial % kHostOutputsLogSize]);
    }
    // Taken under the same lock as the copy, so passing it as the next `since` neither repeats nor
    // skips a change that is still in the ring.
    if(next) *next = m.next_serial;
    return out;
}

const char* host_output_name(HostOutput output) {
    switch(output) {
    case HostOutput::Red:
        return "red";
    case HostOutput::Green:
        return "green";
    case HostOutput::Blue:
        return "blue";
    case HostOutput::Backlight:
        return "backlight";
    case HostOutput::Vibro:
        return "vibro";
    case HostOutput::Tone:
        return "tone";
    case HostOutput::Volume:
        return "volume";
    case HostOutput::Blink:
        return "blink";
    case HostOutput::Contrast:
        return "contrast";
    }
    return "?";
}

// Both values change under one lock, so notify cannot pair one listener with another's context. A
// null listener turns the calls off.
void host_outputs_set_listener(HostOutputsListener listener, void* context) {
    Model& m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.listener = listener;
    m.listener_context = context;
}

std::string host_outputs_state_text(const HostOutputsState& s) {
    char text[160];
    snprintf(text, sizeof(text), "led=%u,%u,%u backlight=%u vibro=%d tone=%.2f volume=%.3f blink=%u contrast=%d",
             s.red, s.green, s.blue, s.backlight, s.vibro ? 1 : 0, static_cast<double>(s.tone_hz),
             static_cast<double>(s.volume), s.blink_color, s.contrast);
    return text;
}
