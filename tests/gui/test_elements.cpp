// Drawing elements: each element against a hand-checked golden image, the
// fitting rules as tables, and misuse as fatal checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "applications/services/gui/canvas_i.h"
#include "applications/services/gui/elements.h"
#include "tests/gui/golden_image.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Exercises drawing helpers on a canvas that lives inside the kernel test environment. SetUp
// allocates the canvas, run passes it to a body in the kernel, and TearDown frees it. The golden
// tests reset that canvas, draw one table entry and compare the pixel buffer once the kernel run
// is over. The other tests look at return values, strings or single pixels, and the death tests
// enter the kernel again from a child process.
class ElementsTest : public testing::Test {
protected:
    void SetUp() override {
        kernel_test_run([this] { canvas = canvas_init(); });
    }
    void TearDown() override {
        kernel_test_run([this] { canvas_free(canvas); });
    }
    // The body is captured by reference and callers read pixels right after run, so both depend on
    // kernel_test_run coming back only when the body has finished.
    void run(const std::function<void(Canvas*)>& body) {
        Canvas* c = canvas;
        kernel_test_run([c, &body] { body(c); });
    }
    Canvas* canvas = nullptr;
};

// Draws a string through a RovaString, the type the fitting elements take.
void scroll_line(Canvas* c, int32_t y, const char* text, size_t scroll, bool ellipsis) {
    RovaString* s = rova_string_alloc_set_str(text);
    // Start column 2 and width 60 cover columns 2 to 61, exactly the inside of the frame at column
    // 1, 62 wide, that the golden case draws around these lines.
    elements_scrollable_text_line(c, 2, y, 60, s, scroll, ellipsis);
    rova_string_free(s);
}

void fit_line(Canvas* c, int32_t y, const char* text, size_t width) {
    RovaString* s = rova_string_alloc_set_str(text);
    // Shortens s in place, so the C string for drawing is taken only after this call.
    elements_string_fit_width(c, s, width);
    canvas_draw_str(c, 2, y, rova_string_get_cstr(s));
    rova_string_free(s);
}

// Holds no space or line break, so wrapping and fitting must cut inside the word. At namespace
// scope the captureless lambdas in the table can use it.
const std::string kNoSpaces(300, 'W');

// The name serves twice, for the golden image and as the suffix of the test, so it has to be
// unique and made of letters, digits and underscores.
struct GoldenCase {
    const char* name;
    // A plain function pointer, which only lambdas without captures convert to; what a case needs
    // comes from the canvas or from namespace scope.
    void (*draw)(Canvas* canvas);
};

const GoldenCase kGoldenCases[] = {
    {"elements_buttons_bottom",
     [](Canvas* c) {
         canvas_set_font(c, FontSecondary);
         elements_button_left(c, "Back");
         elements_button_center(c, "OK");
         elements_button_right(c, "Send");
     }},
    {"elements_buttons_top",
     [](Canvas* c) {
         canvas_set_font(c, FontSecondary);
         elements_button_up(c, "Up");
         elements_button_down(c, "More");
     }},
    {"elements_button_center_empty",
     [](Canvas* c) {
         canvas_set_font(c, FontSecondary);
         // An empty label is accepted, whereas a null one, tried on the left button in
         // MisuseIsFatal, is fatal.
         elements_button_center(c, "");
     }},
    {"elements_progress_bars",
     [](Canvas* c) {
         elements_progress_bar(c, 2, 2, 102, 0.5f);
         elements_progress_bar(c, 2, 14, 60, 0.0f);
         elements_progress_bar(c, 2, 26, 60, 1.0f);
         elements_progress_bar_with_text(c, 2, 40, 100, 0.3f, "30%");
     }},
    {"elements_scrollbars",
     [](Canvas* c) {
         elements_scrollbar_pos(c, 20, 2, 30, 3, 10);
         elements_scrollbar_pos(c, 40, 2, 40, 0, 0); // no thumb
         // A height of 20 over 100 positions leaves 0.2 of a pixel for each, so the thumb height
         // must be raised to one.
         elements_scrollbar_pos(c, 60, 2, 20, 99, 100); // thumb at least one pixel
         elements_scrollbar(c, 2, 5);
     }},
    {"elements_frames",
     [](Canvas* c) {
         elements_frame(c, 2, 2, 30, 20);
         elements_slightly_rounded_frame(c, 40, 2, 20, 12);
         elements_slightly_rounded_box(c, 70, 2, 20, 12);
         elements_bold_rounded_frame(c, 2, 30, 50, 25);
     }},
    {"elements_bubbles_left_right",
     [](Canvas* c) {
         canvas_set_font(c, FontSecondary);
         elements_bubble_str(c, 6, 2, "LT", AlignLeft, AlignTop);
         elements_bubble_str(c, 6, 22, "LC\nx", AlignLeft, AlignCenter);
         elements_bubble_str(c, 6, 48, "LB", AlignLeft, AlignBottom);
         elements_bubble_str(c, 50, 2, "RT", AlignRight, AlignTop);
         elements_bubble_str(c, 50, 22, "RC\nwide", AlignRight, AlignCenter);
         elements_bubble_str(c, 50, 48, "RB", AlignRight, AlignBottom);
         elements_bubble_str(c, 96, 30, "no", AlignLeft, AlignLeft); // no pointer
     }},
    {"elements_bubbles_center",
     [](Canvas* c) {
         canvas_set_font(c, FontSecondary);
         elements_bubble_str(c, 10, 8, "Centre top", AlignCenter, AlignTop);
         elements_bubble_str(c, 10, 30, "Centre bottom", AlignCenter, AlignBottom);
         elements_bubble(c, 80, 10, 40, 30);
     }},
    {"elements_multiline_wrapped",
     [](Canvas* c) {
         canvas_set_font(c, FontSecondary);
         elements_multiline_text_aligned(c, 0, 0, AlignLeft, AlignTop,
                                         "A long line that cannot fit on one row of the screen, so it wraps "
                                         "with hyphens and ends with dots when rows run out at the bottom edge of "
                                         "the frame, which is soon");
     }},
    {"elements_multiline_centered",
     [](Canvas* c) {
         canvas_set_font(c, FontPrimary);
         // (64, 32) is the middle of the 128 by 64 screen. (127, 63) below is its last column and
         // row, so that block grows up and to the left.
         elements_multiline_text_aligned(c, 64, 32, AlignCenter, AlignCenter, "Two lines\ncentred");
         canvas_set_font(c, FontSecondary);
         elements_multiline_text_aligned(c, 127, 63, AlignRight, AlignBottom, "right\nbottom");
     }},
    {"elements_multiline_no_spaces",
     [](Canvas* c) {
         canvas_set_font(c, FontSecondary);
         elements_multiline_text_aligned(c, 0, 63, AlignLeft, AlignBottom, kNoSpaces.c_str());
     }},
    {"elements_multiline_plain_and_framed",
     [](Canvas* c) {
         canvas_set_font(c, FontSecondary);
         elements_multiline_text(c, 2, 8, "first\nsecond\n\nfourth");
         elements_multiline_text_framed(c, 60, 16, "Framed\ntext");
     }},
    {"elements_fitted_and_scrolled",
     [](Canvas* c) {
         canvas_set_font(c, FontSecondary);
         fit_line(c, 8, "Short", 60);
         fit_line(c, 18, "A name far too long for sixty pixels", 60);
         fit_line(c, 28, kNoSpaces.c_str(), 60);
         scroll_line(c, 38, "Fits", 0, true);
         scroll_line(c, 48, "A scrolling line of text moves", 4, true);
         scroll_line(c, 58, "A scrolling line of text moves", 9, false);
         canvas_draw_frame(c, 1, 0, 62, 64); // shows the 60-pixel column
     }},
    {"elements_text_box_escapes",
     [](Canvas* c) {
         // The codes #, * and ! each occur twice, to switch a style on and off again. The last
         // escape is followed by x, which is none of those codes.
         elements_text_box(c, 0, 0, 128, 64, AlignLeft, AlignTop,
                           "plain \x1B#bold\x1B# back\n\x1B*mono\x1B* and \x1B!inverse\x1B!\nesc\x1B""xaped", false);
     }},
    {"elements_text_box_centered",
     [](Canvas* c) {
         canvas_draw_frame(c, 10, 10, 100, 44);
         // The box is centred on column 10 + 100 / 2 = 60, not 64, so text centred on the screen
         // instead of in its box would show as a shift.
         elements_text_box(c, 10, 10, 100, 44, AlignCenter, AlignCenter, "\x1B#Title\x1B#\nmiddle line", false);
     }},
    {"elements_text_box_dots",
     [](Canvas* c) {
         canvas_draw_frame(c, 4, 4, 80, 30);
         elements_text_box(c, 4, 4, 80, 30, AlignLeft, AlignTop,
                           "A text box with more text than its three rows can hold, so the last row ends in dots",
                           true);
     }},
};

class ElementsGolden : public ElementsTest, public testing::WithParamInterface<GoldenCase> {};

TEST_P(ElementsGolden, MatchesGoldenImage) {
    const GoldenCase& test_case = GetParam();
    run([&test_case](Canvas* c) {
        canvas_reset(c);
        test_case.draw(c);
    });
    EXPECT_TRUE(golden::matches(canvas_get_buffer(canvas), test_case.name, GUI_GOLDEN_DIR, GUI_ACTUAL_DIR));
}

// Names each test after its case instead of by index, as in
// Drawing/ElementsGolden.MatchesGoldenImage/elements_frames.
INSTANTIATE_TEST_SUITE_P(Drawing, ElementsGolden, testing::ValuesIn(kGoldenCases),
                         [](const testing::TestParamInfo<GoldenCase>& case_info) { return std::string(case_info.param.name); });

// ---- Fitting rules -----------------------------------------------------------------------------

TEST_F(ElementsTest, MaxCharsToFitCountsTheFirstLineAgainstTheRoomOfItsAlignment) {
    struct Case {
        Align horizontal;
        const char* text;
        int32_t x;
        size_t expected;
    };
    run([](Canvas* c) {
        canvas_set_font(c, FontSecondary);
        // The glyph is measured, not assumed, so the edge cases below do not depend on one font
        // width. Ten glyphs from column 128 - 10 * w end exactly at the edge; with eleven, the cut
        // one and five more go: 11 - 1 - 5 = 5.
        const size_t w = canvas_glyph_width(c, 'i');
        ASSERT_GT(w, 0u);
        const Case cases[] = {
            {AlignLeft, "", 0, 0},
            {AlignLeft, "short", 0, 5},
            {AlignLeft, "two\nlines", 0, 3}, // only up to the line break
            {AlignRight, "short", 127, 5},
            {AlignCenter, "short", 64, 5},
            {AlignLeft, "iiiiiiiiii", 128 - static_cast<int32_t>(10 * w), 10}, // exactly fits
            // one too many: at least five more go, plus the cut one
            {AlignLeft, "iiiiiiiiiii", 128 - static_cast<int32_t>(10 * w), 5},
            {AlignLeft, "iii", 127, 1}, // a narrow room still keeps one character
        };
        for(const Case& t : cases) {
            EXPECT_EQ(elements_get_max_chars_to_fit(c, t.horizontal, t.text, t.x), t.expected)
                << "\"" << t.text << "\" at " << t.x;
        }
    });
}

TEST_F(ElementsTest, StringFitWidthLeavesAFittingStringAlone) {
    run([](Canvas* c) {
        canvas_set_font(c, FontSecondary);
        // The limit is the string's own width, so "exact" fits with no pixel to spare and "exact!"
        // is too wide by one glyph.
        const size_t width = canvas_string_width(c, "exact");
        struct Case {
            const char* text;
            size_t width;
            const char* expected;
        } const cases[] = {
            {"exact", width, "exact"},
            {"", 0, ""},
            {"exact!", width, nullptr}, // shortened: ends in dots, fits the width
            {"x", 0, "..."}, // no room at all: only the dots
        };
        for(const auto& t : cases) {
            RovaString* s = rova_string_alloc_set_str(t.text);
            elements_string_fit_width(c, s, t.width);
            const std::string got = rova_string_get_cstr(s);
            // The exact comparison also serves width 0, where the dots alone are wider than the
            // limit and the width check below could not hold.
            if(t.expected) {
                EXPECT_EQ(got, t.expected);
            } else {
                EXPECT_EQ(got.substr(got.size() - 3), "...");
                EXPECT_LE(canvas_string_width(c, got.c_str()), t.width);
                // rfind from position 0 can match only at the start, so a result of 0 means the
                // part before the dots is an unchanged beginning of the text.
                EXPECT_EQ(std::string(t.text).rfind(got.substr(0, got.size() - 3), 0), 0u);
            }
            rova_string_free(s);
        }
    });
}

TEST_F(ElementsTest, ScrollableLineLeavesTheCallersStringAlone) {
    run([](Canvas* c) {
        RovaString* s = rova_string_alloc_set_str("A scrolling line of text moves");
        // A scroll of 7 drops leading characters, so an element that worked on s instead of a copy
        // would be caught.
        elements_scrollable_text_line(c, 0, 10, 40, s, 7, true);
        EXPECT_STREQ(rova_string_get_cstr(s), "A scrolling line of text moves");
        rova_string_free(s);
    });
}

TEST_F(ElementsTest, ProgressBarFillIsRoundedOnTheInnerWidth) {
    run([](Canvas* c) {
        canvas_reset(c);
        elements_progress_bar(c, 0, 0, 102, 0.5f);
    });
    const golden::Image img = golden::image_of(canvas_get_buffer(canvas));
    int filled = 0;
    // Row 4 lies inside the bar. Columns 0 and 101 are its border, which leaves 102 - 2 = 100
    // inner columns, and half of them is 50. Each lit pixel adds one.
    for(int x = 1; x < 101; x++) filled += img[4 * golden::kW + x];
    EXPECT_EQ(filled, 50);
}

TEST_F(ElementsTest, MisuseIsFatal) {
    Canvas* c = canvas;
    // EXPECT_DEATH runs its statement in a child process, so the kernel is entered inside the
    // statement and the parent's canvas stays usable for TearDown.
    auto in_kernel = [](const std::function<void()>& body) { kernel_test_run(body); };
    EXPECT_DEATH(in_kernel([c] { elements_progress_bar(c, 0, 0, 50, 1.2f); }), "Progress out of 0..1");
    EXPECT_DEATH(in_kernel([c] { elements_progress_bar(c, 0, 0, 50, -0.1f); }), "Progress out of 0..1");
    EXPECT_DEATH(in_kernel([c] { elements_get_max_chars_to_fit(c, AlignTop, "x", 0); }),
                 "Unknown horizontal alignment");
    // An empty pattern matches whatever is printed: for null arguments only the death itself
    // counts.
    EXPECT_DEATH(in_kernel([] { elements_frame(nullptr, 0, 0, 4, 4); }), "");
    EXPECT_DEATH(in_kernel([c] { elements_button_left(c, nullptr); }), "");
    EXPECT_DEATH(in_kernel([c] { elements_text_box(c, 0, 0, 10, 10, AlignLeft, AlignTop, nullptr, false); }), "");
}

} // namespace
