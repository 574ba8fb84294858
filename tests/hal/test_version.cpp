// Device identity from crafted factory-data and identifier files, the
// version record and the device information dump.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hal/rova_hal_info.h"
#include "hal/rova_hal_region.h"
#include "hal/rova_hal_rtc.h"
#include "hal/rova_hal_version.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/info_host.h"
#include "targets/host/hal/version_host.h"
#include "tests/support/kernel_test_util.h"

namespace {

using Otp = std::vector<uint8_t>;
// All eight bytes differ, so a skipped, repeated or reordered byte shows in the address and dump
// checks.
const std::array<uint8_t, 8> kUid = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

std::string state_file(const char* name) {
    return std::string(host_board_config()->state_dir) + "/" + name;
}

void write_bytes(const char* name, const uint8_t* data, size_t size) {
    std::ofstream out(state_file(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), (std::streamsize)size);
}

// Decodes `otp` (and kUid) as the start of a device with these files would.
void boot_with(const Otp& otp) {
    // Both files must be in place before the init call, which decodes them. Each call replaces
    // them completely, so nothing of the previous identity remains.
    write_bytes(HOST_VERSION_OTP_FILE, otp.data(), otp.size());
    write_bytes(HOST_VERSION_UID_FILE, kUid.data(), kUid.size());
    ktest::run([] { rova_hal_version_init(); });
}

// Builds the start shared by versions 1 and 2: two magic bytes, the version at offset 2 and the
// timestamp at 4 to 7, lowest byte first. 0x12345678 is stored as 78 56 34 12. The rest stays zero
// for the caller to fill.
Otp otp_header(uint8_t version, uint32_t timestamp) {
    Otp otp(32, 0);
    otp[0] = 0xBE;
    otp[1] = 0xBA;
    otp[2] = version;
    for(int i = 0; i < 4; i++) otp[4 + i] = (uint8_t)(timestamp >> (8 * i));
    return otp;
}

// No terminator is copied. A shorter name is ended by the zeros already in the buffer, and the
// caller must make sure that the name fits behind the offset.
void put_name(Otp& otp, size_t at, const char* name) {
    memcpy(&otp[at], name, strlen(name));
}

// Holds what the getters should report after a boot. Fields that a format lacks or that count as
// unset are expected as 0, and a missing name as null rather than an empty string.
struct Expected {
    RovaHalVersionOtpVersion otp_version;
    uint32_t timestamp;
    uint8_t version, target, body, connect, color, region, display;
    const char* name; // null: none
};

struct Case {
    const char* what;
    Otp otp;
    Expected expected;
};

// Version 2 keeps version, target, body, connect and display at 8 to 12, colour and region apart
// at 16 and 17, and the name at 24. That leaves exactly 8 bytes for the name before the 32-byte
// buffer ends.
Otp v2(uint8_t color, const char* name) {
    Otp otp = otp_header(2, 0x12345678);
    otp[8] = 12, otp[9] = 18, otp[10] = 9, otp[11] = 3, otp[12] = 2;
    otp[16] = color, otp[17] = 3;
    put_name(otp, 24, name);
    return otp;
}

// Version 1 has colour and region directly after connect, at 12 and 13, and no display field. Its
// name starts at 16, so an 8-character name fills 16 to 23 without a terminator of its own.
Otp v1(const char* name) {
    Otp otp = otp_header(1, 1700000000);
    otp[8] = 11, otp[9] = 18, otp[10] = 7, otp[11] = 1, otp[12] = 1, otp[13] = 2;
    put_name(otp, 16, name);
    return otp;
}

// Version 0 has no magic: the hardware bytes come first, the timestamp is again at 4 to 7 and the
// name at 8. The bytes 01 02 03 04 must read back as 0x04030201.
Otp v0(const char* name) {
    Otp otp(32, 0);
    otp[0] = 10, otp[1] = 7, otp[2] = 5, otp[3] = 4;
    otp[4] = 0x01, otp[5] = 0x02, otp[6] = 0x03, otp[7] = 0x04;
    put_name(otp, 8, name);
    return otp;
}

// Differs from fully erased data only in the four zero bytes at 4 to 7. The cases below expect
// this one as empty and the all-0xFF one as unknown.
Otp empty_otp() {
    Otp otp(32, 0xFF);
    for(int i = 4; i < 8; i++) otp[i] = 0;
    return otp;
}

// The rest of the 32 bytes is zero; the list must not be longer than that.
Otp bytes(std::initializer_list<uint8_t> head) {
    Otp otp(32, 0);
    std::copy(head.begin(), head.end(), otp.begin());
    return otp;
}

class VersionTest : public testing::Test {
protected:
    // The boot happens once for the whole suite, so identity, files and radio state carry over
    // between tests. A test that depends on an identity has to set it up itself.
    static void SetUpTestSuite() {
        ktest::boot({});
    }
};

TEST_F(VersionTest, DecodesEveryFactoryDataFormat) {
    // In the unprogrammed colour case the file does hold region 3 and the name "Hostie", yet
    // colour and region are expected as 0 and the name as null. The byte 0xFF at offset 16 hides
    // all three, while the timestamp, the other hardware fields and the display are still decoded.
    const Case cases[] = {
        {"v2", v2(2, "Hostie"), {RovaHalVersionOtpVersion2, 0x12345678, 12, 18, 9, 3, 2, 3, 2, "Hostie"}},
        {"v2 unprogrammed colour", v2(0xFF, "Hostie"), {RovaHalVersionOtpVersion2, 0x12345678, 12, 18, 9, 3, 0, 0, 2, nullptr}},
        {"v1 full name", v1("Abcdefgh"), {RovaHalVersionOtpVersion1, 1700000000, 11, 18, 7, 1, 1, 2, 0, "Abcdefgh"}},
        {"v0", v0("Zed"), {RovaHalVersionOtpVersion0, 0x04030201, 10, 7, 5, 4, 0, 0, 0, "Zed"}},
        {"v0 no name", v0(""), {RovaHalVersionOtpVersion0, 0x04030201, 10, 7, 5, 4, 0, 0, 0, nullptr}},
        {"empty", empty_otp(), {RovaHalVersionOtpVersionEmpty, 0, 0, 0, 0, 0, 0, 0, 0, nullptr}},
        {"magic, version 3", otp_header(3, 55), {RovaHalVersionOtpVersionUnknown, 0, 0, 0, 0, 0, 0, 0, 0, nullptr}},
        {"no magic, first byte 11", bytes({11, 18, 9, 0, 1, 2, 3, 4, 'N'}), {RovaHalVersionOtpVersionUnknown, 0, 0, 0, 0, 0, 0, 0, 0, nullptr}},
        {"all erased", Otp(32, 0xFF), {RovaHalVersionOtpVersionUnknown, 0, 0, 0, 0, 0, 0, 0, 0, nullptr}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boot_with(c.otp);
        const Expected& e = c.expected;
        EXPECT_EQ(rova_hal_version_get_otp_version(), e.otp_version);
        EXPECT_EQ(rova_hal_version_get_hw_timestamp(), e.timestamp);
        EXPECT_EQ(rova_hal_version_get_hw_version(), e.version);
        EXPECT_EQ(rova_hal_version_get_hw_target(), e.target);
        EXPECT_EQ(rova_hal_version_get_hw_body(), e.body);
        EXPECT_EQ(rova_hal_version_get_hw_connect(), e.connect);
        EXPECT_EQ((int)rova_hal_version_get_hw_color(), e.color);
        EXPECT_EQ((int)rova_hal_version_get_hw_region(), e.region);
        EXPECT_EQ((int)rova_hal_version_get_hw_display(), e.display);
        // The device name is the prefix plus the factory name, as in "Nimbal Hostie", or the bare
        // prefix without a trailing space when there is no name.
        const std::string device = e.name ? std::string("Nimbal ") + e.name : "Nimbal";
        if(e.name) {
            ASSERT_NE(rova_hal_version_get_name_ptr(), nullptr);
            EXPECT_STREQ(rova_hal_version_get_name_ptr(), e.name);
        } else {
            EXPECT_EQ(rova_hal_version_get_name_ptr(), nullptr);
        }
        EXPECT_EQ(rova_hal_version_get_device_name_ptr(), device);
        // The Bluetooth name is the same text behind one leading byte 0x09, so it is one character
        // longer than the device name.
        EXPECT_EQ(rova_hal_version_get_ble_local_device_name_ptr(), "\x09" + device);
    }
}

TEST_F(VersionTest, BleAddressSkipsTheFourthIdentifierByte) {
    boot_with(v2(1, "A"));
    ASSERT_EQ(rova_hal_version_uid_size(), 8U);
    EXPECT_EQ(memcmp(rova_hal_version_uid(), kUid.data(), 8), 0);
    // Identifier bytes 0, 1, 2, 4, 5 and 6 in file order: 0x44 at index 3 is skipped, and 0x88 is
    // left over once six bytes are taken.
    const uint8_t expected[6] = {0x11, 0x22, 0x33, 0x55, 0x66, 0x77};
    EXPECT_EQ(memcmp(rova_hal_version_get_ble_mac(), expected, 6), 0);
}

TEST_F(VersionTest, TargetAndRegionChecks) {
    // The two names come from different calls: factory_name reflects the raw region byte,
    // provisioned the region the radio rules use. Region 4 is known to the factory as "R04" but
    // has no provisioned name, and 5 is not known to either. Targets 18 and 0 are accepted, 7 is
    // not.
    struct {
        uint8_t target;
        uint8_t region;
        bool belongs;
        const char* factory_name;
        const char* provisioned;
    } cases[] = {
        {18, 0, true, "R00", "00"},
        {0, 1, true, "R01", "EU"},
        {7, 2, false, "R02", "US"},
        {18, 3, true, "R03", "JP"},
        {18, 4, true, "R04", "--"},
        {18, 5, true, "R??", "--"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << (int)c.target << " region " << (int)c.region);
        Otp otp = v2(1, "");
        // Only target and region vary; everything else keeps the version 2 values.
        otp[9] = c.target;
        otp[17] = c.region;
        boot_with(otp);
        EXPECT_EQ(rova_hal_version_do_i_belong_here(), c.belongs);
        EXPECT_STREQ(rova_hal_version_get_hw_region_name(), c.factory_name);
        // The region takes its mutex: read it from a firmware thread.
        ktest::run([&] {
            EXPECT_STREQ(rova_hal_region_get_name(), c.provisioned);
            // "--" marks an unprovisioned region. "00" from region 0 still counts as provisioned.
            EXPECT_EQ(rova_hal_region_is_provisioned(), strcmp(c.provisioned, "--") != 0);
        });
    }
}

TEST_F(VersionTest, RegionBands) {
    Otp otp = v2(1, "");
    otp[17] = RovaHalVersionRegionEuRu;
    boot_with(otp);
    ktest::run([] {
        // 433.92 MHz lies inside the first band, 433.05 to 434.79 MHz.
        const RovaHalRegionBand* band = rova_hal_region_get_band(433920000);
        ASSERT_NE(band, nullptr);
        // Compares addresses, so the lookup has to return the entry of the region's own table and
        // not a copy.
        EXPECT_EQ(band, &rova_hal_region_get()->bands[0]);
        EXPECT_EQ(band->start, 433050000U);
        EXPECT_EQ(band->end, 434790000U);
        EXPECT_EQ(band->power_limit, 12);
        EXPECT_EQ(band->duty_cycle, 50);
        // The same frequency is found after the switch to the next region below, so this null
        // comes from the region and not from the frequency.
        EXPECT_EQ(rova_hal_region_get_band(915000000), nullptr);
        EXPECT_TRUE(rova_hal_region_is_frequency_allowed(868550000)); // ends are inclusive
        EXPECT_FALSE(rova_hal_region_is_frequency_allowed(868550001));
    });

    // Only the region byte changes, and it takes effect through the new boot.
    otp[17] = RovaHalVersionRegionUsCaAu;
    boot_with(otp);
    ktest::run([] {
        ASSERT_NE(rova_hal_region_get_band(915000000), nullptr);
        EXPECT_EQ(rova_hal_region_get_band(915000000)->end, 928000000U);
    });

    otp[17] = RovaHalVersionRegionWorld;
    boot_with(otp);
    ktest::run([] {
        // The world region has no band table at all. The frequency check must cope with that null
        // and refuse, even for 433.92 MHz, which the first region allowed.
        EXPECT_EQ(rova_hal_region_get(), nullptr);
        EXPECT_FALSE(rova_hal_region_is_frequency_allowed(433920000));
    });
}

TEST_F(VersionTest, MissingFilesGetADefaultIdentityThatStays) {
    // Earlier tests may have left both files in the shared state folder, which would hide the
    // default path.
    std::filesystem::remove(state_file(HOST_VERSION_OTP_FILE));
    std::filesystem::remove(state_file(HOST_VERSION_UID_FILE));
    ktest::run([] { rova_hal_version_init(); });
    // The init call has to write the defaults to disk, at the same sizes that boot_with uses.
    EXPECT_EQ(std::filesystem::file_size(state_file(HOST_VERSION_OTP_FILE)), 32U);
    EXPECT_EQ(std::filesystem::file_size(state_file(HOST_VERSION_UID_FILE)), 8U);
    EXPECT_EQ(rova_hal_version_get_otp_version(), RovaHalVersionOtpVersion2);
    EXPECT_EQ(rova_hal_version_get_hw_target(), 18);
    EXPECT_TRUE(rova_hal_version_do_i_belong_here());
    EXPECT_STREQ(rova_hal_version_get_name_ptr(), HOST_VERSION_DEFAULT_NAME);
    // The getter returns a pointer, so the bytes are copied out. Otherwise the comparison after
    // the second init could look at the same memory twice.
    std::array<uint8_t, 8> uid;
    memcpy(uid.data(), rova_hal_version_uid(), 8);

    // The files now exist, so this run must take the identifier from them and not make a new one.
    ktest::run([] { rova_hal_version_init(); });
    EXPECT_EQ(memcmp(rova_hal_version_uid(), uid.data(), 8), 0);
}

TEST_F(VersionTest, FirmwareRecord) {
    ktest::run([] { rova_hal_version_init(); });
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    // Both calls must return the same record, not just equal content.
    EXPECT_EQ(rova_hal_version_get_firmware_version(), v);
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(version_get_target(nullptr), 18);
    EXPECT_STREQ(version_get_gitbranchnum(v), "0");
    // A null argument stands for the running firmware's own record, so both forms have to agree.
    EXPECT_STREQ(version_get_version(nullptr), version_get_version(v));
    EXPECT_STREQ(version_get_githash(nullptr), v->git_hash);
    EXPECT_STREQ(version_get_firmware_origin(nullptr), "Official");
    // The register holds 32 bits, so on a 64-bit host only the lower half of the address can be
    // compared.
    EXPECT_EQ(rova_hal_rtc_get_register(RovaHalRtcRegisterVersion), (uint32_t)(uintptr_t)v);
    // Build data: an 8-digit commit or "unknown", and a DD-MM-YYYY date.
    const std::string hash = version_get_githash(nullptr);
    EXPECT_TRUE(hash == "unknown" || (hash.size() == 8 && hash.find_first_not_of("0123456789abcdef") == std::string::npos)) << hash;
    const std::string date = version_get_builddate(nullptr);
    // Asserted rather than expected, because the lines below index into the string.
    ASSERT_EQ(date.size(), 10U) << date;
    EXPECT_EQ(date[2], '-');
    EXPECT_EQ(date[5], '-');
}

// The strings are copies, so a test can inspect them after the dump has finished.
struct Pair {
    std::string key;
    std::string value;
    bool last;
};

// The separator also selects the key set: '.' gives format 3.3, '_' the legacy format 2.4 with
// some different names. The callback has no captures, so the vector reaches it through the context
// pointer.
std::vector<Pair> dump(char sep) {
    std::vector<Pair> pairs;
    ktest::run([&] {
        rova_hal_info_get(
            [](const char* key, const char* value, bool last, void* context) {
                static_cast<std::vector<Pair>*>(context)->push_back({key, value, last});
            },
            sep,
            &pairs);
    });
    return pairs;
}

// A repeated key would keep its last value. Reading a missing key with [] gives an empty string
// and inserts it, so tests for absence use count.
std::map<std::string, std::string> as_map(const std::vector<Pair>& pairs) {
    std::map<std::string, std::string> map;
    for(const Pair& p : pairs) map[p.key] = p.value;
    return map;
}

TEST_F(VersionTest, InfoKeysInOrder) {
    boot_with(v2(2, "Hostie"));
    // The radio details are listed only while the radio is alive, so the full list below depends
    // on this flag.
    host_radio_info()->alive = true;
    const std::vector<Pair> pairs = dump('.');
    const std::vector<std::string> expected = {
        "format.major", "format.minor", "hardware.model", "hardware.uid", "hardware.otp.ver",
        "hardware.timestamp", "hardware.ver", "hardware.target", "hardware.body", "hardware.connect",
        "hardware.display", "hardware.color", "hardware.region.builtin", "hardware.region.provisioned",
        "hardware.name", "firmware.commit.hash", "firmware.commit.dirty", "firmware.branch.name",
        "firmware.branch.num", "firmware.version", "firmware.build.date", "firmware.target",
        "firmware.api.major", "firmware.api.minor", "firmware.origin.fork", "firmware.origin.git",
        "radio.alive", "radio.mode", "radio.fus.major", "radio.fus.minor", "radio.fus.sub",
        "radio.fus.sram2b", "radio.fus.sram2a", "radio.fus.flash", "radio.stack.type",
        "radio.stack.major", "radio.stack.minor", "radio.stack.sub", "radio.stack.branch",
        "radio.stack.release", "radio.stack.sram2b", "radio.stack.sram2a", "radio.stack.sram1",
        "radio.stack.flash", "radio.ble.mac", "enclave.keys.valid", "enclave.valid", "system.debug",
        "system.lock", "system.orient", "system.sleep.legacy", "system.stealth", "system.heap.track",
        "system.boot", "system.locale.time", "system.locale.date", "system.locale.unit",
        "system.log.level", "protobuf.version.major", "protobuf.version.minor",
    };
    std::vector<std::string> keys;
    for(const Pair& p : pairs) keys.push_back(p.key);
    EXPECT_EQ(keys, expected);
    // The flag must be set on the final pair and on no earlier one, since a receiver can use it to
    // finish its output.
    for(size_t i = 0; i < pairs.size(); i++) EXPECT_EQ(pairs[i].last, i + 1 == pairs.size()) << pairs[i].key;

    auto map = as_map(pairs);
    EXPECT_EQ(map["format.major"], "3");
    EXPECT_EQ(map["format.minor"], "3");
    EXPECT_EQ(map["hardware.model"], "Nimbal Sprell");
    // The identifier is printed in file order, whereas the address below appears reversed: 11 22
    // 33 55 66 77 becomes 776655332211.
    EXPECT_EQ(map["hardware.uid"], "1122334455667788");
    EXPECT_EQ(map["hardware.otp.ver"], "2");
    // The timestamp is printed in decimal; this is 0x12345678.
    EXPECT_EQ(map["hardware.timestamp"], "305419896");
    EXPECT_EQ(map["hardware.region.builtin"], "3");
    EXPECT_EQ(map["hardware.region.provisioned"], "JP");
    EXPECT_EQ(map["hardware.name"], "Hostie");
    EXPECT_EQ(map["firmware.target"], "18");
    EXPECT_EQ(map["firmware.api.major"], "88");
    EXPECT_EQ(map["firmware.api.minor"], "2");
    EXPECT_EQ(map["firmware.commit.hash"], version_get_githash(nullptr));
    EXPECT_EQ(map["radio.alive"], "true");
    EXPECT_EQ(map["radio.ble.mac"], "776655332211");
    // The flash size is counted in units of 4K, so the count is multiplied by four before the K is
    // added.
    EXPECT_EQ(map["radio.fus.flash"], std::to_string(host_radio_info()->fus_flash * 4) + "K");
    EXPECT_EQ(map["protobuf.version.major"], "0");
    EXPECT_EQ(map["protobuf.version.minor"], "25");
}

TEST_F(VersionTest, InfoLegacyKeys) {
    boot_with(v2(2, "Hostie"));
    const std::vector<Pair> pairs = dump('_');
    ASSERT_FALSE(pairs.empty());
    EXPECT_EQ(pairs[0].key, "device_info_major");
    EXPECT_EQ(pairs[0].value, "2");
    EXPECT_EQ(pairs[1].key, "device_info_minor");
    EXPECT_EQ(pairs[1].value, "4");
    EXPECT_EQ(pairs.back().key, "protobuf_version_minor");
    EXPECT_TRUE(pairs.back().last);
    auto map = as_map(pairs);
    // These are the legacy spellings, for example hardware_region where the dotted dump has
    // hardware.region.builtin.
    for(const char* key : {"hardware_region", "hardware_region_provisioned", "firmware_commit", "firmware_commit_dirty",
            "firmware_branch", "firmware_branch_num", "enclave_valid_keys", "system_sleep_legacy", "radio_ble_mac"}) {
        EXPECT_EQ(map.count(key), 1U) << key;
    }
    // The current names with the separator merely exchanged must not appear beside the legacy
    // ones.
    for(const char* key : {"hardware_region_builtin", "firmware_commit_hash", "firmware_branch_name", "enclave_keys_valid",
            "format_major"}) {
        EXPECT_EQ(map.count(key), 0U) << key;
    }
}

TEST_F(VersionTest, InfoLeavesOutWhatTheDeviceLacks) {
    // Colour 0xFF makes the name count as unset although the file contains one.
    boot_with(v2(0xFF, "Hostie"));
    host_radio_info()->alive = false;
    const std::vector<Pair> pairs = dump('.');
    // The radio state is shared by the whole suite, so it is restored right after the dump, before
    // any check can fail.
    host_radio_info()->alive = true;
    auto map = as_map(pairs);
    EXPECT_EQ(map.count("hardware.name"), 0U);
    EXPECT_EQ(map["radio.alive"], "false");
    for(const Pair& p : pairs) {
        // rfind with position 0 matches only at the start of the key, so this rejects radio keys
        // other than radio.alive. The next check rejects enclave keys in the same way.
        EXPECT_NE(p.key.rfind("radio.", 0) == 0 && p.key != "radio.alive", true) << p.key;
        EXPECT_NE(p.key.rfind("enclave.", 0), 0U) << p.key;
    }
    // Leaving out whole groups must not cut the dump short.
    EXPECT_EQ(pairs.back().key, "protobuf.version.minor");
}

} // namespace
