// A bank of simulated pins. Buttons are pulled up and read low while pressed.
#include "hal/rova_hal_gpio.h"
#include "hal/rova_hal_resources.h"
#include "targets/host/hal/gpio_host.h"

#include <atomic>

namespace {

constexpr unsigned kPorts = 8;
constexpr unsigned kPinsPerPort = 16;

// Level per pin; pins read high (pulled up) until driven.
std::atomic<uint8_t> g_levels[kPorts][kPinsPerPort];
std::atomic<bool> g_ready{false};

void ensure_ready() {
    bool expected = false;
    if(g_ready.compare_exchange_strong(expected, true)) {
        for(auto& port : g_levels)
            for(auto& pin : port)
                pin.store(1);
    }
}

unsigned pin_index(uint16_t pin_mask) {
    return pin_mask ? (unsigned)__builtin_ctz(pin_mask) : 0;
}

} // namespace

extern "C" {

const GpioPin gpio_button_up = {.port = 1, .pin = 1U << 10};
const GpioPin gpio_button_down = {.port = 2, .pin = 1U << 6};
const GpioPin gpio_button_right = {.port = 1, .pin = 1U << 12};
const GpioPin gpio_button_left = {.port = 1, .pin = 1U << 11};
const GpioPin gpio_button_ok = {.port = 7, .pin = 1U << 3};
const GpioPin gpio_button_back = {.port = 2, .pin = 1U << 13};

bool rova_hal_gpio_read(const GpioPin* gpio) {
    ensure_ready();
    return g_levels[gpio->port % kPorts][pin_index(gpio->pin)].load() != 0;
}

void host_gpio_set_input_level(const GpioPin* gpio, bool level) {
    ensure_ready();
    g_levels[gpio->port % kPorts][pin_index(gpio->pin)].store(level ? 1 : 0);
}

} // extern "C"
