// A bank of simulated pins. Buttons are pulled up and read low while pressed,
// except Ok, which is pulled down and reads high while pressed. A level change
// raises the edge interrupt of the pin's line, as the board's set-up arms
// every button for both edges.
#include "hal/rova_hal_gpio.h"
#include "hal/rova_hal_resources.h"
#include "targets/host/hal/gpio_host.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "targets/host/kernel/kport_host.h"

namespace {

constexpr unsigned kPorts = 8;
constexpr unsigned kPinsPerPort = 16;
// Ok, port H pin 3, the one pulled-down button.
constexpr unsigned kOkPort = 7;
constexpr unsigned kOkLine = 3;

// Electrical level per pin; pins read high (pulled up) until driven, Ok low.
std::atomic<uint8_t> g_levels[kPorts][kPinsPerPort];
std::atomic<bool> g_ready{false};

struct ExtiLine {
    GpioExtiCallback callback;
    void* context;
    uint8_t port;
    bool enabled;
};

// Guards the lines against handlers running from interrupt threads.
std::mutex g_exti_mutex;
ExtiLine g_exti[kPinsPerPort];

unsigned pin_index(uint16_t pin_mask) {
    return pin_mask ? (unsigned)__builtin_ctz(pin_mask) : 0;
}

void ensure_ready() {
    bool expected = false;
    if(g_ready.compare_exchange_strong(expected, true)) {
        for(auto& port : g_levels)
            for(auto& pin : port)
                pin.store(1);
        g_levels[kOkPort][kOkLine].store(0);
    }
}

// Exception numbers of the edge lines, as on the device.
uint32_t exti_exception(unsigned line) {
    if(line <= 4) return 22 + line;
    if(line <= 9) return 39;
    return 56;
}

struct EdgeIrq {
    unsigned line;
    uint8_t port;
};

void edge_isr(void* context) {
    const EdgeIrq* irq = static_cast<const EdgeIrq*>(context);
    std::lock_guard<std::mutex> lock(g_exti_mutex);
    const ExtiLine& exti = g_exti[irq->line];
    if(exti.callback && exti.enabled && exti.port == irq->port) exti.callback(exti.context);
}

bool line_armed(unsigned line, uint8_t port) {
    std::lock_guard<std::mutex> lock(g_exti_mutex);
    const ExtiLine& exti = g_exti[line];
    return exti.callback && exti.enabled && exti.port == port;
}

void raise_edge(unsigned line, uint8_t port) {
    // Nothing listens before the services start (buttons held at power-up).
    if(!line_armed(line, port)) return;
    EdgeIrq irq{line, port};
    if(kport_in_isr()) {
        edge_isr(&irq);
        return;
    }
    // Firmware threads may not enter interrupt context themselves: the wire
    // is a host thread of its own.
    std::thread([&irq, line] { kport_isr_run(edge_isr, &irq, exti_exception(line)); }).join();
}

ExtiLine& line_of(const GpioPin* gpio) {
    rova_check(gpio);
    return g_exti[pin_index(gpio->pin)];
}

const InputPin* input_pin_of(InputKey key) {
    for(size_t i = 0; i < input_pins_count; i++) {
        if(input_pins[i].key == key) return &input_pins[i];
    }
    return nullptr;
}

void set_pressed(const InputPin* pin, bool pressed) {
    host_gpio_set_input_level(pin->gpio, pressed != pin->inverted);
}

void chatter(const InputPin* pin, uint32_t ms, bool first) {
    bool pressed = first;
    for(uint32_t i = 0; i < ms; i++) {
        set_pressed(pin, pressed);
        rova_delay_ms(1);
        pressed = !pressed;
    }
}

} // namespace

extern "C" {

const GpioPin gpio_button_up = {.port = 1, .pin = 1U << 10};
const GpioPin gpio_button_down = {.port = 2, .pin = 1U << 6};
const GpioPin gpio_button_right = {.port = 1, .pin = 1U << 12};
const GpioPin gpio_button_left = {.port = 1, .pin = 1U << 11};
const GpioPin gpio_button_ok = {.port = 7, .pin = 1U << 3};
const GpioPin gpio_button_back = {.port = 2, .pin = 1U << 13};

const InputPin input_pins[] = {
    {.gpio = &gpio_button_up, .key = InputKeyUp, .inverted = true, .name = "Up"},
    {.gpio = &gpio_button_down, .key = InputKeyDown, .inverted = true, .name = "Down"},
    {.gpio = &gpio_button_right, .key = InputKeyRight, .inverted = true, .name = "Right"},
    {.gpio = &gpio_button_left, .key = InputKeyLeft, .inverted = true, .name = "Left"},
    {.gpio = &gpio_button_ok, .key = InputKeyOk, .inverted = false, .name = "OK"},
    {.gpio = &gpio_button_back, .key = InputKeyBack, .inverted = true, .name = "Back"},
};
const size_t input_pins_count = sizeof(input_pins) / sizeof(input_pins[0]);

bool rova_hal_gpio_read(const GpioPin* gpio) {
    ensure_ready();
    return g_levels[gpio->port % kPorts][pin_index(gpio->pin)].load() != 0;
}

void host_gpio_set_input_level(const GpioPin* gpio, bool level) {
    ensure_ready();
    const uint8_t stored = level ? 1 : 0;
    const unsigned line = pin_index(gpio->pin);
    const uint8_t old = g_levels[gpio->port % kPorts][line].exchange(stored);
    if(old != stored) raise_edge(line, gpio->port);
}

void host_gpio_button_hold(InputKey key, uint32_t hold_ms, uint32_t bounce_ms) {
    const InputPin* pin = input_pin_of(key);
    rova_check(pin);
    chatter(pin, bounce_ms, true);
    set_pressed(pin, true);
    rova_delay_ms(hold_ms);
    chatter(pin, bounce_ms, false);
    set_pressed(pin, false);
}

void rova_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context) {
    rova_check(callback);
    std::lock_guard<std::mutex> lock(g_exti_mutex);
    ExtiLine& line = line_of(gpio);
    rova_check(line.callback == nullptr, "Edge line already in use");
    line = ExtiLine{callback, context, gpio->port, true};
}

void rova_hal_gpio_enable_int_callback(const GpioPin* gpio) {
    std::lock_guard<std::mutex> lock(g_exti_mutex);
    ExtiLine& line = line_of(gpio);
    if(line.callback) line.enabled = true;
}

void rova_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    std::lock_guard<std::mutex> lock(g_exti_mutex);
    line_of(gpio).enabled = false;
}

void rova_hal_gpio_remove_int_callback(const GpioPin* gpio) {
    std::lock_guard<std::mutex> lock(g_exti_mutex);
    line_of(gpio) = ExtiLine{};
}

} // extern "C"
