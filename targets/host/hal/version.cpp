// Device identity and firmware version record of the simulated board.
#include "hal/rova_hal_region.h"
#include "hal/rova_hal_rtc.h"
#include "hal/rova_hal_version.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/state_file.h"
#include "targets/host/hal/version_host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <random>

#include "nimbal_version_data.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/mutex.h"

// Gives a simulated board its identity, its firmware version record and its radio region. At
// start, rova_hal_version_init loads two identity files or creates them from defaults, and decode
// turns their raw bytes into g_identity, which the hardware getters then read without a lock. The
// firmware record is a separate constant that needs no start-up step. Region lookups depend on
// both halves: a region installed at run time wins, otherwise the region byte decoded into
// g_identity picks a built-in table. Until init has run, that byte is 0 and selects the first
// table.
#define TAG "RovaHalVersion"

namespace {

const Version kVersion = {
    .magic = VERSION_MAGIC,
    .major = 1,
    .minor = 1,
    .git_hash = NIMBAL_VERSION_GIT_HASH,
    .git_branch = NIMBAL_VERSION_GIT_BRANCH,
    .build_date = NIMBAL_VERSION_BUILD_DATE,
    .version = NIMBAL_VERSION_TEXT,
    .target = ROVA_HAL_VERSION_TARGET,
    .build_is_dirty = NIMBAL_VERSION_BUILD_DIRTY,
    .firmware_origin = NIMBAL_VERSION_FIRMWARE_ORIGIN,
    .git_origin = NIMBAL_VERSION_GIT_ORIGIN,
};

// Lets the version getters accept null, which means the running firmware's own record. A non-null
// pointer is used as given, and its magic is not checked here.
const Version* record(const Version* v) {
    return v ? v : &kVersion;
}

struct Identity {
    RovaHalVersionOtpVersion otp_version;
    uint32_t timestamp;
    uint8_t board_version;
    uint8_t board_target;
    uint8_t board_body;
    uint8_t board_connect;
    uint8_t board_color;
    uint8_t board_region;
    uint8_t board_display;
    // One byte more than the stored name, because a full-length name in the OTP has no terminator.
    char name[ROVA_HAL_VERSION_NAME_LENGTH + 1];
    // Byte 0 is a 0x09 prefix and the readable text starts at byte 1. One getter returns the whole
    // buffer, another skips the prefix.
    char device_name[ROVA_HAL_VERSION_DEVICE_NAME_LENGTH];
    uint8_t ble_mac[ROVA_HAL_VERSION_BLE_MAC_SIZE];
    uint8_t uid[ROVA_HAL_VERSION_UID_SIZE];
};

// State seen by getters that run before init. In the device name the hex escape ends at "N" only
// because N is not a hex digit; a text starting with A to F would be swallowed into the escape.
Identity g_identity = {
    .otp_version = RovaHalVersionOtpVersionUnknown,
    .timestamp = 0,
    .board_version = 0,
    .board_target = 0,
    .board_body = 0,
    .board_connect = 0,
    .board_color = 0,
    .board_region = 0,
    .board_display = 0,
    .name = {},
    .device_name = "\x09Nimbal",
    .ble_mac = {},
    .uid = {},
};

// Assembles the value byte by byte, so the result does not depend on host byte order or alignment.
// Each byte is widened before its shift, since shifting a promoted int by 24 could reach the sign
// bit.
uint32_t get_u32(const uint8_t* in) {
    return (uint32_t)in[0] | ((uint32_t)in[1] << 8) | ((uint32_t)in[2] << 16) | ((uint32_t)in[3] << 24);
}

// Counterpart of get_u32, lowest byte first: 0x12345678 is stored as 78 56 34 12.
void put_u32(uint8_t* out, uint32_t value) {
    for(int i = 0; i < 4; i++) out[i] = (uint8_t)(value >> (8 * i));
}

// Recognises the layout from the first eight bytes. The empty pattern is tested first, then the
// magic with its version byte.
RovaHalVersionOtpVersion otp_version_of(const uint8_t* otp) {
    if(get_u32(otp) == 0xFFFFFFFFU && get_u32(otp + 4) == 0) return RovaHalVersionOtpVersionEmpty;
    const uint16_t magic = (uint16_t)(otp[0] | (otp[1] << 8));
    if(magic == ROVA_HAL_VERSION_OTP_MAGIC) {
        if(otp[2] == 1) return RovaHalVersionOtpVersion1;
        if(otp[2] == 2) return RovaHalVersionOtpVersion2;
        return RovaHalVersionOtpVersionUnknown;
    }
    // The oldest layout has no magic and starts directly with the board version, so a small first
    // byte is the only hint: 10 is taken as version 0, 11 as unknown.
    return otp[0] <= 10 ? RovaHalVersionOtpVersion0 : RovaHalVersionOtpVersionUnknown;
}

// Rebuilds both name buffers. A null name, or one whose first byte is zero, leaves id.name empty
// and gives the device name without a suffix.
void set_name(Identity& id, const uint8_t* name) {
    memset(id.name, 0, sizeof(id.name));
    if(name) {
        // Full names are not terminated in the OTP.
        for(size_t i = 0; i < ROVA_HAL_VERSION_NAME_LENGTH && name[i]; i++) id.name[i] = (char)name[i];
    }
    if(id.name[0]) {
        snprintf(id.device_name, sizeof(id.device_name), "xNimbal %s", id.name);
    } else {
        snprintf(id.device_name, sizeof(id.device_name), "xNimbal");
    }
    // The "x" in the formats above only holds the place of the prefix byte, which is written once
    // the text is complete.
    id.device_name[0] = 0x09;
}

// Rewrites every field of the identity, so nothing survives from an earlier decode. Fields that a
// layout does not carry stay zero, and a null name means the block holds none.
void decode(Identity& id, const uint8_t* otp, const uint8_t* uid) {
    const uint8_t* name = nullptr;
    memcpy(id.uid, uid, sizeof(id.uid));
    id.otp_version = otp_version_of(otp);
    id.timestamp = 0;
    id.board_version = id.board_target = id.board_body = id.board_connect = 0;
    id.board_color = id.board_region = id.board_display = 0;
    switch(id.otp_version) {
    case RovaHalVersionOtpVersion0:
        id.board_version = otp[0];
        id.board_target = otp[1];
        id.board_body = otp[2];
        id.board_connect = otp[3];
        id.timestamp = get_u32(otp + 4);
        name = otp + 8;
        break;
    case RovaHalVersionOtpVersion1:
        id.timestamp = get_u32(otp + 4);
        id.board_version = otp[8];
        id.board_target = otp[9];
        id.board_body = otp[10];
        id.board_connect = otp[11];
        id.board_color = otp[12];
        id.board_region = otp[13];
        name = otp + 16;
        break;
    case RovaHalVersionOtpVersion2:
        id.timestamp = get_u32(otp + 4);
        id.board_version = otp[8];
        id.board_target = otp[9];
        id.board_body = otp[10];
        id.board_connect = otp[11];
        id.board_display = otp[12];
        // An unprogrammed colour byte means the second half was never written.
        if(otp[16] != 0xFF) {
            id.board_color = otp[16];
            id.board_region = otp[17];
            name = otp + 24;
        }
        break;
    // The board fields stay zero and the name empty, but the UID and the address derived from it
    // are still filled in below.
    case RovaHalVersionOtpVersionEmpty:
    case RovaHalVersionOtpVersionUnknown:
        break;
    default:
        rova_crash("Unknown OTP version");
    }
    set_name(id, name);
    // Picks six UID bytes for the address, leaving out bytes 3 and 7. The address therefore stays
    // the same as long as the UID file does.
    const uint8_t mac_bytes[ROVA_HAL_VERSION_BLE_MAC_SIZE] = {0, 1, 2, 4, 5, 6};
    for(size_t i = 0; i < sizeof(mac_bytes); i++) id.ble_mac[i] = id.uid[mac_bytes[i]];
}

/* ---- Identity files ----------------------------------------------------- */

void write_file(const char* path, const uint8_t* data, size_t size) {
    // O_EXCL makes this create-only: an existing file is never overwritten, and the call returns
    // without a message.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if(fd < 0) return;
    const bool ok = write(fd, data, size) == (ssize_t)size;
    close(fd);
    if(!ok) {
        fprintf(stderr, "version: cannot write %s\n", path);
        // A short write must not stay behind, or the next start would find a file of the wrong
        // size.
        unlink(path);
    }
}

// Reads an identity file; a missing one is created from `fallback`. One of
// the wrong size (or no regular file) is refused: it is kept beside as
// ".damaged" and `fallback` takes its place, so the identity stays stable.
void load_identity_file(const char* name, uint8_t* data, size_t size, const uint8_t* fallback) {
    char path[HOST_PATH_SIZE];
    // Without a path the fallback serves this run only and nothing is stored.
    if(!host_state_path(path, sizeof(path), name)) {
        memcpy(data, fallback, size);
        return;
    }
    uint8_t read_back[ROVA_HAL_VERSION_OTP_SIZE + 1];
    // Asks for one byte more than expected, so that an overlong file shows up. For an 8-byte UID
    // the read is capped at 9, and a result of 9 means the file is too long.
    const size_t capacity = size + 1 < sizeof(read_back) ? size + 1 : sizeof(read_back);
    const ssize_t got = host_state_read(path, read_back, capacity);
    if(got == (ssize_t)size) {
        memcpy(data, read_back, size);
        return;
    }
    // Filled before any write is tried, so the caller gets a usable block even when storing it
    // fails.
    memcpy(data, fallback, size);
    if(got < 0 && errno == ENOENT) {
        write_file(path, data, size);
        return;
    }
    // Before the log is up: the console hears it.
    if(got < 0) {
        fprintf(stderr, "version: %s cannot be read: using the defaults\n", name);
    } else if((size_t)got > size) {
        fprintf(stderr, "version: %s is longer than %u bytes: using the defaults\n", name, (unsigned)size);
    } else {
        fprintf(stderr, "version: %s holds %d of %u bytes: using the defaults\n", name, (int)got, (unsigned)size);
    }
    // The replacement is written only once the old file has been put aside. Otherwise the path is
    // left alone and the next start meets the same file again.
    if(host_state_keep_damaged(path)) write_file(path, data, size);
}

/* ---- Regions ------------------------------------------------------------ */

constexpr RovaHalRegionBand kBandsUnknown[] = {{0, 1000000000, 12, 50}};
constexpr RovaHalRegionBand kBandsEu[] = {
    {433050000, 434790000, 12, 50},
    {868150000, 868550000, 12, 50},
};
constexpr RovaHalRegionBand kBandsUs[] = {
    {304100000, 321950000, 12, 50},
    {433050000, 434790000, 12, 50},
    {915000000, 928000000, 12, 50},
};
constexpr RovaHalRegionBand kBandsJp[] = {
    {312000000, 315250000, 12, 50},
    {920500000, 923500000, 12, 50},
};

// Indexed directly by the region byte of the OTP, so the order must not change. Each count must
// match the length of its band array, because lookups trust it.
const RovaHalRegion kRegions[] = {
    {"00", 1, kBandsUnknown},
    {"EU", 2, kBandsEu},
    {"US", 3, kBandsUs},
    {"JP", 2, kBandsJp},
};

RovaMutex* g_region_mutex = nullptr;
// Region installed at run time, owned here; null means the factory region applies.
RovaHalRegion* g_region = nullptr;

// Holds the region mutex for the length of a scope. Before rova_hal_region_init there is no mutex,
// and the guard does nothing.
struct RegionLock {
    RegionLock() {
        if(g_region_mutex) rova_check(rova_mutex_acquire(g_region_mutex, RovaWaitForever) == RovaStatusOk);
    }
    ~RegionLock() {
        if(g_region_mutex) rova_check(rova_mutex_release(g_region_mutex) == RovaStatusOk);
    }
    RegionLock(const RegionLock&) = delete;
    RegionLock& operator=(const RegionLock&) = delete;
};

// The caller must already hold RegionLock. Returns null when nothing was installed and the factory
// byte is beyond the table: 3 gives "JP", 4 gives null.
const RovaHalRegion* region_locked() {
    if(g_region) return g_region;
    const uint8_t factory = g_identity.board_region;
    return factory < sizeof(kRegions) / sizeof(kRegions[0]) ? &kRegions[factory] : nullptr;
}

} // namespace

extern "C" {

// Replaces the live identity straight from memory, without touching the identity files. Names, UID
// and address handed out earlier as pointers change in place.
void host_version_identity_decode(const uint8_t otp[32], const uint8_t uid[8]) {
    decode(g_identity, otp, uid);
}

// Builds a version 2 block that decode reads back in full: the colour byte is not 0xFF, so region
// and name are taken too. The size comes from the constant because the array parameter is really a
// pointer.
void host_version_default_otp(uint8_t otp[32], uint32_t timestamp) {
    memset(otp, 0, ROVA_HAL_VERSION_OTP_SIZE);
    otp[0] = (uint8_t)(ROVA_HAL_VERSION_OTP_MAGIC & 0xFF);
    otp[1] = (uint8_t)(ROVA_HAL_VERSION_OTP_MAGIC >> 8);
    otp[2] = 2;
    put_u32(otp + 4, timestamp);
    otp[8] = 12; // board version
    otp[9] = ROVA_HAL_VERSION_TARGET;
    otp[10] = 9; // body
    otp[11] = 0; // connect
    otp[12] = RovaHalVersionDisplayErc;
    otp[16] = RovaHalVersionColorBlack;
    otp[17] = RovaHalVersionRegionEuRu;
    // Copied without a terminator. The name must fit the bytes from 24 to the end of the block,
    // and the zero fill ends a shorter one.
    memcpy(otp + 24, HOST_VERSION_DEFAULT_NAME, strlen(HOST_VERSION_DEFAULT_NAME));
}

/* ---- Firmware version record -------------------------------------------- */

const Version* version_get(void) {
    return &kVersion;
}
const char* version_get_githash(const Version* v) {
    return record(v)->git_hash;
}
const char* version_get_gitbranch(const Version* v) {
    return record(v)->git_branch;
}
const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    return "0";
}
const char* version_get_builddate(const Version* v) {
    return record(v)->build_date;
}
const char* version_get_version(const Version* v) {
    return record(v)->version;
}
uint8_t version_get_target(const Version* v) {
    return record(v)->target;
}
bool version_get_dirty_flag(const Version* v) {
    return record(v)->build_is_dirty;
}
const char* version_get_firmware_origin(const Version* v) {
    return record(v)->firmware_origin;
}
const char* version_get_git_origin(const Version* v) {
    return record(v)->git_origin;
}

/* ---- Identity ------------------------------------------------------------ */

void rova_hal_version_init(void) {
    uint8_t otp[ROVA_HAL_VERSION_OTP_SIZE];
    uint8_t uid[ROVA_HAL_VERSION_UID_SIZE];
    uint8_t default_otp[ROVA_HAL_VERSION_OTP_SIZE];
    uint8_t default_uid[ROVA_HAL_VERSION_UID_SIZE];
    // Both defaults are prepared before the files are looked at; they are dropped when valid files
    // exist.
    host_version_default_otp(default_otp, (uint32_t)time(nullptr));
    // Each new simulated device gets an identifier of its own.
    std::random_device random;
    for(auto& byte : default_uid) byte = (uint8_t)random();
    // The read buffer in load_identity_file is sized for the OTP block plus one byte, so the UID
    // must not be larger.
    static_assert(ROVA_HAL_VERSION_UID_SIZE <= ROVA_HAL_VERSION_OTP_SIZE);
    load_identity_file(HOST_VERSION_OTP_FILE, otp, sizeof(otp), default_otp);
    load_identity_file(HOST_VERSION_UID_FILE, uid, sizeof(uid), default_uid);
    decode(g_identity, otp, uid);

    // A host address does not fit the 32-bit register; its low half still
    // tells readers that this start published a record.
    rova_hal_rtc_set_register(RovaHalRtcRegisterVersion, (uint32_t)(uintptr_t)&kVersion);
    ROVA_LOG_I(TAG, "Init OK");
}

// Target 0 also passes. That is what decode leaves for an empty or unknown OTP, so a board without
// a readable identity is accepted.
bool rova_hal_version_do_i_belong_here(void) {
    const uint8_t target = rova_hal_version_get_hw_target();
    return target == ROVA_HAL_VERSION_TARGET || target == 0;
}

const char* rova_hal_version_get_model_name(void) {
    return "Nimbal Sprell";
}
const char* rova_hal_version_get_model_code(void) {
    return "NS.1";
}
const char* rova_hal_version_get_fcc_id(void) {
    return "Pending";
}
const char* rova_hal_version_get_ic_id(void) {
    return "Pending";
}
const char* rova_hal_version_get_mic_id(void) {
    return "Pending";
}
const char* rova_hal_version_get_srrc_id(void) {
    return "Pending";
}
const char* rova_hal_version_get_ncc_id(void) {
    return "Pending";
}

RovaHalVersionOtpVersion rova_hal_version_get_otp_version(void) {
    return g_identity.otp_version;
}
uint8_t rova_hal_version_get_hw_version(void) {
    return g_identity.board_version;
}
uint8_t rova_hal_version_get_hw_target(void) {
    return g_identity.board_target;
}
uint8_t rova_hal_version_get_hw_body(void) {
    return g_identity.board_body;
}
// The raw OTP byte is cast unchecked, so the result may match no enumerator. Region and display
// behave the same way.
RovaHalVersionColor rova_hal_version_get_hw_color(void) {
    return (RovaHalVersionColor)g_identity.board_color;
}
uint8_t rova_hal_version_get_hw_connect(void) {
    return g_identity.board_connect;
}
RovaHalVersionRegion rova_hal_version_get_hw_region(void) {
    return (RovaHalVersionRegion)g_identity.board_region;
}
const char* rova_hal_version_get_hw_region_name(void) {
    static const char* const kNames[] = {"R00", "R01", "R02", "R03", "R04"};
    const uint8_t region = g_identity.board_region;
    return region < sizeof(kNames) / sizeof(kNames[0]) ? kNames[region] : "R??";
}
RovaHalVersionDisplay rova_hal_version_get_hw_display(void) {
    return (RovaHalVersionDisplay)g_identity.board_display;
}
uint32_t rova_hal_version_get_hw_timestamp(void) {
    return g_identity.timestamp;
}

// Null, not an empty string, when the device has no name; callers have to test for it.
const char* rova_hal_version_get_name_ptr(void) {
    return g_identity.name[0] ? g_identity.name : nullptr;
}
// Skips the prefix byte to give plain text.
const char* rova_hal_version_get_device_name_ptr(void) {
    return g_identity.device_name + 1;
}
const char* rova_hal_version_get_ble_local_device_name_ptr(void) {
    return g_identity.device_name;
}

const uint8_t* rova_hal_version_get_ble_mac(void) {
    return g_identity.ble_mac;
}

const uint8_t* rova_hal_version_uid(void) {
    return g_identity.uid;
}
size_t rova_hal_version_uid_size(void) {
    return ROVA_HAL_VERSION_UID_SIZE;
}

const Version* rova_hal_version_get_firmware_version(void) {
    return &kVersion;
}

/* ---- Regions ------------------------------------------------------------ */

void rova_hal_region_init(void) {
    // Repeated calls keep the first mutex.
    if(!g_region_mutex) g_region_mutex = rova_mutex_alloc(RovaMutexTypeNormal);
}

const RovaHalRegion* rova_hal_region_get(void) {
    RegionLock lock;
    return region_locked();
}

// Takes ownership: the region must come from the heap that rova_free serves, as the next call
// frees it. Null is refused, so the factory region cannot be restored this way.
void rova_hal_region_set(RovaHalRegion* region) {
    rova_check(region);
    RegionLock lock;
    if(g_region) rova_free(g_region);
    g_region = region;
}

// Factory byte 0 counts as provisioned, because it selects the "00" table.
bool rova_hal_region_is_provisioned(void) {
    return rova_hal_region_get() != nullptr;
}

const char* rova_hal_region_get_name(void) {
    const RovaHalRegion* region = rova_hal_region_get();
    return region ? region->country_code : "--";
}

// Both band limits are inclusive and the first match wins. With the EU table 433920000 returns the
// first band, while 434790001 falls between the two and returns null.
const RovaHalRegionBand* rova_hal_region_get_band(uint32_t frequency) {
    RegionLock lock;
    // Uses region_locked because the lock is already held; rova_hal_region_get would take it a
    // second time.
    const RovaHalRegion* region = region_locked();
    if(!region) return nullptr;
    for(uint16_t i = 0; i < region->bands_count; i++) {
        const RovaHalRegionBand& band = region->bands[i];
        if(band.start <= frequency && frequency <= band.end) return &band;
    }
    return nullptr;
}

// Without a region every frequency is refused.
bool rova_hal_region_is_frequency_allowed(uint32_t frequency) {
    return rova_hal_region_get_band(frequency) != nullptr;
}

} // extern "C"
