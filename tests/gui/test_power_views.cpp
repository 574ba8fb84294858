// The power service's views: the low-battery warning and the unplug screen
// against golden images, and the warning's answers.
#include "applications/services/power/views/power_off.h"
#include "applications/services/power/views/power_unplug_usb.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

class PowerViewsTest : public ModuleTest {};

// One warning view is redrawn with 90 and then 1 second left, so the second frame also shows that
// nothing of the first remains. The tap on Right then answers it, which changes what the same view
// draws.
TEST_F(PowerViewsTest, FramesMatchGoldenImages) {
    run([&] {
        PowerOffView* off = power_off_view_alloc();
        View* view = power_off_view_get_view(off);
        struct Case {
            uint32_t seconds;
            const char* golden;
        } const cases[] = {{90, "power_off_countdown_90"}, {1, "power_off_countdown_1"}};
        for(const Case& c : cases) {
            power_off_view_set_time_left(off, c.seconds);
            draw(view);
            EXPECT_TRUE(frame_matches(c.golden)) << c.seconds;
        }
        tap(view, InputKeyRight);
        draw(view);
        EXPECT_TRUE(frame_matches("power_off_answered"));
        power_off_view_free(off);

        PowerUnplugUsbView* unplug = power_unplug_usb_view_alloc();
        draw(power_unplug_usb_view_get_view(unplug));
        EXPECT_TRUE(frame_matches("power_unplug_usb"));
        power_unplug_usb_view_free(unplug);
    });
}

TEST_F(PowerViewsTest, ShortPressesAnswerOnceAndEveryKeyIsConsumed) {
    // The default response also stands for "no answer yet", so Up, Down and Back are listed with
    // it: they are consumed but decide nothing.
    struct Case {
        InputKey key;
        PowerOffResponse answer;
    } const cases[] = {
        {InputKeyLeft, PowerOffResponseCancel},
        {InputKeyOk, PowerOffResponseOk},
        {InputKeyRight, PowerOffResponseHide},
        {InputKeyUp, PowerOffResponseDefault},
        {InputKeyDown, PowerOffResponseDefault},
        {InputKeyBack, PowerOffResponseDefault},
    };
    run([&] {
        for(const Case& c : cases) {
            // A fresh view for each key, since an answer given in one case would block the next.
            PowerOffView* off = power_off_view_alloc();
            View* view = power_off_view_get_view(off);
            // Every type but the short press, sent one by one: all are consumed, and none may
            // leave an answer behind.
            for(InputType type : {InputTypePress, InputTypeLong, InputTypeRepeat, InputTypeRelease}) {
                EXPECT_TRUE(key(view, c.key, type)) << input_get_key_name(c.key) << " " << input_get_type_name(type);
            }
            EXPECT_EQ(power_off_view_get_response(off), PowerOffResponseDefault) << "only a short press answers";
            EXPECT_TRUE(tap(view, c.key)) << input_get_key_name(c.key);
            EXPECT_EQ(power_off_view_get_response(off), c.answer) << input_get_key_name(c.key);
            // The first answer stands.
            for(InputKey other : {InputKeyLeft, InputKeyOk, InputKeyRight}) {
                EXPECT_TRUE(tap(view, other));
            }
            // Left, Ok and Right were just tapped in this order. If the key under test had
            // answered, its answer stays; after Up, Down or Back the Left is the first real
            // answer, so Cancel is expected and the later Ok and Right change nothing.
            const PowerOffResponse expected = c.answer == PowerOffResponseDefault ? PowerOffResponseCancel : c.answer;
            EXPECT_EQ(power_off_view_get_response(off), expected) << input_get_key_name(c.key);

            // Only the reset takes an answer back; the taps above could not.
            power_off_view_reset_response(off);
            EXPECT_EQ(power_off_view_get_response(off), PowerOffResponseDefault);
            power_off_view_free(off);
        }
    });
}

} // namespace
