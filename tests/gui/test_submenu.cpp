// Submenu: frames in its main states against golden images, navigation and
// Ok delivery driven with input events.
#include <string>
#include <vector>

#include "applications/services/gui/modules/submenu.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

// Both callbacks write into one list, so a test can compare the order of calls across plain and
// extended items.
struct Journal {
    std::vector<std::string> lines;
};

// Writes, for example, "item 7".
void on_item(void* context, uint32_t index) {
    static_cast<Journal*>(context)->lines.push_back("item " + std::to_string(index));
}

// Adds the name of the event type, as in "ex Press 8", because an extended item is called for more
// than the short press.
void on_item_ex(void* context, InputType type, uint32_t index) {
    static_cast<Journal*>(context)->lines.push_back(std::string("ex ") + input_get_type_name(type) + " " +
                                                    std::to_string(index));
}

class SubmenuTest : public ModuleTest {
protected:
    // Indices start at 100, so they differ both from positions and from the 0 that stands for
    // nothing selected. The label is a temporary string that is gone after the call, so the tests
    // rely on the submenu keeping its own copy.
    void fill(Submenu* s, int count) {
        for(int i = 0; i < count; i++) {
            submenu_add_item(s, ("Item " + std::to_string(i)).c_str(), 100 + i, on_item, &journal);
        }
    }
    // The items hold a pointer to it, so it has to outlive the submenu.
    Journal journal;
};

struct FrameCase {
    const char* name;
    // Null leaves the header unset, which is not the same as setting an empty one.
    const char* header;
    int items;
    std::vector<InputKey> keys; // tapped before the frame is taken
};

// A single Up from the first of eight items wraps to the last and scrolls the window to the end.
// Three Downs select item 3 below a header, and four Downs select item 4 without one, so in both
// cases the window has to move.
const FrameCase kFrames[] = {
    {"submenu_empty", nullptr, 0, {}},
    {"submenu_typical", nullptr, 3, {InputKeyDown}},
    {"submenu_scrolled_to_the_end", nullptr, 8, {InputKeyUp}},
    {"submenu_header_scrolled", "Header", 8, {InputKeyDown, InputKeyDown, InputKeyDown}},
    {"submenu_window_follows_down", nullptr, 8, {InputKeyDown, InputKeyDown, InputKeyDown, InputKeyDown}},
};

// Derives from the submenu fixture to share its fill and journal.
class SubmenuFrames : public SubmenuTest, public testing::WithParamInterface<FrameCase> {};

TEST_P(SubmenuFrames, MatchesGoldenImage) {
    const FrameCase& c = GetParam();
    run([&] {
        Submenu* s = submenu_alloc();
        if(c.header) submenu_set_header(s, c.header);
        fill(s, c.items);
        for(InputKey k : c.keys) tap(submenu_get_view(s), k);
        draw(submenu_get_view(s));
        submenu_free(s);
    });
    // The submenu is already freed here; the canvas still holds its last frame.
    EXPECT_TRUE(frame_matches(c.name));
}

INSTANTIATE_TEST_SUITE_P(Submenu, SubmenuFrames, testing::ValuesIn(kFrames),
                         [](const testing::TestParamInfo<FrameCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(SubmenuTest, LongLabelIsShortenedWithDots) {
    run([&] {
        Submenu* s = submenu_alloc();
        // Two lengths of overflow: 300 wide letters, far beyond any row, and an ordinary sentence
        // that is only somewhat too long.
        submenu_add_item(s, std::string(300, 'M').c_str(), 1, on_item, &journal);
        submenu_add_item(s, "A label that is much too long for the row", 2, on_item, &journal);
        draw(submenu_get_view(s));
        submenu_free(s);
    });
    EXPECT_TRUE(frame_matches("submenu_long_labels"));
}

// With five items Up leads from 100 to 104 and a further Down back to 100; with two items two
// Downs make a full round. The keys count as consumed even when the list is empty.
TEST_F(SubmenuTest, NavigationWrapsAroundBothEnds) {
    struct Case {
        int items;
        std::vector<InputKey> keys;
        uint32_t selected;
    } const cases[] = {
        {5, {InputKeyUp}, 104},
        {5, {InputKeyUp, InputKeyDown}, 100},
        {5, {InputKeyDown, InputKeyDown}, 102},
        {2, {InputKeyDown, InputKeyDown}, 100},
        {0, {InputKeyDown, InputKeyUp}, 0}, // empty list: nothing selected, no crash
    };
    for(const Case& c : cases) {
        run([&] {
            Submenu* s = submenu_alloc();
            fill(s, c.items);
            for(InputKey k : c.keys) EXPECT_TRUE(tap(submenu_get_view(s), k));
            EXPECT_EQ(submenu_get_selected_item(s), c.selected);
            submenu_free(s);
        });
    }
}

// The plain item is selected first: its four held events are consumed without a call, and only the
// tap writes "item 7". After Down the same four events each write a line for the extended item.
TEST_F(SubmenuTest, PlainItemsAnswerOkShortOnlyExtendedItemsEveryOkEvent) {
    run([&] {
        Submenu* s = submenu_alloc();
        View* v = submenu_get_view(s);
        submenu_add_item(s, "plain", 7, on_item, &journal);
        submenu_add_item_ex(s, "extended", 8, on_item_ex, &journal);
        const InputType held[] = {InputTypePress, InputTypeLong, InputTypeRepeat, InputTypeRelease};
        for(InputType t : held) EXPECT_TRUE(key(v, InputKeyOk, t));
        EXPECT_TRUE(tap(v, InputKeyOk));
        EXPECT_TRUE(tap(v, InputKeyDown));
        for(InputType t : held) EXPECT_TRUE(key(v, InputKeyOk, t));
        // Sends the short event alone, since an extended item would also log any other event that
        // belongs to a tap.
        EXPECT_TRUE(key(v, InputKeyOk, InputTypeShort));
        EXPECT_FALSE(tap(v, InputKeyBack));
        EXPECT_FALSE(tap(v, InputKeyLeft));
        submenu_free(s);
    });
    // The whole list is compared, so an extra call, such as a held event reaching the plain item,
    // fails as surely as a missing one.
    const std::vector<std::string> expected = {"item 7",         "ex Press 8",   "ex Long 8",
                                               "ex Repeat 8",    "ex Release 8", "ex Short 8"};
    EXPECT_EQ(journal.lines, expected);
}

TEST_F(SubmenuTest, SetSelectedItemKeepsOneRowAboveAndTheWindowFull) {
    run([&] {
        Submenu* s = submenu_alloc();
        fill(s, 8);
        submenu_set_selected_item(s, 107); // last: the window shows the last four rows
        EXPECT_EQ(submenu_get_selected_item(s), 107u);
        // This is the frame compared after the run, because nothing is drawn after the next
        // selection. It shares its golden image with the case that gets to the last item by Up, so
        // both ways must give the same window.
        draw(submenu_get_view(s));
        submenu_set_selected_item(s, 999); // unknown: the first
        EXPECT_EQ(submenu_get_selected_item(s), 100u);
        submenu_free(s);
    });
    EXPECT_TRUE(frame_matches("submenu_scrolled_to_the_end"));
}

TEST_F(SubmenuTest, ChangeLabelAndResetAffectTheList) {
    run([&] {
        Submenu* s = submenu_alloc();
        fill(s, 3);
        submenu_set_header(s, "Header");
        // The item is addressed by its index 101, not by its position 1.
        submenu_change_item_label(s, 101, "Renamed");
        submenu_set_selected_item(s, 101);
        draw(submenu_get_view(s));
        EXPECT_TRUE(frame_matches("submenu_renamed_with_header"));
        // The reset has to drop the header as well as the items: the next frame is compared with
        // that of a new submenu, and the selection reads 0 again.
        submenu_reset(s);
        EXPECT_EQ(submenu_get_selected_item(s), 0u);
        draw(submenu_get_view(s));
        EXPECT_TRUE(frame_matches("submenu_empty"));
        submenu_free(s);
    });
}

} // namespace
