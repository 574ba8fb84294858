/**
 * Device identity and the firmware version record.
 *
 * The identity is decoded once at start from the factory data (OTP) and the
 * unique identifier; every getter afterwards only reads the decoded copy, so
 * they are safe from any thread.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Firmware version record --------------------------------------------- */

#define VERSION_MAGIC 0xBE40U

typedef struct {
    uint16_t magic;
    uint8_t major;
    uint8_t minor;
    const char* git_hash;
    const char* git_branch;
    const char* build_date;
    const char* version;
    uint8_t target;
    bool build_is_dirty;
    const char* firmware_origin;
    const char* git_origin;
} Version;

/* The running firmware's record. */
const Version* version_get(void);

/* A null record means the running build. */
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
const char* version_get_gitbranchnum(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
bool version_get_dirty_flag(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);

/* ---- Factory data ---------------------------------------------------------- */

#define ROVA_HAL_VERSION_OTP_SIZE 32U
#define ROVA_HAL_VERSION_OTP_MAGIC 0xBABEU
#define ROVA_HAL_VERSION_NAME_LENGTH 8U
#define ROVA_HAL_VERSION_DEVICE_NAME_LENGTH 18U
#define ROVA_HAL_VERSION_UID_SIZE 8U
#define ROVA_HAL_VERSION_BLE_MAC_SIZE 6U

/* The hardware target this image is built for. */
#define ROVA_HAL_VERSION_TARGET 18U

typedef enum {
    RovaHalVersionOtpVersion0 = 0,
    RovaHalVersionOtpVersion1 = 1,
    RovaHalVersionOtpVersion2 = 2,
    RovaHalVersionOtpVersionEmpty = -2,
    RovaHalVersionOtpVersionUnknown = -1,
} RovaHalVersionOtpVersion;

typedef enum {
    RovaHalVersionColorUnknown = 0,
    RovaHalVersionColorBlack = 1,
    RovaHalVersionColorWhite = 2,
    RovaHalVersionColorTransparent = 3,
} RovaHalVersionColor;

typedef enum {
    RovaHalVersionRegionUnknown = 0,
    RovaHalVersionRegionEuRu = 1,
    RovaHalVersionRegionUsCaAu = 2,
    RovaHalVersionRegionJp = 3,
    RovaHalVersionRegionWorld = 4,
} RovaHalVersionRegion;

typedef enum {
    RovaHalVersionDisplayUnknown = 0,
    RovaHalVersionDisplayErc = 1,
    RovaHalVersionDisplayMgg = 2,
} RovaHalVersionDisplay;

/* Decodes the factory data, derives the names and the BLE address and points
 * the RTC version register at the firmware record. Early start; calling it
 * again decodes again (the host reloads its identity files). */
void rova_hal_version_init(void);

bool rova_hal_version_do_i_belong_here(void);

const char* rova_hal_version_get_model_name(void);
const char* rova_hal_version_get_model_code(void);
const char* rova_hal_version_get_fcc_id(void);
const char* rova_hal_version_get_ic_id(void);
const char* rova_hal_version_get_mic_id(void);
const char* rova_hal_version_get_srrc_id(void);
const char* rova_hal_version_get_ncc_id(void);

RovaHalVersionOtpVersion rova_hal_version_get_otp_version(void);
uint8_t rova_hal_version_get_hw_version(void);
uint8_t rova_hal_version_get_hw_target(void);
uint8_t rova_hal_version_get_hw_body(void);
RovaHalVersionColor rova_hal_version_get_hw_color(void);
uint8_t rova_hal_version_get_hw_connect(void);
RovaHalVersionRegion rova_hal_version_get_hw_region(void);
/* "R00" ... "R04", "R??" for any other factory region. */
const char* rova_hal_version_get_hw_region_name(void);
RovaHalVersionDisplay rova_hal_version_get_hw_display(void);
uint32_t rova_hal_version_get_hw_timestamp(void);

/* Personal name, or null when the device has none. */
const char* rova_hal_version_get_name_ptr(void);
/* "Nimbal <name>" or "Nimbal". */
const char* rova_hal_version_get_device_name_ptr(void);
/* The same text behind the advertising-data type byte 0x09. */
const char* rova_hal_version_get_ble_local_device_name_ptr(void);

const uint8_t* rova_hal_version_get_ble_mac(void);

const uint8_t* rova_hal_version_uid(void);
size_t rova_hal_version_uid_size(void);

const Version* rova_hal_version_get_firmware_version(void);

#ifdef __cplusplus
}
#endif
