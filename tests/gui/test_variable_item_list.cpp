// Variable item list: frames against golden images, value changes and enter.
#include <string>
#include <vector>

#include "applications/services/gui/modules/variable_item_list.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

// Three entries, matching the count of 3 that make() passes to variable_item_list_add. on_change
// indexes it without a check, so a larger count there would read past the end.
const char* const kValues[] = {"Off", "Low", "High"};

struct Journal {
    std::vector<std::string> lines;
};

// Looks up the new text from the item's index and sets it itself, then logs it. The context is the
// Journal pointer given when the row was added.
void on_change(VariableItem* item) {
    const uint8_t i = variable_item_get_current_value_index(item);
    variable_item_set_current_value_text(item, kValues[i]);
    static_cast<Journal*>(variable_item_get_context(item))->lines.push_back(std::string("change ") + kValues[i]);
}

void on_enter(void* context, uint32_t index) {
    static_cast<Journal*>(context)->lines.push_back("enter " + std::to_string(index));
}

class VariableItemListTest : public ModuleTest {
protected:
    Journal journal;
    // Builds a list whose row i starts at value i % 3: three rows show Off, Low and High. rows
    // must not exceed 8, the number of labels. The caller frees the list.
    VariableItemList* make(int rows) {
        static const char* const kLabels[] = {"Volume", "Vibration", "Backlight", "Sleep", "Clock",
                                              "Units",  "Log level", "Sound"};
        VariableItemList* l = variable_item_list_alloc();
        variable_item_list_set_enter_callback(l, on_enter, &journal);
        for(int i = 0; i < rows; i++) {
            VariableItem* item = variable_item_list_add(l, kLabels[i], 3, on_change, &journal);
            variable_item_set_current_value_index(item, static_cast<uint8_t>(i % 3));
            variable_item_set_current_value_text(item, kValues[i % 3]);
        }
        return l;
    }
};

TEST_F(VariableItemListTest, FramesMatchGoldenImages) {
    struct Case {
        const char* name;
        int rows;
        // Down taps sent before drawing. With 8 rows, 5 taps move the selection from index 0 to
        // index 5.
        int downs;
    } const cases[] = {
        {"variable_item_list_empty", 0, 0},
        {"variable_item_list_typical", 3, 1}, // first value: no "<"; last value: no ">"
        {"variable_item_list_scrolled", 8, 5},
    };
    for(const Case& c : cases) {
        run([&] {
            VariableItemList* l = make(c.rows);
            for(int i = 0; i < c.downs; i++) tap(variable_item_list_get_view(l), InputKeyDown);
            draw(variable_item_list_get_view(l));
            variable_item_list_free(l);
        });
        // The list is already freed here; the comparison uses the frame that draw() left behind.
        EXPECT_TRUE(frame_matches(c.name));
    }
}

TEST_F(VariableItemListTest, ValuesChangeWithinTheirCountAndOkEnters) {
    run([&] {
        VariableItemList* l = make(3);
        View* v = variable_item_list_get_view(l);
        EXPECT_TRUE(tap(v, InputKeyLeft)); // at its first value: no change
        EXPECT_TRUE(tap(v, InputKeyRight));
        EXPECT_TRUE(key(v, InputKeyRight, InputTypeRepeat));
        EXPECT_TRUE(tap(v, InputKeyRight)); // at its last value: no change
        EXPECT_FALSE(key(v, InputKeyRight, InputTypeLong));
        EXPECT_TRUE(tap(v, InputKeyUp)); // wraps to the last row
        EXPECT_EQ(variable_item_list_get_selected_item_index(l), 2);
        EXPECT_FALSE(tap(v, InputKeyOk)); // reported as not consumed
        EXPECT_FALSE(tap(v, InputKeyBack));
        variable_item_list_set_selected_item(l, 9); // out of range: the first
        EXPECT_EQ(variable_item_list_get_selected_item_index(l), 0);
        variable_item_list_free(l);
    });
    // Row 0 starts at Off: Right gives Low, Repeat gives High, and the Left before and the Right
    // after log nothing. Ok on row 2 adds the last line. The starting values set in make() log no
    // change either.
    const std::vector<std::string> expected = {"change Low", "change High", "enter 2"};
    EXPECT_EQ(journal.lines, expected);
}

} // namespace
