// Text box: pages against golden images, scrolling speed while held compared
// with single steps.
#include <string>

#include "applications/services/gui/modules/text_box.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

std::string numbered_lines(int count) {
    std::string text;
    for(int i = 1; i <= count; i++) text += "Line " + std::to_string(i) + "\n";
    return text;
}

// Must stay above the frame table, which takes its c_str() during static initialisation; within
// one file that runs in order of definition. The string is constant, so the pointer stays valid
// for all tests.
const std::string kLong = numbered_lines(40);
const char kShort[] = "Two short\nlines";
// Holds a single line break, so every other row change in its frames comes from wrapping.
const char kWrapping[] =
    "A paragraph long enough to wrap over several rows of the text box, since it has no line breaks of its own.\n"
    "Second paragraph.";

class TextBoxTest : public ModuleTest {
protected:
    // The frame after the actions, as an image.
    golden::Image frame_after(const char* text, TextBoxFocus focus, const std::function<void(View*)>& act,
                              TextBoxFont font = TextBoxFontText) {
        run([&] {
            TextBox* t = text_box_alloc();
            text_box_set_font(t, font);
            text_box_set_focus(t, focus);
            text_box_set_text(t, text);
            // Without this first draw the keys would act on text that has no rows yet.
            draw(text_box_get_view(t)); // lays the text out
            act(text_box_get_view(t));
            draw(text_box_get_view(t));
            text_box_free(t);
        });
        // The box is gone by now, but the canvas keeps the frame of the second draw.
        return golden::image_of(canvas_get_buffer(canvas));
    }
};

struct FrameCase {
    const char* name;
    const char* text;
    TextBoxFocus focus;
    TextBoxFont font;
    // Taps on Down between the layout and the frame.
    int downs;
};

const FrameCase kFrames[] = {
    {"text_box_short", kShort, TextBoxFocusStart, TextBoxFontText, 0},
    {"text_box_start", kLong.c_str(), TextBoxFocusStart, TextBoxFontText, 0},
    {"text_box_focus_end", kLong.c_str(), TextBoxFocusEnd, TextBoxFontText, 0},
    {"text_box_scrolled_two", kLong.c_str(), TextBoxFocusStart, TextBoxFontText, 2},
    {"text_box_hex_font", kLong.c_str(), TextBoxFocusStart, TextBoxFontHex, 0},
    {"text_box_wrapped_paragraph", kWrapping, TextBoxFocusStart, TextBoxFontText, 1},
};

class TextBoxFrames : public TextBoxTest, public testing::WithParamInterface<FrameCase> {};

TEST_P(TextBoxFrames, MatchesGoldenImage) {
    const FrameCase& c = GetParam();
    // The returned image is not needed here, as the check below looks at the canvas the call
    // leaves behind.
    frame_after(c.text, c.focus, [&c](View* v) {
        for(int i = 0; i < c.downs; i++) tap(v, InputKeyDown);
    }, c.font);
    EXPECT_TRUE(frame_matches(c.name));
}

INSTANTIATE_TEST_SUITE_P(TextBox, TextBoxFrames, testing::ValuesIn(kFrames),
                         [](const testing::TestParamInfo<FrameCase>& case_info) { return std::string(case_info.param.name); });

// The keys end on Down on purpose: after an even Down and Up a wrong scroll would cancel out and
// go unnoticed. They are consumed although nothing moves.
TEST_F(TextBoxTest, TextThatFitsDoesNotScroll) {
    const golden::Image still = frame_after(kShort, TextBoxFocusStart, [](View*) {});
    const golden::Image moved = frame_after(kShort, TextBoxFocusStart, [](View* v) {
        EXPECT_TRUE(tap(v, InputKeyDown));
        EXPECT_TRUE(tap(v, InputKeyUp));
        EXPECT_TRUE(tap(v, InputKeyDown));
    });
    EXPECT_EQ(still, moved);
}

TEST_F(TextBoxTest, HoldingAKeyScrollsFasterAfterSixEvents) {
    // Held: 1 line for events 0-5, then 0,3,0,3 (6-9), then 5 on event 10 — 17 lines in 11 events.
    struct Case {
        // Totals after that many events: 6 events give 6 lines, the seventh brings 9, the next
        // three together 12, and the eleventh adds five for 17. The same number of single taps has
        // to show the same page.
        int repeats;
        int single_steps;
    } const cases[] = {{6, 6}, {7, 9}, {10, 12}, {11, 17}};
    for(const Case& c : cases) {
        const golden::Image held = frame_after(kLong.c_str(), TextBoxFocusStart, [&c](View* v) {
            // Only repeat events and no release in between, so the count that sets the speed keeps
            // growing.
            for(int i = 0; i < c.repeats; i++) key(v, InputKeyDown, InputTypeRepeat);
        });
        const golden::Image stepped = frame_after(kLong.c_str(), TextBoxFocusStart, [&c](View* v) {
            for(int i = 0; i < c.single_steps; i++) tap(v, InputKeyDown); // each release restarts the count
        });
        // The comparison means something only while the text goes on below the page: at the end,
        // different step counts would give the same frame. Hence the forty lines for at most 17
        // steps.
        EXPECT_EQ(held, stepped) << c.repeats << " repeats";
    }
}

TEST_F(TextBoxTest, ScrollingBackReturnsToTheSamePages) {
    const golden::Image start = frame_after(kWrapping, TextBoxFocusStart, [](View*) {});
    const golden::Image back = frame_after(kWrapping, TextBoxFocusStart, [](View* v) {
        // If the text ends before five steps, the extra Downs must do nothing; the five Ups then
        // still reach the top and stop there.
        for(int i = 0; i < 5; i++) tap(v, InputKeyDown);
        for(int i = 0; i < 5; i++) tap(v, InputKeyUp);
    });
    EXPECT_EQ(start, back);
    const golden::Image end = frame_after(kLong.c_str(), TextBoxFocusEnd, [](View*) {});
    const golden::Image down_past_end = frame_after(kLong.c_str(), TextBoxFocusStart, [](View* v) {
        // Sixty steps are more than the forty lines, so scrolling has to stop at the last page,
        // the same one that focus on the end opens with.
        for(int i = 0; i < 60; i++) tap(v, InputKeyDown);
    });
    EXPECT_EQ(end, down_past_end);
}

TEST_F(TextBoxTest, OtherKeysAreNotConsumedAndNullTextIsFatal) {
    run([] {
        TextBox* t = text_box_alloc();
        EXPECT_FALSE(tap(text_box_get_view(t), InputKeyBack));
        EXPECT_FALSE(key(text_box_get_view(t), InputKeyOk, InputTypeShort));
        text_box_free(t);
    });
    // Runs in a child process that ends at the check, so the box is never freed.
    EXPECT_DEATH(run([] { text_box_set_text(text_box_alloc(), nullptr); }), "Text box text is null");
}

} // namespace
