// Notification service on virtual time, checked through the board's outputs
// model: what a user would see and hear, and when.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "applications/services/input/input.h"
#include "applications/services/notification/notification_app.h"
#include "applications/services/storage/storage.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/kernel.h"
#include "rova/core/pubsub.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"
#include "targets/host/hal/outputs_host.h"
#include "tests/support/kernel_test_util.h"
#include "tests/support/notification_fixture.h"

namespace {

// One change of one output. The value is in the unit of the outputs log: LED and backlight levels
// from 0 to 255, 0 or 1 for the vibro, tone in hundredths of a hertz (52325 is 523.25 Hz) and
// volume in thousandths (500 is 0.5).
struct Step {
    uint32_t at; // ms after the request
    std::string output;
    int32_t value;
};

// Puts a timeline on one line for failure messages, for example "0:red=255 10:red=0 ".
std::string text(const std::vector<Step>& steps) {
    std::ostringstream out;
    for(const Step& s : steps)
        out << s.at << ":" << s.output << "=" << s.value << " ";
    return out.str();
}

const std::set<std::string> kLed = {"red", "green", "blue"};
// These sets are filters: a change of an output outside the set is dropped, not reported as a
// failure. The backlight is left out here although sequence_success switches it on, so the timing
// tables need not list it.
const std::set<std::string> kFeedback = {"red", "green", "blue", "vibro", "tone"};
const std::set<std::string> kAll = {"red", "green", "blue", "backlight", "vibro", "tone", "volume", "blink", "contrast"};

// Changes since `serial` of the outputs named in `only`, relative to `start`.
std::vector<Step> changes_since(uint64_t serial, uint32_t start, const std::set<std::string>& only) {
    std::vector<Step> steps;
    // The order of the log is kept, also for changes in the same tick, and expect_timeline depends
    // on it. Ticks become offsets from start, so start has to be taken before the first change
    // that is logged.
    for(const HostOutputChange& c : host_outputs_log(serial)) {
        const std::string name = host_output_name(c.output);
        if(only.count(name)) steps.push_back({c.tick - start, name, c.value});
    }
    return steps;
}

// Asking for entries from UINT64_MAX on yields nothing of interest; the call is made for the next
// serial it stores. Passing that to changes_since later leaves out everything logged before this
// point.
uint64_t log_mark() {
    uint64_t next = 0;
    host_outputs_log(UINT64_MAX, &next);
    return next;
}

// Same outputs and values in the same order, each within one tick.
void expect_timeline(const std::vector<Step>& actual, const std::vector<Step>& expected) {
    // The size check has to be an ASSERT, because the loop indexes both vectors with the same i.
    ASSERT_EQ(actual.size(), expected.size()) << "actual:   " << text(actual) << "\nexpected: " << text(expected);
    for(size_t i = 0; i < actual.size(); i++) {
        EXPECT_EQ(actual[i].output, expected[i].output) << i << ": " << text(actual);
        EXPECT_EQ(actual[i].value, expected[i].value) << i << ": " << text(actual);
        // The ticks are unsigned, so they are widened to signed 64 bits before subtracting: 99
        // against 100 gives -1 and passes, where an unsigned difference would wrap to a huge
        // value.
        EXPECT_LE(std::abs(static_cast<int64_t>(actual[i].at) - static_cast<int64_t>(expected[i].at)), 1)
            << i << ": " << text(actual);
    }
}

// One service instance serves all tests, and they reach into its settings and its backlight lock
// count directly. SetUp therefore has to undo whatever the previous test left behind, including
// one that failed halfway.
class NotificationTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ktest::boot({});
        ktest::run([] { app_ = notification_test_start(); });
    }

    // Every test starts dark, quiet, with default settings and no timer.
    void SetUp() override {
        ktest::run([] {
            // The flag lives outside the service, so restoring the default settings would not
            // clear it after the stealth test.
            rova_hal_rtc_reset_flag(RovaHalRtcFlagStealthMode);
            // The kernel lock keeps the service thread from running while its settings are only
            // partly replaced.
            const int32_t lock = rova_kernel_lock();
            notification_settings_default(&app_->settings);
            rova_kernel_restore_lock(lock);
            // With the internal layer cleared first, resetting the colours below cannot uncover a
            // charging colour.
            notification_internal_message_block(app_, &sequence_not_charging);
            notification_message_block(app_, &sequence_reset_rgb);
            notification_message_block(app_, &sequence_display_backlight_off);
            // Each release lowers the count by one, and a test may have left several. The blocking
            // call is needed so that the count is up to date when the loop checks it again.
            while(app_->display_led_lock)
                notification_message_block(app_, &sequence_display_backlight_enforce_auto);
        });
    }

    // Plays `sequence` to its end and returns what changed, from the request on.
    static std::vector<Step> play(const NotificationSequence* sequence, const std::set<std::string>& only,
                                  bool internal = false) {
        std::vector<Step> steps;
        ktest::run([&] {
            // Mark and start tick are taken right before the request, so the steps count from it.
            // Changes after the end of the sequence, such as a delayed backlight off, are not in
            // the result.
            const uint64_t mark = log_mark();
            const uint32_t start = rova_get_tick();
            // Internal sequences drive the lower layer, which shows only where no notification
            // covers it.
            if(internal) {
                notification_internal_message_block(app_, sequence);
            } else {
                notification_message_block(app_, sequence);
            }
            steps = changes_since(mark, start, only);
        });
        return steps;
    }

    static NotificationApp* app_;
};

NotificationApp* NotificationTest::app_ = nullptr;

TEST_F(NotificationTest, FeedbackSequencesKeepTheirTimings) {
    // Expected steps within one tick are listed in the order the service makes them. In the
    // success case the tone moves through 523.25, 659.26, 783.99 and 1046.50 Hz every 50 ms with
    // no silence between, while the vibro stops after the first. The pin fail case has a pause of
    // 250 ms, so its second pulse starts at 350 and ends at 450.
    struct Case {
        const char* name;
        const NotificationSequence* sequence;
        std::vector<Step> expected;
    } cases[] = {
        {"success",
         &sequence_success,
         {{0, "vibro", 1}, {0, "tone", 52325}, {0, "green", 255}, {50, "vibro", 0}, {50, "tone", 65926},
          {100, "tone", 78399}, {150, "tone", 104650}, {200, "tone", 0}, {200, "green", 0}}},
        {"error",
         &sequence_error,
         {{0, "vibro", 1}, {0, "tone", 52325}, {0, "red", 255}, {100, "vibro", 0}, {100, "tone", 0},
          {200, "vibro", 1}, {200, "tone", 52325}, {300, "vibro", 0}, {300, "tone", 0}, {300, "red", 0}}},
        {"single vibro", &sequence_single_vibro, {{0, "vibro", 1}, {100, "vibro", 0}}},
        {"double vibro",
         &sequence_double_vibro,
         {{0, "vibro", 1}, {100, "vibro", 0}, {200, "vibro", 1}, {300, "vibro", 0}}},
        {"short red flash", &sequence_blink_red_10, {{0, "red", 255}, {10, "red", 0}}},
        {"white flash",
         &sequence_blink_white_100,
         {{0, "red", 255}, {0, "green", 255}, {0, "blue", 255}, {100, "red", 0}, {100, "green", 0}, {100, "blue", 0}}},
        {"pin fail",
         &sequence_pin_fail,
         {{0, "vibro", 1}, {0, "red", 255}, {100, "vibro", 0}, {100, "red", 0}, {350, "vibro", 1}, {350, "red", 255},
          {450, "vibro", 0}, {450, "red", 0}}},
        {"empty", &sequence_empty, {}},
    };
    // SetUp does not run between the cases, so each sequence also has to leave the outputs at
    // rest; a leftover would change the timeline of the next case.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_timeline(play(c.sequence, kFeedback), c.expected);
    }
}

TEST_F(NotificationTest, ChargingColourIsTheInternalLayer) {
    // The steps of this test build on each other: every call starts from the colours that the one
    // before it left.
    expect_timeline(play(&sequence_charging, kLed, true), {{0, "red", 255}});
    // A flash over it: a dark gap, the flash, then the charging colour again.
    expect_timeline(play(&sequence_blink_green_10, kLed),
                    {{0, "red", 0}, {100, "green", 255}, {110, "red", 255}, {110, "green", 0}});
    // The new colour is switched on before the old one goes off, and with no dark gap, as no
    // notification is involved.
    expect_timeline(play(&sequence_charged, kLed, true), {{0, "green", 255}, {0, "red", 0}});
    // A notification that stays (do not reset) covers the internal colour until reset.
    expect_timeline(play(&sequence_set_only_red_255, kLed), {{0, "red", 255}, {0, "green", 0}});
    // Both internal changes happen under the covering red, so nothing is logged, but the layer
    // remembers the last one. The reset below then switches the notification's red off and the
    // charging red on.
    expect_timeline(play(&sequence_not_charging, kLed, true), {});
    expect_timeline(play(&sequence_charging, kLed, true), {});
    expect_timeline(play(&sequence_reset_rgb, kLed), {{0, "red", 0}, {0, "red", 255}});
}

TEST_F(NotificationTest, DoNotResetKeepsTheColourUntilReset) {
    expect_timeline(play(&sequence_set_green_255, kLed), {{0, "green", 255}});
    // Playing another sequence does not clear a colour that was kept; only a reset message for
    // that colour does.
    expect_timeline(play(&sequence_empty, kLed), {});
    expect_timeline(play(&sequence_reset_green, kLed), {{0, "green", 0}});
}

TEST_F(NotificationTest, HardwareBlinkStartsAndStops) {
    // No 0 follows in this timeline: the blink goes on after the sequence has ended, until the
    // stop sequence ends it.
    expect_timeline(play(&sequence_blink_start_cyan, {"blink"}), {{0, "blink", 1}, {0, "blink", 6}});
    // The log carries one value per change, so the blink timing is read from the state of the
    // model: 10 ms on in each period of 100 ms.
    const HostOutputsState state = host_outputs_state();
    EXPECT_EQ(state.blink_on_ms, 10);
    EXPECT_EQ(state.blink_period_ms, 100);
    EXPECT_EQ(state.blink_brightness, 255);
    expect_timeline(play(&sequence_blink_stop, {"blink"}), {{0, "blink", 0}});
}

TEST_F(NotificationTest, StealthModeMutesUnlessForced) {
    // SetUp has cleared the flag for this test, and clears it again for the next one.
    ktest::run([] { rova_hal_rtc_set_flag(RovaHalRtcFlagStealthMode); });
    // Vibro and tone are in the filter but not in the expected steps, which is the check that they
    // stay silent. Light is not muted: the backlight and the green LED work as usual.
    expect_timeline(play(&sequence_success, {"vibro", "tone", "green", "backlight"}),
                    {{0, "backlight", 255}, {0, "green", 255}, {200, "green", 0}});
    // The alarm forces its sound and vibration, so both get through stealth mode. Its tone
    // alternates between 2093 and 261.63 Hz every 250 ms.
    const auto alarm = play(&sequence_alarm, {"vibro", "tone"});
    expect_timeline(alarm, {{0, "vibro", 1}, {0, "tone", 209300}, {250, "tone", 26163}, {500, "tone", 209300},
                            {750, "tone", 26163}, {1000, "tone", 0}, {1000, "vibro", 0}});
}

TEST_F(NotificationTest, ForcedSettingsOverrideTheUsersForOneSequence) {
    ktest::run([] {
        const int32_t lock = rova_kernel_lock();
        // Changed in the service's own settings under the lock; the sequences played after this
        // pick them up without a further message.
        app_->settings.vibro_on = false;
        app_->settings.speaker_volume = 0.5f;
        app_->settings.display_brightness = 0.5f;
        rova_kernel_restore_lock(lock);
    });
    // The user's settings: no vibration, half volume, half brightness.
    expect_timeline(play(&sequence_note_c, {"vibro", "volume", "tone"}),
                    {{0, "volume", 500}, {0, "tone", 52325}, {100, "volume", 0}, {100, "tone", 0}});
    // With vibration off by the user, the sequence still plays but changes nothing.
    expect_timeline(play(&sequence_single_vibro, {"vibro"}), {});
    // Half of 255 is 127.5, which is cut to 127.
    expect_timeline(play(&sequence_display_backlight_on, {"backlight"}), {{0, "backlight", 127}});
    // The alarm forces full volume, vibration and brightness; at its end the
    // backlight returns to the user's brightness.
    const auto alarm = play(&sequence_alarm, {"vibro", "volume", "backlight"});
    // Vibro 1 and volume 1000 appear here although the user's settings are vibration off and
    // volume 0.5.
    expect_timeline(alarm, {{0, "vibro", 1}, {0, "backlight", 255}, {0, "volume", 1000}, {250, "backlight", 0},
                            {500, "backlight", 255}, {750, "backlight", 0}, {1000, "volume", 0}, {1000, "vibro", 0}});
}

TEST_F(NotificationTest, BacklightGoesOffAfterTheDelaySinceTheLastKey) {
    std::vector<Step> steps;
    ktest::run([&] {
        RovaPubSub* input = static_cast<RovaPubSub*>(rova_record_open(RECORD_INPUT_EVENTS));
        const uint64_t mark = log_mark();
        const uint32_t start = rova_get_tick();
        // A key event published by the test stands in for a real key press; the service listens to
        // the same record.
        InputEvent event = {};
        event.key = InputKeyOk;
        event.type = InputTypePress;
        rova_pubsub_publish(input, &event);
        rova_delay_ms(20000);
        rova_pubsub_publish(input, &event); // extends to 50 s
        // Runs to 60 s, ten seconds past the expected switch-off. The default delay is 30 s, so
        // without the second press the light would go out at 30 s. That press finds the backlight
        // lit and logs no change of its own.
        rova_delay_ms(40000);
        steps = changes_since(mark, start, {"backlight"});
        rova_record_close(RECORD_INPUT_EVENTS);
    });
    expect_timeline(steps, {{0, "backlight", 255}, {50000, "backlight", 0}});
}

TEST_F(NotificationTest, EnforcedBacklightStaysOnUntilTheLastRelease) {
    // Enforcing is counted. The first request lights the backlight, and the second only raises
    // display_led_lock to 2.
    expect_timeline(play(&sequence_display_backlight_enforce_on, {"backlight"}), {{0, "backlight", 255}});
    expect_timeline(play(&sequence_display_backlight_enforce_on, {"backlight"}), {});
    std::vector<Step> steps;
    ktest::run([&] {
        const uint64_t mark = log_mark();
        const uint32_t start = rova_get_tick();
        // Lights the notification layer on top and starts the 30 s switch-off timer. The release
        // after it lowers the count from 2 to 1.
        notification_message_block(app_, &sequence_display_backlight_on);
        notification_message_block(app_, &sequence_display_backlight_enforce_auto);
        rova_delay_ms(31000); // the timer hands back to the enforced internal layer
        EXPECT_EQ(app_->display_led_lock, 1);
        // The last release, at 31 s, is what turns the light off. The surplus one after it must
        // leave the count at 0, not below.
        notification_message_block(app_, &sequence_display_backlight_enforce_auto);
        // Unbalanced: logged and ignored.
        notification_message_block(app_, &sequence_display_backlight_enforce_auto);
        EXPECT_EQ(app_->display_led_lock, 0);
        steps = changes_since(mark, start, {"backlight"});
    });
    // A single step also shows that the handover at 30 s, from one lit layer to the other, caused
    // no visible change.
    expect_timeline(steps, {{31000, "backlight", 0}});
}

TEST_F(NotificationTest, EndlessDelayGivesWayToTheNextRequest) {
    // The longest delay a message can hold. The green message behind it must never show.
    static const NotificationMessage forever = {NotificationMessageTypeDelay, {.delay = {0xFFFFFFFFU}}};
    static const NotificationSequence stuck = {&message_red_255, &forever, &message_green_255, nullptr};
    std::vector<Step> steps;
    ktest::run([&] {
        const uint64_t mark = log_mark();
        const uint32_t start = rova_get_tick();
        // Sent without waiting, since a blocking call would sit out the endless delay.
        notification_message(app_, &stuck);
        rova_delay_ms(NOTIFICATION_DELAY_PATIENCE_MS + 5000);
        notification_message_block(app_, &sequence_blink_blue_10);
        steps = changes_since(mark, start, kLed);
    });
    // Red is still lit 5 s past the patience time, because a long delay is cut only when another
    // request waits. The next request then takes over at once, and green is missing from the
    // steps. With no internal colour below, blue also starts without the 100 ms gap seen in the
    // charging test.
    const uint32_t cut = NOTIFICATION_DELAY_PATIENCE_MS + 5000;
    expect_timeline(steps, {{0, "red", 255}, {cut, "red", 0}, {cut, "blue", 255}, {cut + 10, "blue", 0}});
}

TEST_F(NotificationTest, LedBrightnessScalesBothLayers) {
    ktest::run([] {
        const int32_t lock = rova_kernel_lock();
        app_->settings.led_brightness = 0.5f;
        rova_kernel_restore_lock(lock);
    });
    // 255 at brightness 0.5 is 127.5, cut to 127.
    expect_timeline(play(&sequence_charging, kLed, true), {{0, "red", 127}});
    expect_timeline(play(&sequence_set_only_blue_255, kLed), {{0, "red", 0}, {0, "blue", 127}});
    ktest::run([] {
        const int32_t lock = rova_kernel_lock();
        app_->settings.led_brightness = 1.0f;
        rova_kernel_restore_lock(lock);
    });
    // Changing the setting does not touch a lit LED; this message applies it. Without
    // message_do_not_reset the sequence would switch the blue off at its end.
    static const NotificationSequence reapply = {&message_led_brightness_setting_apply, &message_do_not_reset, nullptr};
    expect_timeline(play(&reapply, kLed), {{0, "blue", 255}});
    // The red below is rescaled too but stays covered. The reset in the next line brings it up at
    // 255, not at the earlier 127.
    expect_timeline(play(&reapply, kLed, true), {});
    expect_timeline(play(&sequence_reset_rgb, kLed), {{0, "blue", 0}, {0, "red", 255}});
}

TEST(NotificationNotes, FrequencyFromName) {
    // A valid name is a letter from a to g in either case, an optional s for sharp and an octave
    // from 0 to 8. Everything else gives 0: h is no note, octave 9 is out of range, a missing
    // octave, a double sharp, a negative octave and a reversed order are refused.
    struct {
        const char* name;
        float hz;
    } cases[] = {
        {"a4", 440.00f}, {"A4", 440.00f}, {"c0", 16.35f}, {"b8", 7902.13f}, {"CS5", 554.37f}, {"as3", 233.08f},
        {"h4", 0}, {"c9", 0}, {"c", 0}, {"", 0}, {"css4", 0}, {"c-1", 0}, {"4a", 0},
    };
    for(const auto& c : cases) {
        EXPECT_FLOAT_EQ(notification_messages_notes_frequency_from_name(c.name), c.hz) << c.name;
    }
    // The predefined note messages have to agree with the frequencies computed from the names.
    EXPECT_FLOAT_EQ(message_note_a4.data.sound.frequency, 440.0f);
    EXPECT_FLOAT_EQ(message_note_c0.data.sound.frequency, 16.35f);
    EXPECT_FLOAT_EQ(message_note_b8.data.sound.frequency, 7902.13f);
}

// ---- settings file --------------------------------------------------------------------

struct Image {
    // The array is wrapped in a struct so that an image can be returned and copied by value.
    uint8_t bytes[NOTIFICATION_SETTINGS_SIZE];
};

// version 2, display 0.25, led 0.5, volume 0.75, 15000 ms, contrast -3, vibro off
Image good_image() {
    // Numbers are little-endian: 00 00 80 3E is the float 0x3E800000 = 0.25, 98 3A 00 00 is 0x3A98
    // = 15000 and FD is -3 as a signed byte. The fields start at 0 (version), 4, 8, 12 (the
    // floats), 16 (delay), 20 (contrast) and 21 (vibro); the tests below patch these offsets.
    return Image{{2, 0, 0, 0, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x40, 0x3F,
                  0x98, 0x3A, 0x00, 0x00, 0xFD, 0x00, 0x00, 0x00}};
}

TEST_F(NotificationTest, SettingsImageKnownBytesDecodeAndEncodeBack) {
  ktest::run([] {
    const Image image = good_image();
    NotificationSettings settings;
    ASSERT_EQ(notification_settings_decode(image.bytes, &settings), 0);
    EXPECT_FLOAT_EQ(settings.display_brightness, 0.25f);
    EXPECT_FLOAT_EQ(settings.led_brightness, 0.5f);
    EXPECT_FLOAT_EQ(settings.speaker_volume, 0.75f);
    EXPECT_EQ(settings.display_off_delay_ms, 15000U);
    EXPECT_EQ(settings.contrast, -3);
    EXPECT_FALSE(settings.vibro_on);
    // Left uninitialised, so the comparison also requires encode to write the unused bytes, as
    // zeros.
    Image again;
    notification_settings_encode(&settings, again.bytes);
    EXPECT_EQ(0, memcmp(again.bytes, image.bytes, sizeof(image.bytes)));
  });
}

TEST_F(NotificationTest, SettingsImageBadFieldsFallBackToDefaults) {
  ktest::run([] {
    // Each case damages one field. The byte patterns are a NaN, -1.0, 2.0 and infinity for the
    // floats, then both ends of the delay range, as neither 0 nor 0xFFFFFFFF is accepted, and a
    // vibro byte that is neither 0 nor 1.
    struct Case {
        const char* what;
        size_t offset;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"NaN brightness", 4, {0x00, 0x00, 0xC0, 0x7F}},
        {"negative led brightness", 8, {0x00, 0x00, 0x80, 0xBF}},
        {"volume above one", 12, {0x00, 0x00, 0x00, 0x40}},
        {"infinite volume", 12, {0x00, 0x00, 0x80, 0x7F}},
        {"endless backlight delay", 16, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"zero backlight delay", 16, {0, 0, 0, 0}},
        {"vibro not a bool", 21, {7}},
    };
    NotificationSettings defaults;
    notification_settings_default(&defaults);
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = good_image();
        memcpy(image.bytes + c.offset, c.bytes.data(), c.bytes.size());
        NotificationSettings settings;
        // Decode returned 0 for the intact image. Here, with one field replaced, it returns 1, and
        // an image of another version gives -1.
        EXPECT_EQ(notification_settings_decode(image.bytes, &settings), 1);
        // The bad field has its default, the good ones their values.
        const bool display = c.offset == 4, led = c.offset == 8, volume = c.offset == 12, delay = c.offset == 16;
        EXPECT_FLOAT_EQ(settings.display_brightness, display ? defaults.display_brightness : 0.25f);
        EXPECT_FLOAT_EQ(settings.led_brightness, led ? defaults.led_brightness : 0.5f);
        EXPECT_FLOAT_EQ(settings.speaker_volume, volume ? defaults.speaker_volume : 0.75f);
        EXPECT_EQ(settings.display_off_delay_ms, delay ? defaults.display_off_delay_ms : 15000U);
        EXPECT_EQ(settings.vibro_on, c.offset == 21 ? defaults.vibro_on : false);
    }
    Image other_version = good_image();
    other_version.bytes[0] = 1;
    // Starts from the defaults, whose delay of 30000 differs from the 15000 in the image, so a
    // field copied before the version check would show.
    NotificationSettings untouched = defaults;
    EXPECT_EQ(notification_settings_decode(other_version.bytes, &untouched), -1);
    EXPECT_EQ(untouched.display_off_delay_ms, defaults.display_off_delay_ms);
  });
}

// Takes the size separately so that a test can write only the start of an image.
void write_settings_file(const void* data, size_t size) {
    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, NOTIFICATION_SETTINGS_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS));
    ASSERT_EQ(storage_file_write(file, data, size), size);
    storage_file_close(file);
    storage_file_free(file);
    rova_record_close(RECORD_STORAGE);
}

std::vector<uint8_t> read_settings_file() {
    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    // More than the 24 bytes of an image, so extra bytes at the end of the file make the
    // comparison fail. A file that cannot be opened gives an empty vector.
    std::vector<uint8_t> bytes(64);
    size_t read = 0;
    if(storage_file_open(file, NOTIFICATION_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        read = storage_file_read(file, bytes.data(), bytes.size());
    }
    storage_file_close(file);
    storage_file_free(file);
    rova_record_close(RECORD_STORAGE);
    bytes.resize(read);
    return bytes;
}

// A card mount reloads the file, as the card may carry other settings.
void announce_card_mount() {
    // Only posts the event and does not wait for the reload; callers follow it with settings_now,
    // which does.
    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    StorageEvent event = {StorageEventTypeCardMount};
    rova_pubsub_publish(storage_get_pubsub(storage), &event);
    rova_record_close(RECORD_STORAGE);
}

// Returns a copy taken under the lock, so the checks work on one consistent set of values while
// the service runs on.
NotificationSettings settings_now(NotificationApp* app) {
    // A save waits for the queue ahead of it: the reload has run by then.
    notification_message_block(app, &sequence_empty);
    const int32_t lock = rova_kernel_lock();
    const NotificationSettings settings = app->settings;
    rova_kernel_restore_lock(lock);
    return settings;
}

TEST_F(NotificationTest, SettingsFileReloadsOnCardMountAndSurvivesDamage) {
    ktest::run([] {
        // The stages below depend on each other: whenever a load is refused, the expected values
        // are those of the stage before.
        const Image good = good_image();
        write_settings_file(good.bytes, sizeof(good.bytes));
        announce_card_mount();
        NotificationSettings settings = settings_now(app_);
        EXPECT_FLOAT_EQ(settings.speaker_volume, 0.75f);
        EXPECT_EQ(settings.display_off_delay_ms, 15000U);

        // Another version: a mismatch, the settings in effect stay, the file too.
        Image other = good_image();
        other.bytes[0] = 1;
        other.bytes[12 + 3] = 0x3E; // volume 0.1875 if it were read
        write_settings_file(other.bytes, sizeof(other.bytes));
        announce_card_mount();
        EXPECT_FLOAT_EQ(settings_now(app_).speaker_volume, 0.75f);
        // The file is byte for byte what the test wrote, so a refused version is not overwritten
        // with the current settings.
        EXPECT_EQ(read_settings_file(), std::vector<uint8_t>(other.bytes, other.bytes + sizeof(other.bytes)));

        // Damaged fields load as defaults and the service keeps working.
        Image damaged = good_image();
        // Covers bytes 4 to 19: the three floats become NaN and the delay 0xFFFFFFFF. Contrast at
        // byte 20 is untouched, which is why -3 is still expected.
        memset(damaged.bytes + 4, 0xFF, 16);
        write_settings_file(damaged.bytes, sizeof(damaged.bytes));
        announce_card_mount();
        settings = settings_now(app_);
        EXPECT_FLOAT_EQ(settings.display_brightness, 1.0f);
        EXPECT_EQ(settings.display_off_delay_ms, 30000U);
        EXPECT_EQ(settings.contrast, -3);

        // Short file: load fails, the settings in effect stay.
        write_settings_file(good.bytes, 10);
        announce_card_mount();
        EXPECT_EQ(settings_now(app_).display_off_delay_ms, 30000U);

        // Saving writes the 24-byte image of what is in effect.
        const int32_t lock = rova_kernel_lock();
        // Clears the settings before decoding, so that no value of an earlier stage can end up in
        // the saved file.
        app_->settings = NotificationSettings{};
        notification_settings_decode(good.bytes, &app_->settings);
        rova_kernel_restore_lock(lock);
        notification_message_save_settings(app_);
        // Read straight after the call, so saving has to be finished when it returns.
        EXPECT_EQ(read_settings_file(), std::vector<uint8_t>(good.bytes, good.bytes + sizeof(good.bytes)));
    });
}

} // namespace

namespace {

// The storage service signals a mount on the LED through this service.
TEST_F(NotificationTest, CardMountFlashesGreenThreeTimes) {
    std::vector<Step> steps;
    ktest::run([&] {
        Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
        // The card is taken out first, so that the mount below really happens and signals. A
        // failed ASSERT in here leaves only the lambda; steps then stays empty and the size check
        // further down fails.
        ASSERT_EQ(storage_sd_unmount(storage), FSE_OK);
        const uint64_t mark = log_mark();
        const uint32_t start = rova_get_tick();
        ASSERT_EQ(storage_sd_mount(storage), FSE_OK);
        // The flashes may still be playing when the mount call returns, so they get a second to
        // finish and reach the log.
        rova_delay_ms(1000);
        steps = changes_since(mark, start, kLed);
        rova_record_close(RECORD_STORAGE);
    });
    // Magenta while mounting, off, then three green flashes of 50 ms.
    ASSERT_GE(steps.size(), 4U) << text(steps);
    // How long the mount takes is not fixed, so the times of these first four steps are set to 0
    // and only their order and values are checked.
    std::vector<Step> wait(steps.begin(), steps.begin() + 4);
    for(Step& s : wait)
        s.at = 0;
    expect_timeline(wait, {{0, "red", 255}, {0, "blue", 255}, {0, "red", 0}, {0, "blue", 0}});
    std::vector<Step> flashes(steps.begin() + 4, steps.end());
    ASSERT_FALSE(flashes.empty()) << text(steps);
    // The flashes are timed from the first one, again because the mount time before them varies.
    // Every remaining step is in this list, so a fourth flash or a stray colour would fail the
    // size check.
    const uint32_t first = flashes.front().at;
    for(Step& s : flashes)
        s.at -= first;
    expect_timeline(flashes, {{0, "green", 255}, {50, "green", 0}, {100, "green", 255}, {150, "green", 0},
                              {200, "green", 255}, {250, "green", 0}});
}

} // namespace
