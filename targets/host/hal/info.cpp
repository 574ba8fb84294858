// Device information dump; the radio core of the host board is simulated.
#include "hal/rova_hal_info.h"
#include "hal/rova_hal_region.h"
#include "hal/rova_hal_rtc.h"
#include "hal/rova_hal_version.h"
#include "lib/toolbox/property.h"
#include "targets/host/hal/info_host.h"

#include "rova/core/check.h"
#include "rova/core/string.h"

namespace {

HostRadioInfo g_radio = {
    .alive = true,
    .fus_mode = false,
    .fus_major = 1,
    .fus_minor = 2,
    .fus_sub = 0,
    .fus_sram2b = 4,
    .fus_sram2a = 0,
    .fus_flash = 6,
    .stack_type = 3,
    .stack_major = 1,
    .stack_minor = 17,
    .stack_sub = 3,
    .stack_branch = 0,
    .stack_release = 7,
    .stack_sram2b = 28,
    .stack_sram2a = 8,
    .stack_sram1 = 0,
    .stack_flash = 48,
    .enclave_keys_total = 11,
    .enclave_keys_valid = 10,
};

// Version of the RPC protocol the firmware speaks.
constexpr unsigned kProtobufMajor = 0;
constexpr unsigned kProtobufMinor = 25;

// Key/value output with the legacy separator in mind.
class Emitter {
public:
    Emitter(PropertyValueCallback callback, char sep, void* context)
        : key_(rova_string_alloc())
        , value_(rova_string_alloc()) {
        ctx_ = PropertyValueContext{key_, value_, callback, sep, false, context};
    }
    ~Emitter() {
        rova_string_free(key_);
        rova_string_free(value_);
    }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    bool legacy() const {
        return ctx_.sep == '_';
    }

    template <typename... Args>
    void out(bool last, const char* fmt, unsigned nparts, Args... args) {
        ctx_.last = last;
        property_value_out(&ctx_, fmt, nparts, args...);
    }

private:
    RovaString* key_;
    RovaString* value_;
    PropertyValueContext ctx_;
};

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

unsigned flag(RovaHalRtcFlag f) {
    return rova_hal_rtc_is_flag_set(f) ? 1U : 0U;
}

} // namespace

extern "C" {

HostRadioInfo* host_radio_info(void) {
    return &g_radio;
}

void rova_hal_info_get_api_version(uint16_t* major, uint16_t* minor) {
    rova_check(major && minor);
    *major = ROVA_HAL_INFO_API_MAJOR;
    *minor = ROVA_HAL_INFO_API_MINOR;
}

void rova_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    rova_check(out);
    Emitter e(out, sep, context);
    const bool legacy = e.legacy();

    if(legacy) {
        e.out(false, "%d", 3, "device", "info", "major", 2);
        e.out(false, "%d", 3, "device", "info", "minor", 4);
    } else {
        e.out(false, "%d", 2, "format", "major", 3);
        e.out(false, "%d", 2, "format", "minor", 3);
    }

    // Hardware.
    e.out(false, nullptr, 2, "hardware", "model", rova_hal_version_get_model_name());
    char uid[ROVA_HAL_VERSION_UID_SIZE * 2 + 1];
    const uint8_t* uid_bytes = rova_hal_version_uid();
    for(size_t i = 0; i < rova_hal_version_uid_size(); i++) {
        static const char kHex[] = "0123456789ABCDEF";
        uid[i * 2] = kHex[uid_bytes[i] >> 4];
        uid[i * 2 + 1] = kHex[uid_bytes[i] & 0xF];
    }
    uid[sizeof(uid) - 1] = '\0';
    e.out(false, nullptr, 2, "hardware", "uid", uid);
    e.out(false, "%d", 3, "hardware", "otp", "ver", (int)rova_hal_version_get_otp_version());
    e.out(false, "%lu", 2, "hardware", "timestamp", (unsigned long)rova_hal_version_get_hw_timestamp());
    e.out(false, "%d", 2, "hardware", "ver", rova_hal_version_get_hw_version());
    e.out(false, "%d", 2, "hardware", "target", rova_hal_version_get_hw_target());
    e.out(false, "%d", 2, "hardware", "body", rova_hal_version_get_hw_body());
    e.out(false, "%d", 2, "hardware", "connect", rova_hal_version_get_hw_connect());
    e.out(false, "%d", 2, "hardware", "display", (int)rova_hal_version_get_hw_display());
    e.out(false, "%d", 2, "hardware", "color", (int)rova_hal_version_get_hw_color());
    if(legacy) {
        e.out(false, "%d", 2, "hardware", "region", (int)rova_hal_version_get_hw_region());
    } else {
        e.out(false, "%d", 3, "hardware", "region", "builtin", (int)rova_hal_version_get_hw_region());
    }
    e.out(false, nullptr, 3, "hardware", "region", "provisioned", rova_hal_region_get_name());
    const char* name = rova_hal_version_get_name_ptr();
    if(name) e.out(false, nullptr, 2, "hardware", "name", name);

    // Firmware.
    const Version* v = version_get();
    if(legacy) {
        e.out(false, nullptr, 2, "firmware", "commit", version_get_githash(v));
    } else {
        e.out(false, nullptr, 3, "firmware", "commit", "hash", version_get_githash(v));
    }
    e.out(false, nullptr, 3, "firmware", "commit", "dirty", bool_text(version_get_dirty_flag(v)));
    if(legacy) {
        e.out(false, nullptr, 2, "firmware", "branch", version_get_gitbranch(v));
    } else {
        e.out(false, nullptr, 3, "firmware", "branch", "name", version_get_gitbranch(v));
    }
    e.out(false, nullptr, 3, "firmware", "branch", "num", version_get_gitbranchnum(v));
    e.out(false, nullptr, 2, "firmware", "version", version_get_version(v));
    e.out(false, nullptr, 3, "firmware", "build", "date", version_get_builddate(v));
    e.out(false, "%d", 2, "firmware", "target", version_get_target(v));
    uint16_t api_major, api_minor;
    rova_hal_info_get_api_version(&api_major, &api_minor);
    e.out(false, "%d", 3, "firmware", "api", "major", api_major);
    e.out(false, "%d", 3, "firmware", "api", "minor", api_minor);
    e.out(false, nullptr, 3, "firmware", "origin", "fork", version_get_firmware_origin(v));
    e.out(false, nullptr, 3, "firmware", "origin", "git", version_get_git_origin(v));

    // Radio core and the enclave behind it.
    const HostRadioInfo& r = g_radio;
    e.out(false, nullptr, 2, "radio", "alive", bool_text(r.alive));
    if(r.alive) {
        e.out(false, nullptr, 2, "radio", "mode", r.fus_mode ? "FUS" : "Stack");
        e.out(false, "%d", 3, "radio", "fus", "major", r.fus_major);
        e.out(false, "%d", 3, "radio", "fus", "minor", r.fus_minor);
        e.out(false, "%d", 3, "radio", "fus", "sub", r.fus_sub);
        e.out(false, "%dK", 3, "radio", "fus", "sram2b", r.fus_sram2b);
        e.out(false, "%dK", 3, "radio", "fus", "sram2a", r.fus_sram2a);
        e.out(false, "%dK", 3, "radio", "fus", "flash", r.fus_flash * 4);
        e.out(false, "%d", 3, "radio", "stack", "type", r.stack_type);
        e.out(false, "%d", 3, "radio", "stack", "major", r.stack_major);
        e.out(false, "%d", 3, "radio", "stack", "minor", r.stack_minor);
        e.out(false, "%d", 3, "radio", "stack", "sub", r.stack_sub);
        e.out(false, "%d", 3, "radio", "stack", "branch", r.stack_branch);
        e.out(false, "%d", 3, "radio", "stack", "release", r.stack_release);
        e.out(false, "%dK", 3, "radio", "stack", "sram2b", r.stack_sram2b);
        e.out(false, "%dK", 3, "radio", "stack", "sram2a", r.stack_sram2a);
        e.out(false, "%dK", 3, "radio", "stack", "sram1", r.stack_sram1);
        e.out(false, "%dK", 3, "radio", "stack", "flash", r.stack_flash * 4);
        const uint8_t* mac = rova_hal_version_get_ble_mac();
        // Shown most significant byte first, as addresses are written.
        e.out(false, "%02X%02X%02X%02X%02X%02X", 3, "radio", "ble", "mac", mac[5], mac[4], mac[3], mac[2], mac[1], mac[0]);

        if(legacy) {
            e.out(false, "%d", 3, "enclave", "valid", "keys", r.enclave_keys_valid);
        } else {
            e.out(false, "%d", 3, "enclave", "keys", "valid", r.enclave_keys_valid);
        }
        const bool enclave_ok = r.enclave_keys_total > 0 && r.enclave_keys_valid == r.enclave_keys_total;
        e.out(false, nullptr, 2, "enclave", "valid", bool_text(enclave_ok));
    }

    // System state from the RTC block.
    e.out(false, "%u", 2, "system", "debug", flag(RovaHalRtcFlagDebug));
    e.out(false, "%u", 2, "system", "lock", flag(RovaHalRtcFlagLock));
    e.out(false, "%u", 2, "system", "orient", flag(RovaHalRtcFlagHandOrient));
    e.out(false, "%u", 3, "system", "sleep", "legacy", flag(RovaHalRtcFlagLegacySleep));
    e.out(false, "%u", 2, "system", "stealth", flag(RovaHalRtcFlagStealthMode));
    e.out(false, "%u", 3, "system", "heap", "track", (unsigned)rova_hal_rtc_get_heap_track_mode());
    e.out(false, "%u", 2, "system", "boot", (unsigned)rova_hal_rtc_get_boot_mode());
    e.out(false, "%u", 3, "system", "locale", "time", (unsigned)rova_hal_rtc_get_locale_timeformat());
    e.out(false, "%u", 3, "system", "locale", "date", (unsigned)rova_hal_rtc_get_locale_dateformat());
    e.out(false, "%u", 3, "system", "locale", "unit", (unsigned)rova_hal_rtc_get_locale_units());
    e.out(false, "%u", 3, "system", "log", "level", (unsigned)rova_hal_rtc_get_log_level());

    e.out(false, "%u", 3, "protobuf", "version", "major", kProtobufMajor);
    e.out(true, "%u", 3, "protobuf", "version", "minor", kProtobufMinor);
}

} // extern "C"
