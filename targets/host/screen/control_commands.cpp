// The screen's control commands: keys as edges of the button pins, frames
// with their digest, screenshots and frame expectations.
#include "targets/host/screen/control_commands.h"

#include <mbedtls/sha256.h>
#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "targets/host/control/control.h"
#include "targets/host/screen/capture.h"
#include "targets/host/screen/frame.h"
#include "targets/host/screen/keys.h"
#include "targets/host/screen/screen_i.h"

namespace host_screen {
namespace {

using host_control::Origin;

constexpr unsigned kPngScale = 4;
// Long enough for a debounced press to be published, with room for a busy host.
constexpr uint32_t kTakenTimeoutMs = 2000;
constexpr uint32_t kWaitFrameDefaultMs = 2000;
constexpr uint32_t kHoldMaxMs = 60000;
constexpr uint32_t kExpectWaitMs = 1000;

struct KeyName {
    const char* name;
    InputKey key;
};
constexpr KeyName kKeys[] = {{"up", InputKeyUp},     {"down", InputKeyDown}, {"left", InputKeyLeft},
                             {"right", InputKeyRight}, {"ok", InputKeyOk},     {"back", InputKeyBack}};

void sleep_ms(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string hex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for(size_t i = 0; i < size; i++) {
        out[i * 2] = kDigits[data[i] >> 4];
        out[i * 2 + 1] = kDigits[data[i] & 15];
    }
    return out;
}

std::string digest(const uint8_t* frame) {
    uint8_t sum[32];
    mbedtls_sha256_ret(frame, HOST_FRAME_SIZE, sum, 0);
    return hex(sum, sizeof(sum));
}

std::string frame_reply(uint32_t number, const uint8_t* frame) {
    return "ok " + std::to_string(number) + " " + digest(frame) + " " + hex(frame, HOST_FRAME_SIZE);
}

// Waits until the firmware has published `type` for `key` more than `before`
// times; false after the timeout.
bool wait_event(InputKey key, InputType type, uint32_t before) {
    for(uint32_t waited = 0; waited < kTakenTimeoutMs; waited++) {
        if(host_capture::events(key, type) != before) return true;
        sleep_ms(1);
    }
    return false;
}

struct Counts {
    uint32_t of[InputTypeMAX];
};

Counts counts(InputKey key) {
    Counts c{};
    for(unsigned t = 0; t < InputTypeMAX; t++) c.of[t] = host_capture::events(key, (InputType)t);
    return c;
}

const char* press(InputKey key) {
    const Counts before = counts(key);
    set_button(key, true, nullptr);
    return wait_event(key, InputTypePress, before.of[InputTypePress]) ? nullptr : "did not take the key";
}

const char* release(InputKey key) {
    const Counts before = counts(key);
    set_button(key, false, nullptr);
    if(!wait_event(key, InputTypeRelease, before.of[InputTypeRelease])) return "did not take the key";
    // A gap before the next gesture, so the debouncer sees the button up.
    sleep_ms(host_keys::kGapMs);
    return nullptr;
}

// A press held for `ms` of the host's time.
const char* hold(InputKey key, uint32_t ms) {
    const Counts before = counts(key);
    set_button(key, true, nullptr);
    sleep_ms(ms);
    const char* error = release(key);
    if(!error && host_capture::events(key, InputTypePress) == before.of[InputTypePress]) return "did not take the key";
    return error;
}

// Short and long gestures follow the firmware's events, not the host's clock:
// the key comes up once the firmware has seen the press (or its Long), so a
// busy host cannot stretch a short press into a long one or a long one into
// a Repeat. Should it still, the command says so rather than pass.
const char* gesture(InputKey key, bool long_press) {
    const Counts before = counts(key);
    const char* error = press(key);
    if(!error && long_press && !wait_event(key, InputTypeLong, before.of[InputTypeLong])) error = "gave no Long";
    const char* released = release(key);
    if(error || released) return error ? error : released;
    const Counts after = counts(key);
    if(long_press && after.of[InputTypeRepeat] != before.of[InputTypeRepeat]) return "saw a Repeat: the host was too slow";
    if(!long_press && after.of[InputTypeShort] == before.of[InputTypeShort]) return "saw no Short: the host was too slow";
    return nullptr;
}

std::string key_command(const std::string& args, const Origin&) {
    char name[16] = "", action[16] = "";
    unsigned long ms = 0;
    const int fields = sscanf(args.c_str(), "%15s %15s %lu", name, action, &ms);
    const KeyName* key = nullptr;
    for(const KeyName& k : kKeys) {
        if(fields >= 1 && !strcmp(k.name, name)) key = &k;
    }
    if(!key) return "error: key takes up, down, left, right, ok or back";
    const std::string what = fields >= 2 ? action : "";
    const char* error = nullptr;
    if(what == "press" && fields == 2) {
        error = press(key->key);
    } else if(what == "release" && fields == 2) {
        error = release(key->key);
    } else if(what == "short" && fields == 2) {
        error = gesture(key->key, false);
    } else if(what == "long" && fields == 2) {
        error = gesture(key->key, true);
    } else if(what == "hold" && fields == 3 && ms > 0 && ms <= kHoldMaxMs) {
        error = hold(key->key, (uint32_t)ms);
    } else {
        return "error: key ACTION is press, release, short, long or hold MS (1-60000)";
    }
    return error ? std::string("error: the input service ") + error : "ok";
}

std::string frame_command(const std::string& args, const Origin&) {
    if(!args.empty()) return "error: frame takes no arguments";
    uint8_t frame[HOST_FRAME_SIZE];
    const uint32_t number = host_capture::latest(frame);
    return frame_reply(number, frame);
}

bool parse_number(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    *out = strtoul(text, &end, 10);
    return end != text && !*end && errno == 0 && *out <= max && text[0] != '-';
}

std::string wait_frame_command(const std::string& args, const Origin&) {
    char first[24] = "", second[24] = "", extra[2] = "";
    const int fields = sscanf(args.c_str(), "%23s %23s %1s", first, second, extra);
    unsigned long after = host_capture::frame_count();
    unsigned long ms = kWaitFrameDefaultMs;
    if(fields >= 3 || (fields >= 1 && !parse_number(first, UINT32_MAX, &after)) ||
       (fields >= 2 && !parse_number(second, 600000, &ms))) {
        return "error: wait-frame takes [AFTER] [MS]";
    }
    uint8_t frame[HOST_FRAME_SIZE];
    for(unsigned long waited = 0;; waited++) {
        const uint32_t number = host_capture::latest(frame);
        if(number > after) return frame_reply(number, frame);
        if(waited >= ms) return "error: timeout";
        sleep_ms(1);
    }
}

bool write_current(const std::string& path) {
    uint8_t frame[HOST_FRAME_SIZE];
    host_capture::latest(frame);
    return host_frame_write_png(frame, kPngScale, path.c_str());
}

std::string screenshot_command(const std::string& args, const Origin& origin) {
    if(args.empty()) return "error: screenshot takes a file name";
    const std::string path = host_control::resolve_output_path(args, origin);
    if(path.empty()) return "error: over TCP a screenshot goes to a relative path in the state folder";
    return write_current(path) ? "ok" : "error: cannot write " + path;
}

std::string expect_frame_command(const std::string& args, const Origin&) {
    if(args.size() != 64 || args.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return "error: expect-frame takes a SHA-256 digest in lower-case hex";
    }
    // A redraw follows a key by a few milliseconds: the frame may come a
    // little later, but a wrong one fails once the wait is over.
    uint8_t frame[HOST_FRAME_SIZE];
    uint32_t number = 0;
    std::string actual;
    for(uint32_t waited = 0; waited <= kExpectWaitMs; waited++) {
        number = host_capture::latest(frame);
        actual = digest(frame);
        if(actual == args) return "ok";
        sleep_ms(1);
    }
    return "error: frame " + std::to_string(number) + " differs: expected " + args + ", actual " + actual;
}

} // namespace

void register_control_commands() {
    host_control::add_command("key", "key KEY press|release|short|long|hold MS", key_command);
    host_control::add_command("frame", "frame", frame_command);
    host_control::add_command("wait-frame", "wait-frame [AFTER] [MS]", wait_frame_command);
    host_control::add_command("screenshot", "screenshot FILE", screenshot_command);
    host_control::add_command("expect-frame", "expect-frame SHA256", expect_frame_command);
    host_control::set_failure_shot(write_current);
}

} // namespace host_screen
