/**
 * SD card information.
 */
#pragma once

#include <stdint.h>

#include "hal/rova_hal_sdfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SDInfo and SDFsType, the card's one description, come from the card's
 * interface (hal/rova_hal_sdfs.h). */

/* "FAT12", "FAT16", "FAT32", "EXFAT", else "UNKNOWN". */
const char* sd_api_get_fs_type_text(SDFsType fs_type);

#ifdef __cplusplus
}
#endif
