// Widget: element frames against golden images, button and scrolling input.
#include <string>
#include <vector>

#include "applications/services/gui/modules/widget.h"
#include "assets_icons.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

// One call of on_button. The defaulted comparison lets EXPECT_EQ compare whole vectors of presses,
// so a missing, extra or swapped event fails the test.
struct Press {
    GuiButtonType button;
    InputType type;
    bool operator==(const Press&) const = default;
};

// The context is the vector handed over with the button, so that vector has to outlive the widget.
void on_button(GuiButtonType button, InputType type, void* context) {
    static_cast<std::vector<Press>*>(context)->push_back({button, type});
}

// The first literal is split after \x1B because a hex escape takes in all hex digits that follow,
// and the c of the centring code is one. An r, * or # is no hex digit and needs no split. The
// fifth line has its escape in mid-line, where it has to stay plain text.
const char kScrollText[] =
    "\x1B" "c\x1B#Centred title\n"
    "Plain lines follow, long enough to wrap inside the element.\n"
    "\x1Br" "right\n"
    "\x1B*mono line\n"
    "mid \x1B#escape stays text\n"
    "six\nseven\neight\nnine\nten";

class WidgetTest : public ModuleTest {};

TEST_F(WidgetTest, FramesMatchGoldenImages) {
    run([&] {
        Widget* w = widget_alloc();
        View* v = widget_get_view(w);
        draw(v);
        EXPECT_TRUE(frame_matches("widget_empty"));

        widget_add_string_element(w, 64, 0, AlignCenter, AlignTop, FontPrimary, "Title");
        widget_add_string_multiline_element(w, 0, 14, AlignLeft, AlignTop, FontSecondary, "two\nlines");
        widget_add_icon_element(w, 100, 14, &I_Warning_30x23);
        widget_add_rect_element(w, 40, 14, 20, 12, 3, false);
        widget_add_rect_element(w, 64, 14, 20, 12, 0, true);
        widget_add_circle_element(w, 50, 40, 6, false);
        widget_add_circle_element(w, 70, 40, 6, true);
        widget_add_line_element(w, 0, 36, 30, 48);
        // No input is sent in this test, so the buttons need no callback; they are here for their
        // looks.
        widget_add_button_element(w, GuiButtonTypeLeft, "Back", nullptr, nullptr);
        widget_add_button_element(w, GuiButtonTypeCenter, "OK", nullptr, nullptr);
        widget_add_button_element(w, GuiButtonTypeRight, "Next", nullptr, nullptr);
        draw(v);
        EXPECT_TRUE(frame_matches("widget_all_elements"));

        // The same widget is used again, so the next picture also shows whether an element from
        // before the reset is still drawn.
        widget_reset(w);
        widget_add_text_box_element(w, 0, 0, 128, 64, AlignCenter, AlignCenter,
                                    "\x1B#Rich\x1B# text box\nin a widget", false);
        draw(v);
        EXPECT_TRUE(frame_matches("widget_text_box"));
        widget_free(w);
    });
}

TEST_F(WidgetTest, ScrollingTextScrollsToItsLastLineAndNoFurther) {
    run([&] {
        Widget* w = widget_alloc();
        View* v = widget_get_view(w);
        widget_add_text_scroll_element(w, 0, 0, 128, 64, kScrollText);
        draw(v);
        EXPECT_TRUE(frame_matches("widget_text_scroll_top"));
        // All 30 repeats have to be consumed, also those that arrive when the last line is already
        // in view. The picture after them shows where the scrolling stopped.
        for(int i = 0; i < 30; i++) EXPECT_TRUE(key(v, InputKeyDown, InputTypeRepeat));
        draw(v);
        EXPECT_TRUE(frame_matches("widget_text_scroll_end"));
        EXPECT_FALSE(tap(v, InputKeyOk));
        widget_reset(w);
        widget_add_text_scroll_element(w, 0, 0, 128, 64, "fits\nwithout scrolling");
        draw(v);
        EXPECT_TRUE(frame_matches("widget_text_scroll_fits")); // no scroll bar
        // Down is consumed even though there is nothing to scroll, and the same golden image
        // before and after shows that the text did not move.
        EXPECT_TRUE(tap(v, InputKeyDown));
        draw(v);
        EXPECT_TRUE(frame_matches("widget_text_scroll_fits"));
        widget_free(w);
    });
}

TEST_F(WidgetTest, ButtonsTakeTheirKeyForEveryEventType) {
    // Declared outside the lambda, because the buttons hold its address and the records are
    // compared after the widget is freed.
    std::vector<Press> presses;
    run([&] {
        Widget* w = widget_alloc();
        View* v = widget_get_view(w);
        widget_add_button_element(w, GuiButtonTypeLeft, "L", on_button, &presses);
        widget_add_button_element(w, GuiButtonTypeCenter, "C", on_button, &presses);
        widget_add_button_element(w, GuiButtonTypeRight, "R", nullptr, nullptr); // no callback: not consumed
        // A tap gives three events, Press, Short and Release, and the button passes on all of
        // them.
        EXPECT_TRUE(tap(v, InputKeyLeft));
        EXPECT_TRUE(key(v, InputKeyOk, InputTypeLong));
        EXPECT_FALSE(tap(v, InputKeyRight));
        // No button was added for Back, so the widget leaves the key to others.
        EXPECT_FALSE(tap(v, InputKeyBack));
        widget_free(w);
    });
    // Three records from the Left tap, then one from the long OK. The taps on Right and Back add
    // nothing.
    const std::vector<Press> expected = {{GuiButtonTypeLeft, InputTypePress},
                                         {GuiButtonTypeLeft, InputTypeShort},
                                         {GuiButtonTypeLeft, InputTypeRelease},
                                         {GuiButtonTypeCenter, InputTypeLong}};
    EXPECT_EQ(presses, expected);
}

} // namespace
