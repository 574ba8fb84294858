/**
 * A package's asset bundle (".napassets"), unpacked into
 * "/ext/apps_assets/<package file name without extension>", the folder the
 * running package sees as "/assets".
 *
 * Bundle layout, little-endian u32 throughout:
 *   magic 0x4F4C5A44, version 1, dirs_count, files_count;
 *   signature: length L, L bytes;
 *   dirs_count folders: length n, n bytes (relative path with its NUL);
 *   files_count files: length n, n bytes (relative path with its NUL), length D, D bytes.
 * A folder's ".assets.signature" holds the signature last installed, so an
 * unchanged bundle is not unpacked again.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct File File;

#define APPLICATION_ASSETS_PATH "/ext/apps_assets"
#define APPLICATION_ASSETS_SIGNATURE_NAME ".assets.signature"
#define APPLICATION_ASSETS_MAGIC 0x4F4C5A44U
#define APPLICATION_ASSETS_VERSION 1U

typedef enum {
    AssetsSignatureResultEqual = 0,
    AssetsSignatureResultNotEqual = 1,
    AssetsSignatureResultError = 2,
} AssetsSignatureResult;

/* `file` is the open package at `elf_path`; the bundle starts at `offset`
 * and lies within `size` bytes. True when the assets are in place afterwards.
 * Paths that leave the asset folder make it fail. */
bool nimbal_application_assets_load(File* file, const char* elf_path, size_t offset, size_t size);

#ifdef __cplusplus
}
#endif
