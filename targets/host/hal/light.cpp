// The status LED and the display backlight. Colour changes are logged at
// Trace, so a user can follow the boot sequence.
#include "hal/rova_hal_light.h"

#include "hal/rova_hal_cortex.h"
#include "rova/core/log.h"
#include "targets/host/hal/light_host.h"
#include "targets/host/hal/outputs_host.h"

#include <atomic>

namespace {

// Last level written to each channel. The index comes from channel_of, so this array and kOutputs
// must keep its order.
std::atomic<uint8_t> g_levels[4];

constexpr HostOutput kOutputs[4] = {HostOutput::Red, HostOutput::Green, HostOutput::Blue, HostOutput::Backlight};

// Colour bits of the running blink; zero means that no blink is running.
std::atomic<uint8_t> g_blink_color{0};

int channel_of(Light light) {
    switch(light) {
    case LightRed:
        return 0;
    case LightGreen:
        return 1;
    case LightBlue:
        return 2;
    case LightBacklight:
        return 3;
    }
    // Reached for a mask of several channels, which equals no single case label. Callers that
    // index with the result must pass one channel or check for -1.
    return -1;
}

void delay_ms(uint32_t ms) {
    rova_hal_cortex_delay_us(ms * 1000U);
}

} // namespace

extern "C" {

void rova_hal_light_init(void) {
    for(auto& level : g_levels)
        level.store(0);
    g_blink_color.store(0);
    for(HostOutput output : kOutputs)
        host_outputs_set(output, 0);
    host_outputs_set(HostOutput::Blink, 0);
}

void rova_hal_light_set(Light light, uint8_t value) {
    // A set may name several channels at once.
    for(Light one : {LightRed, LightGreen, LightBlue, LightBacklight}) {
        // For LightRed | LightBlue the loop writes channels 0 and 2 and leaves the other two as
        // they were.
        if(!(light & one)) continue;
        int ch = channel_of(one);
        // The exchange hands back the old level in the same atomic step, so a repeated value is
        // not logged. The output is still forwarded, because the model drops repeats itself.
        if(g_levels[ch].exchange(value) != value) {
            ROVA_LOG_T("RovaHalLight", "%s %u", host_light_channel_name(one), value);
        }
        host_outputs_set(kOutputs[ch], value);
    }
}

// The host model shows blinking as a state; the steady values stay as set.
void rova_hal_light_blink_start(Light light, uint8_t brightness, uint16_t on_time, uint16_t period) {
    // The backlight bit is masked out, as only the LED colours blink. A mask without an LED colour
    // gives 0, which reads as stopped.
    const uint8_t color = static_cast<uint8_t>(light & (LightRed | LightGreen | LightBlue));
    g_blink_color.store(color);
    host_outputs_set_blink(color, brightness, on_time, period);
}

void rova_hal_light_blink_stop(void) {
    g_blink_color.store(0);
    host_outputs_set(HostOutput::Blink, 0);
}

void rova_hal_light_blink_set_color(Light light) {
    const uint8_t color = static_cast<uint8_t>(light & (LightRed | LightGreen | LightBlue));
    // Only a running blink changes colour.
    if(g_blink_color.load() == 0) return;
    // Going through host_outputs_set changes the colour alone; brightness and timing stay as
    // blink_start gave them.
    g_blink_color.store(color);
    host_outputs_set(HostOutput::Blink, color);
}

// Plays the string in the caller's thread and returns after the last pause. "R.r" sets red to 255,
// waits 250 ms and sets it to 0. Unknown characters are skipped, and the pointer must not be null.
void rova_hal_light_sequence(const char* sequence) {
    for(const char* c = sequence; *c; c++) {
        switch(*c) {
        case 'R':
            rova_hal_light_set(LightRed, 0xFF);
            break;
        case 'r':
            rova_hal_light_set(LightRed, 0x00);
            break;
        case 'G':
            rova_hal_light_set(LightGreen, 0xFF);
            break;
        case 'g':
            rova_hal_light_set(LightGreen, 0x00);
            break;
        case 'B':
            rova_hal_light_set(LightBlue, 0xFF);
            break;
        case 'b':
            rova_hal_light_set(LightBlue, 0x00);
            break;
        case 'W':
            rova_hal_light_set(LightBacklight, 0xFF);
            break;
        case 'w':
            rova_hal_light_set(LightBacklight, 0x00);
            break;
        case '.':
            delay_ms(250);
            break;
        case '-':
            delay_ms(500);
            break;
        default:
            break;
        }
    }
}

// A mask of several channels reads as 0, the same as a channel that is off.
uint8_t host_light_get(Light light) {
    int ch = channel_of(light);
    return ch < 0 ? 0 : g_levels[ch].load();
}

const char* host_light_channel_name(Light light) {
    switch(light) {
    case LightRed:
        return "red";
    case LightGreen:
        return "green";
    case LightBlue:
        return "blue";
    case LightBacklight:
        return "backlight";
    }
    return "?";
}

} // extern "C"
