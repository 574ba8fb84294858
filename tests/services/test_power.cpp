// Power service on virtual time over the simulated battery: events, the
// charging LED, OTG, a failing gauge and the low-battery countdown, each at
// the tick it must happen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "applications/services/gui/canvas_i.h"
#include "applications/services/gui/gui_i.h"
#include "applications/services/gui/view_i.h"
#include "applications/services/power/power.h"
#include "applications/services/power/views/power_off.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/kernel.h"
#include "rova/core/pubsub.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/outputs_host.h"
#include "targets/host/hal/power_host.h"
#include "tests/support/kernel_test_util.h"
#include "tests/support/notification_fixture.h"

namespace {

// One received event. The tick is taken at delivery, so tests can check when something happened as
// well as what. The level is read by the tests only for PowerEventTypeBatteryLevelChanged.
struct Seen {
    PowerEventType type;
    uint8_t level;
    uint32_t tick;
};

// Global because the one subscription made in SetUpTestSuite feeds it through every test; SetUp
// clears it.
std::vector<Seen> g_events;

// Copies what the tests need out of the message and keeps no pointer to it.
void on_event(const void* message, void* context) {
    (void)context;
    const PowerEvent* event = static_cast<const PowerEvent*>(message);
    g_events.push_back({event->type, event->data.battery_level, rova_get_tick()});
}

// Filters without reordering, so element [0] is the earliest event of that type and back() the
// latest. The result is a copy and doesn't change when more events arrive.
std::vector<Seen> of_type(PowerEventType type) {
    std::vector<Seen> out;
    for(const Seen& seen : g_events)
        if(seen.type == type) out.push_back(seen);
    return out;
}

// The three channels as one string, "255,0,0" for full red, so a failed comparison prints the
// whole colour at once.
std::string led() {
    const HostOutputsState s = host_outputs_state();
    return std::to_string(s.red) + "," + std::to_string(s.green) + "," + std::to_string(s.blue);
}

// Boots the kernel and starts one power service for the whole suite, so state carries over from
// test to test. SetUp must therefore bring the battery, OTG and the warning switch back to a known
// start.
class PowerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ktest::boot({});
        ktest::run([] {
            notification_test_start();
            gui_ = static_cast<Gui*>(rova_record_open(RECORD_GUI));
            rova_thread_start(rova_thread_alloc_service("PowerSrv", 1024, power_srv, nullptr));
            power_ = static_cast<Power*>(rova_record_open(RECORD_POWER));
            subscription_ = rova_pubsub_subscribe(power_get_pubsub(power_), on_event, nullptr);
        });
    }

    // The service outlives the suite: stop recording before the events'
    // vector is destroyed at exit.
    static void TearDownTestSuite() {
        ktest::run([] { rova_pubsub_unsubscribe(power_get_pubsub(power_), subscription_); });
    }

    // Each test starts full on USB, after the service has seen it.
    void SetUp() override {
        host_power_reset_battery();
        ktest::run([] {
            if(power_is_otg_enabled(power_)) power_enable_otg(power_, false);
            power_enable_low_battery_level_notification(power_, true);
            // Two seconds cover at least one of the service's one-second ticks, so it has read the
            // reset battery before the test body starts.
            rova_delay_ms(2000);
            // Cleared only after the wait: the reset itself may cause events, such as a level jump
            // from the last test's battery.
            g_events.clear();
        });
    }

    // The warning in front of everything, as the GUI would draw it.
    static bool warning_shown() {
        // Any enabled view port on the fullscreen layer counts as the warning; whose it is isn't
        // checked. A second fullscreen view port in this suite would make this answer true as
        // well.
        GuiViewPortArray& layer = gui_->layers[GuiLayerFullscreen];
        for(size_t i = 0; i < layer.count; i++)
            if(view_port_is_enabled(layer.items[i])) return true;
        return false;
    }

    // The screen shows the warning with `seconds` left: the same frame as
    // the view drawn on its own.
    static testing::AssertionResult shows_countdown(uint32_t seconds) {
        if(!warning_shown()) return testing::AssertionFailure() << "no warning on screen";
        // Brings the GUI's canvas up to date first; otherwise the comparison could see an earlier
        // second.
        gui_redraw(gui_);
        PowerOffView* expected = power_off_view_alloc();
        power_off_view_set_time_left(expected, seconds);
        Canvas* canvas = canvas_init();
        view_draw(power_off_view_get_view(expected), canvas);
        // Compares the whole frame buffer, so any extra pixel on the screen fails the check, not
        // just a wrong number.
        const bool same = memcmp(canvas_get_buffer(canvas), canvas_get_buffer(gui_->canvas), canvas_get_buffer_size(canvas)) == 0;
        // The comparison is already stored in `same`, so both objects are released whichever
        // result is returned.
        canvas_free(canvas);
        power_off_view_free(expected);
        if(!same) return testing::AssertionFailure() << "the screen is not the warning at " << seconds << " s";
        return testing::AssertionSuccess();
    }

    // Sends a complete short key press, in the order press, short, release, straight into the GUI.
    static void press(InputKey key) {
        for(InputType type : {InputTypePress, InputTypeShort, InputTypeRelease}) {
            InputEvent event{};
            event.key = key;
            event.type = type;
            gui_input(gui_, &event);
        }
    }

    // Up to a tick and a bit, stopping right after the tick that shows the warning.
    static void wait_for_warning() {
        // Steps of 1 ms end the wait within a millisecond of the tick that shows the warning,
        // which fixes the phase for later delays: 500 ms more is the middle between two ticks. It
        // gives up silently after 1100 ms, so callers must check the screen themselves.
        for(int ms = 0; ms < 1100 && !warning_shown(); ms++) rova_delay_ms(1);
    }

    // Empties the battery without USB and waits for the first tick that sees it.
    static void exhaust() {
        host_power_set_usb(false);
        host_power_set_charge(0);
        wait_for_warning();
    }

    // Charging again ends the condition at the next tick (half a tick later).
    static void recover() {
        // The charge stays close to zero here; USB power alone is enough to end the condition.
        host_power_set_usb(true);
        rova_delay_ms(1500);
    }

    // For a death test: empties the battery, answers the warning (Back stands
    // for no answer) and prints "still on" `alive_ms` after the answer; a
    // power-off ends the process, else it ends with status 9.
    static void exhaust_and_answer(InputKey answer, uint32_t alive_ms) {
        ktest::run([answer, alive_ms] {
            exhaust();
            if(answer != InputKeyBack) press(answer);
            rova_delay_ms(alive_ms);
            // The text that the death test looks for. A power-off before this point leaves it
            // unprinted and fails the match.
            fprintf(stderr, "still on\n");
            // The power-off has to fall inside these three seconds. If it comes later, the process
            // ends with status 9 and the exit code check fails.
            rova_delay_ms(3000);
            fprintf(stderr, "never switched off\n");
            _exit(9);
        });
    }

    // Static because they are set once in SetUpTestSuite, while gtest makes a new fixture object
    // for each test.
    static Power* power_;
    static Gui* gui_;
    static RovaPubSubSubscription* subscription_;
};

Power* PowerTest::power_ = nullptr;
Gui* PowerTest::gui_ = nullptr;
RovaPubSubSubscription* PowerTest::subscription_ = nullptr;

TEST_F(PowerTest, PluggingInAtHalfChargesToFullWithEveryLevelAndTheColours) {
    ktest::run([] {
        host_power_set_usb(false);
        // Half a percent above 50, so the first new level, 51, is due about 30 seconds after
        // plugging in.
        host_power_set_charge(50.5);
        rova_delay_ms(1500);
        EXPECT_EQ(led(), "0,0,0");
        // Drops the events of unplugging and of the jump down to 50, so that only those after
        // plugging in are counted.
        g_events.clear();

        const uint32_t plugged = rova_get_tick();
        host_power_set_usb(true);
        rova_delay_ms(1000);
        ASSERT_FALSE(of_type(PowerEventTypeStartCharging).empty());
        // The service sees the cable at its next tick, at most a second away.
        EXPECT_LE(of_type(PowerEventTypeStartCharging)[0].tick - plugged, 1000U);
        EXPECT_EQ(led(), "255,0,0");

        // 1 % a minute: 50 minutes to full.
        rova_delay_ms(51 * 60 * 1000);
        const std::vector<Seen> levels = of_type(PowerEventTypeBatteryLevelChanged);
        // 51 to 100 makes 50 events. Going from 50.5 to 100 takes 49.5 minutes, so the 51 minutes
        // leave more than a minute at full, in which nothing may be repeated.
        ASSERT_EQ(levels.size(), 50U);
        for(size_t i = 0; i < levels.size(); i++)
            EXPECT_EQ(levels[i].level, 51 + i) << i;
        // About a minute apart: one level per minute of charging.
        EXPECT_NEAR(static_cast<double>(levels[10].tick - levels[9].tick), 60000.0, 1000.0);
        ASSERT_EQ(of_type(PowerEventTypeFullyCharged).size(), 1U);
        // Level 100 and the full event must come from the same tick.
        EXPECT_EQ(of_type(PowerEventTypeFullyCharged)[0].tick, levels.back().tick);
        EXPECT_EQ(led(), "0,255,0");
    });
}

TEST_F(PowerTest, UnpluggingStopsChargingAndTheDrainRateSetsTheLevelPace) {
    ktest::run([] {
        // The rate is in percent per minute: 60 / 60 s = 1 % a second.
        ASSERT_TRUE(host_power_set_drain(60.0)); // 1 % a second
        host_power_set_usb(false);
        rova_delay_ms(10500);
        ASSERT_FALSE(g_events.empty());
        // The end of charging must be reported before the first lower level.
        EXPECT_EQ(g_events[0].type, PowerEventTypeStopCharging);
        EXPECT_EQ(led(), "0,0,0");
        const std::vector<Seen> levels = of_type(PowerEventTypeBatteryLevelChanged);
        // 10.5 seconds at 1 % a second give about ten levels; nine allows for where the ticks
        // fall.
        ASSERT_GE(levels.size(), 9U);
        EXPECT_EQ(levels[0].level, 99);
        // Each level is exactly one below the last: none skipped, none sent twice.
        for(size_t i = 1; i < levels.size(); i++)
            EXPECT_EQ(levels[i].level, levels[i - 1].level - 1) << i;
        PowerInfo info;
        power_get_info(power_, &info);
        EXPECT_TRUE(info.gauge_is_ok);
        EXPECT_FALSE(info.is_charging);
        EXPECT_EQ(info.charge, levels.back().level);
        EXPECT_EQ(info.voltage_vbus, 0.0f);
        // A negative current means that the battery is being discharged.
        EXPECT_LT(info.current_gauge, 0.0f);
        // Multiplies before dividing: in integers, charge / 100 would be 0 for every level below
        // 100.
        EXPECT_EQ(info.capacity_remaining, info.capacity_full * info.charge / 100U);
    });
}

TEST_F(PowerTest, FailingGaugeIsNotOkAndPublishesNoLevel) {
    ktest::run([] {
        host_power_set_gauge_ok(false);
        rova_delay_ms(3000);
        PowerInfo info;
        power_get_info(power_, &info);
        EXPECT_FALSE(info.gauge_is_ok);
        // Health can't be judged without a gauge, so the answer is no, although only the gauge has
        // failed.
        EXPECT_FALSE(power_is_battery_healthy(power_));
        EXPECT_TRUE(of_type(PowerEventTypeBatteryLevelChanged).empty());
        host_power_set_gauge_ok(true);
        rova_delay_ms(1500);
        power_get_info(power_, &info);
        EXPECT_TRUE(info.gauge_is_ok);
        EXPECT_TRUE(power_is_battery_healthy(power_));
    });
}

TEST_F(PowerTest, BatteryIsHealthyAboveSeventyPercent) {
    struct Case {
        unsigned health;
        bool healthy;
    } const cases[] = {{100, true}, {71, true}, {70, false}, {0, false}};
    ktest::run([&] {
        for(const Case& c : cases) {
            ASSERT_TRUE(host_power_set_health(c.health));
            rova_delay_ms(1500);
            EXPECT_EQ(power_is_battery_healthy(power_), c.healthy) << c.health;
            PowerInfo info;
            power_get_info(power_, &info);
            EXPECT_EQ(info.health, c.health);
        }
    });
}

TEST_F(PowerTest, OtgWaitsForTheBusToFallAndDropsOnAFault) {
    ktest::run([] {
        power_enable_otg(power_, true);
        // Two states are compared in this test: the request kept by the service, true at once, and
        // the boost in the simulated hardware, which follows at a later tick.
        EXPECT_TRUE(power_is_otg_enabled(power_));
        rova_delay_ms(2000);
        EXPECT_FALSE(host_power_state().otg_enabled) << "no boost against 5 V on the bus";

        host_power_set_usb(false);
        rova_delay_ms(1500);
        EXPECT_TRUE(host_power_state().otg_enabled);

        host_power_set_otg_fault(true);
        rova_delay_ms(1500);
        // A fault clears the request as well as the boost; were the request kept, the boost would
        // return once the fault is gone.
        EXPECT_FALSE(power_is_otg_enabled(power_));
        EXPECT_FALSE(host_power_state().otg_enabled);
        host_power_set_otg_fault(false);
        rova_delay_ms(1500);
        EXPECT_FALSE(host_power_state().otg_enabled) << "a dropped request stays dropped";
    });
}

TEST_F(PowerTest, ExhaustedBatteryCountsDownFromNinetyOnceASecond) {
    ktest::run([] {
        exhaust();
        ASSERT_TRUE(warning_shown()) << "the first tick of the condition shows the warning";
        EXPECT_TRUE(shows_countdown(90));
        // Moves the checks to halfway between ticks. The first loop pass then looks 1.5 s after
        // the warning appeared, when one more tick has brought 90 down to 89; the pass for 1 looks
        // at 89.5 s.
        rova_delay_ms(500);
        for(uint32_t left = 89; left >= 1; left--) {
            rova_delay_ms(1000);
            ASSERT_TRUE(shows_countdown(left));
        }
        // Half a second before the tick that would switch off.
        recover();
        EXPECT_FALSE(warning_shown());
        exhaust();
        EXPECT_TRUE(shows_countdown(90)) << "the countdown starts over after a recovery";
        recover();
    });
}

TEST_F(PowerTest, NoWarningWhileUsbSuppliesPowerOrWhenSwitchedOff) {
    ktest::run([] {
        host_power_set_charge(0);
        rova_delay_ms(3000);
        EXPECT_FALSE(warning_shown()) << "5 V on USB";

        power_enable_low_battery_level_notification(power_, false);
        // No warning comes up, so the wait inside runs its full 1100 ms.
        exhaust();
        rova_delay_ms(3000);
        EXPECT_FALSE(warning_shown()) << "warning switched off";
        power_enable_low_battery_level_notification(power_, true);
        wait_for_warning();
        // The battery was empty for over four seconds with the warning off; that time isn't taken
        // from the countdown.
        EXPECT_TRUE(shows_countdown(90));
        recover();
    });
}

TEST_F(PowerTest, CancelStopsTheCountdownUntilTheBatteryRecovers) {
    ktest::run([] {
        exhaust();
        rova_delay_ms(1500);
        press(InputKeyLeft);
        // One second from the middle of a tick crosses the next tick, which must not bring the
        // warning back.
        rova_delay_ms(1000);
        EXPECT_FALSE(warning_shown());
        // Far past the countdown: still running (a power-off would end the process).
        rova_delay_ms(200 * 1000);
        EXPECT_FALSE(warning_shown());

        // A later exhaustion warns again from 90.
        recover();
        exhaust();
        EXPECT_TRUE(shows_countdown(90));
        recover();
    });
}

TEST_F(PowerTest, FailingGaugeTakesTheWarningDownAndNeverSwitchesOff) {
    ktest::run([] {
        exhaust();
        // Five more ticks bring the countdown to 85, so a resumed countdown could be told from a
        // fresh 90 below.
        rova_delay_ms(5500);
        host_power_set_gauge_ok(false);
        rova_delay_ms(1000);
        EXPECT_FALSE(warning_shown());
        // More than twice the countdown, with the battery still empty and USB unplugged.
        rova_delay_ms(200 * 1000);
        host_power_set_gauge_ok(true);
        rova_delay_ms(1000);
        EXPECT_TRUE(shows_countdown(90)) << "a gauge back at work starts a fresh countdown";
        recover();
    });
}

TEST_F(PowerTest, CountdownHiddenOrNotAndOkEndInAPowerOff) {
    // The answer comes right after the first tick of the condition, which
    // showed 90; the 91st tick switches off, OK the next one.
    struct Case {
        const char* name;
        InputKey answer;
        uint32_t alive_ms;
    } const cases[] = {
        {"no answer", InputKeyBack, 89500},
        {"Hide", InputKeyRight, 89500},
        {"OK", InputKeyOk, 0},
    };
    for(const Case& c : cases) {
        // Each case runs in its own child process, so the empty battery and the power-off don't
        // reach the next case.
        EXPECT_EXIT(exhaust_and_answer(c.answer, c.alive_ms), testing::ExitedWithCode(HOST_HALT_EXIT_CODE), "still on")
            << c.name;
    }
}

// Runs at the moment of the reset, so it prints what was already stored by then; a boot mode
// written too late would show up as the wrong number.
void print_boot_mode_at_reset() {
    fprintf(stderr, "restarting in boot mode %d\n", static_cast<int>(rova_hal_rtc_get_boot_mode()));
}

TEST_F(PowerTest, RebootStoresTheBootModeOfItsTargetThenResets) {
    struct Case {
        PowerBootMode target;
        const char* stored;
    } const cases[] = {
        {PowerBootModeNormal, "restarting in boot mode 0\n"},
        {PowerBootModeDfu, "restarting in boot mode 1\n"},
        {PowerBootModeUpdateStart, "restarting in boot mode 2\n"}, // pre-update: the updater runs next
    };
    for(const Case& c : cases) {
        const PowerBootMode target = c.target;
        // A reset ends the child with HOST_RESET_EXIT_CODE. If none comes within the second given
        // to it, the child ends with 9 and the case fails.
        EXPECT_EXIT(
            {
                host_power_set_reset_observer(print_boot_mode_at_reset);
                ktest::run([target] {
                    power_reboot(power_, target);
                    rova_delay_ms(1000);
                });
                _exit(9);
            },
            testing::ExitedWithCode(HOST_RESET_EXIT_CODE), c.stored)
            << c.target;
    }
}

TEST(PowerInfoPlausible, NonsenseFromTheGaugeIsNotOk) {
    // Fields not set here, such as current and temperature, are zero, which must count as
    // plausible.
    PowerInfo good = {};
    good.gauge_is_ok = true;
    good.charge = 100;
    good.health = 100;
    good.voltage_gauge = 4.2f;
    struct Case {
        const char* name;
        void (*spoil)(PowerInfo&);
        bool plausible;
    };
    // Each entry spoils a single field of a good reading, so a failure names the check
    // responsible. The first leaves it untouched, and the last shows that a charge of 0 is a real
    // reading and not nonsense.
    const Case cases[] = {
        {"full and healthy", [](PowerInfo&) {}, true},
        {"gauge not answering", [](PowerInfo& i) { i.gauge_is_ok = false; }, false},
        {"charge above 100", [](PowerInfo& i) { i.charge = 101; }, false},
        {"health above 100", [](PowerInfo& i) { i.health = 255; }, false},
        {"NaN voltage", [](PowerInfo& i) { i.voltage_gauge = NAN; }, false},
        {"infinite current", [](PowerInfo& i) { i.current_gauge = INFINITY; }, false},
        {"NaN temperature", [](PowerInfo& i) { i.temperature_gauge = NAN; }, false},
        {"empty", [](PowerInfo& i) { i.charge = 0; }, true},
    };
    for(const Case& c : cases) {
        // A fresh copy each time, so that one case's damage doesn't add to the next.
        PowerInfo info = good;
        c.spoil(info);
        EXPECT_EQ(power_info_is_plausible(&info), c.plausible) << c.name;
    }
}

} // namespace
