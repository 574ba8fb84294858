// The status LED and the display backlight. Colour changes are logged at
// Trace, so a user can follow the boot sequence.
#include "hal/rova_hal_light.h"

#include "hal/rova_hal_cortex.h"
#include "rova/core/log.h"
#include "targets/host/hal/light_host.h"

#include <atomic>

namespace {

std::atomic<uint8_t> g_levels[4];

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
}

void rova_hal_light_set(Light light, uint8_t value) {
    // A set may name several channels at once.
    for(Light one : {LightRed, LightGreen, LightBlue, LightBacklight}) {
        if(!(light & one)) continue;
        int ch = channel_of(one);
        if(g_levels[ch].exchange(value) != value) {
            ROVA_LOG_T("RovaHalLight", "%s %u", host_light_channel_name(one), value);
        }
    }
}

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
