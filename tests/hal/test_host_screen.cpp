// The simulator's screen: terminal bytes to gestures, gestures to button
// levels over time, and the pictures made of a frame.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "targets/host/screen/frame.h"
#include "targets/host/screen/keys.h"

namespace {

using host_keys::ButtonDriver;
using host_keys::Gesture;
using host_keys::TerminalDecoder;

// Feeds the bytes in one read and writes the gestures as text, such as "Up*,Up", where the star
// marks a long press. The decoder belongs to the caller, so an unfinished sequence or a long
// prefix carries over to the next call. At most 16 gestures fit.
std::string decode(TerminalDecoder& decoder, const std::string& bytes, uint32_t now = 0) {
    Gesture out[16];
    const size_t n = decoder.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now, out, 16);
    // Indexed by the key's number, so the order has to match InputKey: Up is 0 and Back is 5.
    static const char* const kNames[] = {"Up", "Down", "Right", "Left", "Ok", "Back"};
    std::string text;
    for(size_t i = 0; i < n; i++) {
        if(!text.empty()) text += ",";
        text += kNames[out[i].key];
        if(out[i].long_press) text += "*";
    }
    return text;
}

TEST(HostScreenKeys, TerminalBytesBecomeGestures) {
    struct Case {
        const char* bytes;
        const char* gestures; // '*': long press
    } const cases[] = {
        {"\x1b[A", "Up"},
        {"\x1b[B", "Down"},
        {"\x1b[C", "Right"},
        {"\x1b[D", "Left"},
        {"\x1bOA", "Up"}, // application cursor mode
        {"\r", "Ok"},
        {"\n", "Ok"},
        {"\x1bOM", "Ok"}, // keypad Enter
        {"\x7f", "Back"},
        {"\x08", "Back"},
        {"\x1b[1;2A", "Up*"}, // Shift
        {"\x1b[1;2D", "Left*"},
        {"\x1b[1;5A", "Up"}, // Ctrl is no long press
        {"l\r", "Ok*"},
        {"L\x1b[C", "Right*"},
        {"l\x1b[1;2B", "Down*"},
        {"\x1b\x1b[A", "Back,Up"}, // Escape, then an arrow
        {"\x1bx", "Back"}, // Escape then a byte that starts no sequence
        {"\x1b[3~", ""}, // Delete: no button
        {"xyz 1", ""},
        {"\x1b[A\x1b[A\r", "Up,Up,Ok"},
    };
    for(const Case& c : cases) {
        // A new decoder for each case, so that a pending Escape or an unused long prefix cannot
        // change the next result.
        TerminalDecoder decoder;
        EXPECT_EQ(decode(decoder, c.bytes), c.gestures) << "bytes: " << testing::PrintToString(std::string(c.bytes));
    }
}

TEST(HostScreenKeys, LongPrefixAppliesToTheNextKeyOnly) {
    TerminalDecoder decoder;
    EXPECT_EQ(decode(decoder, "l"), "");
    EXPECT_TRUE(decoder.long_armed());
    // The prefix came in an earlier read and still counts. The first arrow uses it up, so the
    // second one is short.
    EXPECT_EQ(decode(decoder, "\x1b[A\x1b[A"), "Up*,Up");
    EXPECT_FALSE(decoder.long_armed());
}

// The three bytes of one arrow arrive at 100, 110 and 120. The Escape must be held back until the
// bytes after it decide what it was.
TEST(HostScreenKeys, SequenceSplitAcrossReadsIsOneArrow) {
    TerminalDecoder decoder;
    Gesture out[4];
    EXPECT_EQ(decode(decoder, "\x1b", 100), "");
    // Within the wait a lone Escape is not decided yet.
    EXPECT_EQ(decoder.flush(100 + host_keys::kEscapeWaitMs - 1, out, 4), 0u);
    EXPECT_EQ(decode(decoder, "[", 110), "");
    EXPECT_EQ(decode(decoder, "B", 120), "Down");
    // UINT32_MAX means that nothing is waiting for a time-out.
    EXPECT_EQ(decoder.deadline(), UINT32_MAX);
}

TEST(HostScreenKeys, LoneEscapeIsBackOnceTheWaitIsOver) {
    TerminalDecoder decoder;
    Gesture out[4];
    EXPECT_EQ(decode(decoder, "\x1b", 100), "");
    EXPECT_EQ(decoder.deadline(), 100 + host_keys::kEscapeWaitMs);
    // The wait ends exactly at the deadline: one millisecond earlier flush still gives nothing, as
    // the test before this one checks.
    ASSERT_EQ(decoder.flush(100 + host_keys::kEscapeWaitMs, out, 4), 1u);
    EXPECT_EQ(out[0].key, InputKeyBack);
    EXPECT_FALSE(out[0].long_press);
    // A cut-off sequence is dropped, not taken for Back.
    EXPECT_EQ(decode(decoder, "\x1b[1;", 200), "");
    EXPECT_EQ(decoder.flush(300, out, 4), 0u);
    // After the drop the decoder is back at its start, so a whole arrow is read as usual.
    EXPECT_EQ(decode(decoder, "\x1b[A", 310), "Up");
}

// Records every level change with its time.
struct Levels {
    // Entries read "time down key" or "time up key", for example "10 down 4" for OK pressed at 10
    // ms.
    std::vector<std::string> changes;
    uint32_t now = 0;
    // Static, so that it can be handed to the driver as a plain function, with the Levels object
    // as its context. The time is taken from `now`, which has to be current before the driver is
    // called.
    static void set(InputKey key, bool pressed, void* context) {
        Levels* self = static_cast<Levels*>(context);
        self->changes.push_back(std::to_string(self->now) + (pressed ? " down " : " up ") + std::to_string(key));
    }
};

// Steps time 1 ms at a time up to `until`, as the front-end's wake-ups would.
void run_until(ButtonDriver& driver, Levels& levels, uint32_t until) {
    for(; levels.now <= until; levels.now++) driver.tick(levels.now);
    // The loop ends at until + 1. Going back to `until` gives a level change made directly by the
    // test, as in tap(), the right time.
    levels.now = until;
}

class HostScreenButtons : public testing::Test {
protected:
    // Declared before the driver, which keeps its address, so it is built first and destroyed
    // last.
    Levels levels;
    ButtonDriver driver{Levels::set, &levels};

    void tap(InputKey key, bool long_press, uint32_t at) {
        // Time runs up to the tap first, so that releases due before it are recorded ahead of it.
        run_until(driver, levels, at);
        driver.tap(Gesture{key, long_press}, at);
    }
};

TEST_F(HostScreenButtons, ShortAndLongTapsHoldForTheirTimes) {
    tap(InputKeyOk, false, 10);
    tap(InputKeyUp, true, 20);
    run_until(driver, levels, 1000);
    // A short tap holds for 120 ms, from 10 to 130, and a long one for 400 ms, from 20 to 420. The
    // two buttons overlap without disturbing each other.
    EXPECT_EQ(levels.changes, (std::vector<std::string>{"10 down 4", "20 down 0", "130 up 4", "420 up 0"}));
}

TEST_F(HostScreenButtons, AutoRepeatKeepsTheButtonDown) {
    // Repeats every 33 ms, as a terminal's auto-repeat sends them.
    for(uint32_t t = 0; t <= 330; t += 33) tap(InputKeyDown, false, t);
    run_until(driver, levels, 1000);
    // Each tap moves the release to 120 ms after itself. The last one comes at 330, so the release
    // is at 450 and there is a single press.
    EXPECT_EQ(levels.changes, (std::vector<std::string>{"0 down 1", "450 up 1"}));
}

TEST_F(HostScreenButtons, PressRightAfterReleaseWaitsForTheGap) {
    tap(InputKeyLeft, false, 0);
    tap(InputKeyLeft, false, 125); // 5 ms after the release at 120
    tap(InputKeyLeft, true, 130); // merges into the waiting press, as long
    run_until(driver, levels, 1000);
    // The release at 120 is followed by a gap of 30 ms, so the waiting press starts at 150. The
    // tap at 130 made it long, and its 400 ms end at 550.
    EXPECT_EQ(levels.changes, (std::vector<std::string>{"0 down 3", "120 up 3", "150 down 3", "550 up 3"}));
}

TEST_F(HostScreenButtons, WindowKeysHoldUntilKeyUpButAtLeastTheMinimum) {
    run_until(driver, levels, 5);
    driver.down(InputKeyBack, 5);
    // A held window key has no release time yet, so the driver asks for no wake-up.
    EXPECT_EQ(driver.deadline(), UINT32_MAX);
    run_until(driver, levels, 900);
    EXPECT_TRUE(driver.pressed(InputKeyBack));
    driver.up(InputKeyBack, 900);
    // A key that comes straight up still makes a press.
    driver.down(InputKeyOk, 900);
    driver.up(InputKeyOk, 902);
    run_until(driver, levels, 1000);
    // The press of OK is recorded at once, while the release of Back waits for the next tick, so
    // at 900 the down comes before the up. OK was let go after 2 ms but stays down for
    // kMinPressMs.
    EXPECT_EQ(levels.changes,
              (std::vector<std::string>{"5 down 5", "900 down 4", "900 up 5", std::to_string(900 + host_keys::kMinPressMs) + " up 4"}));
}

TEST_F(HostScreenButtons, ReleaseAllLetsHeldButtonsGo) {
    driver.down(InputKeyRight, 0);
    tap(InputKeyUp, false, 1);
    driver.release_all(2);
    EXPECT_FALSE(driver.pressed(InputKeyRight));
    EXPECT_FALSE(driver.pressed(InputKeyUp));
    // Two presses and two releases: release_all lets go at once, without a tick and without
    // waiting for the tap's 120 ms.
    EXPECT_EQ(levels.changes.size(), 4u);
}

// A frame with single pixels set, in the page layout.
void set_pixel(uint8_t* frame, unsigned x, unsigned y) {
    // One byte holds eight pixels of a column, the top one in bit 0. Pixel (127, 63) is bit 7 of
    // byte 7 * 128 + 127 = 1023, the last of the frame. The caller keeps x below 128 and y below
    // 64.
    frame[(y / 8) * 128 + x] |= (uint8_t)(1U << (y % 8));
}

TEST(HostScreenFrame, TextRowsUseHalfBlocksOfPixelPairs) {
    uint8_t frame[HOST_FRAME_SIZE] = {};
    set_pixel(frame, 0, 0); // upper only
    set_pixel(frame, 1, 1); // lower only
    set_pixel(frame, 2, 0);
    set_pixel(frame, 2, 1); // both
    set_pixel(frame, 127, 63); // last cell of the last row: lower
    char row[HOST_FRAME_TEXT_ROW_MAX];
    // The call fills `row` and returns the length before the string is built from both.
    std::string first(row, host_frame_text_row(frame, 0, row));
    EXPECT_EQ(first.substr(0, 9), "\xE2\x96\x80\xE2\x96\x84\xE2\x96\x88");
    // Three block characters of three UTF-8 bytes each, then 125 empty cells of one space each.
    EXPECT_EQ(first.size(), 9u + 125u);
    std::string last(row, host_frame_text_row(frame, 31, row));
    EXPECT_EQ(last, std::string(127, ' ') + "\xE2\x96\x84");
    EXPECT_FALSE(host_frame_is_blank(frame));
}

// Reads a PNG back with libpng: width, height and RGB rows.
bool read_png(const char* path, unsigned* width, unsigned* height, std::vector<uint8_t>* rgb) {
    png_image image;
    // The simplified libpng interface needs a zeroed structure with the version set before the
    // first call.
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&image, path)) return false;
    // The format has to be set before the size is computed, as PNG_IMAGE_SIZE depends on it.
    // libpng converts the stored pixels to it.
    image.format = PNG_FORMAT_RGB;
    rgb->resize(PNG_IMAGE_SIZE(image));
    *width = image.width;
    *height = image.height;
    return png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr) != 0;
}

TEST(HostScreenFrame, PngIsScaledDarkOnOrange) {
    uint8_t frame[HOST_FRAME_SIZE] = {};
    set_pixel(frame, 3, 5);
    set_pixel(frame, 127, 63);
    // The process id keeps test runs side by side from sharing a file.
    const std::filesystem::path path = std::filesystem::temp_directory_path() / ("screen-" + std::to_string(getpid()) + ".png");
    ASSERT_TRUE(host_frame_write_png(frame, 4, path.c_str()));
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(read_png(path.c_str(), &width, &height, &rgb));
    std::filesystem::remove(path);
    EXPECT_EQ(width, 512u);
    EXPECT_EQ(height, 256u);
    auto colour = [&](unsigned x, unsigned y) {
        const uint8_t* p = &rgb[((size_t)y * width + x) * 3];
        return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    };
    // At scale 4, pixel (3, 5) becomes the square from (12, 20) to (15, 23). The checks after the
    // loop take neighbours just outside it, to the left, right and below.
    for(unsigned dy = 0; dy < 4; dy++)
        for(unsigned dx = 0; dx < 4; dx++)
            EXPECT_EQ(colour(12 + dx, 20 + dy), HOST_FRAME_RGB_ON);
    EXPECT_EQ(colour(11, 20), HOST_FRAME_RGB_OFF);
    EXPECT_EQ(colour(16, 23), HOST_FRAME_RGB_OFF);
    EXPECT_EQ(colour(12, 24), HOST_FRAME_RGB_OFF);
    // Pixel (127, 63) covers 508 to 511 by 252 to 255, so it reaches the picture's corner, and
    // (507, 251) lies just outside.
    EXPECT_EQ(colour(511, 255), HOST_FRAME_RGB_ON);
    EXPECT_EQ(colour(507, 251), HOST_FRAME_RGB_OFF);
}

TEST(HostScreenFrame, PngFailureLeavesNoFile) {
    uint8_t frame[HOST_FRAME_SIZE] = {};
    EXPECT_FALSE(host_frame_write_png(frame, 4, "/nonexistent-dir/x.png"));
    // The folder exists here, so it is the scale of 0 that has to be refused, before a file is
    // made.
    EXPECT_FALSE(host_frame_write_png(frame, 0, "/tmp/never.png"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/never.png"));
}

} // namespace
