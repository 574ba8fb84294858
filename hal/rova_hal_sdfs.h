/**
 * The SD card's file system as the storage backend sees it: one FAT volume.
 * The host board implements it on a folder, with a small descriptor file
 * beside it for presence, file system, capacity, label and card identity
 * (docs/storage.md, targets/host/hal/sd_host.cpp).
 *
 * The interface mirrors the FAT layer the device uses: the same result codes,
 * the same access and open bits, one volume. Only the storage service thread
 * calls it. Paths are volume paths ("/apps/x", or "" for the root); '/' and
 * '\' separate components, repeated separators count as one.
 *
 * Nothing here can reach outside the card folder: every path is walked one
 * component at a time from a directory descriptor of the folder, "." and ".."
 * are invalid names, and symbolic links are never followed (they, and any
 * other entry a FAT volume could not hold, are refused with FR_DENIED and
 * left out of listings).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the FAT layer. */
typedef enum {
    FR_OK = 0,
    FR_DISK_ERR = 1,
    FR_INT_ERR = 2,
    FR_NOT_READY = 3,
    FR_NO_FILE = 4,
    FR_NO_PATH = 5,
    FR_INVALID_NAME = 6,
    FR_DENIED = 7,
    FR_EXIST = 8,
    FR_INVALID_OBJECT = 9,
    FR_WRITE_PROTECTED = 10,
    FR_INVALID_DRIVE = 11,
    FR_NOT_ENABLED = 12,
    FR_NO_FILESYSTEM = 13,
    FR_MKFS_ABORTED = 14,
    FR_TIMEOUT = 15,
    FR_LOCKED = 16,
    FR_NOT_ENOUGH_CORE = 17,
    FR_TOO_MANY_OPEN_FILES = 18,
    FR_INVALID_PARAMETER = 19,
} RovaHalSdFsResult;

/* Open bits of the FAT layer. */
#define ROVA_HAL_SDFS_FA_READ 0x01U
#define ROVA_HAL_SDFS_FA_WRITE 0x02U
#define ROVA_HAL_SDFS_FA_OPEN_EXISTING 0x00U
#define ROVA_HAL_SDFS_FA_CREATE_NEW 0x04U
#define ROVA_HAL_SDFS_FA_CREATE_ALWAYS 0x08U
#define ROVA_HAL_SDFS_FA_OPEN_ALWAYS 0x10U
#define ROVA_HAL_SDFS_FA_OPEN_APPEND 0x30U

/* File system kinds. */
typedef enum {
    FST_UNKNOWN = 0, /* none, or one the card's layer does not know */
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

#define ROVA_HAL_SDFS_NAME_MAX 255U
#define ROVA_HAL_SDFS_SECTOR_SIZE 512U
#define ROVA_HAL_SDFS_SECTORS_PER_CLUSTER 64U

/* One description of an SD card: its volume (file system, size, label) and
 * the identity register the card reports. The storage service reports it as
 * it is (storage_sd_info); the board's card description holds the same. */
typedef struct {
    SDFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size; /* sectors per cluster */
    uint16_t sector_size;
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3]; /* not terminated */
    char product_name[6]; /* not terminated */
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

/* The card as the board describes it (on the host: its descriptor). In
 * `info`, fs_type FST_UNKNOWN means no file system and kb_total 0 the size
 * of whatever holds the card; kb_free and the cluster and sector sizes are
 * the mounted volume's and stay 0 here. */
typedef struct {
    bool present;
    bool init_fails; /* every initialisation fails */
    SDInfo info;
} RovaHalSdFsCard;

typedef struct {
    uint64_t size;
    bool is_dir;
    char name[ROVA_HAL_SDFS_NAME_MAX + 1];
} RovaHalSdFsFileInfo;

typedef struct RovaHalSdFsFile RovaHalSdFsFile;
typedef struct RovaHalSdFsDir RovaHalSdFsDir;

/* ---- Card ---------------------------------------------------------------- */

/* Path of the descriptor: the card folder's path followed by ".card". */
const char* rova_hal_sdfs_descriptor_path(void);
/* Reads the descriptor; a missing descriptor describes a present FAT32 card. */
void rova_hal_sdfs_card_read(RovaHalSdFsCard* card);
bool rova_hal_sdfs_is_present(void);
/* 0 on success; fails without a card, or when the descriptor says so. */
int rova_hal_sdfs_card_init(bool power_reset);

/* ---- Volume -------------------------------------------------------------- */

/* FR_NO_FILESYSTEM when the card has none; unmounts first. */
RovaHalSdFsResult rova_hal_sdfs_mount(void);
/* Every file and directory opened before answers FR_INVALID_OBJECT afterwards. */
void rova_hal_sdfs_unmount(void);
RovaHalSdFsResult rova_hal_sdfs_getfree(uint32_t* cluster_count, uint32_t* free_clusters, uint16_t* sectors_per_cluster);
SDFsType rova_hal_sdfs_fs_type(void);
RovaHalSdFsResult rova_hal_sdfs_getlabel(char* label, size_t size);

/* ---- Files: the handle is created by open (null when it fails) ------------ */

RovaHalSdFsResult rova_hal_sdfs_file_open(RovaHalSdFsFile** file, const char* path, uint8_t mode);
/* Releases the handle whatever the result; a written file takes the RTC time. */
RovaHalSdFsResult rova_hal_sdfs_file_close(RovaHalSdFsFile* file);
/* False once the volume it was opened on is gone. */
bool rova_hal_sdfs_file_is_valid(const RovaHalSdFsFile* file);
RovaHalSdFsResult rova_hal_sdfs_file_read(RovaHalSdFsFile* file, void* buffer, uint32_t count, uint32_t* done);
RovaHalSdFsResult rova_hal_sdfs_file_write(RovaHalSdFsFile* file, const void* buffer, uint32_t count, uint32_t* done);
/* Beyond the end a writable file grows, a read-only one stops at the end. */
RovaHalSdFsResult rova_hal_sdfs_file_lseek(RovaHalSdFsFile* file, uint64_t position);
uint64_t rova_hal_sdfs_file_tell(const RovaHalSdFsFile* file);
uint64_t rova_hal_sdfs_file_size(const RovaHalSdFsFile* file);
RovaHalSdFsResult rova_hal_sdfs_file_truncate(RovaHalSdFsFile* file);
RovaHalSdFsResult rova_hal_sdfs_file_sync(RovaHalSdFsFile* file);
/* Renames the closed file `source` over `path`, the file that `file` has
 * open for writing, in one step: `path` holds the old content or the new one,
 * never a mix or neither. `file` then stands at 0 of the new content, opened
 * as before. FR_DENIED when `file` is read-only or is not the file at `path`. */
RovaHalSdFsResult rova_hal_sdfs_file_replace(RovaHalSdFsFile* file, const char* path, const char* source);

/* ---- Directories ---------------------------------------------------------- */

RovaHalSdFsResult rova_hal_sdfs_dir_open(RovaHalSdFsDir** dir, const char* path);
RovaHalSdFsResult rova_hal_sdfs_dir_close(RovaHalSdFsDir* dir);
/* The end of the listing is an entry with an empty name. */
RovaHalSdFsResult rova_hal_sdfs_dir_read(RovaHalSdFsDir* dir, RovaHalSdFsFileInfo* info);
RovaHalSdFsResult rova_hal_sdfs_dir_rewind(RovaHalSdFsDir* dir);

/* ---- Entries -------------------------------------------------------------- */

RovaHalSdFsResult rova_hal_sdfs_stat(const char* path, RovaHalSdFsFileInfo* info);
/* A file or an empty directory. */
RovaHalSdFsResult rova_hal_sdfs_unlink(const char* path);
RovaHalSdFsResult rova_hal_sdfs_mkdir(const char* path);
/* A fresh, empty file system labelled `label` on the whole card; unmounts first. */
RovaHalSdFsResult rova_hal_sdfs_mkfs(const char* label);
/* Renames a file or folder in one step; FR_EXIST when `to` is taken.
 */
RovaHalSdFsResult rova_hal_sdfs_rename(const char* from, const char* to);

/* True when `name` is one component a FAT volume accepts. */
bool rova_hal_sdfs_name_is_valid(const char* name, size_t length);

#ifdef __cplusplus
}
#endif
