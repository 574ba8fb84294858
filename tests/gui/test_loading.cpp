// Loading and empty screen: frames against golden images, input swallowed or left.
#include "applications/services/gui/modules/loading.h"
#include "tests/gui/module_test_support.h"

namespace {

using module_test::ModuleTest;

class LoadingTest : public ModuleTest {};

// Twelve events, three keys with four types each, all have to be reported as handled, so no key
// press reaches the caller while the spinner is up.
TEST_F(LoadingTest, SpinnerIsCentredOnWhiteAndSwallowsEveryKey) {
    run([&] {
        Loading* l = loading_alloc();
        View* v = loading_get_view(l);
        canvas_reset(canvas);
        canvas_draw_box(canvas, 0, 0, 128, 64); // the spinner clears what was below
        view_draw(v, canvas);
        EXPECT_TRUE(frame_matches("loading"));
        view_enter(v);
        for(InputKey k : {InputKeyBack, InputKeyOk, InputKeyUp}) {
            for(InputType t : {InputTypePress, InputTypeShort, InputTypeLong, InputTypeRelease}) {
                EXPECT_TRUE(key(v, k, t));
            }
        }
        view_exit(v);
        loading_free(l);
    });
}

TEST_F(LoadingTest, EmptyScreenDrawsAndConsumesNothing) {
    run([&] {
        EmptyScreen* e = empty_screen_alloc();
        canvas_reset(canvas);
        // The dot is drawn before the view, so it survives only if the empty screen neither clears
        // nor paints over the canvas.
        canvas_draw_dot(canvas, 5, 5);
        view_draw(empty_screen_get_view(e), canvas);
        // A buffer byte covers eight rows of one column, so the dot at x 5, y 5 is bit 5 of byte
        // 5.
        EXPECT_TRUE(canvas_get_buffer(canvas)[5] & (1 << 5));
        EXPECT_FALSE(tap(empty_screen_get_view(e), InputKeyOk));
        EXPECT_FALSE(tap(empty_screen_get_view(e), InputKeyBack));
        empty_screen_free(e);
    });
}

} // namespace
