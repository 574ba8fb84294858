// Dialog: frames against golden images, soft key results as a table.
#include <string>
#include <vector>

#include "applications/services/gui/modules/dialog_ex.h"
#include "assets_icons.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

// The context is the vector given to dialog_ex_set_context. Results are appended in the order they
// arrive, so a test can check their sequence as well as their number.
void on_result(DialogExResult result, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(result);
}

class DialogExTest : public ModuleTest {};

TEST_F(DialogExTest, FramesMatchGoldenImages) {
    run([&] {
        DialogEx* d = dialog_ex_alloc();
        draw(dialog_ex_get_view(d));
        EXPECT_TRUE(frame_matches("dialog_ex_empty"));
        dialog_ex_set_header(d, "Delete file?", 64, 0, AlignCenter, AlignTop);
        dialog_ex_set_text(d, "notes.txt\nwill be gone", 64, 30, AlignCenter, AlignCenter);
        dialog_ex_set_left_button_text(d, "Cancel");
        dialog_ex_set_center_button_text(d, "Info");
        dialog_ex_set_right_button_text(d, "Delete");
        draw(dialog_ex_get_view(d));
        EXPECT_TRUE(frame_matches("dialog_ex_three_keys"));
        // The same dialog is used again after the reset. A header or a Left or Right label that
        // survived it would be drawn into the next frame and break the comparison.
        dialog_ex_reset(d);
        dialog_ex_set_icon(d, 0, 10, &I_Warning_30x23);
        dialog_ex_set_text(d, "A long warning text that wraps over several lines of the screen", 34, 10,
                           AlignLeft, AlignTop);
        dialog_ex_set_center_button_text(d, "OK");
        draw(dialog_ex_get_view(d));
        EXPECT_TRUE(frame_matches("dialog_ex_icon_long_text"));
        dialog_ex_free(d);
    });
}

TEST_F(DialogExTest, OnlyLabelledKeysAnswer) {
    // One row is one key event sent to a fresh dialog. The flags left, center and right choose
    // which labels are set, consumed is the expected return value of the input call, and results
    // is what the callback must have received. In press_plain an Ok press returns false and
    // reports nothing; in press_extended the same press returns true and reports
    // DialogExPressCenter.
    struct Case {
        const char* name;
        bool left, center, right, extended;
        InputKey key;
        InputType type;
        bool consumed;
        std::vector<int> results;
    } const cases[] = {
        {"left_short", true, true, true, false, InputKeyLeft, InputTypeShort, true, {DialogExResultLeft}},
        {"ok_short", true, true, true, false, InputKeyOk, InputTypeShort, true, {DialogExResultCenter}},
        {"right_short", true, true, true, false, InputKeyRight, InputTypeShort, true, {DialogExResultRight}},
        {"right_without_text", false, true, false, false, InputKeyRight, InputTypeShort, false, {}},
        {"left_without_text", false, true, false, false, InputKeyLeft, InputTypeShort, false, {}},
        {"back_never", true, true, true, true, InputKeyBack, InputTypeShort, false, {}},
        {"press_plain", true, true, true, false, InputKeyOk, InputTypePress, false, {}},
        {"press_extended", true, true, true, true, InputKeyOk, InputTypePress, true, {DialogExPressCenter}},
        {"release_extended", true, true, true, true, InputKeyLeft, InputTypeRelease, true, {DialogExReleaseLeft}},
        {"long_extended", true, true, true, true, InputKeyRight, InputTypeLong, false, {}},
    };
    for(const Case& c : cases) {
        // Declared outside the run so that it outlives the dialog, which holds its address as
        // context, and can still be compared after the dialog is freed.
        std::vector<int> results;
        run([&] {
            DialogEx* d = dialog_ex_alloc();
            dialog_ex_set_result_callback(d, on_result);
            dialog_ex_set_context(d, &results);
            if(c.left) dialog_ex_set_left_button_text(d, "L");
            if(c.center) dialog_ex_set_center_button_text(d, "C");
            if(c.right) dialog_ex_set_right_button_text(d, "R");
            if(c.extended) dialog_ex_enable_extended_events(d);
            // The row name is added to the failure message, since every row fails at this same
            // line.
            EXPECT_EQ(key(dialog_ex_get_view(d), c.key, c.type), c.consumed) << c.name;
            dialog_ex_free(d);
        });
        EXPECT_EQ(results, c.results) << c.name;
    }
}

// With extended events on, one tap gives three results, with the ordinary result between press and
// release. After they are switched off on the same dialog, a second tap adds just the ordinary
// one, which makes four entries.
TEST_F(DialogExTest, ExtendedShortPressReportsPressResultRelease) {
    std::vector<int> results;
    run([&] {
        DialogEx* d = dialog_ex_alloc();
        dialog_ex_set_result_callback(d, on_result);
        dialog_ex_set_context(d, &results);
        dialog_ex_set_center_button_text(d, "OK");
        dialog_ex_enable_extended_events(d);
        tap(dialog_ex_get_view(d), InputKeyOk);
        dialog_ex_disable_extended_events(d);
        tap(dialog_ex_get_view(d), InputKeyOk);
        dialog_ex_free(d);
    });
    const std::vector<int> expected = {DialogExPressCenter, DialogExResultCenter, DialogExReleaseCenter,
                                       DialogExResultCenter};
    EXPECT_EQ(results, expected);
}

TEST_F(DialogExTest, WithoutCallbackNothingIsConsumedAndResetClearsIt) {
    std::vector<int> results;
    run([&] {
        DialogEx* d = dialog_ex_alloc();
        dialog_ex_set_center_button_text(d, "OK");
        EXPECT_FALSE(tap(dialog_ex_get_view(d), InputKeyOk));
        dialog_ex_set_result_callback(d, on_result);
        dialog_ex_set_context(d, &results);
        dialog_ex_reset(d);
        // The label has to be set again after the reset. Without it the key would be refused for
        // lack of a text, as in the right_without_text row, and the check would say nothing about
        // the callback.
        dialog_ex_set_center_button_text(d, "OK");
        EXPECT_FALSE(tap(dialog_ex_get_view(d), InputKeyOk));
        dialog_ex_free(d);
    });
    EXPECT_TRUE(results.empty());
}

} // namespace
