// Button panel: a matrix with gaps, moves that skip empty places, Ok events
// to the selected button, the frozen navigation and its bound.
#include <string>
#include <vector>

#include "applications/services/gui/modules/button_panel.h"
#include "applications/services/gui/modules/ok_hold.h"
#include "assets_icons.h"
#include "rova/core/kernel.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

// Holds one line per delivered event, such as "1 Press", in order of arrival. Comparing the whole
// list makes a missing, extra, repeated or reordered event fail the test.
struct Journal {
    std::vector<std::string> lines;
};

void on_button(void* context, uint32_t index, InputType type) {
    static_cast<Journal*>(context)->lines.push_back(std::to_string(index) + " " + input_get_type_name(type));
}

// Three columns, three rows:   1 2 3
//                              . . 4
//                              5 . 6
struct Place {
    uint32_t index;
    uint16_t column;
    uint16_t row;
};
// Indexes start at 1 so that selected() can return 0 for "no event came". The three places left
// out are the gaps the moves must skip.
constexpr Place kPlaces[] = {{1, 0, 0}, {2, 1, 0}, {3, 2, 0}, {4, 2, 1}, {5, 0, 2}, {6, 2, 2}};

class ButtonPanelTest : public ModuleTest {
protected:
    ButtonPanel* make() {
        ButtonPanel* p = button_panel_alloc();
        button_panel_reserve(p, 3, 3);
        for(const Place& place : kPlaces) {
            // The pixel position follows from the place: column 2, row 1 gives x = 4 + 20 * 2 = 44
            // and y = 20 + 24 * 1 = 44.
            button_panel_add_item(p, place.index, place.column, place.row, static_cast<uint16_t>(4 + 20 * place.column),
                                  static_cast<uint16_t>(20 + 24 * place.row), &I_Battery_16x16, &I_Health_16x16,
                                  on_button, &journal);
        }
        button_panel_add_icon(p, 2, 2, &I_Lock_7x8);
        button_panel_add_label(p, 12, 10, FontSecondary, "Remote");
        return p;
    }
    // The selected button's index, read back through Ok Short.
    uint32_t selected(ButtonPanel* p) {
        // Clearing makes the front line belong to this key, but also drops what was journaled
        // before, so compare the journal first.
        journal.lines.clear();
        key(button_panel_get_view(p), InputKeyOk, InputTypeShort);
        // stoul stops at the space, so "4 Short" yields 4.
        return journal.lines.empty() ? 0 : static_cast<uint32_t>(std::stoul(journal.lines.front()));
    }
    Journal journal;
};

TEST_F(ButtonPanelTest, FrameMatchesGoldenImage) {
    run([&] {
        ButtonPanel* p = make();
        tap(button_panel_get_view(p), InputKeyRight);
        canvas_reset(canvas);
        // Set after canvas_reset, which keeps the orientation, and put back once the panel is
        // drawn.
        canvas_set_orientation(canvas, CanvasOrientationVertical);
        view_draw(button_panel_get_view(p), canvas);
        canvas_set_orientation(canvas, CanvasOrientationHorizontal);
        button_panel_free(p);
    });
    EXPECT_TRUE(frame_matches("button_panel_typical"));
}

TEST_F(ButtonPanelTest, MovesSkipEmptyPlacesAndStopAtEdges) {
    struct Case {
        std::vector<InputKey> keys;
        uint32_t expected;
    } const cases[] = {
        {{}, 1},
        {{InputKeyDown}, 4}, // the row below is empty under 1: first occupied to the right
        {{InputKeyDown, InputKeyDown}, 6},
        {{InputKeyDown, InputKeyDown, InputKeyLeft}, 2}, // column 1 is empty below: wraps to the top
        {{InputKeyRight, InputKeyDown}, 4},
        {{InputKeyRight, InputKeyRight, InputKeyRight}, 3}, // the edge
        {{InputKeyUp, InputKeyLeft}, 1},
        {{InputKeyDown, InputKeyDown, InputKeyDown}, 6},
    };
    for(const Case& c : cases) {
        // A fresh panel for each case starts the moves from button 1 again, so cases do not depend
        // on their order.
        run([&] {
            ButtonPanel* p = make();
            // The key counts as handled even when the selection cannot move, as with the third
            // Right along the top row.
            for(InputKey k : c.keys) EXPECT_TRUE(tap(button_panel_get_view(p), k));
            EXPECT_EQ(selected(p), c.expected);
            button_panel_free(p);
        });
    }
}

TEST_F(ButtonPanelTest, EveryOkEventGoesToTheSelectedButtonAndFreezesMoves) {
    run([&] {
        ButtonPanel* p = make();
        View* v = button_panel_get_view(p);
        EXPECT_TRUE(key(v, InputKeyOk, InputTypePress));
        EXPECT_FALSE(tap(v, InputKeyRight)) << "no move while Ok is held";
        EXPECT_TRUE(key(v, InputKeyOk, InputTypeLong));
        EXPECT_TRUE(key(v, InputKeyOk, InputTypeRelease));
        EXPECT_TRUE(tap(v, InputKeyRight));
        EXPECT_TRUE(tap(v, InputKeyOk));
        button_panel_free(p);
    });
    // The refused Right leaves Long and Release with button 1. The later Right succeeds, so the
    // full Ok tap goes to button 2.
    const std::vector<std::string> expected = {"1 Press", "1 Long", "1 Release", "2 Press", "2 Short", "2 Release"};
    EXPECT_EQ(journal.lines, expected);
}

TEST_F(ButtonPanelTest, AnOkPressThatIsNeverReleasedFreezesForABoundedTime) {
    run([&] {
        ButtonPanel* p = make();
        View* v = button_panel_get_view(p);
        key(v, InputKeyOk, InputTypePress);
        // Waits just past the bound, after which the hold no longer blocks Right.
        rova_delay_ms(OK_HOLD_LAPSE_MS + 10);
        EXPECT_TRUE(tap(v, InputKeyRight));
        EXPECT_TRUE(key(v, InputKeyOk, InputTypeRelease)); // late: not delivered again
        // Release appears once although the key's own Release came after the lapse. This check
        // must precede selected(), which empties the journal.
        EXPECT_EQ(journal.lines, (std::vector<std::string>{"1 Press", "1 Release"}));
        EXPECT_EQ(selected(p), 2u);
        button_panel_free(p);
    });
}

} // namespace
