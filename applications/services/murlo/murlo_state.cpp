// The pet's rules. Only the service thread calls these on the live state.
#include "applications/services/murlo/murlo_state.h"

#include <string.h>

#include "lib/toolbox/saved_struct.h"
#include "rova/core/check.h"
#include "rova/core/log.h"

namespace {

// Keeps the pet's counter, mood and daily limits, and converts them to and from a 32-byte image. A
// deed looks up its weight and category in one table; murlo_state_on_deed caps the points by the
// category's daily limit, then by the distance to the next level for the counter, while the mood
// uses the first cap alone. Changes set dirty, and murlo_state_save writes only then. The state
// must pass through murlo_state_load first, because the limit arithmetic relies on the ranges
// checked there.
constexpr const char* TAG = "MurloState";
constexpr uint32_t kLevel1Top = 300;
constexpr uint32_t kLevel2Top = 1800;
constexpr uint8_t kAppDailyLimit = 20;
constexpr uint32_t kReliefBlock = 15;

struct DeedWeight {
    uint8_t icounter;
    MurloApp app;
};

// Indexed by MurloDeed, so the rows must follow the enum's order. The test deeds 34 and 35 lie
// past the end and must not be used as an index.
constexpr DeedWeight kDeeds[MurloDeedMAX] = {
    {1, MurloAppSubGhz},  {3, MurloAppSubGhz},  {1, MurloAppSubGhz},  {2, MurloAppSubGhz},  {2, MurloAppSubGhz},
    {1, MurloAppSubGhz},  {1, MurloAppRfid},    {3, MurloAppRfid},    {3, MurloAppRfid},    {2, MurloAppRfid},
    {2, MurloAppRfid},    {1, MurloAppNfc},     {3, MurloAppNfc},     {3, MurloAppNfc},     {1, MurloAppNfc},
    {2, MurloAppNfc},     {2, MurloAppNfc},     {1, MurloAppNfc},     {1, MurloAppNfc},     {1, MurloAppIr},
    {3, MurloAppIr},      {3, MurloAppIr},      {1, MurloAppIbutton}, {3, MurloAppIbutton}, {3, MurloAppIbutton},
    {2, MurloAppIbutton}, {2, MurloAppIbutton}, {3, MurloAppBadusb},  {3, MurloAppPlugin},  {1, MurloAppPlugin},
    {2, MurloAppPlugin},  {1, MurloAppPlugin},  {10, MurloAppPlugin},
};
static_assert(sizeof(kDeeds) / sizeof(kDeeds[0]) == MurloDeedMAX);

// One table of offsets for reader and writer.
enum Offset : size_t {
    // Bytes 20 to 23 belong to no field. Moving an offset changes the stored file, so it has to go
    // with a new MURLO_STATE_VERSION.
    OffsetAppLimits = 0,
    OffsetButthurtLimit = 7,
    OffsetFlags = 8,
    OffsetIcounter = 12,
    OffsetButthurt = 16,
    OffsetTimestamp = 24,
};
static_assert(OffsetTimestamp + 8 == MURLO_STATE_SIZE);

void put(uint8_t* out, uint64_t value, size_t bytes) {
    // Lowest byte first, whatever the processor's own order: 0x0102 in 4 bytes becomes 02 01 00
    // 00.
    for(size_t i = 0; i < bytes; i++)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get(const uint8_t* in, size_t bytes) {
    uint64_t value = 0;
    for(size_t i = 0; i < bytes; i++)
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

uint32_t blocks(uint32_t points) {
    // Rounds up, so a block counts from its first point: 0 gives 0, 1 to 15 give 1, 16 gives 2,
    // and the daily maximum of 46 gives 4.
    return (points + kReliefBlock - 1) / kReliefBlock;
}

void reset(MurloState* state) {
    ROVA_LOG_W(TAG, "Reset Murlo state");
    // The flags are cleared too, so happy mode goes off with the rest.
    memset(&state->data, 0, sizeof(state->data));
    state->dirty = true;
    // The result can be ignored: a failed write leaves dirty set, and the next save tries again.
    murlo_state_save(state);
}

} // namespace

extern "C" {

uint8_t murlo_deed_get_weight(MurloDeed deed) {
    rova_check(deed < MurloDeedMAX);
    return kDeeds[deed].icounter;
}

MurloApp murlo_deed_get_app(MurloDeed deed) {
    rova_check(deed < MurloDeedMAX);
    return kDeeds[deed].app;
}

uint8_t murlo_deed_get_app_limit(MurloApp app) {
    rova_check(app < MurloAppMAX);
    return kAppDailyLimit;
}

uint8_t murlo_get_level(uint32_t icounter) {
    // Each top belongs to the lower level: 300 is still level 1 and 301 is level 2; 1800 is level
    // 2 and 1801 is level 3.
    return icounter <= kLevel1Top ? 1 : icounter <= kLevel2Top ? 2 : 3;
}

// 0 means that the counter stands at the top of its level and a level-up is pending. Level 3
// measures the distance to UINT32_MAX, which keeps additions capped by it from overflowing.
uint32_t murlo_state_xp_to_levelup(uint32_t icounter) {
    switch(murlo_get_level(icounter)) {
    case 1:
        return kLevel1Top - icounter;
    case 2:
        return kLevel2Top - icounter;
    default:
        return UINT32_MAX - icounter;
    }
}

uint32_t murlo_state_xp_above_last_levelup(uint32_t icounter) {
    switch(murlo_get_level(icounter)) {
    case 1:
        return icounter;
    case 2:
        // Level 2 starts at 301, so 301 gives 0 and 310 gives 9.
        return icounter - (kLevel1Top + 1);
    default:
        return icounter - (kLevel2Top + 1);
    }
}

void murlo_store_encode(const MurloStoreData* data, uint8_t out[MURLO_STATE_SIZE]) {
    memset(out, 0, MURLO_STATE_SIZE);
    memcpy(out + OffsetAppLimits, data->icounter_daily_limit, MurloAppMAX);
    out[OffsetButthurtLimit] = data->butthurt_daily_limit;
    put(out + OffsetFlags, data->flags, 4);
    put(out + OffsetIcounter, data->icounter, 4);
    put(out + OffsetButthurt, static_cast<uint32_t>(data->butthurt), 4);
    put(out + OffsetTimestamp, data->timestamp, 8);
}

void murlo_store_decode(const uint8_t in[MURLO_STATE_SIZE], MurloStoreData* data) {
    memcpy(data->icounter_daily_limit, in + OffsetAppLimits, MurloAppMAX);
    data->butthurt_daily_limit = in[OffsetButthurtLimit];
    data->flags = static_cast<uint32_t>(get(in + OffsetFlags, 4));
    data->icounter = static_cast<uint32_t>(get(in + OffsetIcounter, 4));
    data->butthurt = static_cast<int32_t>(static_cast<uint32_t>(get(in + OffsetButthurt, 4)));
    data->timestamp = get(in + OffsetTimestamp, 8);
}

void murlo_state_load(MurloState* state) {
    uint8_t image[MURLO_STATE_SIZE];
    if(!saved_struct_load(MURLO_STATE_PATH, image, sizeof(image), MURLO_STATE_MAGIC, MURLO_STATE_VERSION)) {
        reset(state);
        return;
    }
    // Decoded into a local first, so a refused image never reaches the live state.
    MurloStoreData data;
    murlo_store_decode(image, &data);
    // Limits above their maxima cannot come from this firmware either.
    bool sane = data.butthurt >= 0 && data.butthurt <= MURLO_BUTTHURT_MAX &&
                data.butthurt_daily_limit <= MURLO_BUTTHURT_DAILY_MAX;
    for(uint8_t earned : data.icounter_daily_limit)
        sane = sane && earned <= kAppDailyLimit;
    if(!sane) {
        reset(state);
        return;
    }
    state->data = data;
    state->dirty = false;
}

bool murlo_state_save(MurloState* state) {
    if(!state->dirty) return true;
    uint8_t image[MURLO_STATE_SIZE];
    murlo_store_encode(&state->data, image);
    if(!saved_struct_save(MURLO_STATE_PATH, image, sizeof(image), MURLO_STATE_MAGIC, MURLO_STATE_VERSION)) {
        ROVA_LOG_E(TAG, "Failed to save state");
        return false;
    }
    ROVA_LOG_I(TAG, "State saved");
    state->dirty = false;
    return true;
}

void murlo_state_on_deed(MurloState* state, MurloDeed deed, uint64_t now) {
    MurloStoreData& d = state->data;
    rova_check(deed != MurloDeedMAX);
    if(deed == MurloDeedTestLeft) {
        if(d.butthurt < MURLO_BUTTHURT_MAX) d.butthurt++;
        if(d.icounter > 0) d.icounter--;
    } else if(deed == MurloDeedTestRight) {
        // Bypasses the daily limits and the stop at a level's top: 300 becomes 301, which is level
        // 2 at once.
        d.butthurt = 0;
        if(d.icounter < UINT32_MAX) d.icounter++;
    } else if(deed < MurloDeedMAX) {
        const MurloApp app = kDeeds[deed].app;
        // Cannot wrap below zero: loading refuses limits above 20, and the addition below never
        // exceeds this room.
        const uint8_t room = static_cast<uint8_t>(kAppDailyLimit - d.icounter_daily_limit[app]);
        uint32_t points = kDeeds[deed].icounter < room ? kDeeds[deed].icounter : room;
        // While a level-up is pending the counter stands still and the category's limit is not
        // used up, but the points still count towards the mood.
        if(murlo_state_xp_to_levelup(d.icounter) != 0) {
            const uint32_t to_next = murlo_state_xp_to_levelup(d.icounter);
            // At 299 a deed worth 3 adds only 1, to the counter and to the limit alike.
            const uint32_t added = points < to_next ? points : to_next;
            d.icounter += added;
            d.icounter_daily_limit[app] = static_cast<uint8_t>(d.icounter_daily_limit[app] + added);
        }
        const uint32_t old_relief = d.butthurt_daily_limit;
        uint32_t relief = old_relief + points;
        if(relief > MURLO_BUTTHURT_DAILY_MAX) relief = MURLO_BUTTHURT_DAILY_MAX;
        d.butthurt_daily_limit = static_cast<uint8_t>(relief);
        // The largest weight, 10, is less than a block, so one deed enters at most one new block.
        // With 14 already counted, 3 points give 17: the blocks go from 1 to 2 and the mood
        // improves by one step. In a day the steps come at 1, 16, 31 and 46.
        if(blocks(old_relief) != blocks(relief) && d.butthurt > 0) d.butthurt--;
    } else {
        // Values above 35 change neither the timestamp nor dirty.
        return;
    }
    d.timestamp = now;
    state->dirty = true;
    ROVA_LOG_D(TAG, "icounter %lu, butthurt %ld", (unsigned long)d.icounter, (long)d.butthurt);
}

void murlo_state_butthurted(MurloState* state, uint64_t now) {
    if(state->data.butthurt < MURLO_BUTTHURT_MAX) {
        state->data.butthurt++;
        state->data.timestamp = now;
        state->dirty = true;
    }
}

void murlo_state_increase_level(MurloState* state) {
    // Adds a single point whatever the counter, which crosses into the next level only from 300 or
    // 1800.
    if(state->data.icounter < UINT32_MAX) state->data.icounter++;
    state->dirty = true;
}

void murlo_state_clear_limits(MurloState* state) {
    memset(state->data.icounter_daily_limit, 0, sizeof(state->data.icounter_daily_limit));
    state->data.butthurt_daily_limit = 0;
    state->dirty = true;
}

MurloStats murlo_state_get_stats(const MurloState* state) {
    MurloStats stats = {};
    stats.icounter = state->data.icounter;
    // Happy mode only hides the mood: the stored value keeps changing and shows again once the
    // flag is cleared.
    stats.butthurt = (state->data.flags & MURLO_FLAG_HAPPY_MODE) ? 0 : state->data.butthurt;
    stats.timestamp = state->data.timestamp;
    stats.level = murlo_get_level(state->data.icounter);
    stats.level_up_is_pending = murlo_state_xp_to_levelup(state->data.icounter) == 0;
    return stats;
}

uint32_t murlo_ms_to_limits_reset(uint32_t ms_of_day) {
    constexpr uint32_t kHour = 3600000U;
    // At 04:00 this gives one hour, at 06:00 23 hours. Exactly 05:00 gives a full 24 hours, not 0.
    return ms_of_day < 5 * kHour ? 5 * kHour - ms_of_day : 29 * kHour - ms_of_day;
}

} // extern "C"
