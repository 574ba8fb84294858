/**
 * The simulated SD card: a host folder standing in for the card's FAT volume,
 * and a small descriptor file beside it for presence, file system, capacity,
 * label and card identity (docs/storage.md).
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
} SdHostResult;

/* Open bits of the FAT layer. */
#define SD_HOST_FA_READ 0x01U
#define SD_HOST_FA_WRITE 0x02U
#define SD_HOST_FA_OPEN_EXISTING 0x00U
#define SD_HOST_FA_CREATE_NEW 0x04U
#define SD_HOST_FA_CREATE_ALWAYS 0x08U
#define SD_HOST_FA_OPEN_ALWAYS 0x10U
#define SD_HOST_FA_OPEN_APPEND 0x30U

/* File system kinds; the values are those of SDFsType. */
typedef enum {
    SdHostFsNone = 0,
    SdHostFsFat12 = 1,
    SdHostFsFat16 = 2,
    SdHostFsFat32 = 3,
    SdHostFsExfat = 4,
} SdHostFsType;

#define SD_HOST_NAME_MAX 255U
#define SD_HOST_SECTOR_SIZE 512U
#define SD_HOST_SECTORS_PER_CLUSTER 64U

/* The card as the descriptor describes it. */
typedef struct {
    bool present;
    bool init_fails; /* every initialisation fails */
    SdHostFsType fs_type; /* SdHostFsNone: the card has no file system */
    uint64_t capacity_bytes; /* 0: the host file system's size */
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SdHostCard;

typedef struct {
    uint64_t size;
    bool is_dir;
    char name[SD_HOST_NAME_MAX + 1];
} SdHostFileInfo;

typedef struct SdHostFile SdHostFile;
typedef struct SdHostDir SdHostDir;

/* ---- Card ---------------------------------------------------------------- */

/* Path of the descriptor: the card folder's path followed by ".card". */
const char* sd_host_descriptor_path(void);
/* Reads the descriptor; a missing descriptor describes a present FAT32 card. */
void sd_host_card_read(SdHostCard* card);
bool sd_host_is_present(void);
/* 0 on success; fails without a card, or when the descriptor says so. */
int sd_host_card_init(bool power_reset);

/* ---- Volume -------------------------------------------------------------- */

/* FR_NO_FILESYSTEM when the card has none; unmounts first. */
SdHostResult sd_host_mount(void);
/* Every file and directory opened before answers FR_INVALID_OBJECT afterwards. */
void sd_host_unmount(void);
SdHostResult sd_host_getfree(uint32_t* cluster_count, uint32_t* free_clusters, uint16_t* sectors_per_cluster);
SdHostFsType sd_host_fs_type(void);
SdHostResult sd_host_getlabel(char* label, size_t size);

/* ---- Files: the handle is created by open (null when it fails) ------------ */

SdHostResult sd_host_file_open(SdHostFile** file, const char* path, uint8_t mode);
/* Releases the handle whatever the result; a written file takes the RTC time. */
SdHostResult sd_host_file_close(SdHostFile* file);
/* False once the volume it was opened on is gone. */
bool sd_host_file_is_valid(const SdHostFile* file);
SdHostResult sd_host_file_read(SdHostFile* file, void* buffer, uint32_t count, uint32_t* done);
SdHostResult sd_host_file_write(SdHostFile* file, const void* buffer, uint32_t count, uint32_t* done);
/* Beyond the end a writable file grows, a read-only one stops at the end. */
SdHostResult sd_host_file_lseek(SdHostFile* file, uint64_t position);
uint64_t sd_host_file_tell(const SdHostFile* file);
uint64_t sd_host_file_size(const SdHostFile* file);
SdHostResult sd_host_file_truncate(SdHostFile* file);
SdHostResult sd_host_file_sync(SdHostFile* file);

/* ---- Directories ---------------------------------------------------------- */

SdHostResult sd_host_dir_open(SdHostDir** dir, const char* path);
SdHostResult sd_host_dir_close(SdHostDir* dir);
/* The end of the listing is an entry with an empty name. */
SdHostResult sd_host_dir_read(SdHostDir* dir, SdHostFileInfo* info);
SdHostResult sd_host_dir_rewind(SdHostDir* dir);

/* ---- Entries -------------------------------------------------------------- */

SdHostResult sd_host_stat(const char* path, SdHostFileInfo* info);
/* A file or an empty directory. */
SdHostResult sd_host_unlink(const char* path);
SdHostResult sd_host_mkdir(const char* path);

/* True when `name` is one component a FAT volume accepts. */
bool sd_host_name_is_valid(const char* name, size_t length);

#ifdef __cplusplus
}
#endif
