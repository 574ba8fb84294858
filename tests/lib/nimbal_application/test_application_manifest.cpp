// The package manifest: its byte layout, the compatibility predicates and the
// status texts a user sees.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "lib/nimbal_application/nimbal_application.h"

namespace {

// 85 bytes as a package build writes them, built field by field.
std::array<uint8_t, MANIFEST_SIZE> manifest_bytes(uint16_t major, uint16_t minor, uint16_t target) {
    // Zeroed first, so the bytes between the name and the icon flag need no writing and the four
    // letters copied below end in a NUL.
    std::array<uint8_t, MANIFEST_SIZE> b{};
    // These 20 bytes end where the name begins. The minor number sits before the major, so a
    // little-endian 32-bit read of bytes 8 to 11 gives major << 16 | minor.
    const uint8_t head[] = {
        0x48, 0x44, 0x47, 0x52, // magic 0x52474448
        0x01, 0x00, 0x00, 0x00, // version 1
        static_cast<uint8_t>(minor), static_cast<uint8_t>(minor >> 8), static_cast<uint8_t>(major),
        static_cast<uint8_t>(major >> 8), static_cast<uint8_t>(target), static_cast<uint8_t>(target >> 8),
        0x00, 0x08,             // stack 2048
        0x04, 0x03, 0x02, 0x01, // app version 0x01020304
    };
    memcpy(b.data(), head, sizeof(head));
    memcpy(b.data() + 20, "GPIO", 4);
    b[52] = 1;
    // The pattern rises from 0xA0 to 0xBF, so checking the first and last icon byte shows a
    // shifted or shortened copy.
    for(size_t i = 0; i < MANIFEST_ICON_SIZE; i++) b[53 + i] = static_cast<uint8_t>(0xA0 + i);
    return b;
}

// The predicates below compare against API 88.2. The resolver is null because these tests decode
// and compare manifests without resolving an import.
const ElfApiInterface kApi = {88, 2, nullptr};

TEST(ApplicationManifest, DecodesEveryFieldFromLittleEndianBytes) {
    auto bytes = manifest_bytes(88, 2, 18);
    NimbalApplicationManifest m;
    nimbal_application_manifest_decode(bytes.data(), &m);
    EXPECT_EQ(m.base.manifest_magic, 0x52474448U);
    EXPECT_EQ(m.base.manifest_version, 1U);
    EXPECT_EQ(m.base.api_version.major, 88);
    EXPECT_EQ(m.base.api_version.minor, 2);
    // Checks that the combined word overlays the two halves: 88.2 reads as 0x00580002.
    EXPECT_EQ(m.base.api_version.version, (88U << 16) | 2U);
    EXPECT_EQ(m.base.hardware_target_id, 18);
    EXPECT_EQ(m.stack_size, 2048);
    EXPECT_EQ(m.app_version, 0x01020304U);
    EXPECT_STREQ(m.name, "GPIO");
    EXPECT_EQ(m.has_icon, 1);
    EXPECT_EQ(m.icon[0], 0xA0);
    EXPECT_EQ(m.icon[31], 0xA0 + 31);
}

TEST(ApplicationManifest, UnterminatedNameIsCutInsideTheRecord) {
    auto bytes = manifest_bytes(88, 2, 18);
    // Fills the whole name field, so no NUL is left in it. The next byte is the icon flag, which
    // is 1, so the length would run into the icon unless decoding cuts the name at its last byte.
    memset(bytes.data() + 20, 'x', MANIFEST_NAME_SIZE);
    NimbalApplicationManifest m;
    nimbal_application_manifest_decode(bytes.data(), &m);
    EXPECT_EQ(strlen(m.name), MANIFEST_NAME_SIZE - 1);
}

// The four answers are independent: a manifest for another API or target is still valid. Version
// 87.9 is too old although its minor 9 is above the API's 2, because 87 is below 88.
TEST(ApplicationManifest, PredicatesCompareMajorOnlyAndTheTarget) {
    struct Case {
        uint16_t major, minor, target;
        bool valid, target_ok, too_old, too_new;
    } cases[] = {
        {88, 2, 18, true, true, false, false},
        {88, 0, 18, true, true, false, false},   // minor is not compared
        {88, 999, 18, true, true, false, false}, // not even upwards
        {87, 9, 18, true, true, true, false},
        {89, 0, 18, true, true, false, true},
        {88, 2, 7, true, false, false, false},
    };
    for(const Case& c : cases) {
        auto bytes = manifest_bytes(c.major, c.minor, c.target);
        NimbalApplicationManifest m;
        nimbal_application_manifest_decode(bytes.data(), &m);
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " target " << c.target);
        EXPECT_EQ(nimbal_application_manifest_is_valid(&m), c.valid);
        EXPECT_EQ(nimbal_application_manifest_is_target_compatible(&m), c.target_ok);
        EXPECT_EQ(nimbal_application_manifest_is_too_old(&m, &kApi), c.too_old);
        EXPECT_EQ(nimbal_application_manifest_is_too_new(&m, &kApi), c.too_new);
    }
}

TEST(ApplicationManifest, WrongMagicOrVersionIsInvalid) {
    // Bytes 0 and 3 are the ends of the magic, 4 and 7 the ends of the version, so a comparison
    // narrower than 32 bits would let one of them through. The XOR changes one bit and so always
    // alters the byte.
    for(size_t at : {0U, 3U, 4U, 7U}) {
        auto bytes = manifest_bytes(88, 2, 18);
        bytes[at] ^= 0x10;
        NimbalApplicationManifest m;
        nimbal_application_manifest_decode(bytes.data(), &m);
        EXPECT_FALSE(nimbal_application_manifest_is_valid(&m)) << "byte " << at;
    }
}

// Both tables go past the named statuses, 7 and -1 for preload and 3 for load, to pin the fallback
// text. The integers are cast, so renumbering a status breaks this test as well as rewording it.
TEST(ApplicationManifest, StatusTexts) {
    const std::pair<int, const char*> preload[] = {
        {0, "Success"},
        {1, "Invalid file"},
        {2, "Not enough memory"},
        {3, "Invalid file manifest"},
        {4, "Update Application to use with this Firmware (ApiTooOld)"},
        {5, "Update Firmware to use with this Application (ApiTooNew)"},
        {6, "Hardware target mismatch"},
        {7, "Unknown error"},
        {-1, "Unknown error"},
    };
    for(const auto& [value, text] : preload) {
        EXPECT_STREQ(nimbal_application_preload_status_to_string(static_cast<NimbalApplicationPreloadStatus>(value)), text);
    }
    const std::pair<int, const char*> load[] = {
        {0, "Success"},
        {1, "Unknown error"},
        {2, "Update Firmware to use with this Application (MissingImports)"},
        {3, "Unknown error"},
    };
    for(const auto& [value, text] : load) {
        EXPECT_STREQ(nimbal_application_load_status_to_string(static_cast<NimbalApplicationLoadStatus>(value)), text);
    }
}

} // namespace
