/**
 * The board's outputs as a user would see and hear them: the LED colour,
 * backlight, vibration motor, speaker tone, hardware blinking and contrast.
 * Keeps the current state and a bounded, time-stamped log of changes, for
 * the front-ends and for tests that check sequences from outside.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class HostOutput : uint8_t {
    Red,
    Green,
    Blue,
    Backlight,
    Vibro,
    Tone,     // value: frequency in centihertz, 0 silent
    Volume,   // value: volume in thousandths
    Blink,    // value: colour bits, 0 stopped
    Contrast, // value: signed offset
};

struct HostOutputsState {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t backlight = 0;
    bool vibro = false;
    float tone_hz = 0; // 0: silent
    float volume = 0;
    uint8_t blink_color = 0; // 0: not blinking
    uint8_t blink_brightness = 0;
    uint16_t blink_on_ms = 0;
    uint16_t blink_period_ms = 0;
    int8_t contrast = 0;
};

struct HostOutputChange {
    uint32_t tick;   // kernel tick of the change
    uint64_t serial; // counts every change since start, never reused
    HostOutput output;
    int32_t value;
};

// The log keeps the newest changes only.
constexpr size_t kHostOutputsLogSize = 1024;

void host_outputs_reset();
// Records a change when it differs from the current state.
void host_outputs_set(HostOutput output, int32_t value);
void host_outputs_set_blink(uint8_t color, uint8_t brightness, uint16_t on_ms, uint16_t period_ms);
HostOutputsState host_outputs_state();
// Changes with serial >= `since`, oldest first; `next` gets the serial the next change will have.
std::vector<HostOutputChange> host_outputs_log(uint64_t since, uint64_t* next = nullptr);
const char* host_output_name(HostOutput output);
// Called after every change, from the changing thread (front-ends redraw); one listener.
using HostOutputsListener = void (*)(void* context);
void host_outputs_set_listener(HostOutputsListener listener, void* context);

// "led=R,G,B backlight=N vibro=0|1 tone=HZ volume=V blink=C contrast=N"
std::string host_outputs_state_text(const HostOutputsState& state);
