// Device information dump; the radio core of the host board is simulated.
#include "hal/rova_hal_crypto.h"
#include "hal/rova_hal_info.h"
#include "hal/rova_hal_region.h"
#include "hal/rova_hal_rtc.h"
#include "hal/rova_hal_version.h"
#include "lib/toolbox/hex.h"
#include "lib/toolbox/property_writer.h"
#include "targets/host/hal/info_host.h"

#include "rova/core/check.h"
#include "rova/core/string.h"

namespace {

// Writes the device description as key and value pairs to the caller's callback, in a fixed order:
// key format version, hardware, firmware, radio core with its enclave, system settings, protobuf
// version. The separator decides the naming: '_' picks the legacy form, anything else the current
// one, and Emitter resolves the keys that differ. Radio facts come from one shared record that
// host_radio_info hands out for changing, so set them before rova_hal_info_get runs; the hardware,
// firmware and system values are fetched during the call.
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
};

// Version of the RPC protocol the firmware speaks.
constexpr unsigned kProtobufMajor = 0;
constexpr unsigned kProtobufMinor = 25;

// Keys the legacy '_' form names differently from the '.' form; the table
// below is in this order.
enum class Renamed { FormatMajor, FormatMinor, Region, Commit, Branch, EnclaveKeys, Count };
struct KeyPair {
    PropertyKey legacy;
    PropertyKey current;
};
// In the current form a renamed value gets a leaf of its own beside its siblings:
// firmware.commit.hash next to firmware.commit.dirty, where the legacy firmware_commit is also the
// start of firmware_commit_dirty.
constexpr KeyPair kRenamed[] = {
    {{"device", "info", "major"}, {"format", "major"}},
    {{"device", "info", "minor"}, {"format", "minor"}},
    {{"hardware", "region"}, {"hardware", "region", "builtin"}},
    {{"firmware", "commit"}, {"firmware", "commit", "hash"}},
    {{"firmware", "branch"}, {"firmware", "branch", "name"}},
    {{"enclave", "valid", "keys"}, {"enclave", "keys", "valid"}},
};
// Catches a missing or extra row. Two swapped rows still compile, so their order has to be kept in
// step with Renamed by hand.
static_assert(sizeof(kRenamed) / sizeof(kRenamed[0]) == size_t(Renamed::Count));

// Key/value output in either key form.
class Emitter : public PropertyWriter {
public:
    using PropertyWriter::PropertyWriter;

    bool legacy() const {
        return sep() == '_';
    }
    // The enumerator is the row number: Commit is 3 and selects firmware_commit or
    // firmware.commit.hash. Count is one past the last row and must not be passed.
    PropertyKey key(Renamed name) const {
        const KeyPair& pair = kRenamed[int(name)];
        return legacy() ? pair.legacy : pair.current;
    }
};

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

// Gives exactly 0 or 1 as an unsigned value, to match the %u of the system lines.
unsigned flag(RovaHalRtcFlag f) {
    return rova_hal_rtc_is_flag_set(f) ? 1U : 0U;
}

} // namespace

extern "C" {

// Hands out the live record, not a copy, so a change shows in the next dump and stays until it is
// changed again.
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

    // Version of the key format itself: 2.4 for the '_' form, 3.3 for the other, so a reader can
    // tell which names to expect.
    e.out(e.key(Renamed::FormatMajor), "%d", legacy ? 2 : 3);
    e.out(e.key(Renamed::FormatMinor), "%d", legacy ? 4 : 3);

    // Hardware.
    e.out({"hardware", "model"}, nullptr, rova_hal_version_get_model_name());
    // Two hex digits per byte plus the terminator: an 8-byte id would need 17. The conversion
    // below is given its length in digits, and the terminator is written by hand after them.
    uint8_t uid[ROVA_HAL_VERSION_UID_SIZE * 2 + 1];
    uint8_to_hex_chars(rova_hal_version_uid(), uid, static_cast<int>(rova_hal_version_uid_size() * 2));
    uid[rova_hal_version_uid_size() * 2] = '\0';
    e.out({"hardware", "uid"}, nullptr, reinterpret_cast<const char*>(uid));
    e.out({"hardware", "otp", "ver"}, "%d", (int)rova_hal_version_get_otp_version());
    e.out({"hardware", "timestamp"}, "%lu", (unsigned long)rova_hal_version_get_hw_timestamp());
    e.out({"hardware", "ver"}, "%d", rova_hal_version_get_hw_version());
    e.out({"hardware", "target"}, "%d", rova_hal_version_get_hw_target());
    e.out({"hardware", "body"}, "%d", rova_hal_version_get_hw_body());
    e.out({"hardware", "connect"}, "%d", rova_hal_version_get_hw_connect());
    e.out({"hardware", "display"}, "%d", (int)rova_hal_version_get_hw_display());
    e.out({"hardware", "color"}, "%d", (int)rova_hal_version_get_hw_color());
    e.out(e.key(Renamed::Region), "%d", (int)rova_hal_version_get_hw_region());
    e.out({"hardware", "region", "provisioned"}, nullptr, rova_hal_region_get_name());
    const char* name = rova_hal_version_get_name_ptr();
    // A null name leaves the pair out altogether instead of sending it empty.
    if(name) e.out({"hardware", "name"}, nullptr, name);

    // Firmware.
    const Version* v = version_get();
    e.out(e.key(Renamed::Commit), nullptr, version_get_githash(v));
    e.out({"firmware", "commit", "dirty"}, nullptr, bool_text(version_get_dirty_flag(v)));
    e.out(e.key(Renamed::Branch), nullptr, version_get_gitbranch(v));
    e.out({"firmware", "branch", "num"}, nullptr, version_get_gitbranchnum(v));
    e.out({"firmware", "version"}, nullptr, version_get_version(v));
    e.out({"firmware", "build", "date"}, nullptr, version_get_builddate(v));
    e.out({"firmware", "target"}, "%d", version_get_target(v));
    uint16_t api_major, api_minor;
    rova_hal_info_get_api_version(&api_major, &api_minor);
    e.out({"firmware", "api", "major"}, "%d", api_major);
    e.out({"firmware", "api", "minor"}, "%d", api_minor);
    e.out({"firmware", "origin", "fork"}, nullptr, version_get_firmware_origin(v));
    e.out({"firmware", "origin", "git"}, nullptr, version_get_git_origin(v));

    // Radio core and the enclave behind it.
    const HostRadioInfo& r = g_radio;
    e.out({"radio", "alive"}, nullptr, bool_text(r.alive));
    // With the core down, its alive line is the last one of this section: the enclave sits behind
    // the core, so its keys are left out too and verification is not run.
    if(r.alive) {
        e.out({"radio", "mode"}, nullptr, r.fus_mode ? "FUS" : "Stack");
        e.out({"radio", "fus", "major"}, "%d", r.fus_major);
        e.out({"radio", "fus", "minor"}, "%d", r.fus_minor);
        e.out({"radio", "fus", "sub"}, "%d", r.fus_sub);
        e.out({"radio", "fus", "sram2b"}, "%dK", r.fus_sram2b);
        e.out({"radio", "fus", "sram2a"}, "%dK", r.fus_sram2a);
        // Flash sizes are kept in 4 KB units, unlike the SRAM sizes in KB: the default 6 gives 24K
        // here, and the stack's 48 gives 192K.
        e.out({"radio", "fus", "flash"}, "%dK", r.fus_flash * 4);
        e.out({"radio", "stack", "type"}, "%d", r.stack_type);
        e.out({"radio", "stack", "major"}, "%d", r.stack_major);
        e.out({"radio", "stack", "minor"}, "%d", r.stack_minor);
        e.out({"radio", "stack", "sub"}, "%d", r.stack_sub);
        e.out({"radio", "stack", "branch"}, "%d", r.stack_branch);
        e.out({"radio", "stack", "release"}, "%d", r.stack_release);
        e.out({"radio", "stack", "sram2b"}, "%dK", r.stack_sram2b);
        e.out({"radio", "stack", "sram2a"}, "%dK", r.stack_sram2a);
        e.out({"radio", "stack", "sram1"}, "%dK", r.stack_sram1);
        e.out({"radio", "stack", "flash"}, "%dK", r.stack_flash * 4);
        const uint8_t* mac = rova_hal_version_get_ble_mac();
        // Shown most significant byte first, as addresses are written.
        e.out({"radio", "ble", "mac"}, "%02X%02X%02X%02X%02X%02X", mac[5], mac[4], mac[3], mac[2], mac[1], mac[0]);

        uint8_t keys_total = 0, keys_valid = 0;
        const bool enclave_ok = rova_hal_crypto_enclave_verify(&keys_total, &keys_valid);
        // Sent whether or not verification passed; keys_valid starts at 0, so a call that fills
        // nothing in reports 0. The total is collected for the call but not reported.
        e.out(e.key(Renamed::EnclaveKeys), "%d", keys_valid);
        e.out({"enclave", "valid"}, nullptr, bool_text(enclave_ok));
    }

    // System state from the RTC block.
    e.out({"system", "debug"}, "%u", flag(RovaHalRtcFlagDebug));
    e.out({"system", "lock"}, "%u", flag(RovaHalRtcFlagLock));
    e.out({"system", "orient"}, "%u", flag(RovaHalRtcFlagHandOrient));
    e.out({"system", "sleep", "legacy"}, "%u", flag(RovaHalRtcFlagLegacySleep));
    e.out({"system", "stealth"}, "%u", flag(RovaHalRtcFlagStealthMode));
    e.out({"system", "heap", "track"}, "%u", (unsigned)rova_hal_rtc_get_heap_track_mode());
    e.out({"system", "boot"}, "%u", (unsigned)rova_hal_rtc_get_boot_mode());
    e.out({"system", "locale", "time"}, "%u", (unsigned)rova_hal_rtc_get_locale_timeformat());
    e.out({"system", "locale", "date"}, "%u", (unsigned)rova_hal_rtc_get_locale_dateformat());
    e.out({"system", "locale", "unit"}, "%u", (unsigned)rova_hal_rtc_get_locale_units());
    e.out({"system", "log", "level"}, "%u", (unsigned)rova_hal_rtc_get_log_level());

    e.out({"protobuf", "version", "major"}, "%u", kProtobufMajor);
    // The closing pair goes through last instead of out, so a new pair has to be added above this
    // one.
    e.last({"protobuf", "version", "minor"}, "%u", kProtobufMinor);
}

} // extern "C"
