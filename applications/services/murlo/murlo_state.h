/**
 * The pet's state and the rules that change it, apart from the service so
 * that they can be checked on their own.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "applications/services/murlo/murlo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MURLO_STATE_PATH "/int/.murlo.state"
#define MURLO_STATE_MAGIC 0xD0
#define MURLO_STATE_VERSION 1
#define MURLO_STATE_SIZE 32
#define MURLO_BUTTHURT_MAX 14
#define MURLO_BUTTHURT_DAILY_MAX 46
#define MURLO_FLAG_HAPPY_MODE (1U << 0)

typedef struct {
    uint8_t icounter_daily_limit[MurloAppMAX];
    uint8_t butthurt_daily_limit;
    uint32_t flags;
    uint32_t icounter;
    int32_t butthurt;
    uint64_t timestamp;
} MurloStoreData;

typedef struct {
    MurloStoreData data;
    bool dirty;
} MurloState;

/* The 32-byte image, little-endian, with its padding zero. */
void murlo_store_encode(const MurloStoreData* data, uint8_t out[MURLO_STATE_SIZE]);
void murlo_store_decode(const uint8_t in[MURLO_STATE_SIZE], MurloStoreData* data);

/* Loads the file; a missing or damaged one (size, magic, version, checksum,
 * impossible mood) gives a blank state that is written back. */
void murlo_state_load(MurloState* state);
/* Writes only when dirty; dirty stays set on failure. */
bool murlo_state_save(MurloState* state);
void murlo_state_on_deed(MurloState* state, MurloDeed deed, uint64_t now);
/* The mood timer: one step worse, at most 14. */
void murlo_state_butthurted(MurloState* state, uint64_t now);
void murlo_state_increase_level(MurloState* state);
void murlo_state_clear_limits(MurloState* state);
MurloStats murlo_state_get_stats(const MurloState* state);

uint8_t murlo_get_level(uint32_t icounter);
uint32_t murlo_state_xp_to_levelup(uint32_t icounter);
uint32_t murlo_state_xp_above_last_levelup(uint32_t icounter);

/* Milliseconds from `ms_of_day` (local time) to the next 05:00. */
uint32_t murlo_ms_to_limits_reset(uint32_t ms_of_day);

#ifdef __cplusplus
}
#endif
