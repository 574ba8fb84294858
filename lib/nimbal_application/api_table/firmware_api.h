/**
 * The firmware API table: every firmware function and data object a package
 * may import, keyed by the hash of its name, at the firmware's API version.
 *
 * Generated at build time from api_symbols.txt (tools/api_table.py); constant.
 */
#pragma once

#include <stddef.h>

#include "lib/nimbal_application/api_hashtable/api_hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sorted by hash, hashes unique. */
extern const sym_entry elf_api_table[];
extern const size_t elf_api_table_count;

/* A HashtableApiInterface over elf_api_table at the version of
 * rova_hal_info_get_api_version. */
extern const ElfApiInterface* const firmware_api_interface;

#ifdef __cplusplus
}
#endif
