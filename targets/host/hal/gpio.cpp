// A bank of simulated pins with mode, pull, output latch and an optional level
// driven from outside (a wire, a button). Buttons are pulled up and read low
// while pressed, except Ok, which is pulled down and reads high while pressed;
// the board's set-up arms every button for both edges. A change of the level
// a pin reads raises the edge interrupt of its line when its mode asks for it.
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

// Keeps the state of each simulated pin in one atomic word and works out from it the level the pin
// reads. Configuration, latch writes and outside drive go through update_pin, which swaps the
// word, compares the level before and after, and hands a wanted edge to raise_edge. That finds the
// handler registered for the pin number and runs it in interrupt context, on a separate host
// thread if the caller is not in one already. The edge lines share g_exti_mutex, while the pin
// words need no lock. The first pin access sets up the whole bank.
constexpr unsigned kPorts = 8;
constexpr unsigned kPinsPerPort = 16;

// Per pin, packed so that one compare-exchange changes it: mode, pull, latch
// and the outside drive.
constexpr uint16_t kModeMask = 0x000F;
constexpr unsigned kPullShift = 4;
constexpr uint16_t kPullMask = 0x0030;
constexpr uint16_t kLatchBit = 0x0040;
constexpr unsigned kDriveShift = 7;
constexpr uint16_t kDriveMask = 0x0180;
// Outside drive: none, low, high.
constexpr uint16_t kDriveNone = 0;
// Bit 1 of the code says that the pin is driven and bit 0 gives the level, so after the shift by 7
// low is 0x0100 and high is 0x0180.
constexpr uint16_t kDriveLow = 2;
constexpr uint16_t kDriveHigh = 3;

std::atomic<uint16_t> g_pins[kPorts][kPinsPerPort];
std::once_flag g_ready;

struct ExtiLine {
    GpioExtiCallback callback;
    void* context;
    uint8_t port;
    bool enabled;
};

// Guards the lines against handlers running from interrupt threads.
std::mutex g_exti_mutex;
ExtiLine g_exti[kPinsPerPort];

// Position of the lowest set bit, so 1U << 10 gives 10. A zero mask is mapped to 0 first because
// __builtin_ctz(0) is undefined.
unsigned pin_index(uint16_t pin_mask) {
    return pin_mask ? (unsigned)__builtin_ctz(pin_mask) : 0;
}

constexpr uint16_t pack(GpioMode mode, GpioPull pull, bool latch, uint16_t drive) {
    return static_cast<uint16_t>(
        (static_cast<uint16_t>(mode) & kModeMask) | ((static_cast<uint16_t>(pull) << kPullShift) & kPullMask) |
        (latch ? kLatchBit : 0) | ((drive << kDriveShift) & kDriveMask));
}

GpioMode mode_of(uint16_t state) {
    return static_cast<GpioMode>(state & kModeMask);
}

GpioPull pull_of(uint16_t state) {
    return static_cast<GpioPull>((state & kPullMask) >> kPullShift);
}

uint16_t drive_of(uint16_t state) {
    return static_cast<uint16_t>((state & kDriveMask) >> kDriveShift);
}

// The level the pin reads: an output follows its latch (an open drain only
// pulls low); otherwise the outside drive wins over the pull, and a floating
// or analog pin reads low.
bool level_of(uint16_t state) {
    const GpioMode mode = mode_of(state);
    const bool latch = (state & kLatchBit) != 0;
    if(mode == GpioModeOutputPushPull || mode == GpioModeAltFunctionPushPull) return latch;
    // With the latch high an open drain lets go of the line and falls through to the rules for an
    // input: driven low it reads low, undriven with a pull-up it reads high.
    if((mode == GpioModeOutputOpenDrain || mode == GpioModeAltFunctionOpenDrain) && !latch) return false;
    if(mode == GpioModeAnalog) return false;
    const uint16_t drive = drive_of(state);
    if(drive != kDriveNone) return drive == kDriveHigh;
    return pull_of(state) == GpioPullUp;
}

// Equal levels are sorted out first, so in the single-edge modes the new level alone tells the
// direction: a new level of high must be a rise.
bool edge_wanted(GpioMode mode, bool old_level, bool new_level) {
    if(old_level == new_level) return false;
    switch(mode) {
    case GpioModeInterruptRiseFall:
        return true;
    case GpioModeInterruptRise:
        return new_level;
    case GpioModeInterruptFall:
        return !new_level;
    default:
        return false;
    }
}

// Runs once, for whichever thread touches a pin first; call_once makes the others wait until the
// bank is filled. The states are stored directly because update_pin would come back here through
// pin_state, and so the set-up raises no edge.
void ensure_ready() {
    std::call_once(g_ready, [] {
        for(auto& port : g_pins)
            for(auto& pin : port)
                pin.store(pack(GpioModeAnalog, GpioPullNo, false, kDriveNone));
        // The board set-up: buttons armed for both edges with their pulls.
        for(size_t i = 0; i < input_pins_count; i++) {
            const GpioPin* gpio = input_pins[i].gpio;
            const GpioPull pull = input_pins[i].inverted ? GpioPullUp : GpioPullDown;
            g_pins[gpio->port % kPorts][pin_index(gpio->pin)].store(
                pack(GpioModeInterruptRiseFall, pull, false, kDriveNone));
        }
    });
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

// Looks the line up again under the lock, since it may have been disabled or removed after
// line_armed looked. The callback runs with g_exti_mutex held, so removing a callback waits for a
// running handler to finish, and a handler must not call functions that take this lock.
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
    // Lives in this stack frame and is passed by address. The join below keeps it alive until the
    // handler has returned, and makes the edge synchronous: the caller that changed the pin
    // continues after the handler ran.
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

std::atomic<uint16_t>& pin_state(const GpioPin* gpio) {
    rova_check(gpio);
    ensure_ready();
    return g_pins[gpio->port % kPorts][pin_index(gpio->pin)];
}

// Applies `change` atomically, then raises the edge the level change asks for
// (outside any lock: the handler may read pins).
template <typename Change>
void update_pin(const GpioPin* gpio, Change change) {
    std::atomic<uint16_t>& state = pin_state(gpio);
    uint16_t old_state = state.load();
    uint16_t new_state = change(old_state);
    // On failure compare_exchange_weak reloads old_state, so the change function may run several
    // times and must have no side effects. After the loop old_state is exactly the word that was
    // replaced, so the edge test judges this change and not another thread's.
    while(!state.compare_exchange_weak(old_state, new_state))
        new_state = change(old_state);
    // Judged by the new mode, so switching to an interrupt mode together with a pull that alters
    // the level can itself raise an edge.
    if(edge_wanted(mode_of(new_state), level_of(old_state), level_of(new_state))) {
        raise_edge(pin_index(gpio->pin), gpio->port);
    }
}

const InputPin* input_pin_of(InputKey key) {
    for(size_t i = 0; i < input_pins_count; i++) {
        if(input_pins[i].key == key) return &input_pins[i];
    }
    return nullptr;
}

// Translates pressed into a level by polarity: Up is inverted, so pressed gives true != true, low;
// Ok is not, so pressed gives true != false, high.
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

// Each mask has one bit set. The six pin numbers differ (10, 6, 12, 11, 3, 13), so no two buttons
// compete for an edge line, although some share a port.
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

// Ports: A 0, B 1, C 2, D 3, E 4, H 7.
const GpioPin gpio_ext_pc0 = {.port = 2, .pin = 1U << 0};
const GpioPin gpio_ext_pc1 = {.port = 2, .pin = 1U << 1};
const GpioPin gpio_ext_pc3 = {.port = 2, .pin = 1U << 3};
const GpioPin gpio_ext_pb2 = {.port = 1, .pin = 1U << 2};
const GpioPin gpio_ext_pb3 = {.port = 1, .pin = 1U << 3};
const GpioPin gpio_ext_pa4 = {.port = 0, .pin = 1U << 4};
const GpioPin gpio_ext_pa6 = {.port = 0, .pin = 1U << 6};
const GpioPin gpio_ext_pa7 = {.port = 0, .pin = 1U << 7};

} // extern "C"

namespace {

constexpr GpioPin gpio_pa0 = {.port = 0, .pin = 1U << 0};
constexpr GpioPin gpio_pa1 = {.port = 0, .pin = 1U << 1};
constexpr GpioPin gpio_pa2 = {.port = 0, .pin = 1U << 2};
constexpr GpioPin gpio_pa5 = {.port = 0, .pin = 1U << 5};
constexpr GpioPin gpio_pa13 = {.port = 0, .pin = 1U << 13};
constexpr GpioPin gpio_pa14 = {.port = 0, .pin = 1U << 14};
constexpr GpioPin gpio_pa15 = {.port = 0, .pin = 1U << 15};
constexpr GpioPin gpio_pb4 = {.port = 1, .pin = 1U << 4};
constexpr GpioPin gpio_pb5 = {.port = 1, .pin = 1U << 5};
constexpr GpioPin gpio_pb6 = {.port = 1, .pin = 1U << 6};
constexpr GpioPin gpio_pb7 = {.port = 1, .pin = 1U << 7};
constexpr GpioPin gpio_pb8 = {.port = 1, .pin = 1U << 8};
constexpr GpioPin gpio_pb9 = {.port = 1, .pin = 1U << 9};
constexpr GpioPin gpio_pb13 = {.port = 1, .pin = 1U << 13};
constexpr GpioPin gpio_pb14 = {.port = 1, .pin = 1U << 14};
constexpr GpioPin gpio_pc4 = {.port = 2, .pin = 1U << 4};
constexpr GpioPin gpio_pc5 = {.port = 2, .pin = 1U << 5};
constexpr GpioPin gpio_pd0 = {.port = 3, .pin = 1U << 0};
constexpr GpioPin gpio_pe4 = {.port = 4, .pin = 1U << 4};

} // namespace

extern "C" {

const GpioPinRecord gpio_pins[] = {
    {&gpio_ext_pa7, "PA7", 2, false},
    {&gpio_ext_pa6, "PA6", 3, false},
    {&gpio_ext_pa4, "PA4", 4, false},
    {&gpio_ext_pb3, "PB3", 5, false},
    {&gpio_ext_pb2, "PB2", 6, false},
    {&gpio_ext_pc3, "PC3", 7, false},
    {&gpio_pa14, "PA14", 10, true},
    {&gpio_pa13, "PA13", 12, true},
    {&gpio_pb6, "PB6", 13, true},
    {&gpio_pb7, "PB7", 14, true},
    {&gpio_ext_pc1, "PC1", 15, false},
    {&gpio_ext_pc0, "PC0", 16, false},
    {&gpio_pb14, "PB14", 17, true},
    {&gpio_pc5, "PC5", 20, false},
    {&gpio_pc4, "PC4", 21, false},
    {&gpio_pa5, "PA5", 22, false},
    {&gpio_pb9, "PB9", 23, false},
    {&gpio_pa0, "PA0", 24, false},
    {&gpio_pa1, "PA1", 25, false},
    {&gpio_pa15, "PA15", 28, false},
    {&gpio_pe4, "PE4", 30, false},
    {&gpio_pa2, "PA2", 31, false},
    {&gpio_pb4, "PB4", 32, false},
    {&gpio_pb5, "PB5", 33, false},
    {&gpio_pd0, "PD0", 34, false},
    {&gpio_pb13, "PB13", 35, false},
    {&gpio_pb7, "PB7", 0, true},
    {&gpio_pb8, "PB8", 0, true},
};
const size_t gpio_pins_count = sizeof(gpio_pins) / sizeof(gpio_pins[0]);

bool rova_hal_gpio_read(const GpioPin* gpio) {
    return level_of(pin_state(gpio).load());
}

void rova_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    (void)speed;
    rova_check(mode <= GpioModeEventRiseFall);
    rova_check(pull <= GpioPullDown);
    // Keeps the latch and the outside drive: a level written before the pin becomes an output
    // appears at once, and a held button stays held across a reconfiguration.
    update_pin(gpio, [&](uint16_t state) {
        return pack(mode, pull, (state & kLatchBit) != 0, drive_of(state));
    });
}

void rova_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    rova_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

void rova_hal_gpio_write(const GpioPin* gpio, bool state) {
    update_pin(gpio, [&](uint16_t old) {
        return static_cast<uint16_t>(state ? (old | kLatchBit) : (old & ~kLatchBit));
    });
}

GpioMode rova_hal_gpio_get_mode(const GpioPin* gpio) {
    return mode_of(pin_state(gpio).load());
}

bool rova_hal_gpio_mode_is_output(GpioMode mode) {
    return mode == GpioModeOutputPushPull || mode == GpioModeOutputOpenDrain;
}

bool rova_hal_gpio_mode_is_input(GpioMode mode) {
    return mode == GpioModeInput || (mode >= GpioModeInterruptRise && mode <= GpioModeEventRiseFall);
}

void host_gpio_set_input_level(const GpioPin* gpio, bool level) {
    const uint16_t drive = level ? kDriveHigh : kDriveLow;
    update_pin(gpio, [&](uint16_t state) {
        return static_cast<uint16_t>((state & ~kDriveMask) | (drive << kDriveShift));
    });
}

void host_gpio_release_input(const GpioPin* gpio) {
    update_pin(gpio, [](uint16_t state) { return static_cast<uint16_t>(state & ~kDriveMask); });
}

bool host_gpio_get_latch(const GpioPin* gpio) {
    return (pin_state(gpio).load() & kLatchBit) != 0;
}

GpioPull host_gpio_get_pull(const GpioPin* gpio) {
    return pull_of(pin_state(gpio).load());
}

void host_gpio_button_hold(InputKey key, uint32_t hold_ms, uint32_t bounce_ms) {
    const InputPin* pin = input_pin_of(key);
    rova_check(pin);
    chatter(pin, bounce_ms, true);
    // Starting from released, a bounce of 2 ms gives six level changes in all: pressed, released,
    // pressed for the hold, then released, pressed, released.
    set_pressed(pin, true);
    rova_delay_ms(hold_ms);
    chatter(pin, bounce_ms, false);
    // The pin stays driven at its released level; host_gpio_release_input is what hands it back to
    // the pull.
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
    // An empty line stays disabled, so enabled is not set without a callback.
    if(line.callback) line.enabled = true;
}

// Keeps the callback for a later enable. Edges that arrive meanwhile are dropped, not queued.
void rova_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    std::lock_guard<std::mutex> lock(g_exti_mutex);
    line_of(gpio).enabled = false;
}

void rova_hal_gpio_remove_int_callback(const GpioPin* gpio) {
    std::lock_guard<std::mutex> lock(g_exti_mutex);
    line_of(gpio) = ExtiLine{};
}

} // extern "C"
