/**
 * Radio regions: which sub-GHz bands the device may transmit on, with their
 * power and duty-cycle limits.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t start; /* Hz */
    uint32_t end; /* Hz, inclusive */
    int8_t power_limit; /* dBm */
    uint8_t duty_cycle; /* percent */
} RovaHalRegionBand;

typedef struct {
    char country_code[4];
    uint16_t bands_count;
    const RovaHalRegionBand* bands;
} RovaHalRegion;

/* In rova_hal_init: creates the lock of the run-time region. */
void rova_hal_region_init(void);

/* The run-time region, else the built-in one of the factory region, else null. */
const RovaHalRegion* rova_hal_region_get(void);
/* Takes ownership of a region from rova_malloc (its bands in the same block:
 * only the region is freed); replaces and frees the previous one. */
void rova_hal_region_set(RovaHalRegion* region);
bool rova_hal_region_is_provisioned(void);
/* Country code, or "--" when not provisioned. */
const char* rova_hal_region_get_name(void);
bool rova_hal_region_is_frequency_allowed(uint32_t frequency);
/* First band with start <= frequency <= end, or null. */
const RovaHalRegionBand* rova_hal_region_get_band(uint32_t frequency);

#ifdef __cplusplus
}
#endif
