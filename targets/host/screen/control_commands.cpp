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

// Waits until `count` moves past `before`; false after the timeout.
bool wait_count(uint32_t (*count)(InputKey), InputKey key, uint32_t before) {
    for(uint32_t waited = 0; waited < kTakenTimeoutMs; waited++) {
        if(count(key) != before) return true;
        sleep_ms(1);
    }
    return false;
}

bool press(InputKey key) {
    const uint32_t before = host_capture::presses(key);
    set_button(key, true, nullptr);
    return wait_count(host_capture::presses, key, before);
}

bool release(InputKey key) {
    const uint32_t before = host_capture::releases(key);
    set_button(key, false, nullptr);
    return wait_count(host_capture::releases, key, before);
}

// A whole gesture: the press is held from its first edge, as a finger would.
bool hold(InputKey key, uint32_t ms) {
    const uint32_t pressed_before = host_capture::presses(key);
    const uint32_t released_before = host_capture::releases(key);
    set_button(key, true, nullptr);
    sleep_ms(ms);
    set_button(key, false, nullptr);
    // A gap before the next gesture, so the debouncer sees the button up.
    const bool taken = wait_count(host_capture::releases, key, released_before);
    sleep_ms(host_keys::kGapMs);
    return taken && host_capture::presses(key) != pressed_before;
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
    bool taken = false;
    if(what == "press" && fields == 2) {
        taken = press(key->key);
    } else if(what == "release" && fields == 2) {
        taken = release(key->key);
    } else if(what == "short" && fields == 2) {
        taken = hold(key->key, host_keys::kShortHoldMs);
    } else if(what == "long" && fields == 2) {
        taken = hold(key->key, host_keys::kLongHoldMs);
    } else if(what == "hold" && fields == 3 && ms > 0 && ms <= kHoldMaxMs) {
        taken = hold(key->key, (uint32_t)ms);
    } else {
        return "error: key ACTION is press, release, short, long or hold MS (1-60000)";
    }
    return taken ? "ok" : "error: the input service did not take the key";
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
