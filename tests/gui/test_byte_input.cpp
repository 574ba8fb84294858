// Byte input: frames in its main states against golden images, and edits
// of the caller's buffer driven with input events.
#include <string>
#include <vector>

#include "applications/services/gui/modules/byte_input.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

struct Counts {
    int changed = 0;
    int saved = 0;
};

void on_save(void* context) {
    static_cast<Counts*>(context)->saved++;
}

void on_change(void* context) {
    static_cast<Counts*>(context)->changed++;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for(uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

class ByteInputTest : public ModuleTest {
protected:
    // Runs keys (tapped) against a fresh input on bytes; returns the bytes after.
    std::vector<uint8_t> edit(std::vector<uint8_t> bytes, const std::vector<InputKey>& keys,
                              const char* golden = nullptr) {
        run([&] {
            ByteInput* b = byte_input_alloc();
            byte_input_set_header_text(b, "Enter the key");
            byte_input_set_result_callback(b, on_save, on_change, &counts, bytes.data(),
                                           static_cast<uint8_t>(bytes.size()));
            for(InputKey k : keys) tap(byte_input_get_view(b), k);
            if(golden) draw(byte_input_get_view(b));
            byte_input_free(b);
        });
        if(golden) {
            EXPECT_TRUE(frame_matches(golden));
        }
        return bytes;
    }
    Counts counts;
};

using K = InputKey;
constexpr K U = InputKeyUp, D = InputKeyDown, L = InputKeyLeft, R = InputKeyRight, O = InputKeyOk;

TEST_F(ByteInputTest, FramesMatchGoldenImages) {
    const std::vector<uint8_t> four = {0x12, 0xAB, 0x00, 0xFF};
    edit(four, {}, "byte_input_typical");
    edit(four, {U}, "byte_input_byte_row_selected");
    edit(four, {U, U, R}, "byte_input_direct_editing");
    edit(std::vector<uint8_t>(12, 0x5A), {U, R, R, R, R, R, R, R, R}, "byte_input_scrolled_window");
    std::vector<uint8_t> many(120, 0x11);
    // Far into a long buffer, the direct editor names the byte instead of numbering the row.
    std::vector<K> to_the_end = {U};
    for(int i = 0; i < 110; i++) to_the_end.push_back(R);
    to_the_end.push_back(U);
    edit(many, to_the_end, "byte_input_direct_selected_index");
}

TEST_F(ByteInputTest, EditsAsTable) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<K> keys;
        const char* expected;
        int changed;
    } const cases[] = {
        // Keyboard: "1" at column 1 of row 0, "A" at column 2 of row 1.
        {"two digits fill a byte, the third starts the next", {0, 0}, {R, O, D, R, O, O}, "1AA0", 3},
        {"backspace zeroes the byte and steps back", {0x12, 0x34}, {R, O, O, L, L, O}, "1100", 3},
        {"the last byte keeps the selection", {0}, {O, O, O}, "00", 3},
        {"direct Up wraps the high nibble", {0xF3}, {U, U, U}, "03", 1},
        {"direct Down wraps the low nibble", {0x30}, {U, U, R, D}, "3F", 1},
        {"direct Right crosses to the next byte", {0, 0}, {U, U, R, R, U}, "0010", 1},
        {"direct Left stops at the first byte", {0}, {U, U, L, L, U}, "10", 1},
        {"Back short leaves direct editing", {0}, {U, U, InputKeyBack, D, R, O}, "10", 1},
    };
    for(const Case& c : cases) {
        counts = {};
        EXPECT_EQ(hex(edit(c.bytes, c.keys)), c.expected) << c.what;
        EXPECT_EQ(counts.changed, c.changed) << c.what;
    }
}

TEST_F(ByteInputTest, SaveBackLongAndBackShort) {
    std::vector<uint8_t> bytes = {0xAB, 0xCD};
    bool back_short_consumed = true;
    run([&] {
        ByteInput* b = byte_input_alloc();
        View* v = byte_input_get_view(b);
        byte_input_set_result_callback(b, on_save, on_change, &counts, bytes.data(), 2);
        back_short_consumed = tap(v, InputKeyBack);
        // Back long clears the selected byte like backspace.
        EXPECT_TRUE(key(v, InputKeyBack, InputTypeLong));
        tap(v, D);
        tap(v, L); // column 0 wraps to the Save key
        tap(v, O);
        tap(v, U);
        tap(v, U);
        tap(v, U); // direct editing
        tap(v, O); // where Ok saves too
        byte_input_free(b);
    });
    EXPECT_FALSE(back_short_consumed) << "Back short on the keyboard is the owner's";
    EXPECT_EQ(hex(bytes), "00CD");
    EXPECT_EQ(counts.saved, 2);
}

} // namespace
