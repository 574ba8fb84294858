// Popup: frames against golden images, key and timeout closing on virtual time.
#include <atomic>

#include "applications/services/gui/modules/popup.h"
#include "assets_icons.h"
#include "rova/core/kernel.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

// The counter is atomic, so it stays correct even if the timeout calls back on another thread than
// the one reading it.
void on_close(void* context) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

class PopupTest : public ModuleTest {};

TEST_F(PopupTest, FramesMatchGoldenImages) {
    run([&] {
        Popup* p = popup_alloc();
        draw(popup_get_view(p));
        EXPECT_TRUE(frame_matches("popup_empty"));
        popup_set_icon(p, 2, 20, &I_Warning_30x23);
        popup_set_header(p, "Saved", 80, 12, AlignCenter, AlignCenter);
        popup_set_text(p, "Your settings\nare stored", 80, 40, AlignCenter, AlignCenter);
        draw(popup_get_view(p));
        EXPECT_TRUE(frame_matches("popup_typical"));
        popup_free(p);
    });
}

// The first tap comes before a callback is set and has to be left to the caller. Afterwards press
// and long events are still left, and the two taps count one close each, which gives 2.
TEST_F(PopupTest, AnyShortPressClosesOnlyWithACallback) {
    std::atomic<int> closed{0};
    run([&] {
        Popup* p = popup_alloc();
        View* v = popup_get_view(p);
        EXPECT_FALSE(tap(v, InputKeyOk));
        popup_set_callback(p, on_close);
        popup_set_context(p, &closed);
        EXPECT_FALSE(key(v, InputKeyUp, InputTypePress));
        EXPECT_FALSE(key(v, InputKeyUp, InputTypeLong));
        EXPECT_TRUE(tap(v, InputKeyBack));
        EXPECT_TRUE(tap(v, InputKeyLeft));
        popup_free(p);
    });
    EXPECT_EQ(closed.load(), 2);
}

// Each period is checked from both sides: one tick before its end nothing may have happened, and
// one tick after it exactly one call. With a tick of 1 ms, 250 ms means looking after 249 and
// after 251 ticks.
TEST_F(PopupTest, TimeoutCallsBackAfterItsPeriodAndAtLeastOneTick) {
    struct Case {
        uint32_t ms;
    } const cases[] = {{0}, {1}, {250}};
    for(const Case& c : cases) {
        std::atomic<int> closed{0};
        run([&] {
            Popup* p = popup_alloc();
            popup_set_callback(p, on_close);
            popup_set_context(p, &closed);
            popup_set_timeout(p, c.ms);
            popup_enable_timeout(p);
            view_enter(popup_get_view(p));
            uint32_t ticks = rova_ms_to_ticks(c.ms);
            // A period of 0 ms converts to no ticks, and the unsigned ticks - 1 below would wrap
            // round to a huge delay.
            if(ticks == 0) ticks = 1;
            rova_delay_tick(ticks - 1);
            EXPECT_EQ(closed.load(), 0) << c.ms << " ms: too early";
            rova_delay_tick(2);
            EXPECT_EQ(closed.load(), 1) << c.ms << " ms";
            view_exit(popup_get_view(p));
            popup_free(p);
        });
    }
}

TEST_F(PopupTest, LeavingTheViewStopsTheTimer) {
    std::atomic<int> closed{0};
    run([&] {
        Popup* p = popup_alloc();
        popup_set_callback(p, on_close);
        popup_set_context(p, &closed);
        popup_set_timeout(p, 100);
        popup_enable_timeout(p);
        view_enter(popup_get_view(p));
        view_exit(popup_get_view(p));
        // Waits three times the period while the popup still exists, so a timer left running would
        // have fired and been counted before the free.
        rova_delay_tick(rova_ms_to_ticks(300));
        popup_free(p);
    });
    EXPECT_EQ(closed.load(), 0);
}

} // namespace
