/*
 * Turns the raw levels of the button pins into debounced key events and publishes them on one
 * channel. The service thread sets up a state per pin, then samples all pins until they settle and
 * sleeps until a pin edge or a press timer wakes it. A settled change calls on_press or
 * on_release, which start and stop that pin's periodic timer. The timer callback runs in another
 * thread and shares only the press counter and the pending marks with this one.
 */
#include "applications/services/input/input.h"

#include <atomic>

#include "hal/rova_hal_debug.h"
#include "hal/rova_hal_gpio.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/pubsub.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"
#include "rova/core/timer.h"

#define TAG "Input"

namespace {

constexpr uint32_t kFlagEdge = 1U << 0;
constexpr uint32_t kFlagPressTimer = 1U << 1;

constexpr uint32_t kPressTicks = 150;
// The debounce count moves between 0, settled released, and this value, settled pressed.
constexpr uint8_t kDebounceMax = 4;
constexpr uint8_t kDebounceStart = 2;

// Marks left by the press timer for the input thread to publish.
constexpr uint8_t kPendingLong = 1U << 0;
constexpr uint8_t kPendingRepeat = 1U << 1;

// Each timer keeps a pointer to its element, so the array must not move once the timers exist.
struct InputPinState {
    const InputPin* pin;
    bool state; // debounced "pressed"
    uint8_t debounce;
    RovaTimer* press_timer;
    RovaPubSub* event_pubsub;
    RovaThreadId thread;
    // Written by the timer thread; read and reset by the input thread once the
    // timer is known to be stopped.
    uint8_t press_counter;
    uint8_t pending;
    // Sequence counter of the current press, repeated in each event until the next press replaces
    // it.
    uint32_t counter;
};

struct Input {
    RovaPubSub* event_pubsub;
    InputPinState* pins;
    size_t count;
    uint32_t counter;
};

const char* const kTypeNames[] = {"Press", "Release", "Short", "Long", "Repeat"};
static_assert(sizeof(kTypeNames) / sizeof(kTypeNames[0]) == InputTypeMAX);
static_assert(sizeof(InputEvent) == 8);

bool pressed(const InputPinState& s) {
    // With inverted set, a low level reads as pressed: 0 ^ 1 gives 1.
    return rova_hal_gpio_read(s.pin->gpio) ^ s.pin->inverted;
}

void publish(InputPinState& s, InputType type) {
    InputEvent event = {};
    event.sequence_source = INPUT_SEQUENCE_SOURCE_HARDWARE;
    // The event field has 30 bits, so the upper two bits of the counter are cut off and the number
    // wraps.
    event.sequence_counter = s.counter;
    event.key = s.pin->key;
    event.type = type;
    rova_pubsub_publish(s.event_pubsub, &event);
}

// Interrupt context: only wakes the input thread.
void edge_callback(void* context) {
    // The context is the thread, not the pin: scan samples every pin, so the interrupt need not
    // say which one changed.
    rova_thread_flags_set(static_cast<RovaThreadId>(context), kFlagEdge);
}

// Kernel timer thread: never publishes itself, so a slow subscriber cannot
// hold up the kernel timers.
void press_timer_callback(void* context) {
    InputPinState* s = static_cast<InputPinState*>(context);
    std::atomic_ref<uint8_t> counter(s->press_counter);
    std::atomic_ref<uint8_t> pending(s->pending);
    const uint8_t expirations = counter.load();
    // With a period of 150 ticks, the first expiry only counts, the second at 300 marks Long, and
    // those from 450 on mark Repeat. The counter stops at 2, so a long hold cannot overflow it.
    if(expirations == 0) {
        counter.store(1);
        return;
    }
    if(expirations == 1) {
        counter.store(2);
        pending.fetch_or(kPendingLong);
    } else {
        pending.fetch_or(kPendingRepeat);
    }
    // The mark is stored before the flag is set, so the woken thread finds it.
    rova_thread_flags_set(s->thread, kFlagPressTimer);
}

void publish_pending(InputPinState& s) {
    // Reads and clears in one step, so a mark the timer adds just afterwards is kept for the next
    // call.
    const uint8_t pending = std::atomic_ref<uint8_t>(s.pending).exchange(0);
    if(pending & kPendingLong) publish(s, InputTypeLong);
    if(pending & kPendingRepeat) publish(s, InputTypeRepeat);
}

void on_press(Input& input, InputPinState& s) {
    s.counter = input.counter++;
    // Started before Press is published, yet Long cannot overtake it, because this same thread
    // publishes both.
    rova_check(rova_timer_start(s.press_timer, kPressTicks) == RovaStatusOk);
    publish(s, InputTypePress);
}

void on_release(InputPinState& s) {
    // The loop below waits until the timer reports idle, so its callback no longer changes the
    // counter read and reset here.
    rova_timer_stop(s.press_timer);
    while(rova_timer_is_running(s.press_timer)) rova_delay_tick(1);
    // The timer is idle now: what it left comes before Short and Release.
    publish_pending(s);
    std::atomic_ref<uint8_t> counter(s.press_counter);
    // At most one expiry means Long was not reached. Letting go after 200 ticks leaves 1 and gives
    // Short; after 310 ticks it is 2 and only Release follows.
    if(counter.load() <= 1) publish(s, InputTypeShort);
    counter.store(0);
    publish(s, InputTypeRelease);
}

// One sample of every pin; true while any of them is still settling.
bool scan(Input& input) {
    bool changing = false;
    for(size_t i = 0; i < input.count; i++) {
        InputPinState& s = input.pins[i];
        publish_pending(s);
        const bool now = pressed(s);
        // From 0, four pressed samples count 1, 2, 3, 4, and only the last reports a press. A
        // bounce takes one step back instead of starting over.
        if(now && s.debounce < kDebounceMax) s.debounce++;
        if(!now && s.debounce > 0) s.debounce--;
        if(s.debounce > 0 && s.debounce < kDebounceMax) {
            changing = true;
            // Between the two ends the pin keeps its previous state and reports nothing.
            continue;
        }
        if(now == s.state) continue;
        s.state = now;
        if(now) {
            on_press(input, s);
        } else {
            on_release(s);
        }
    }
    return changing;
}

} // namespace

extern "C" {

const char* input_get_key_name(InputKey key) {
    for(size_t i = 0; i < input_pins_count; i++) {
        if(input_pins[i].key == key) return input_pins[i].name;
    }
    return "Unknown";
}

const char* input_get_type_name(InputType type) {
    return (unsigned)type < InputTypeMAX ? kTypeNames[type] : "Unknown";
}

int32_t input_srv(void* p) {
    (void)p;
    rova_hal_debug_service_hook(rova_thread_get_name(rova_thread_get_current_id()));
    Input input = {};
    input.event_pubsub = rova_pubsub_alloc();
    rova_record_create(RECORD_INPUT_EVENTS, input.event_pubsub);

    const RovaThreadId thread = rova_thread_get_current_id();
    input.count = input_pins_count;
    input.pins = static_cast<InputPinState*>(rova_calloc(input.count, sizeof(InputPinState)));
    for(size_t i = 0; i < input.count; i++) {
        InputPinState& s = input.pins[i];
        s.pin = &input_pins[i];
        s.event_pubsub = input.event_pubsub;
        s.thread = thread;
        rova_hal_gpio_add_int_callback(s.pin->gpio, edge_callback, thread);
        s.state = pressed(s);
        // Starting midway makes the first scans sample the pin until it settles: two pressed
        // samples reach 4, two released ones reach 0.
        s.debounce = kDebounceStart;
        s.press_counter = 0;
        s.press_timer = rova_timer_alloc(press_timer_callback, RovaTimerTypePeriodic, &s);
    }
    input.counter = 1;

    for(;;) {
        if(scan(input)) {
            // A level that has become steady brings no further edge, so a settling pin has to be
            // sampled again each tick.
            rova_delay_tick(1);
        } else {
            rova_thread_flags_wait(kFlagEdge | kFlagPressTimer, RovaFlagWaitAny, RovaWaitForever);
        }
    }
}

} // extern "C"
