// Button menu: portrait frames against golden images, paging, Ok delivery by
// item type, the frozen navigation while Ok is held and its bound.
#include <string>
#include <vector>

#include "applications/services/gui/modules/button_menu.h"
#include "applications/services/gui/modules/ok_hold.h"
#include "rova/core/kernel.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

struct Journal {
    std::vector<std::string> lines;
};

// The context must be the Journal given when the item was added. The index comes first in the
// entry, as in "0 Press", so that selected() can parse it with stoi.
void on_item(void* context, int32_t index, InputType type) {
    static_cast<Journal*>(context)->lines.push_back(std::to_string(index) + " " + input_get_type_name(type));
}

// Thirteen labels match the modulo in fill(), and at six items a page they make two full pages and
// a third with one item.
const char* const kLabels[] = {"Power", "Vol +", "Vol -", "Ch +", "Ch -", "Mute", "Input",
                               "Menu",  "Up",    "Down",  "Left", "Right", "Ok"};

class ButtonMenuTest : public ModuleTest {
protected:
    // Each item's index equals its position, so a journal entry tells directly which row was
    // selected.
    void fill(ButtonMenu* menu, int count, ButtonMenuItemType type = ButtonMenuItemTypeCommon) {
        for(int i = 0; i < count; i++) button_menu_add_item(menu, kLabels[i % 13], i, on_item, type, &journal);
    }
    // The orientation is set after the reset and before the draw, then put back because the canvas
    // belongs to the fixture and outlives this call. The golden images compare the raw 128x64
    // buffer, whatever the orientation.
    void draw_portrait(View* view) {
        canvas_reset(canvas);
        canvas_set_orientation(canvas, CanvasOrientationVertical);
        view_draw(view, canvas);
        canvas_set_orientation(canvas, CanvasOrientationHorizontal);
    }
    // The selected item, read back through Ok on a control item set.
    static int32_t selected(ButtonMenu* menu, Journal& journal) {
        // Clearing drops earlier entries, so check the journal before calling this. No Short is
        // sent: a common item records its Press and yields its index, while a control item, which
        // answers only to Short, records nothing and yields -1.
        journal.lines.clear();
        key(button_menu_get_view(menu), InputKeyOk, InputTypePress);
        key(button_menu_get_view(menu), InputKeyOk, InputTypeRelease);
        return journal.lines.empty() ? -1 : std::stoi(journal.lines.front());
    }
    Journal journal;
};

struct FrameCase {
    const char* name;
    const char* header;
    int items;
    ButtonMenuItemType type;
    std::vector<InputKey> keys;
};

// With 13 items, Right goes from item 0 to item 6 on the second page, and Up wraps from item 0 to
// item 12, alone on the last page.
const FrameCase kFrames[] = {
    {"button_menu_empty", nullptr, 0, ButtonMenuItemTypeCommon, {}},
    {"button_menu_typical", "Remote", 4, ButtonMenuItemTypeCommon, {InputKeyDown}},
    {"button_menu_control_items", "Remote", 3, ButtonMenuItemTypeControl, {InputKeyDown}},
    {"button_menu_second_page", "Remote", 13, ButtonMenuItemTypeCommon, {InputKeyRight}},
    {"button_menu_last_page", "Remote", 13, ButtonMenuItemTypeCommon, {InputKeyUp}},
    {"button_menu_long_header", "A header far too wide for the column", 2, ButtonMenuItemTypeCommon, {}},
};

class ButtonMenuFrames : public ButtonMenuTest, public testing::WithParamInterface<FrameCase> {};

TEST_P(ButtonMenuFrames, MatchesGoldenImage) {
    const FrameCase& c = GetParam();
    run([&] {
        ButtonMenu* menu = button_menu_alloc();
        if(c.header) button_menu_set_header(menu, c.header);
        fill(menu, c.items, c.type);
        for(InputKey k : c.keys) tap(button_menu_get_view(menu), k);
        draw_portrait(button_menu_get_view(menu));
        button_menu_free(menu);
    });
    // The menu is already freed here; the comparison needs only the pixels left in the canvas
    // buffer.
    EXPECT_TRUE(frame_matches(c.name));
}

// The frame name doubles as the test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(ButtonMenu, ButtonMenuFrames, testing::ValuesIn(kFrames),
                         [](const testing::TestParamInfo<FrameCase>& case_info) { return std::string(case_info.param.name); });

// The first item is selected and the second is not, so one frame covers both ways of drawing a
// label that is too wide.
TEST_F(ButtonMenuTest, LongLabelsAreFittedOrScrollWhenSelected) {
    run([&] {
        ButtonMenu* menu = button_menu_alloc();
        button_menu_add_item(menu, "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", 0, on_item,
                             ButtonMenuItemTypeCommon, &journal);
        button_menu_add_item(menu, "Averyveryverylonglabelwithoutanyspaces", 1, on_item, ButtonMenuItemTypeCommon,
                             &journal);
        draw_portrait(button_menu_get_view(menu));
        button_menu_free(menu);
    });
    EXPECT_TRUE(frame_matches("button_menu_long_labels"));
}

// Left and Right land on the first item of the neighbouring page, not on the same row: 7 goes left
// to 0, and 4 goes right to 6. From page one, Left wraps to item 12, the start of the last page.
TEST_F(ButtonMenuTest, PagesOfSixWithWrapAround) {
    struct Case {
        int items;
        int start;
        InputKey key;
        int expected;
    } const cases[] = {
        {13, 4, InputKeyRight, 6},  {13, 12, InputKeyRight, 0}, {13, 2, InputKeyLeft, 12},
        {13, 7, InputKeyLeft, 0},   {13, 0, InputKeyUp, 12},    {13, 12, InputKeyDown, 0},
        {5, 2, InputKeyRight, 2},   {5, 2, InputKeyLeft, 2}, // one page: no effect
        {6, 0, InputKeyRight, 0},   {7, 0, InputKeyRight, 6},
    };
    for(const Case& c : cases) {
        run([&] {
            ButtonMenu* menu = button_menu_alloc();
            fill(menu, c.items, ButtonMenuItemTypeCommon);
            button_menu_set_selected_item(menu, static_cast<uint32_t>(c.start));
            // The key counts as consumed even with a single page, where the selection stays put.
            EXPECT_TRUE(tap(button_menu_get_view(menu), c.key));
            EXPECT_EQ(selected(menu, journal), c.expected) << c.items << " items, from " << c.start;
            button_menu_free(menu);
        });
    }
}

TEST_F(ButtonMenuTest, CommonItemsSeePressAndReleaseControlItemsSeeShort) {
    run([&] {
        ButtonMenu* menu = button_menu_alloc();
        View* v = button_menu_get_view(menu);
        button_menu_add_item(menu, "common", 1, on_item, ButtonMenuItemTypeCommon, &journal);
        button_menu_add_item(menu, "control", 2, on_item, ButtonMenuItemTypeControl, &journal);
        EXPECT_TRUE(tap(v, InputKeyOk));
        EXPECT_TRUE(key(v, InputKeyOk, InputTypePress));
        // Long and Repeat are neither consumed nor recorded, though the hold around them is.
        EXPECT_FALSE(key(v, InputKeyOk, InputTypeLong));
        EXPECT_FALSE(key(v, InputKeyOk, InputTypeRepeat));
        EXPECT_TRUE(key(v, InputKeyOk, InputTypeRelease));
        EXPECT_TRUE(tap(v, InputKeyDown));
        EXPECT_TRUE(tap(v, InputKeyOk));
        EXPECT_FALSE(tap(v, InputKeyBack));
        button_menu_free(menu);
    });
    // The first pair comes from the tap, the second from the separate Press and Release, and the
    // last entry from the control item reached with Down.
    const std::vector<std::string> expected = {"1 Press", "1 Release", "1 Press", "1 Release", "2 Short"};
    EXPECT_EQ(journal.lines, expected);
}

TEST_F(ButtonMenuTest, HeldOkFreezesNavigationUntilReleased) {
    run([&] {
        ButtonMenu* menu = button_menu_alloc();
        View* v = button_menu_get_view(menu);
        fill(menu, 3, ButtonMenuItemTypeCommon);
        key(v, InputKeyOk, InputTypePress);
        for(int i = 0; i < 5; i++) {
            rova_delay_ms(150);
            key(v, InputKeyOk, InputTypeRepeat); // a real hold keeps sending
            // Down is consumed even while it is ignored, so this result alone does not show the
            // freeze; the selection check after the release does.
            EXPECT_TRUE(tap(v, InputKeyDown)) << "swallowed while held";
        }
        key(v, InputKeyOk, InputTypeRelease);
        // Five Downs over three items would have ended on item 2, so 0 proves that none of them
        // counted. Reading the selection presses and releases Ok itself, which leaves navigation
        // free for the next Down.
        EXPECT_EQ(selected(menu, journal), 0) << "no move while Ok was held";
        EXPECT_TRUE(tap(v, InputKeyDown));
        EXPECT_EQ(selected(menu, journal), 1);
        button_menu_free(menu);
    });
}

// "input send ok press" from a host without a release: after a second
// without Ok events the hold is over, the item gets its Release, and the
// real Release that may come later is not delivered twice.
TEST_F(ButtonMenuTest, AnOkPressThatIsNeverReleasedFreezesForABoundedTime) {
    run([&] {
        ButtonMenu* menu = button_menu_alloc();
        View* v = button_menu_get_view(menu);
        fill(menu, 3, ButtonMenuItemTypeCommon);
        key(v, InputKeyOk, InputTypePress);
        // Stops 100 ms short of the lapse; the later 200 ms wait then passes it by 100 ms. The
        // Down in between is not an Ok event and does not prolong the hold.
        rova_delay_ms(OK_HOLD_LAPSE_MS - 100);
        tap(v, InputKeyDown);
        EXPECT_EQ(journal.lines, (std::vector<std::string>{"0 Press"})) << "still held";
        rova_delay_ms(200);
        EXPECT_TRUE(tap(v, InputKeyDown));
        // The Release names item 0, the one that was pressed, although the Down just sent moves
        // the selection on.
        EXPECT_EQ(journal.lines, (std::vector<std::string>{"0 Press", "0 Release"}));
        EXPECT_TRUE(key(v, InputKeyOk, InputTypeRelease));
        EXPECT_EQ(journal.lines.size(), 2u) << "a late Release is not delivered again";
        // Item 1 shows that of the two Downs only the one after the lapse moved the selection.
        EXPECT_EQ(selected(menu, journal), 1);
        button_menu_free(menu);
    });
}

} // namespace
