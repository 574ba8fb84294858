/**
 * The SD card backend of the "/ext" slot.
 */
#pragma once

#include "applications/services/storage/storage_glue.h"
#include "applications/services/storage/storage_sd_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* path; /* volume path of the FAT layer */
    /* True while waiting for a card to appear, false while one is believed inserted. */
    bool sd_was_present;
} SDData;

#define SD_MOUNT_RETRY_COUNT 10U

/* Installs the backend and runs a first tick (a present card is mounted). */
void storage_ext_init(StorageData* storage);
void storage_ext_tick(StorageData* storage);

FS_Error sd_mount_card(StorageData* storage, bool notify);
void sd_unmount_card(StorageData* storage);
FS_Error sd_format_card(StorageData* storage);
FS_Error sd_card_info(StorageData* storage, SDInfo* info);
/* Puts the staged folder STORAGE_INT_STAGED_NAME in the place of ".int" in
 * two renames; a start after a cut between them finds the old tree again. */
FS_Error sd_int_swap(StorageData* storage);

/* FAT layer result to FS_Error; 20 and above give FSE_INTERNAL. */
FS_Error storage_ext_parse_error(int32_t fat_result);

#ifdef __cplusplus
}
#endif
