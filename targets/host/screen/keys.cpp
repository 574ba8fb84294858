/*
 * Turns a terminal's byte stream into key gestures, and gestures or window key events into timed
 * button levels. TerminalDecoder::feed keeps an unfinished escape sequence between calls, and
 * flush settles one that has waited too long. ButtonDriver holds one State per key: tap, down and
 * up start a press or set its times, and tick carries out the releases and delayed presses that
 * have come due. Both classes take the time from the caller and report a deadline, so the calling
 * loop must keep calling flush and tick for presses to end.
 */
#include "targets/host/screen/keys.h"

#include <string.h>

namespace host_keys {

namespace {

// The unsigned difference is read as signed, so the test survives the 32-bit clock wrapping: at =
// 0xFFFFFFFB and now = 5 differ by 10, which is due. It holds while the two times are less than
// 2^31 ms apart.
bool due(uint32_t now, uint32_t at) {
    return (int32_t)(now - at) >= 0;
}

uint32_t latest(uint32_t a, uint32_t b) {
    return (int32_t)(a - b) >= 0 ? a : b;
}

uint32_t earliest(uint32_t a, uint32_t b) {
    // UINT32_MAX stands for no deadline and must be sorted out first; the signed comparison would
    // take it for the moment just before 0.
    if(a == UINT32_MAX) return b;
    if(b == UINT32_MAX) return a;
    return (int32_t)(a - b) <= 0 ? a : b;
}

} // namespace

bool TerminalDecoder::emit(InputKey key, bool long_press, Gesture* out, size_t capacity, size_t* count) {
    // An armed long press is used up here even when the gesture is then dropped for lack of room,
    // so it cannot carry over to a later key.
    const bool is_long = long_press || long_next_;
    long_next_ = false;
    if(*count >= capacity) return false;
    out[(*count)++] = Gesture{key, is_long};
    return true;
}

size_t TerminalDecoder::sequence_length() const {
    // ESC [ params final, or ESC O final (application cursor keys).
    if(length_ < 2) return 0;
    if(buffer_[1] == 'O') return length_ >= 3 ? 3 : 0;
    // Digits and ';' lie below 0x40, so the first byte from 0x40 to 0x7E ends the sequence: ESC [
    // A gives 3, ESC [ 1 ; 2 A gives 6.
    for(size_t i = 2; i < length_; i++) {
        if(buffer_[i] >= 0x40 && buffer_[i] <= 0x7E) return i + 1;
    }
    return 0;
}

size_t TerminalDecoder::feed(const uint8_t* data, size_t size, uint32_t now_ms, Gesture* out, size_t capacity) {
    size_t count = 0;
    for(size_t n = 0; n < size; n++) {
        const uint8_t byte = data[n];
        if(length_ > 0) {
            // Inside an escape sequence.
            if(length_ == 1 && byte != '[' && byte != 'O') {
                // ESC then anything else: the Escape was a key of its own.
                length_ = 0;
                // The byte itself is not used up: it goes on to the switch below, so ESC then
                // Enter gives Back and Ok, and a second ESC starts a new wait.
                emit(InputKeyBack, false, out, capacity, &count);
            } else {
                if(length_ < sizeof(buffer_)) buffer_[length_++] = byte;
                const size_t complete = sequence_length();
                if(complete == 0 && length_ < sizeof(buffer_)) continue;
                if(complete == 0) {
                    length_ = 0; // overlong: not a key
                    continue;
                }
                const uint8_t intro = buffer_[1];
                const uint8_t final = buffer_[complete - 1];
                // "ESC [ 1 ; 2 A": modifier 2 is Shift.
                bool shift = false;
                if(intro == '[' && complete >= 6 && buffer_[complete - 3] == ';') {
                    shift = buffer_[complete - 2] == '2';
                }
                // A sequence with an unknown final byte is swallowed whole and leaves an armed
                // long press armed.
                length_ = 0;
                switch(final) {
                case 'A':
                    emit(InputKeyUp, shift, out, capacity, &count);
                    break;
                case 'B':
                    emit(InputKeyDown, shift, out, capacity, &count);
                    break;
                case 'C':
                    emit(InputKeyRight, shift, out, capacity, &count);
                    break;
                case 'D':
                    emit(InputKeyLeft, shift, out, capacity, &count);
                    break;
                case 'M':
                    // ESC O M: Enter of the keypad.
                    if(intro == 'O') emit(InputKeyOk, false, out, capacity, &count);
                    break;
                default:
                    break;
                }
                continue;
            }
        }
        switch(byte) {
        case 0x1B:
            buffer_[0] = byte;
            length_ = 1;
            escape_since_ = now_ms;
            break;
        case '\r':
        case '\n':
            emit(InputKeyOk, false, out, capacity, &count);
            break;
        case 0x7F:
        case 0x08:
            emit(InputKeyBack, false, out, capacity, &count);
            break;
        case 'l':
        case 'L':
            long_next_ = true;
            break;
        default:
            break;
        }
    }
    return count;
}

size_t TerminalDecoder::flush(uint32_t now_ms, Gesture* out, size_t capacity) {
    // The wait counts from the ESC byte, not from the last byte received. A longer unfinished
    // sequence is thrown away without a gesture.
    if(length_ == 0 || !due(now_ms, escape_since_ + kEscapeWaitMs)) return 0;
    const bool lone = length_ == 1;
    length_ = 0;
    size_t count = 0;
    if(lone) emit(InputKeyBack, false, out, capacity, &count);
    return count;
}

uint32_t TerminalDecoder::deadline() const {
    return length_ > 0 ? escape_since_ + kEscapeWaitMs : UINT32_MAX;
}

void ButtonDriver::start(InputKey key, uint32_t now_ms, uint32_t hold_ms) {
    State& s = keys_[key];
    s.pressed = true;
    s.pressed_at = now_ms;
    // kForever must not be added to the time: now_ms + UINT32_MAX wraps to now_ms - 1, which tick
    // would take as already due.
    s.release_at = hold_ms == kForever ? kForever : now_ms + hold_ms;
    set_(key, true, context_);
}

void ButtonDriver::request(InputKey key, uint32_t now_ms, uint32_t hold_ms) {
    State& s = keys_[key];
    // After a release at 1000, a press asked for at 1010 waits until 1030. The first press of a
    // key has no gap to keep.
    if(s.ever_released && !due(now_ms, s.released_at + kGapMs)) {
        s.pending = true;
        s.pending_at = s.released_at + kGapMs;
        s.pending_hold = hold_ms;
        return;
    }
    start(key, now_ms, hold_ms);
}

void ButtonDriver::tap(const Gesture& gesture, uint32_t now_ms) {
    if(gesture.key >= InputKeyMAX) return;
    State& s = keys_[gesture.key];
    const uint32_t hold = gesture.long_press ? kLongHoldMs : kShortHoldMs;
    if(s.pressed) {
        // A long press begun at 1000 ends at 1400. A repeat at 1100 asks for 1220 and changes
        // nothing; one at 1350 moves the end to 1470.
        if(s.release_at != kForever) s.release_at = latest(s.release_at, now_ms + kShortHoldMs);
        return;
    }
    if(s.pending) {
        if(s.pending_hold != kForever && hold > s.pending_hold) s.pending_hold = hold;
        return;
    }
    request(gesture.key, now_ms, hold);
}

void ButtonDriver::down(InputKey key, uint32_t now_ms) {
    if(key >= InputKeyMAX) return;
    State& s = keys_[key];
    if(s.pressed) {
        s.release_at = kForever;
        return;
    }
    if(s.pending) {
        s.pending_hold = kForever;
        return;
    }
    request(key, now_ms, kForever);
}

void ButtonDriver::up(InputKey key, uint32_t now_ms) {
    if(key >= InputKeyMAX) return;
    State& s = keys_[key];
    if(s.pending) {
        // Down and up both came during the gap: still one press.
        s.pending_hold = kMinPressMs;
        return;
    }
    // A timed press from tap is not cut short by a key-up; only a press held by down is.
    if(!s.pressed || s.release_at != kForever) return;
    // Pressed at 1000, a key-up at 1010 gives 1030 and one at 1200 gives 1200. The level changes
    // in the next tick.
    s.release_at = latest(now_ms, s.pressed_at + kMinPressMs);
}

void ButtonDriver::tick(uint32_t now_ms) {
    for(unsigned k = 0; k < InputKeyMAX; k++) {
        State& s = keys_[k];
        if(s.pressed && s.release_at != kForever && due(now_ms, s.release_at)) {
            s.pressed = false;
            // The gap starts at the actual release, so a late tick cannot shorten it.
            s.released_at = now_ms;
            s.ever_released = true;
            set_((InputKey)k, false, context_);
        }
        if(!s.pressed && s.pending && due(now_ms, s.pending_at)) {
            s.pending = false;
            start((InputKey)k, now_ms, s.pending_hold);
        }
    }
}

uint32_t ButtonDriver::deadline() const {
    uint32_t next = UINT32_MAX;
    for(const State& s : keys_) {
        if(s.pressed && s.release_at != kForever) next = earliest(next, s.release_at);
        if(s.pending) next = earliest(next, s.pending_at);
    }
    return next;
}

bool ButtonDriver::pressed(InputKey key) const {
    return key < InputKeyMAX && keys_[key].pressed;
}

void ButtonDriver::release_all(uint32_t now_ms) {
    for(unsigned k = 0; k < InputKeyMAX; k++) {
        State& s = keys_[k];
        // A waiting press is dropped as well, or a later tick would push the button again.
        s.pending = false;
        if(!s.pressed) continue;
        s.pressed = false;
        s.released_at = now_ms;
        s.ever_released = true;
        set_((InputKey)k, false, context_);
    }
}

} // namespace host_keys
