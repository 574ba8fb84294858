/*
 * Turns the raw manifest bytes of a package into a struct and answers the compatibility questions
 * a loader asks about it. Decoding judges nothing, so the magic and version check should come
 * first; the target and API checks then read fields whose meaning that check has established.
 */
#include "lib/nimbal_application/application_manifest.h"

#include <cstring>

#include "hal/rova_hal_version.h"
#include "lib/nimbal_application/elf/elf_format_i.h"

namespace {

/* Field offsets of the record; the decoder reads bytes, so neither packing
 * nor the host's byte order matters. */
constexpr size_t kMagicAt = 0;
constexpr size_t kVersionAt = 4;
constexpr size_t kApiMinorAt = 8;
constexpr size_t kApiMajorAt = 10;
constexpr size_t kTargetAt = 12;
constexpr size_t kStackSizeAt = 14;
constexpr size_t kAppVersionAt = 16;
constexpr size_t kNameAt = 20;
constexpr size_t kHasIconAt = kNameAt + MANIFEST_NAME_SIZE;
constexpr size_t kIconAt = kHasIconAt + 1;
// The offsets add up to the record size: the name starts at 20 and takes 32 bytes, the icon flag
// sits at 52, the icon runs from 53 to 85. A field changed in the struct alone stops the build
// here.
static_assert(kIconAt + MANIFEST_ICON_SIZE == MANIFEST_SIZE);
static_assert(sizeof(NimbalApplicationManifestV1) == MANIFEST_SIZE);
static_assert(sizeof(NimbalApplicationManifestBase) == MANIFEST_BASE_SIZE);
static_assert(offsetof(NimbalApplicationManifestV1, icon) == kIconAt);

using elf::le16;
using elf::le32;

} // namespace

extern "C" {

void nimbal_application_manifest_decode(const uint8_t data[MANIFEST_SIZE], NimbalApplicationManifest* manifest) {
    NimbalApplicationManifest out{};
    out.base.manifest_magic = le32(data + kMagicAt);
    out.base.manifest_version = le32(data + kVersionAt);
    out.base.api_version.minor = le16(data + kApiMinorAt);
    out.base.api_version.major = le16(data + kApiMajorAt);
    out.base.hardware_target_id = le16(data + kTargetAt);
    out.stack_size = le16(data + kStackSizeAt);
    out.app_version = le32(data + kAppVersionAt);
    memcpy(out.name, data + kNameAt, MANIFEST_NAME_SIZE);
    // A package's name is shown and used as a thread name: never read past it.
    out.name[MANIFEST_NAME_SIZE - 1] = '\0';
    out.has_icon = data[kHasIconAt];
    memcpy(out.icon, data + kIconAt, MANIFEST_ICON_SIZE);
    // The result is built in a local and copied at the end, after the input has been read
    // completely.
    memcpy(manifest, &out, sizeof(out));
}

bool nimbal_application_manifest_is_valid(const NimbalApplicationManifest* manifest) {
    return manifest->base.manifest_magic == MANIFEST_MAGIC && manifest->base.manifest_version == MANIFEST_VERSION;
}

bool nimbal_application_manifest_is_target_compatible(const NimbalApplicationManifest* manifest) {
    return manifest->base.hardware_target_id == version_get_target(nullptr);
}

// Only the major numbers count: a package built for 3.9 is too old for firmware 4.1, while one
// built for 4.9 is neither too old nor too new there.
bool nimbal_application_manifest_is_too_old(const NimbalApplicationManifest* manifest, const ElfApiInterface* api) {
    return manifest->base.api_version.major < api->api_version_major;
}

bool nimbal_application_manifest_is_too_new(const NimbalApplicationManifest* manifest, const ElfApiInterface* api) {
    return manifest->base.api_version.major > api->api_version_major;
}

} // extern "C"
