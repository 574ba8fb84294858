/**
 * Keys of the host screen: terminal bytes to button gestures, and gestures to
 * button levels over time. A terminal sends no key-up, so a key byte becomes
 * a press of fixed length; a window with real key-up events holds the button
 * for as long as the key is down.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hal/rova_hal_resources.h"

namespace host_keys {

// A key byte holds its button this long: a Short press.
constexpr uint32_t kShortHoldMs = 120;
// A long gesture (Shift+arrow, or 'l' before a key): past the 300 ms Long
// threshold, before the first Repeat at 450 ms.
constexpr uint32_t kLongHoldMs = 400;
// A button comes up at least this long before it goes down again, so the
// debouncer sees the release.
constexpr uint32_t kGapMs = 30;
// A window's key-down that comes straight up still makes a press the
// debouncer keeps.
constexpr uint32_t kMinPressMs = 30;
// A lone Escape is the Back key once nothing follows it this long.
constexpr uint32_t kEscapeWaitMs = 40;

struct Gesture {
    InputKey key;
    bool long_press;
};

// Terminal input: arrows are the pad, Enter is Ok, Backspace and Escape are
// Back; Shift+arrow, or 'l' before any key, makes a long press.
class TerminalDecoder {
public:
    // Takes bytes; writes up to `capacity` gestures and returns their number.
    size_t feed(const uint8_t* data, size_t size, uint32_t now_ms, Gesture* out, size_t capacity);
    // Decides a pending lone Escape once its wait is over (0 or 1 gesture).
    size_t flush(uint32_t now_ms, Gesture* out, size_t capacity);
    // When flush may have something to say; UINT32_MAX: nothing pending.
    uint32_t deadline() const;
    bool long_armed() const {
        return long_next_;
    }

private:
    bool emit(InputKey key, bool long_press, Gesture* out, size_t capacity, size_t* count);
    // Length of a complete escape sequence at the buffer start, 0: incomplete.
    size_t sequence_length() const;

    uint8_t buffer_[32] = {};
    size_t length_ = 0;
    uint32_t escape_since_ = 0;
    bool long_next_ = false;
};

// Button levels over time. Calls `set` (key, pressed) on every change.
class ButtonDriver {
public:
    using SetLevel = void (*)(InputKey key, bool pressed, void* context);

    ButtonDriver(SetLevel set, void* context) : set_(set), context_(context) {
    }

    // A terminal key: press for a fixed time. The same key again while held
    // (the terminal's auto-repeat) keeps it down for another short hold.
    void tap(const Gesture& gesture, uint32_t now_ms);
    // A window's key-down and key-up.
    void down(InputKey key, uint32_t now_ms);
    void up(InputKey key, uint32_t now_ms);
    // Applies due releases and delayed presses.
    void tick(uint32_t now_ms);
    // Next time tick has work; UINT32_MAX: none.
    uint32_t deadline() const;
    bool pressed(InputKey key) const;
    // Lets every held button go at once (shutting down).
    void release_all(uint32_t now_ms);

private:
    static constexpr uint32_t kForever = UINT32_MAX;
    struct State {
        bool pressed = false;
        uint32_t pressed_at = 0;
        uint32_t release_at = 0; // kForever: held until up()
        uint32_t released_at = 0;
        bool ever_released = false;
        bool pending = false; // a press waits for the gap after a release
        uint32_t pending_at = 0;
        uint32_t pending_hold = 0; // kForever: a window's key-down
    };

    void start(InputKey key, uint32_t now_ms, uint32_t hold_ms);
    void request(InputKey key, uint32_t now_ms, uint32_t hold_ms);

    SetLevel set_;
    void* context_;
    State keys_[InputKeyMAX];
};

} // namespace host_keys
