// Canvas: drawing checked against hand-checked 128x64 golden images, fonts
// against netpbm's own BDF renderer, and the frame, orientation, commit and
// animation rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <atomic>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "applications/services/gui/canvas_i.h"
#include "applications/services/gui/icon_animation_i.h"
#include "applications/services/gui/icon_record.h"
#include "lib/toolbox/compress.h"
#include "rova/core/kernel.h"
#include "targets/host/hal/display_host.h"
#include "tests/gui/golden_image.h"
#include "tests/support/kernel_fixture.h"

namespace {

using golden::kH;
using golden::kW;
using golden::Image;
using golden::image_of;
using golden::read_pbm;
using golden::write_pbm;
using golden::describe_difference;

// Gives each test its own canvas. Drawing and reading the buffer may happen on the test's own
// thread, while work that needs the kernel goes through kernel_test_run.
class CanvasTest : public testing::Test {
protected:
    // The canvas mutex is a kernel object: create, commit and free in a kernel thread.
    void SetUp() override {
        kernel_test_run([this] { canvas = canvas_init(); });
    }
    void TearDown() override {
        // Frees whatever the member points to at that moment, so a test that replaces the canvas
        // must leave a live one behind.
        kernel_test_run([this] { canvas_free(canvas); });
    }
    // Unpacks the buffer anew on each call into one bool per pixel, row after row. Keep the result
    // in a local to compare a picture with one drawn later.
    Image image() {
        return image_of(canvas_get_buffer(canvas));
    }
    bool pixel(int x, int y) {
        // Does no range check: x must be 0 to 127 and y 0 to 63. For example, pixel(10, 20) reads
        // element 20 * 128 + 10 = 2570.
        return image()[y * kW + x];
    }
    // Counts black pixels over the whole screen, whatever frame or orientation is set, so stray
    // pixels outside the expected shape show up too.
    int count_set() {
        int n = 0;
        for(bool b : image()) n += b;
        return n;
    }
    // The bodies of two tests live in members so that the TEST_F can run them whole inside a
    // kernel thread, where canvas_commit has to be called.
    void commit_sends_then_calls_callbacks_in_order();
    void many_callbacks();
    Canvas* canvas = nullptr;
};

// A 7x9 arrow with a foot on the lower left: asymmetric both ways, so every
// rotation and mirror shows.
const uint8_t kArrow[] = {
    0x08, // ...#...
    0x1C, // ..###..
    0x3E, // .#####.
    0x7F, // #######
    0x1C, // ..###..
    0x1C, // ..###..
    0x1C, // ..###..
    0x1C, // ..###..
    0x03, // ##.....
};

// The arrow again in icon frame form: a leading 0 marks the data as uncompressed and the bitmap
// starts at offset 1. Keep these bytes equal to kArrow, or the icon and bitmap draws will no
// longer match the plain ones.
const uint8_t kArrowFrame[] = {0, 0x08, 0x1C, 0x3E, 0x7F, 0x1C, 0x1C, 0x1C, 0x1C, 0x03};
const uint8_t* const kArrowFrames[] = {kArrowFrame};
// Seven wide, nine high, one frame, rate 0.
const Icon kArrowIcon = {7, 9, 1, 0, kArrowFrames};

// 4x4 checker: 1-bits and 0-bits side by side.
const uint8_t kChecker[] = {0x05, 0x0A, 0x05, 0x0A};

// ---- Golden images ------------------------------------------------------------------------------

struct GoldenCase {
    // Names the golden image and also becomes the test's name suffix, so it must be unique and
    // hold only letters, digits and underscores.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they work
    // on is the canvas passed in.
    void (*draw)(Canvas* canvas);
};

// Each case gets a fresh canvas that was reset just before, and so starts in black with the
// secondary font. Changing a coordinate here changes the picture and calls for a new golden image.
const GoldenCase kGoldenCases[] = {
    {"dots_and_clipped_boxes",
     [](Canvas* c) {
         canvas_draw_dot(c, 0, 0);
         canvas_draw_dot(c, 127, 63);
         canvas_draw_dot(c, 128, 10); // off screen
         canvas_draw_dot(c, -1, 10); // off screen
         canvas_draw_box(c, -5, 10, 10, 6); // columns 0..4
         canvas_draw_box(c, 20, 10, 8, 4);
         // Of columns 120 to 139 and rows 58 to 77, just columns 120 to 127 and rows 58 to 63 can
         // appear.
         canvas_draw_box(c, 120, 58, 20, 20); // clipped right and bottom
         canvas_draw_box(c, 40, 10, 0, 5); // empty
     }},
    {"frames",
     [](Canvas* c) {
         canvas_draw_frame(c, 2, 2, 20, 10);
         canvas_draw_frame(c, 30, 2, 1, 1);
         canvas_draw_frame(c, 34, 2, 5, 1);
         canvas_draw_frame(c, 42, 2, 1, 5);
         canvas_draw_frame(c, -3, 20, 10, 10);
         canvas_draw_rframe(c, 50, 2, 30, 16, 3);
         canvas_draw_rframe(c, 90, 2, 20, 20, 0);
         canvas_draw_rframe(c, 50, 30, 12, 12, 10); // radius larger than the box allows
     }},
    {"rounded_boxes",
     [](Canvas* c) {
         canvas_draw_rbox(c, 2, 2, 40, 20, 5);
         canvas_draw_rbox(c, 50, 2, 10, 10, 2);
         canvas_draw_rbox(c, 70, 2, 8, 30, 1);
         canvas_draw_rbox(c, 90, 40, 50, 30, 4); // clipped
     }},
    {"lines",
     [](Canvas* c) {
         canvas_draw_line(c, 0, 0, 30, 0);
         canvas_draw_line(c, 0, 2, 0, 20);
         canvas_draw_line(c, 5, 5, 25, 15);
         // Runs 10 columns left and 25 rows up, so the row is the longer axis and both steps are
         // negative.
         canvas_draw_line(c, 40, 30, 30, 5); // steep, drawn backwards
         canvas_draw_line(c, 60, 10, 60, 10); // a single point
         canvas_draw_line(c, -10, 40, 20, 60); // starts off screen
         canvas_draw_line(c, 100, 60, 140, 20); // leaves the screen
     }},
    {"circles_and_discs",
     [](Canvas* c) {
         canvas_draw_circle(c, 15, 15, 10);
         canvas_draw_circle(c, 35, 5, 0);
         canvas_draw_circle(c, 35, 15, 1);
         canvas_draw_circle(c, 35, 30, 3);
         canvas_draw_disc(c, 60, 20, 8);
         canvas_draw_disc(c, 80, 5, 0);
         canvas_draw_disc(c, 80, 15, 2);
         canvas_draw_circle(c, 125, 60, 6); // clipped
         canvas_draw_disc(c, 0, 50, 5); // clipped left
     }},
    {"triangles",
     [](Canvas* c) {
         canvas_draw_triangle(c, 10, 15, 11, 8, CanvasDirectionLeftToRight);
         canvas_draw_triangle(c, 40, 5, 10, 6, CanvasDirectionTopToBottom);
         canvas_draw_triangle(c, 70, 15, 9, 8, CanvasDirectionRightToLeft);
         canvas_draw_triangle(c, 100, 20, 12, 10, CanvasDirectionBottomToTop);
         // 7 is no CanvasDirection. The triangle is skipped without stopping the program, unlike
         // an unknown font or orientation, which is fatal.
         canvas_draw_triangle(c, 60, 40, 10, 10, static_cast<CanvasDirection>(7)); // nothing
     }},
    {"xor_shapes",
     [](Canvas* c) {
         canvas_draw_box(c, 10, 10, 40, 20);
         canvas_set_color(c, ColorXOR);
         // The boxes share columns 30 to 49 and rows 20 to 29. Those 200 pixels turn white and the
         // other 400 of this box turn black.
         canvas_draw_box(c, 30, 20, 30, 20); // overlap flips back to white
         // XOR makes overdraw visible: a pixel plotted twice by one shape flips back and leaves a
         // hole. That is why the outlines and filled shapes are repeated in this colour.
         canvas_draw_circle(c, 80, 20, 10); // no pixel twice: no holes
         canvas_draw_disc(c, 80, 20, 4);
         canvas_draw_triangle(c, 100, 30, 16, 12, CanvasDirectionLeftToRight); // corners stay set
         canvas_draw_rframe(c, 5, 40, 30, 20, 4);
         canvas_draw_rbox(c, 50, 45, 20, 15, 3);
         // The corners belong to both a horizontal and a vertical side, so each must be plotted by
         // one of them alone.
         canvas_draw_frame(c, 45, 42, 30, 21); // frame corners once
         canvas_set_color(c, ColorWhite);
         canvas_draw_box(c, 12, 12, 4, 4);
     }},
    {"bitmap_rotations",
     [](Canvas* c) {
         canvas_draw_xbm(c, 2, 2, 7, 9, kArrow);
         canvas_draw_xbm_ex(c, 14, 2, 7, 9, IconRotation90, kArrow);
         canvas_draw_xbm_ex(c, 28, 2, 7, 9, IconRotation180, kArrow);
         canvas_draw_xbm_ex(c, 40, 2, 7, 9, IconRotation270, kArrow);
         canvas_draw_xbm_ex(c, 54, 2, 7, 9, static_cast<IconRotation>(4), kArrow); // nothing
         canvas_draw_icon(c, 2, 20, &kArrowIcon);
         canvas_draw_icon_ex(c, 14, 20, &kArrowIcon, IconRotation90);
         // Takes the frame form with its leading byte, while canvas_draw_xbm takes the bare
         // bitmap. Passing one form to the other would shift or misread the picture.
         canvas_draw_bitmap(c, 28, 20, 7, 9, kArrowFrame);
         canvas_draw_xbm(c, -3, 40, 7, 9, kArrow); // clipped left
         // Rotated, the arrow is nine columns wide and spans 123 to 131, so the last four columns
         // are lost.
         canvas_draw_xbm_ex(c, 123, 40, 7, 9, IconRotation90, kArrow); // clipped right
     }},
    {"bitmap_modes",
     [](Canvas* c) {
         // Over a black band: opaque draws paint the 0-bits, alpha leaves them.
         canvas_draw_box(c, 0, 0, 128, 12);
         // The checker has as many 0-bits as 1-bits, so the treatment of each kind can be seen in
         // every colour.
         canvas_draw_xbm(c, 2, 2, 4, 4, kChecker); // black: 0-bits white
         canvas_set_color(c, ColorWhite);
         canvas_draw_xbm(c, 10, 2, 4, 4, kChecker); // white: 0-bits black
         canvas_set_color(c, ColorXOR);
         canvas_draw_xbm(c, 18, 2, 4, 4, kChecker); // XOR: 0-bits white, 1-bits invert
         // From here on 0-bits are transparent: the three draws that follow change just the
         // 1-bits, and the band shows through between them.
         canvas_set_bitmap_mode(c, true);
         canvas_set_color(c, ColorBlack);
         canvas_draw_xbm(c, 26, 2, 4, 4, kChecker);
         canvas_set_color(c, ColorWhite);
         canvas_draw_xbm(c, 34, 2, 4, 4, kChecker);
         canvas_set_color(c, ColorXOR);
         canvas_draw_xbm(c, 42, 2, 4, 4, kChecker);
         // The same on white ground.
         canvas_set_bitmap_mode(c, false);
         canvas_set_color(c, ColorBlack);
         canvas_draw_xbm(c, 2, 20, 4, 4, kChecker);
         canvas_set_color(c, ColorXOR);
         canvas_draw_xbm(c, 18, 20, 4, 4, kChecker);
         canvas_set_bitmap_mode(c, true);
         canvas_draw_xbm(c, 42, 20, 4, 4, kChecker);
         canvas_set_bitmap_mode(c, false);
     }},
    {"frame_offset",
     [](Canvas* c) {
         canvas_frame_set(c, 20, 10, 60, 30);
         // The size comes from the frame, 60 by 30, and the origin is its corner, so the outline
         // covers screen columns 20 to 79 and rows 10 to 39.
         canvas_draw_frame(c, 0, 0, canvas_width(c), canvas_height(c));
         // Lands on screen columns 15 to 24 and rows 5 to 14, partly above and left of the frame's
         // corner.
         canvas_draw_box(c, -5, -5, 10, 10); // the frame does not clip
         canvas_draw_str(c, 4, 20, "Frame");
         // Drawn at screen position (90, 50), since the offset (20, 10) is added.
         canvas_draw_dot(c, 70, 40); // outside the frame, inside the screen
         canvas_frame_set(c, 0, 0, 128, 64);
     }},
    {"text_fonts",
     [](Canvas* c) {
         canvas_set_font(c, FontPrimary);
         canvas_draw_str(c, 0, 8, "Primary Ag");
         canvas_set_font(c, FontSecondary);
         canvas_draw_str(c, 0, 20, "Secondary Ag");
         canvas_set_font(c, FontKeyboard);
         canvas_draw_str(c, 0, 32, "Keyboard Ag");
         canvas_set_font(c, FontBigNumbers);
         canvas_draw_str(c, 0, 56, "12:34");
         canvas_set_font(c, FontPrimary);
         canvas_draw_glyph(c, 80, 56, 'Q');
         // The two bytes form one character without a glyph. It takes no width either, so "!" is
         // drawn at x = 90.
         canvas_draw_str(c, 90, 56, "\xC3\xA9!"); // no glyph for e-acute: only "!"
     }},
    {"text_aligned",
     [](Canvas* c) {
         canvas_set_font(c, FontPrimary);
         // The two lines cross at the anchor used below, so text that is off by one pixel touches
         // or leaves a line in the golden image.
         canvas_draw_line(c, 64, 0, 64, 63);
         canvas_draw_line(c, 0, 32, 127, 32);
         canvas_draw_str_aligned(c, 64, 0, AlignCenter, AlignTop, "Top");
         canvas_draw_str_aligned(c, 64, 32, AlignRight, AlignBottom, "RB");
         canvas_draw_str_aligned(c, 64, 32, AlignLeft, AlignCenter, "LC");
         canvas_draw_str_aligned(c, 127, 63, AlignRight, AlignBottom, "End");
         canvas_draw_str_aligned(c, 0, 63, AlignLeft, AlignBottom, nullptr);
     }},
    {"text_directions",
     [](Canvas* c) {
         canvas_set_font(c, FontPrimary);
         // The dot marks the common centre. Each string starts two pixels away from it and runs
         // outwards in its own direction.
         canvas_draw_dot(c, 40, 30);
         canvas_set_font_direction(c, CanvasDirectionLeftToRight);
         canvas_draw_str(c, 42, 30, "Ab");
         canvas_set_font_direction(c, CanvasDirectionTopToBottom);
         canvas_draw_str(c, 40, 32, "Ab");
         canvas_set_font_direction(c, CanvasDirectionRightToLeft);
         canvas_draw_str(c, 38, 30, "Ab");
         canvas_set_font_direction(c, CanvasDirectionBottomToTop);
         canvas_draw_str(c, 40, 28, "Ab");
     }},
    {"text_xor_and_white",
     [](Canvas* c) {
         canvas_set_font(c, FontKeyboard);
         // The band ends at column 39. "key" lies inside it, while "XOR" starts at 30 with glyphs
         // 6 wide and reaches column 47, so it crosses the edge and shows white on black and then
         // black on white.
         canvas_draw_box(c, 0, 0, 40, 12);
         canvas_set_color(c, ColorWhite);
         canvas_draw_str(c, 2, 9, "key");
         canvas_set_color(c, ColorXOR);
         canvas_draw_str(c, 30, 9, "XOR");
     }},
    {"orientation_horizontal_flip",
     [](Canvas* c) {
         canvas_set_orientation(c, CanvasOrientationHorizontalFlip);
         canvas_draw_box(c, 0, 0, 10, 4);
         canvas_draw_dot(c, 0, 10);
         canvas_draw_line(c, 0, 63, 20, 63);
         canvas_set_orientation(c, CanvasOrientationHorizontal);
     }},
    {"orientation_vertical",
     [](Canvas* c) {
         canvas_set_orientation(c, CanvasOrientationVertical);
         canvas_draw_box(c, 0, 0, 10, 4);
         canvas_draw_dot(c, 0, 10);
         canvas_draw_line(c, 0, 127, 20, 127);
         // In this orientation x runs from 0 to 63, so 64 is the first column outside even though
         // the panel itself has 128.
         canvas_draw_dot(c, 64, 5); // beyond the 64-wide screen
         canvas_set_orientation(c, CanvasOrientationHorizontal);
     }},
    {"orientation_vertical_flip",
     [](Canvas* c) {
         canvas_set_orientation(c, CanvasOrientationVerticalFlip);
         canvas_draw_box(c, 0, 0, 10, 4);
         canvas_draw_dot(c, 0, 10);
         canvas_draw_line(c, 0, 127, 20, 127);
         canvas_set_orientation(c, CanvasOrientationHorizontal);
     }},
};

// Joins the per-test canvas with a table row, so each golden image passes or fails as a test of
// its own.
class CanvasGolden : public CanvasTest, public testing::WithParamInterface<GoldenCase> {};

TEST_P(CanvasGolden, MatchesGoldenImage) {
    const GoldenCase& test_case = GetParam();
    // The drawing functions rely on the colour and font this sets. It does not touch frame,
    // orientation or bitmap mode, which here still have their values from canvas_init.
    canvas_reset(canvas);
    test_case.draw(canvas);
    EXPECT_TRUE(golden::matches(canvas_get_buffer(canvas), test_case.name, CANVAS_GOLDEN_DIR, CANVAS_ACTUAL_DIR));
}

// The generator replaces the numeric suffix with the case name, which lets a single picture be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Drawing, CanvasGolden, testing::ValuesIn(kGoldenCases),
                         [](const testing::TestParamInfo<GoldenCase>& case_info) { return std::string(case_info.param.name); });

// ---- Fonts against netpbm ---------------------------------------------------------------------------

struct Crop {
    int w = 0, h = 0;
    // Row after row, w entries each, so (x, y) is at y * w + x. Empty when the source had no ink.
    std::vector<bool> bits;
};

// Cuts an image down to the smallest box around its ink, so two renderings compare by shape and
// not by where they were placed. Ink in columns 3 to 5 and rows 2 to 6 gives a crop 3 wide and 5
// high. img must hold w * h entries.
Crop crop(const Image& img, int w, int h) {
    // The minimums start past the end and the maximums before the start, so the first inked pixel
    // sets all four and x1 stays -1 on a blank image.
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    for(int y = 0; y < h; y++) {
        for(int x = 0; x < w; x++) {
            if(!img[y * w + x]) continue;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    }
    Crop c;
    // Without this return a blank image would get a negative size, since x0 and y0 still hold w
    // and h.
    if(x1 < 0) return c;
    c.w = x1 - x0 + 1;
    c.h = y1 - y0 + 1;
    for(int y = y0; y <= y1; y++) {
        for(int x = x0; x <= x1; x++) c.bits.push_back(img[y * w + x]);
    }
    return c;
}

// Ends each row with a newline, so crops of different width cannot yield equal text, and a failed
// comparison prints the glyphs in readable form.
std::string render_ascii(const Crop& c) {
    std::string s;
    for(int y = 0; y < c.h; y++) {
        for(int x = 0; x < c.w; x++) s += c.bits[y * c.w + x] ? '#' : '.';
        s += '\n';
    }
    return s;
}

struct FontCase {
    const char* name;
    // File name within CANVAS_FONT_DIR. It must be the source of the same face as the canvas font,
    // because the comparison is pixel for pixel.
    const char* bdf;
    const uint8_t* table; // null: use `font`
    Font font;
    // Placed between single quotes in a shell command, so it must not contain one. Both renderers
    // need a glyph for each character.
    const char* text;
};

// In the last row the table is set, so its FontPrimary is just a filler that the test does not
// read.
const FontCase kFontCases[] = {
    {"Primary", "helvB08.bdf", nullptr, FontPrimary, "Fox: jumps 0123 {g}"},
    {"Secondary", "luRS10.bdf", nullptr, FontSecondary, "Fox: jumps 0123 {g}"},
    {"Keyboard", "fixed_6x10.bdf", nullptr, FontKeyboard, "ABC xyz 789 @#_"},
    {"BigNumbers", "terminus_24b.bdf", nullptr, FontBigNumbers, "12:34-5.6"},
    {"Spleen5x8", "spleen_5x8.bdf", canvas_font_spleen_5x8, FontPrimary, "let x = [1, 2];"},
};

class CanvasFont : public CanvasTest, public testing::WithParamInterface<FontCase> {};

TEST_P(CanvasFont, LineMatchesNetpbmRendering) {
    const FontCase& fc = GetParam();
    if(fc.table) {
        canvas_set_custom_u8g2_font(canvas, fc.table);
    } else {
        canvas_set_font(canvas, fc.font);
    }
    // The position drops out in crop(), but the text has to fit between column 2 and the right
    // edge, or our side would be cut off and differ.
    canvas_draw_str(canvas, 2, 40, fc.text);
    Crop ours = crop(image(), kW, kH);

    std::string pbm = std::string(CANVAS_ACTUAL_DIR) + "/font_" + fc.name + ".pbm";
    // The result is ignored because the directory usually exists already. If it cannot be created,
    // the redirection below fails and the command check reports it.
    mkdir(CANVAS_ACTUAL_DIR, 0755);
    // The quotes keep spaces and signs such as { and # away from the shell. Error output is
    // dropped, which is why the failure message repeats the command.
    std::string command = std::string("/usr/bin/pbmtext -nomargins -font '") + CANVAS_FONT_DIR + "/" + fc.bdf +
                          "' '" + fc.text + "' > '" + pbm + "' 2>/dev/null";
    // Stops here on failure, since there would be no picture to read. This makes pbmtext at that
    // path a requirement for the font tests.
    ASSERT_EQ(std::system(command.c_str()), 0) << "pbmtext failed (netpbm installed?): " << command;
    Image theirs_img;
    int w = 0, h = 0;
    // The picture is as large as the text needs, not 128x64, so its size is read from the file and
    // passed on to crop().
    ASSERT_TRUE(read_pbm(pbm, theirs_img, w, h)) << pbm;
    Crop theirs = crop(theirs_img, w, h);
    EXPECT_EQ(render_ascii(ours), render_ascii(theirs)) << fc.name << ": ours (left) vs pbmtext " << pbm;
}

INSTANTIATE_TEST_SUITE_P(Fonts, CanvasFont, testing::ValuesIn(kFontCases),
                         [](const testing::TestParamInfo<FontCase>& case_info) { return std::string(case_info.param.name); });

// ---- Text metrics -------------------------------------------------------------------------------------

TEST_F(CanvasTest, StringWidthIsTheSumOfAdvances) {
    canvas_set_font(canvas, FontKeyboard); // monospaced, 6 wide
    EXPECT_EQ(canvas_string_width(canvas, nullptr), 0);
    EXPECT_EQ(canvas_string_width(canvas, ""), 0);
    EXPECT_EQ(canvas_string_width(canvas, "abc"), 18);
    EXPECT_EQ(canvas_glyph_width(canvas, 'W'), 6u);
    // A two-byte UTF-8 character is one glyph (none here): it adds nothing.
    EXPECT_EQ(canvas_string_width(canvas, "a\xC3\xA9" "b"), 12);
    canvas_set_font(canvas, FontPrimary);
    // The 16-bit sum has the width of the value it is compared with. The cast is needed because
    // the addition itself is done in int.
    uint16_t sum = 0;
    for(const char* p = "Hello"; *p; p++) sum = static_cast<uint16_t>(sum + canvas_glyph_width(canvas, *p));
    EXPECT_EQ(canvas_string_width(canvas, "Hello"), sum);
    // A missing glyph has no width, and no substitute is measured. This agrees with the string
    // width above, where the unknown character adds nothing.
    EXPECT_EQ(canvas_glyph_width(canvas, 0x263A), 0u); // not in the font
}

TEST_F(CanvasTest, NullStringDrawsNothing) {
    canvas_draw_str(canvas, 10, 10, nullptr);
    canvas_draw_str_aligned(canvas, 10, 10, AlignCenter, AlignCenter, nullptr);
    EXPECT_EQ(count_set(), 0);
}

TEST_F(CanvasTest, FontHeightAndParameters) {
    canvas_set_font(canvas, FontSecondary);
    // The secondary font is the odd one: its reported height is one more than entry 3 of its
    // table, while the keyboard font below reports that entry unchanged. Text layout depends on
    // the difference.
    size_t secondary = canvas_current_font_height(canvas);
    // The same table set as a custom font reports its plain height.
    EXPECT_EQ(secondary, canvas_font_luRS10[3] + 1u);
    canvas_set_font(canvas, FontKeyboard);
    EXPECT_EQ(canvas_current_font_height(canvas), canvas_font_fixed_6x10[3]);

    struct Row {
        Font font;
        CanvasFontParameters params;
    };
    // These are fixed layout figures, checked here as plain numbers. The next test checks that the
    // glyphs really fit them, so a change to a font may need both.
    const Row rows[] = {
        {FontPrimary, {12, 11, 8, 2}},
        {FontSecondary, {11, 9, 7, 2}},
        {FontKeyboard, {11, 9, 7, 2}},
        {FontBigNumbers, {18, 16, 15, 0}},
    };
    for(const Row& row : rows) {
        const CanvasFontParameters* p = canvas_get_font_params(canvas, row.font);
        EXPECT_EQ(p->leading_default, row.params.leading_default) << row.font;
        EXPECT_EQ(p->leading_min, row.params.leading_min) << row.font;
        EXPECT_EQ(p->height, row.params.height) << row.font;
        EXPECT_EQ(p->descender, row.params.descender) << row.font;
    }
}

// The drawn glyphs must fit the layout figures: cap height and descender as in
// the parameter table, and the advance of the monospaced faces they stand in for.
TEST_F(CanvasTest, DrawnGlyphsFitTheFontParameters) {
    struct Row {
        Font font;
        char cap;         // a capital (a digit for the numbers-only font)
        char descending;  // a letter that reaches the descender line, 0: none in the font
        int advance;      // every glyph's advance for a monospaced font, 0: proportional
    };
    const Row rows[] = {
        {FontPrimary, 'H', 'g', 0},
        {FontSecondary, 'H', 'g', 0},
        {FontKeyboard, 'H', 'g', 6},
        {FontBigNumbers, '0', 0, 12},
    };
    constexpr int kBaseline = 40;
    // Rows of ink above and below the baseline of one glyph drawn at x = 10;
    // the baseline is the line between rows y - 1 and y.
    auto extent = [this](char glyph, int* above, int* below) {
        // Uses clear and not reset: a reset would switch back to the secondary font and every row
        // would measure the same one.
        canvas_clear(canvas);
        canvas_draw_glyph(canvas, 10, kBaseline, static_cast<uint16_t>(glyph));
        Image img = image();
        // With the baseline at 40, ink in rows 32 to 39 gives above = 40 - 32 = 8 and below = 0,
        // and ink reaching row 41 gives below = 41 - 40 + 1 = 2. If nothing was drawn, bottom
        // stays -1 and both results are 0.
        int top = kH, bottom = -1;
        for(int y = 0; y < kH; y++) {
            for(int x = 0; x < kW; x++) {
                if(!img[y * kW + x]) continue;
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
        *above = bottom < 0 ? 0 : kBaseline - top;
        *below = bottom < 0 ? 0 : std::max(0, bottom - kBaseline + 1);
    };
    for(const Row& row : rows) {
        canvas_set_font(canvas, row.font);
        const CanvasFontParameters* params = canvas_get_font_params(canvas, row.font);
        int above = 0, below = 0;
        extent(row.cap, &above, &below);
        EXPECT_EQ(above, params->height) << "cap height of font " << row.font;
        // Together with the height check this pins the capital to the baseline: a glyph of the
        // right size shifted down by a row fails.
        EXPECT_EQ(below, 0) << "capital below the baseline in font " << row.font;
        if(row.descending) {
            extent(row.descending, &above, &below);
            EXPECT_EQ(below, params->descender) << "descender of font " << row.font;
        }
        if(row.advance) {
            // Mixes narrow and wide characters, such as | and W, which would differ in a
            // proportional face. The numbers font gets its own list because it lacks letters.
            const char* glyphs = row.font == FontBigNumbers ? "0123456789:-+*.,/ " : "AMWgil|.@ _09";
            for(const char* p = glyphs; *p; p++) {
                EXPECT_EQ(canvas_glyph_width(canvas, static_cast<uint16_t>(*p)), static_cast<size_t>(row.advance))
                    << "advance of '" << *p << "' in font " << row.font;
            }
        }
    }
    // The BigNumbers digits sit on the baseline: its descender is 0.
    EXPECT_EQ(canvas_get_font_params(canvas, FontBigNumbers)->descender, 0);
}

// Moves each setting away from its default, resets, and then tells kept from restored settings by
// reading them back or by the pixels a later draw leaves.
TEST_F(CanvasTest, ResetKeepsOrientationFrameAndBitmapMode) {
    canvas_set_orientation(canvas, CanvasOrientationVertical);
    canvas_frame_set(canvas, 3, 4, 20, 30);
    canvas_set_bitmap_mode(canvas, true);
    canvas_set_color(canvas, ColorWhite);
    canvas_set_font(canvas, FontBigNumbers);
    canvas_set_font_direction(canvas, CanvasDirectionBottomToTop);
    canvas_draw_box(canvas, 0, 0, 5, 5);
    canvas_reset(canvas);
    EXPECT_EQ(count_set(), 0);
    EXPECT_EQ(canvas_get_orientation(canvas), CanvasOrientationVertical);
    EXPECT_EQ(canvas_width(canvas), 20u);
    EXPECT_EQ(canvas_height(canvas), 30u);
    // Colour black, secondary font, left to right.
    canvas_draw_dot(canvas, 0, 0);
    // Proves the colour went back to black: a dot in the white set above would leave the count at
    // 0.
    EXPECT_EQ(count_set(), 1);
    // Chooses a font other than the secondary one before the second reset, so the height check
    // shows the reset changing it.
    canvas_set_font(canvas, FontPrimary);
    canvas_reset(canvas);
    EXPECT_EQ(canvas_current_font_height(canvas), canvas_font_luRS10[3] + 1u);
    // Bitmap mode stayed alpha: 0-bits do not clear the black box.
    canvas_set_orientation(canvas, CanvasOrientationHorizontal);
    // The small frame survived the reset, so the full screen has to be set again before counting
    // pixels near the corner.
    canvas_frame_set(canvas, 0, 0, 128, 64);
    canvas_draw_box(canvas, 0, 0, 4, 4);
    canvas_draw_xbm(canvas, 0, 0, 4, 4, kChecker);
    // All 16 pixels of the box remain. An opaque draw would have whitened the checker's eight
    // 0-bits and left 8.
    EXPECT_EQ(count_set(), 16);
}

// ---- Orientation and frame ------------------------------------------------------------------------

TEST_F(CanvasTest, OrientationSwapsTheFrameOnlyBetweenHorizontalAndVertical) {
    canvas_frame_set(canvas, 0, 0, 128, 64);
    struct Step {
        CanvasOrientation to;
        size_t width, height;
    };
    // The steps build on each other, so their order matters. Width and height swap just when a
    // step goes from a horizontal to a vertical kind or back; a flip within one kind, or the same
    // value again, leaves them alone.
    const Step steps[] = {
        {CanvasOrientationHorizontal, 128, 64}, // same value: nothing
        {CanvasOrientationVertical, 64, 128},
        {CanvasOrientationVerticalFlip, 64, 128},
        {CanvasOrientationVerticalFlip, 64, 128},
        {CanvasOrientationHorizontalFlip, 128, 64},
        {CanvasOrientationHorizontal, 128, 64},
    };
    for(const Step& s : steps) {
        canvas_set_orientation(canvas, s.to);
        EXPECT_EQ(canvas_get_orientation(canvas), s.to);
        EXPECT_EQ(canvas_width(canvas), s.width) << s.to;
        EXPECT_EQ(canvas_height(canvas), s.height) << s.to;
    }
}

TEST_F(CanvasTest, BufferLayoutIsPagesOfColumnBytes) {
    // One bit per pixel: 128 * 64 / 8 = 1024 bytes.
    EXPECT_EQ(canvas_get_buffer_size(canvas), 1024u);
    canvas_draw_dot(canvas, 5, 0);
    canvas_draw_dot(canvas, 5, 9);
    canvas_draw_dot(canvas, 127, 63);
    const uint8_t* fb = canvas_get_buffer(canvas);
    // A byte covers eight rows of one column, with the top row in bit 0: pixel (x, y) is bit y % 8
    // of byte (y / 8) * 128 + x. So (5, 9) is bit 1 of byte 133, and (127, 63) is bit 7 of byte
    // 1023.
    EXPECT_EQ(fb[5], 0x01);
    EXPECT_EQ(fb[128 + 5], 0x02);
    EXPECT_EQ(fb[1023], 0x80);
}

TEST_F(CanvasTest, ClearClearsBeyondTheFrame) {
    canvas_draw_box(canvas, 0, 0, 128, 64);
    // Leaves most of the black screen outside the frame, so a clear limited to the frame would
    // fail the count.
    canvas_frame_set(canvas, 10, 10, 10, 10);
    canvas_clear(canvas);
    EXPECT_EQ(count_set(), 0);
}

TEST_F(CanvasTest, Rotation90OfA7x9IconCovers9ColumnsAnd7Rows) {
    const uint8_t full[9] = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F};
    // The turn swaps the sides but keeps the given corner at the top left: columns 10 to 18 and
    // rows 20 to 26, which is 9 * 7 = 63 pixels.
    canvas_draw_xbm_ex(canvas, 10, 20, 7, 9, IconRotation90, full);
    EXPECT_EQ(count_set(), 63);
    EXPECT_TRUE(pixel(10, 20));
    EXPECT_TRUE(pixel(18, 26));
    // These two lie one step past the right and bottom edges. With the two corners above they fix
    // the box exactly.
    EXPECT_FALSE(pixel(19, 20));
    EXPECT_FALSE(pixel(10, 27));
}

TEST_F(CanvasTest, RotatedBitmapPartlyOnScreenIsDrawn) {
    // The unrotated 7x9 box at x = -8 misses the screen; the rotated 9x7 one reaches column 0.
    const uint8_t full[9] = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F};
    // Clipping has to use the rotated size. Nine columns from -8 end at column 0, while the
    // unrotated seven would end at -2 and be dropped as off screen.
    canvas_draw_xbm_ex(canvas, -8, 0, 7, 9, IconRotation90, full);
    EXPECT_EQ(count_set(), 7);
    EXPECT_TRUE(pixel(0, 6));
}

TEST_F(CanvasTest, RawIconFramesAreDrawnFromTheAsset) {
    EXPECT_EQ(icon_get_width(&kArrowIcon), 7);
    EXPECT_EQ(icon_get_height(&kArrowIcon), 9);
    EXPECT_EQ(icon_get_frame_count(&kArrowIcon), 1);
    // Compares addresses, not contents: the asset's own frame is handed out, leading byte
    // included.
    EXPECT_EQ(icon_get_data(&kArrowIcon), kArrowFrame);
    canvas_draw_icon(canvas, 0, 0, &kArrowIcon);
    Image with_icon = image();
    canvas_clear(canvas);
    canvas_draw_xbm(canvas, 0, 0, 7, 9, kArrowFrame + 1);
    EXPECT_EQ(with_icon, image());
}

TEST_F(CanvasTest, CompressedFramesDrawLikeTheirRawBitmap) {
    // A full-screen picture with repeats, so the codec really compresses it.
    std::vector<uint8_t> raw(1024);
    // A row is 16 bytes, so i / 16 is the row number. Each third row is solid 0xF0 and the others
    // repeat a short pattern, which leaves plenty for the encoder to shorten.
    for(size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>((i / 16) % 3 == 0 ? 0xF0 : (i * 7) & 0x3C);
    // Somewhat larger than the 1024 raw bytes, which leaves room beyond the picture itself.
    std::vector<uint8_t> blob(1100);
    size_t blob_size = 0;
    Compress* compress = compress_alloc(CompressTypeHeatshrink, &compress_config_heatshrink_default);
    ASSERT_TRUE(compress_encode(compress, raw.data(), raw.size(), blob.data(), blob.size(), &blob_size));
    compress_free(compress);
    // A first byte of 0 would mean stored data, and the draws below would then pass without ever
    // running the decoder.
    ASSERT_NE(blob[0], 0) << "test picture did not compress";
    ASSERT_LT(blob_size, raw.size());

    // The first byte of the data decides whether the bitmap is decoded before it is drawn. The
    // caller uses the same call for both forms.
    canvas_draw_bitmap(canvas, 0, 0, 128, 64, blob.data());
    Image from_blob = image();
    canvas_clear(canvas);
    canvas_draw_xbm(canvas, 0, 0, 128, 64, raw.data());
    EXPECT_EQ(from_blob, image());

    // Compressed icon frames, and a stream that decodes past the buffer, which is fatal.
    const uint8_t* frames[] = {blob.data()};
    // The same compressed data as the frame of an icon, which reaches the decoder by way of
    // canvas_draw_icon.
    const Icon icon = {128, 64, 1, 0, frames};
    canvas_clear(canvas);
    canvas_draw_icon(canvas, 0, 0, &icon);
    EXPECT_EQ(from_blob, image());
    std::vector<uint8_t> twice(2100);
    std::vector<uint8_t> doubled(raw);
    // Two pictures in a row make 2048 bytes, twice what a 128x64 bitmap holds, so decoding must
    // run past the expected end.
    doubled.insert(doubled.end(), raw.begin(), raw.end());
    compress = compress_alloc(CompressTypeHeatshrink, &compress_config_heatshrink_default);
    ASSERT_TRUE(compress_encode(compress, doubled.data(), doubled.size(), twice.data(), twice.size(), &blob_size));
    compress_free(compress);
    Canvas* c = canvas;
    const uint8_t* too_big = twice.data();
    // The statement runs in a child process, so the fatal stop leaves this test's own canvas
    // intact for TearDown.
    EXPECT_DEATH(kernel_test_run([c, too_big] { canvas_draw_bitmap(c, 0, 0, 128, 64, too_big); }),
                 "Corrupt compressed icon");
}

// ---- Commit and callbacks ------------------------------------------------------------------------

struct CommitLog {
    // Calls in order across both callbacks sharing this log, which is how the test sees that a ran
    // before b.
    std::vector<std::string> calls;
    // The first buffer byte seen by each log_commit_a call; log_commit_b adds none.
    std::vector<uint8_t> first_bytes;
};

// Writes the size and the numeric orientation into the entry, for example "a1024/2" for a full
// buffer in the vertical orientation.
void log_commit_a(uint8_t* data, size_t size, CanvasOrientation orientation, void* context) {
    auto* log = static_cast<CommitLog*>(context);
    log->calls.push_back("a" + std::to_string(size) + "/" + std::to_string(orientation));
    log->first_bytes.push_back(data[0]);
}

void log_commit_b(uint8_t*, size_t, CanvasOrientation, void* context) {
    static_cast<CommitLog*>(context)->calls.push_back("b");
}

TEST_F(CanvasTest, InitShowsABlankFrameOnAPoweredDisplay) {
    // The old canvas is freed before the counters are cleared, so they show the work of the second
    // canvas_init alone. The new canvas takes its place in the member, and TearDown frees that
    // one.
    kernel_test_run([this] {
        canvas_free(canvas);
        host_display_reset();
        canvas = canvas_init();
    });
    EXPECT_EQ(host_display_init_count(), 1u);
    EXPECT_FALSE(host_display_power_save());
    EXPECT_EQ(host_display_send_count(), 1u);
    uint8_t frame[1024];
    host_display_get_frame(frame);
    EXPECT_EQ(std::count(frame, frame + 1024, 0), 1024);
}

TEST_F(CanvasTest, CommitSendsThenCallsCallbacksInOrder) {
    kernel_test_run([this] { commit_sends_then_calls_callbacks_in_order(); });
}

void CanvasTest::commit_sends_then_calls_callbacks_in_order() {
    // The callbacks hold pointers to these locals, so all of them must be removed before the
    // function returns.
    CommitLog log1, log2;
    canvas_add_framebuffer_callback(canvas, log_commit_a, &log1);
    canvas_add_framebuffer_callback(canvas, log_commit_b, &log1);
    // A registration is identified by function and context together. That makes this one distinct
    // from the first, and adding it is no duplicate.
    canvas_add_framebuffer_callback(canvas, log_commit_a, &log2); // same function, other context
    canvas_draw_dot(canvas, 0, 0);
    // canvas_init has already sent a frame, so the check is made against the count before the
    // commit and not against 1.
    uint32_t sends = host_display_send_count();
    // Set after the dot was drawn: callbacks get the orientation in force at the commit, while the
    // pixel keeps its place in the buffer.
    canvas_set_orientation(canvas, CanvasOrientationVertical);
    canvas_commit(canvas);
    EXPECT_EQ(host_display_send_count(), sends + 1);
    uint8_t frame[1024];
    host_display_get_frame(frame);
    EXPECT_EQ(std::memcmp(frame, canvas_get_buffer(canvas), 1024), 0);
    EXPECT_EQ(log1.calls, (std::vector<std::string>{"a1024/2", "b"}));
    EXPECT_EQ(log2.calls, (std::vector<std::string>{"a1024/2"}));
    EXPECT_EQ(log1.first_bytes, (std::vector<uint8_t>{0x01}));

    // Takes out one of the two log_commit_a entries. The next commit must still call the other
    // one, with log2, and log_commit_b.
    canvas_remove_framebuffer_callback(canvas, log_commit_a, &log1);
    canvas_commit(canvas);
    EXPECT_EQ(log1.calls, (std::vector<std::string>{"a1024/2", "b", "b"}));
    EXPECT_EQ(log2.calls, (std::vector<std::string>{"a1024/2", "a1024/2"}));
    canvas_remove_framebuffer_callback(canvas, log_commit_b, &log1);
    canvas_remove_framebuffer_callback(canvas, log_commit_a, &log2);
}

TEST_F(CanvasTest, ManyCallbacksGrowTheArrayAndKeepOrder) {
    kernel_test_run([this] { many_callbacks(); });
}

void CanvasTest::many_callbacks() {
    std::vector<std::string> order;
    // The callback must convert to a plain function pointer, so it cannot capture order, and its
    // context already carries the number. A static pointer is the way left to reach the vector.
    static std::vector<std::string>* sink;
    sink = &order;
    auto cb = [](uint8_t*, size_t, CanvasOrientation, void* context) {
        sink->push_back(std::to_string(reinterpret_cast<uintptr_t>(context)));
    };
    // The contexts are just the numbers 1 to 20, never dereferenced. Each is different, so the
    // same function can be added 20 times.
    for(uintptr_t i = 1; i <= 20; i++) canvas_add_framebuffer_callback(canvas, cb, reinterpret_cast<void*>(i));
    // Removes one from the middle to show that later entries close the gap in order: position 3
    // still holds 4 and position 4 now holds 6.
    canvas_remove_framebuffer_callback(canvas, cb, reinterpret_cast<void*>(uintptr_t{5}));
    canvas_commit(canvas);
    // An ASSERT, because the lines below index up to 18.
    ASSERT_EQ(order.size(), 19u);
    EXPECT_EQ(order[3], "4");
    EXPECT_EQ(order[4], "6");
    EXPECT_EQ(order[18], "20");
    for(uintptr_t i = 1; i <= 20; i++) {
        // Number 5 is already gone, and removing a callback that is not registered is fatal.
        if(i != 5) canvas_remove_framebuffer_callback(canvas, cb, reinterpret_cast<void*>(i));
    }
}

// ---- Fatal errors ---------------------------------------------------------------------------------

TEST_F(CanvasTest, ProgrammingErrorsAreFatal) {
    Canvas* c = canvas;
    // Runs the faulty call in a kernel thread within the child process that EXPECT_DEATH starts.
    // The matched message makes sure it died of the intended check and not of something else.
    auto in_kernel = [](const std::function<void()>& body) { kernel_test_run(body); };
    EXPECT_DEATH(in_kernel([c] { canvas_set_font(c, static_cast<Font>(4)); }), "Unknown canvas font");
    EXPECT_DEATH(in_kernel([c] { canvas_get_font_params(c, FontTotalNumber); }), "Unknown canvas font");
    EXPECT_DEATH(in_kernel([c] { canvas_set_orientation(c, static_cast<CanvasOrientation>(4)); }),
                 "Unknown canvas orientation");
    // AlignTop is a real alignment, but not one for the horizontal axis. The reverse case follows
    // with AlignLeft as the vertical one.
    EXPECT_DEATH(in_kernel([c] { canvas_draw_str_aligned(c, 0, 0, AlignTop, AlignTop, "x"); }),
                 "Unknown horizontal alignment");
    EXPECT_DEATH(in_kernel([c] { canvas_draw_str_aligned(c, 0, 0, AlignLeft, AlignLeft, "x"); }),
                 "Unknown vertical alignment");
    EXPECT_DEATH(in_kernel([c] { canvas_draw_icon(c, 0, 0, nullptr); }), "rova_check failed");
    // The icon has a single frame, so 0 is the last valid index and 1 is the first one past the
    // end.
    EXPECT_DEATH(in_kernel([] { icon_get_frame_data(&kArrowIcon, 1); }), "rova_check failed");
    EXPECT_DEATH(in_kernel([c] { canvas_draw_bitmap(c, 0, 0, 7, 9, nullptr); }), "rova_check failed");
    EXPECT_DEATH(in_kernel([] { canvas_width(nullptr); }), "rova_check failed");
    // Both calls are in one body because the first is allowed and just the second, with the same
    // function and context, must stop the program.
    EXPECT_DEATH(in_kernel([c] {
                     canvas_add_framebuffer_callback(c, log_commit_b, nullptr);
                     canvas_add_framebuffer_callback(c, log_commit_b, nullptr);
                 }),
                 "Commit callback already registered");
    // The parent's canvas never received the registrations of the case above, so there is nothing
    // to remove here.
    EXPECT_DEATH(in_kernel([c] { canvas_remove_framebuffer_callback(c, log_commit_b, nullptr); }),
                 "Commit callback not registered");
}

// ---- Icon animation ------------------------------------------------------------------------------

const uint8_t kFrameA[] = {0, 0x01};
const uint8_t kFrameB[] = {0, 0x02};
const uint8_t kFrameC[] = {0, 0x04};
// Each frame sets one pixel in its own column, 0, 1 or 2, so the drawn position tells which frame
// was used.
const uint8_t* const kThreeFrames[] = {kFrameA, kFrameB, kFrameC};
const Icon kAnimated = {3, 1, 3, 10, kThreeFrames}; // 10 frames a second
const Icon kStillThree = {3, 1, 3, 0, kThreeFrames}; // frames but no rate
// Points to three frames but declares one, so the declared count, not the array, must set the end
// of the sequence.
const Icon kSingle = {3, 1, 1, 5, kThreeFrames};

struct Updates {
    // Atomic because the callback increments it while the test's thread sits in a delay and later
    // reads it.
    std::atomic<int> count{0};
};

void count_update(IconAnimation*, void* context) {
    static_cast<Updates*>(context)->count++;
}

TEST(IconAnimation, StepsFramesOnTheTimerAndStopResets) {
    kernel_test_run([] {
        IconAnimation* animation = icon_animation_alloc(&kAnimated);
        // The animation keeps a pointer to this local, so it must be stopped or freed before the
        // local goes out of scope.
        Updates updates;
        icon_animation_set_update_callback(animation, count_update, &updates);
        EXPECT_EQ(icon_animation_get_width(animation), 3);
        EXPECT_EQ(icon_animation_get_height(animation), 1);
        // Ticks per frame at ten frames a second, taken from the tick frequency so the waits below
        // fit whatever rate the kernel runs at.
        uint32_t period = rova_kernel_get_tick_frequency() / 10;
        icon_animation_start(animation);
        icon_animation_start(animation); // running: not restarted
        // Two and a half periods: two steps are due and the third is half a period away, which
        // gives the timer slack on both sides.
        rova_delay_tick(period * 2 + period / 2);
        EXPECT_EQ(icon_animation_get_frame(animation), 2);
        EXPECT_EQ(updates.count.load(), 2);
        EXPECT_TRUE(icon_animation_is_last_frame(animation));
        EXPECT_EQ(icon_animation_get_current_frame(animation), kFrameC);
        // Now at three and a half periods. The third step goes past frame 2 back to 0.
        rova_delay_tick(period);
        EXPECT_EQ(icon_animation_get_frame(animation), 0); // wrapped
        icon_animation_stop(animation);
        // Long enough for three more steps if the timer were still running. The update count
        // staying at 3 shows that it is not.
        rova_delay_tick(period * 3);
        EXPECT_EQ(updates.count.load(), 3);
        EXPECT_EQ(icon_animation_get_frame(animation), 0);

        icon_animation_start(animation);
        // The first stop came when the frame was 0 anyway. Stopping on frame 1 shows that stop
        // itself goes back to the start, and that it does so at once.
        rova_delay_tick(period + period / 2);
        EXPECT_EQ(icon_animation_get_frame(animation), 1);
        icon_animation_stop(animation);
        EXPECT_EQ(icon_animation_get_frame(animation), 0);
        EXPECT_FALSE(icon_animation_is_last_frame(animation));
        icon_animation_free(animation);
    });
}

TEST(IconAnimation, ZeroFrameRateDoesNotAdvance) {
    kernel_test_run([] {
        IconAnimation* animation = icon_animation_alloc(&kStillThree);
        Updates updates;
        icon_animation_set_update_callback(animation, count_update, &updates);
        // Starting without a frame rate has to be accepted: the animation simply stays on frame 0
        // and reports no updates.
        icon_animation_start(animation);
        rova_delay_tick(2000);
        EXPECT_EQ(icon_animation_get_frame(animation), 0);
        EXPECT_EQ(updates.count.load(), 0);
        icon_animation_stop(animation);
        icon_animation_free(animation);
    });
}

TEST(IconAnimation, SingleFrameIsAlwaysLast) {
    kernel_test_run([] {
        IconAnimation* animation = icon_animation_alloc(&kSingle);
        // Already true before the start, because frame 0 is the last of one. Code waiting for the
        // end of such an animation need not wait for a step.
        EXPECT_TRUE(icon_animation_is_last_frame(animation));
        icon_animation_start(animation);
        rova_delay_tick(1000);
        EXPECT_EQ(icon_animation_get_frame(animation), 0);
        EXPECT_TRUE(icon_animation_is_last_frame(animation));
        icon_animation_free(animation); // frees a running animation
    });
}

TEST_F(CanvasTest, AnimationDrawsItsCurrentFrame) {
    kernel_test_run([this] {
        IconAnimation* animation = icon_animation_alloc(&kAnimated);
        icon_animation_start(animation);
        // One period plus a margin of ten ticks, enough for the first step and well short of the
        // second.
        rova_delay_tick(rova_kernel_get_tick_frequency() / 10 + 10);
        canvas_draw_icon_animation(canvas, 4, 4, animation); // frame 1: its pixel in column 1
        icon_animation_stop(animation);
        canvas_draw_icon_animation(canvas, 4, 6, animation); // frame 0 after stop: column 0
        icon_animation_free(animation);
    });
    // One pixel from each draw. They use different rows, 4 and 6, so neither can hide the other,
    // and the columns are 4 + 1 and 4 + 0.
    EXPECT_EQ(count_set(), 2);
    EXPECT_TRUE(pixel(5, 4));
    EXPECT_TRUE(pixel(4, 6));
}

} // namespace
