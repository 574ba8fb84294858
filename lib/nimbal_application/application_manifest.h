/**
 * The manifest of an application package: the first 85 bytes of its
 * ".napmeta" section, packed and little-endian on every build.
 *
 * Layout (offset size field):
 *   0 4 manifest_magic (0x52474448)   4 4 manifest_version (1)
 *   8 2 api_version.minor            10 2 api_version.major
 *  12 2 hardware_target_id           14 2 stack_size (0: a plug-in)
 *  16 4 app_version                  20 32 name (NUL-terminated)
 *  52 1 has_icon                     53 32 icon (10x10 icon frame)
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/nimbal_application/elf/elf_api_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MANIFEST_MAGIC 0x52474448U
#define MANIFEST_VERSION 1U
#define MANIFEST_SIZE 85U
#define MANIFEST_BASE_SIZE 14U
#define MANIFEST_NAME_SIZE 32U
#define MANIFEST_ICON_SIZE 32U

#pragma pack(push, 1)

typedef struct {
    uint32_t manifest_magic;
    uint32_t manifest_version;
    union {
        struct {
            uint16_t minor;
            uint16_t major;
        };
        uint32_t version;
    } api_version;
    uint16_t hardware_target_id;
} NimbalApplicationManifestBase;

typedef struct {
    NimbalApplicationManifestBase base;
    uint16_t stack_size;
    uint32_t app_version;
    char name[MANIFEST_NAME_SIZE];
    uint8_t has_icon;
    uint8_t icon[MANIFEST_ICON_SIZE];
} NimbalApplicationManifestV1;

#pragma pack(pop)

typedef NimbalApplicationManifestV1 NimbalApplicationManifest;

/* Decodes the 85 little-endian bytes at `data` (any alignment) into `manifest`;
 * the name is cut to a terminated text. */
void nimbal_application_manifest_decode(const uint8_t data[MANIFEST_SIZE], NimbalApplicationManifest* manifest);

/* Magic and manifest version. */
bool nimbal_application_manifest_is_valid(const NimbalApplicationManifest* manifest);

/* Built for the hardware target of the running firmware. */
bool nimbal_application_manifest_is_target_compatible(const NimbalApplicationManifest* manifest);

/* Built against an older API major than `api` offers (the minor is not compared). */
bool nimbal_application_manifest_is_too_old(const NimbalApplicationManifest* manifest, const ElfApiInterface* api);

/* Built against a newer API major than `api` offers. */
bool nimbal_application_manifest_is_too_new(const NimbalApplicationManifest* manifest, const ElfApiInterface* api);

#ifdef __cplusplus
}
#endif
