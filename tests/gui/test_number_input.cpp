// Number input: typing and saving within the range as key scripts, frames
// against golden images, misuse as fatal checks.
#include <string>
#include <vector>

#include "applications/services/gui/modules/number_input.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

void on_save(void* context, int32_t number) {
    static_cast<std::vector<int32_t>*>(context)->push_back(number);
}

// Key script on the keyboard: digits, '<' backspace, '-' sign, 's' save.
// Keys are reached by moving from where the previous key left the cursor.
struct Cursor {
    View* view;
    bool sign; // whether the range shows the sign key
    // Mirrors the module's own selection and is never read back from the view, so it starts on '0'
    // like a fresh keyboard and must follow the same movement rules.
    int row = 0, column = 0;
    void press(InputKey k) {
        ModuleTest::tap(view, k);
    }
    // Moves to the row first, then along it, and presses Ok at the target. Row 0 holds 0 to 4 and
    // backspace in column 5; row 1 holds 5 to 9, the sign in column 5 and save in column 6.
    void go(int to_row, int to_column) {
        while(row < to_row) {
            press(InputKeyDown);
            row++;
            // Going down from backspace in column 5 lands on save in column 6, not on the sign.
            if(column > 4) column = 6;
        }
        while(row > to_row) {
            press(InputKeyUp);
            row--;
            // Row 0 ends at column 5, so going up from save lands on backspace.
            if(column > 5) column = 5;
        }
        // Without a sign key one press jumps between 9 and save, so the loops below count column 5
        // without pressing. From '5' to save that makes five presses for six columns. A target of
        // column 5 would then overshoot and end on 9, so '-' belongs only in scripts for ranges
        // that show the sign.
        const auto hidden = [this] { return row == 1 && column == 5 && !sign; };
        while(column < to_column) {
            press(InputKeyRight);
            column++;
            if(hidden()) column++;
        }
        while(column > to_column) {
            press(InputKeyLeft);
            column--;
            if(hidden()) column--;
        }
        press(InputKeyOk);
    }
    // Each known character ends in one Ok on its key; characters without a branch are skipped
    // silently.
    void type(const char* script) {
        for(const char* p = script; *p; p++) {
            if(*p >= '0' && *p <= '4') go(0, *p - '0');
            if(*p >= '5' && *p <= '9') go(1, *p - '5');
            if(*p == '<') go(0, 5);
            if(*p == '-') go(1, 5);
            if(*p == 's') go(1, 6);
        }
    }
};

// The range includes both ends. An empty saved list means that the save key was pressed without
// any callback.
struct Case {
    const char* name;
    int32_t start, min, max;
    const char* script;
    std::vector<int32_t> saved;
};

// Some traces: "<<573s" empties the field, types 57 and drops the 3, since 573 is above 99. "-s"
// on 40 would give -40, below -20, so 40 stays. "<2s" turns -50 into -5 and then -52, while "5s"
// would make -505 and leaves -50.
const Case kCases[] = {
    {"five_alone_is_below_the_range", 10, 10, 99, "<<5s", {}},
    {"fifty_seven_saves", 10, 10, 99, "<<57s", {57}},
    {"a_third_digit_is_ignored", 10, 10, 99, "<<573s", {57}},
    {"start_is_clamped_into_the_range", 500, 10, 99, "s", {99}},
    {"zero_typed_into_empty_stays_empty", 0, 0, 99, "<0s", {}},
    {"sign_then_digits", 0, -50, 50, "<-4s", {-4}},
    {"negation_out_of_range_is_refused", 40, -20, 50, "-s", {40}},
    {"negative_range_appends_after_the_sign", -50, -99, -10, "<2s", {-52}},
    {"negative_range_refuses_too_small", -50, -99, -10, "5s", {-50}},
};

class NumberInputCases : public ModuleTest, public testing::WithParamInterface<Case> {};

TEST_P(NumberInputCases, SavesOnlyNumbersInRange) {
    const Case& c = GetParam();
    std::vector<int32_t> saved;
    run([&] {
        NumberInput* n = number_input_alloc();
        number_input_set_result_callback(n, on_save, &saved, c.start, c.min, c.max);
        // The sign key is there only when the range reaches both below zero and up to zero or
        // more: -50 to 50 shows it, -99 to -10 does not. A wrong flag here would send the cursor
        // to the wrong key.
        Cursor cursor{number_input_get_view(n), c.min < 0 && c.max >= 0};
        cursor.type(c.script);
        number_input_free(n);
    });
    EXPECT_EQ(saved, c.saved);
}

// The case name becomes part of the test name, so it may hold only letters, digits and underscores
// and must be unique.
INSTANTIATE_TEST_SUITE_P(NumberInput, NumberInputCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& case_info) { return std::string(case_info.param.name); });

class NumberInputTest : public ModuleTest {};

TEST_F(NumberInputTest, FramesMatchGoldenImages) {
    std::vector<int32_t> saved;
    run([&] {
        NumberInput* n = number_input_alloc();
        View* v = number_input_get_view(n);
        number_input_set_header_text(n, "Frequency, 10 to 99");
        number_input_set_result_callback(n, on_save, &saved, 10, 10, 99);
        // One cursor serves all the scripts of this test, because the selection stays where the
        // last key left it; a new one would assume '0'.
        Cursor cursor{v, false};
        cursor.type("<<5");
        draw(v);
        EXPECT_TRUE(frame_matches("number_input_save_blocked")); // no sign key: range above zero
        cursor.type("7");
        // This also presses Ok, so 57 is saved on the way; the frame shows the selection resting
        // on save.
        cursor.go(1, 6);
        draw(v);
        EXPECT_TRUE(frame_matches("number_input_save_selected"));
        number_input_set_result_callback(n, on_save, &saved, -5, -10, 10);
        draw(v);
        EXPECT_TRUE(frame_matches("number_input_with_sign"));
        number_input_free(n);
    });
}

TEST_F(NumberInputTest, NavigationSkipsTheHiddenSignAndBackIsLeft) {
    std::vector<int32_t> saved;
    run([&] {
        NumberInput* n = number_input_alloc();
        View* v = number_input_get_view(n);
        number_input_set_result_callback(n, on_save, &saved, 12, 10, 99);
        // Row 1 from '9': right skips the hidden sign to save.
        tap(v, InputKeyDown);
        // Down from '0' leads to '5', and five presses then pass 6, 7, 8 and 9 and reach save.
        for(int i = 0; i < 5; i++) tap(v, InputKeyRight);
        tap(v, InputKeyOk);
        EXPECT_FALSE(tap(v, InputKeyBack));
        EXPECT_FALSE(key(v, InputKeyOk, InputTypePress));
        number_input_free(n);
    });
    // Exactly one entry: neither Back nor the bare press event on save may deliver the number a
    // second time.
    EXPECT_EQ(saved, std::vector<int32_t>{12});
}

TEST_F(NumberInputTest, AnEmptyRangeIsFatal) {
    // The statement runs in a child process that is expected to die, so the input is not freed.
    // The minimum 10 above the maximum 1 makes the range empty.
    EXPECT_DEATH(run([] {
        number_input_set_result_callback(number_input_alloc(), on_save, nullptr, 5, 10, 1);
    }),
                 "Number input range is empty");
}

} // namespace
