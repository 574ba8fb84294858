// Pet state and service on virtual time: deeds, limits, mood, levels and the
// state file.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "applications/services/murlo/murlo.h"
#include "applications/services/murlo/murlo_state.h"
#include "applications/services/storage/storage.h"
#include "rova/core/kernel.h"
#include "rova/core/pubsub.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"
#include "tests/support/kernel_test_util.h"
#include "tests/support/storage_fixture.h"

namespace {

// State tests run on a MurloState of their own and never reach the service thread. The kernel is
// booted once for the suite, and each test passes its body to ktest::run.
class MurloStateTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ktest::boot({});
    }
};

// Zeroing all of the state, not just its data part, gives every test the same start: no points,
// mood 0 and empty daily counts.
MurloState blank() {
    MurloState state;
    memset(&state, 0, sizeof(state));
    return state;
}

TEST_F(MurloStateTest, CategoryLimitCapsTheDay) {
    ktest::run([] {
        // One win is worth 10 points, as the last step shows (23 to 33), so ten wins would give
        // 100. The category stops at 20, which the first two wins already fill.
        MurloState state = blank();
        for(int i = 0; i < 10; i++)
            murlo_state_on_deed(&state, MurloDeedPluginGameWin, 1);
        EXPECT_EQ(state.data.icounter, 20U);
        // Another category still earns.
        murlo_state_on_deed(&state, MurloDeedNfcSave, 2);
        // The Nfc deed adds its 3 points although the game category is full, because each category
        // has its own daily count. The third argument ends up as the state's timestamp, here the 2
        // of this latest deed.
        EXPECT_EQ(state.data.icounter, 23U);
        EXPECT_EQ(state.data.timestamp, 2U);
        murlo_state_clear_limits(&state);
        murlo_state_on_deed(&state, MurloDeedPluginGameWin, 3);
        EXPECT_EQ(state.data.icounter, 33U);
    });
}

TEST_F(MurloStateTest, LevelUpWaitsForTheLevelEvent) {
    ktest::run([] {
        MurloState state = blank();
        // One point below the level 1 threshold. The deed brings the counter to exactly 300, and
        // from then on deeds earn nothing until the level is raised.
        state.data.icounter = 299;
        murlo_state_on_deed(&state, MurloDeedSubGhzSave, 1);
        EXPECT_EQ(state.data.icounter, 300U);
        EXPECT_TRUE(murlo_state_get_stats(&state).level_up_is_pending);
        murlo_state_on_deed(&state, MurloDeedRfidSave, 1);
        EXPECT_EQ(state.data.icounter, 300U);
        // Raising the level moves the counter from 300 to 301, the first value of level 2. The
        // IrSave after it is worth 3, which gives 304.
        murlo_state_increase_level(&state);
        EXPECT_EQ(murlo_state_get_stats(&state).level, 2);
        murlo_state_on_deed(&state, MurloDeedIrSave, 1);
        EXPECT_EQ(state.data.icounter, 304U);
    });
}

TEST(MurloLevels, Thresholds) {
    // A threshold value still belongs to the lower level: 300 is level 1 with 0 to go, and 301 is
    // level 2. Points above the last level-up count from that first value, so 1800 gives 1800 -
    // 301 = 1499 and 5000 gives 5000 - 1801 = 3199. Level 3 has no further threshold, so its
    // distance runs up to UINT32_MAX.
    struct {
        uint32_t icounter;
        uint8_t level;
        uint32_t to_next, above_last;
    } cases[] = {
        {0, 1, 300, 0},       {299, 1, 1, 299},    {300, 1, 0, 300},          {301, 2, 1499, 0},
        {1800, 2, 0, 1499},   {1801, 3, UINT32_MAX - 1801, 0}, {5000, 3, UINT32_MAX - 5000, 3199},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(murlo_get_level(c.icounter), c.level) << c.icounter;
        EXPECT_EQ(murlo_state_xp_to_levelup(c.icounter), c.to_next) << c.icounter;
        EXPECT_EQ(murlo_state_xp_above_last_levelup(c.icounter), c.above_last) << c.icounter;
    }
}

TEST_F(MurloStateTest, MoodImprovesAtMostFourStepsADay) {
    ktest::run([] {
        MurloState state = blank();
        // Mood improves when the day count enters a new block of 15, starting at 1, 16, 31 and 46.
        // From 5, four such steps lead to 1, however many deeds follow.
        state.data.butthurt = 5;
        murlo_state_on_deed(&state, MurloDeedNfcRead, 1); // day count 0 -> 1
        EXPECT_EQ(state.data.butthurt, 4);
        // Placed just below the second block, so that a single deed worth 3 crosses into it at 16.
        state.data.butthurt_daily_limit = 14;
        murlo_state_on_deed(&state, MurloDeedIrSave, 1); // 14 -> 17
        EXPECT_EQ(state.data.butthurt, 3);
        // The modulo cycles through the deed values below MurloDeedMAX, which pushes the day count
        // through the two remaining blocks and up to its cap.
        for(int i = 0; i < 40; i++)
            murlo_state_on_deed(&state, static_cast<MurloDeed>(i % MurloDeedMAX), 1);
        EXPECT_EQ(state.data.butthurt_daily_limit, MURLO_BUTTHURT_DAILY_MAX);
        EXPECT_EQ(state.data.butthurt, 1); // blocks 31 and 46 each took one step
        // More calls than the scale has room for: the mood has to stop at MURLO_BUTTHURT_MAX and
        // not run past it.
        for(int i = 0; i < 20; i++)
            murlo_state_butthurted(&state, 9);
        EXPECT_EQ(state.data.butthurt, MURLO_BUTTHURT_MAX);
        // This deed sets the mood straight to 0, even from the worst mood and with the day count
        // already at its cap. The service tests use it to start from a known mood.
        murlo_state_on_deed(&state, MurloDeedTestRight, 9);
        EXPECT_EQ(state.data.butthurt, 0);
    });
}

// Pins the stored layout: bytes 0 to 6 hold the category counts, 7 the mood count, 8 the flags, 12
// the counter, 16 the mood and 24 the timestamp, with multi-byte values little-endian. The service
// tests below patch payloads at these offsets, so a layout change has to be carried over to them.
TEST(MurloStore, ByteLayout) {
    MurloStoreData data = {};
    for(uint8_t i = 0; i < MurloAppMAX; i++)
        data.icounter_daily_limit[i] = static_cast<uint8_t>(i + 1);
    data.butthurt_daily_limit = 46;
    data.flags = 1;
    data.icounter = 0x01020304;
    data.butthurt = 14;
    data.timestamp = 0x1122334455667788ULL;
    uint8_t image[MURLO_STATE_SIZE];
    murlo_store_encode(&data, image);
    const uint8_t expected[MURLO_STATE_SIZE] = {1, 2, 3, 4, 5, 6, 7, 46, 1, 0, 0, 0, 4, 3, 2, 1,
                                                14, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(0, memcmp(image, expected, sizeof(expected)));
    MurloStoreData back = {};
    murlo_store_decode(expected, &back);
    // Compared field by field, since a memcmp over the whole struct would also compare any padding
    // bytes.
    EXPECT_EQ(0, memcmp(&back.icounter_daily_limit, &data.icounter_daily_limit, MurloAppMAX));
    EXPECT_EQ(back.icounter, data.icounter);
    EXPECT_EQ(back.butthurt, data.butthurt);
    EXPECT_EQ(back.timestamp, data.timestamp);
    EXPECT_EQ(back.flags, 1U);
}

TEST(MurloLimits, ResetAlignsToFiveInTheMorning) {
    // One hour in milliseconds. The result is the time left until the next 05:00: from 06:00 that
    // is 23 hours, and at exactly 05:00 it is a whole day, not 0.
    constexpr uint32_t h = 3600000U;
    EXPECT_EQ(murlo_ms_to_limits_reset(4 * h), 1 * h);
    EXPECT_EQ(murlo_ms_to_limits_reset(6 * h), 23 * h);
    EXPECT_EQ(murlo_ms_to_limits_reset(5 * h), 24 * h);
    EXPECT_EQ(murlo_ms_to_limits_reset(0), 5 * h);
}

// ---- the service ------------------------------------------------------------------------

std::vector<uint8_t> read_file(const char* path) {
    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    // Larger than the 40 bytes of a state file, so a file that is too long shows up in the
    // callers' size checks instead of being cut to fit.
    std::vector<uint8_t> bytes(128);
    size_t read = 0;
    // If the open fails, read stays 0 and the caller gets an empty vector, which its size check
    // reports.
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) read = storage_file_read(file, bytes.data(), bytes.size());
    storage_file_close(file);
    storage_file_free(file);
    rova_record_close(RECORD_STORAGE);
    bytes.resize(read);
    return bytes;
}

// Returns void because the ASSERT macros need that; a failed one leaves this helper only, not the
// calling test. The short file case relies on the old content being dropped when the file is
// created again.
void write_file(const char* path, const std::vector<uint8_t>& bytes) {
    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
    ASSERT_EQ(storage_file_write(file, bytes.data(), bytes.size()), bytes.size());
    storage_file_close(file);
    storage_file_free(file);
    rova_record_close(RECORD_STORAGE);
}

// Makes the service load its file again by posting the event of a card mount. Publishing does not
// wait for the load, so without the closing stats request a caller could still see the old state.
void reload(Murlo* murlo) {
    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    StorageEvent event = {StorageEventTypeCardMount};
    rova_pubsub_publish(storage_get_pubsub(storage), &event);
    rova_record_close(RECORD_STORAGE);
    murlo_stats(murlo); // the reload is ahead of it in the queue
}

// Header (magic 0xD0, version 1, payload byte sum, flags 0, timestamp 0) and payload.
std::vector<uint8_t> state_file(const uint8_t payload[MURLO_STATE_SIZE]) {
    // The sum wraps at 256 and covers the payload only. A payload whose single non-zero byte is 50
    // gets checksum 50.
    uint8_t sum = 0;
    for(size_t i = 0; i < MURLO_STATE_SIZE; i++)
        sum = static_cast<uint8_t>(sum + payload[i]);
    std::vector<uint8_t> file(8 + MURLO_STATE_SIZE, 0);
    file[0] = 0xD0;
    file[1] = 1;
    file[2] = sum;
    for(size_t i = 0; i < MURLO_STATE_SIZE; i++)
        file[8 + i] = payload[i];
    return file;
}

// All tests here share one running service, so points, mood and daily counts carry over from one
// test to the next. A test either compares with a value it read first or loads a file of its own.
class MurloServiceTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ktest::boot({});
        ktest::run([] {
            storage_test_start();
            // The service is started only if its record is not there yet, so a process that
            // already runs one does not get a second.
            if(!rova_record_exists(RECORD_MURLO)) {
                rova_thread_start(rova_thread_alloc_service("MurloSrv", 2048, murlo_srv, nullptr));
            }
            murlo_ = static_cast<Murlo*>(rova_record_open(RECORD_MURLO));
        });
    }
    static Murlo* murlo_;
};

Murlo* MurloServiceTest::murlo_ = nullptr;

TEST_F(MurloServiceTest, DeedsFlushAfterThirtySecondsAndReloadTheSame) {
    ktest::run([] {
        const uint32_t before = murlo_stats(murlo_).icounter;
        // Worth 3 and 1 points, together the 4 expected below. The 31 seconds of virtual time then
        // pass the 30 second flush delay by one second.
        murlo_deed(MurloDeedIrSave);
        murlo_deed(MurloDeedIrSend);
        EXPECT_EQ(murlo_stats(murlo_).icounter, before + 4);
        rova_delay_ms(31000);
        const std::vector<uint8_t> file = read_file(MURLO_STATE_PATH);
        ASSERT_EQ(file.size(), 8U + MURLO_STATE_SIZE);
        EXPECT_EQ(file[0], 0xD0);
        EXPECT_EQ(file[1], 1);
        MurloStoreData stored;
        murlo_store_decode(file.data() + 8, &stored);
        EXPECT_EQ(stored.icounter, before + 4);
        // An absolute count, unlike the counter above: it holds only if no Ir points were earned
        // earlier in the same day of the service.
        EXPECT_EQ(stored.icounter_daily_limit[MurloAppIr], 4);
        reload(murlo_);
        EXPECT_EQ(murlo_stats(murlo_).icounter, before + 4);
    });
}

TEST_F(MurloServiceTest, FortyEightIdleHoursWorsenTheMoodOneStep) {
    ktest::run([] {
        murlo_deed(MurloDeedTestRight); // mood 0, timer restarted
        EXPECT_EQ(murlo_stats(murlo_).butthurt, 0);
        rova_delay_ms(47U * 3600U * 1000U);
        EXPECT_EQ(murlo_stats(murlo_).butthurt, 0);
        // 47 + 2 = 49 hours since the deed, one past the 48 hour limit, so exactly one step is
        // due.
        rova_delay_ms(2U * 3600U * 1000U);
        EXPECT_EQ(murlo_stats(murlo_).butthurt, 1);
        // Happy mode reports a happy pet and keeps the stored mood.
        MurloSettings happy = {true};
        murlo_set_settings(murlo_, &happy);
        EXPECT_EQ(murlo_stats(murlo_).butthurt, 0);
        MurloSettings read = {false};
        murlo_get_settings(murlo_, &read);
        EXPECT_TRUE(read.happy_mode);
        // Mood 1 reappears once the mode is off. Switching it off also keeps later tests from
        // reading a masked 0.
        happy.happy_mode = false;
        murlo_set_settings(murlo_, &happy);
        EXPECT_EQ(murlo_stats(murlo_).butthurt, 1);
    });
}

TEST_F(MurloServiceTest, DamagedStateFilesResetToBlank) {
    uint8_t payload[MURLO_STATE_SIZE] = {};
    payload[12] = 50; // icounter 50
    std::vector<uint8_t> good = state_file(payload);
    std::vector<uint8_t> bad_sum = good;
    // Flips one bit of the sum, 50 to 51, and leaves the payload intact.
    bad_sum[2] ^= 1;
    std::vector<uint8_t> bad_version = good;
    bad_version[1] = 2;
    std::vector<uint8_t> short_file(good.begin(), good.end() - 4);
    // The counter stays 50, so state_file computes a matching sum of 65 and only the mood value
    // can cause the rejection.
    payload[16] = 15; // butthurt 15
    std::vector<uint8_t> bad_mood = state_file(payload);
    struct {
        const char* what;
        std::vector<uint8_t> file;
    } cases[] = {
        {"checksum", bad_sum}, {"version", bad_version}, {"size", short_file}, {"mood 15", bad_mood},
    };
    ktest::run([&] {
        write_file(MURLO_STATE_PATH, good);
        reload(murlo_);
        // Proves that the good file loads, so a 0 in the loop below can come only from a reset.
        ASSERT_EQ(murlo_stats(murlo_).icounter, 50U);
        for(const auto& c : cases) {
            SCOPED_TRACE(c.what);
            write_file(MURLO_STATE_PATH, c.file);
            reload(murlo_);
            const MurloStats stats = murlo_stats(murlo_);
            EXPECT_EQ(stats.icounter, 0U);
            EXPECT_EQ(stats.butthurt, 0);
            // The blank state is written back.
            const std::vector<uint8_t> file = read_file(MURLO_STATE_PATH);
            ASSERT_EQ(file.size(), 8U + MURLO_STATE_SIZE);
            EXPECT_EQ(file[1], 1);
            EXPECT_EQ(file[8 + 12], 0);
            // Brings the counter back to 50 before the next case, which would otherwise start from
            // 0 and pass without any reset.
            write_file(MURLO_STATE_PATH, good);
            reload(murlo_);
            EXPECT_EQ(murlo_stats(murlo_).icounter, 50U);
        }
    });
}

TEST_F(MurloServiceTest, TimestampInTheFutureAgesNormally) {
    uint8_t payload[MURLO_STATE_SIZE] = {};
    payload[16] = 3; // butthurt 3
    // Sets all eight timestamp bytes, which makes it UINT64_MAX.
    memset(payload + 24, 0xFF, 8); // the clock was set back past it
    ktest::run([&] {
        write_file(MURLO_STATE_PATH, state_file(payload));
        reload(murlo_);
        EXPECT_EQ(murlo_stats(murlo_).butthurt, 3);
        rova_delay_ms(48U * 3600U * 1000U + 1000U);
        const MurloStats stats = murlo_stats(murlo_);
        EXPECT_EQ(stats.butthurt, 4);
        // The mood step has replaced the stored timestamp with a real one.
        EXPECT_LT(stats.timestamp, UINT64_MAX);
        // The first point of a day enters the first mood block, so the mood goes back from 4 to 3.
        murlo_deed(MurloDeedNfcRead);
        EXPECT_EQ(murlo_stats(murlo_).butthurt, 3);
    });
}

} // namespace
