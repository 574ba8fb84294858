// Menu: frames against golden images, wrap-around and Ok delivery.
#include <string>
#include <vector>

#include "applications/services/gui/modules/menu.h"
#include "assets_icons.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

// The context is the vector to append to, so the order of the entries is the order of the calls.
void on_item(void* context, uint32_t index) {
    static_cast<std::vector<uint32_t>*>(context)->push_back(index);
}

class MenuTest : public ModuleTest {
protected:
    // The items keep a pointer to this vector; as a fixture member it outlives the menu that each
    // test allocates and frees.
    std::vector<uint32_t> chosen;
    // Item i gets index 10 + i, so a delivered index cannot be mistaken for a position in the
    // list. The tables hold five entries, so count must not exceed 5. The fourth icon is null to
    // cover an item without one.
    void fill(Menu* m, int count) {
        static const char* const kLabels[] = {"Files", "Settings", "GPIO", "Plugins", "Serial"};
        static const Icon* const kIcons[] = {&A_FileManager_14, &A_Settings_14, &A_GPIO_14, nullptr, &A_BadUsb_14};
        for(int i = 0; i < count; i++) menu_add_item(m, kLabels[i], kIcons[i], 10 + i, on_item, &chosen);
    }
};

// Five Downs over five items pass the last one and end on the first again. The image is compared
// after the menu is freed, as the canvas still holds the drawn frame.
TEST_F(MenuTest, FramesMatchGoldenImages) {
    struct Case {
        const char* name;
        int items;
        int downs;
    } const cases[] = {
        {"menu_empty", 0, 0},
        {"menu_single_item_in_all_rows", 1, 0},
        {"menu_typical", 5, 1},
        {"menu_wrapped_to_first", 5, 5},
    };
    for(const Case& c : cases) {
        run([&] {
            Menu* m = menu_alloc();
            fill(m, c.items);
            for(int i = 0; i < c.downs; i++) EXPECT_TRUE(tap(menu_get_view(m), InputKeyDown));
            draw(menu_get_view(m));
            menu_free(m);
        });
        EXPECT_TRUE(frame_matches(c.name));
    }
}

// Items 10, 11 and 12: Up wraps to 12 and Ok delivers it, a repeated Down wraps to 10, the ignored
// selection delivers 10 again, and position 1 delivers 11.
TEST_F(MenuTest, OkShortCallsTheSelectedItemAfterWrapping) {
    run([&] {
        Menu* m = menu_alloc();
        View* v = menu_get_view(m);
        fill(m, 3);
        view_enter(v);
        EXPECT_TRUE(tap(v, InputKeyUp)); // wraps to the last
        EXPECT_TRUE(tap(v, InputKeyOk));
        EXPECT_FALSE(key(v, InputKeyOk, InputTypeLong));
        EXPECT_TRUE(key(v, InputKeyDown, InputTypeRepeat));
        EXPECT_TRUE(tap(v, InputKeyOk));
        menu_set_selected_item(m, 7); // out of range: ignored
        EXPECT_TRUE(tap(v, InputKeyOk));
        menu_set_selected_item(m, 1);
        EXPECT_TRUE(tap(v, InputKeyOk));
        EXPECT_FALSE(tap(v, InputKeyBack));
        view_exit(v);
        // After the reset Ok is still consumed, but it must add no fifth entry to the list.
        menu_reset(m);
        EXPECT_TRUE(tap(v, InputKeyOk)); // empty: nothing to call
        menu_free(m);
    });
    const std::vector<uint32_t> expected = {12, 10, 10, 11};
    EXPECT_EQ(chosen, expected);
}

} // namespace
