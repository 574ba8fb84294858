/**
 * Module test support: a canvas and a module's view driven in a kernel
 * thread, frames compared with golden images, keys fed as input events.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "applications/services/gui/canvas_i.h"
#include "applications/services/gui/view_i.h"
#include "tests/gui/golden_image.h"
#include "tests/support/kernel_fixture.h"

namespace module_test {

class ModuleTest : public testing::Test {
protected:
    void SetUp() override {
        kernel_test_run([this] { canvas = canvas_init(); });
    }
    void TearDown() override {
        kernel_test_run([this] { canvas_free(canvas); });
    }
    // Runs body in a kernel thread: modules own mutexes and timers.
    static void run(const std::function<void()>& body) {
        kernel_test_run(body);
    }
    // Draws the view as the GUI would: a reset canvas, then the view's draw.
    void draw(View* view) {
        canvas_reset(canvas);
        view_draw(view, canvas);
    }
    testing::AssertionResult frame_matches(const std::string& name) {
        return golden::matches(canvas_get_buffer(canvas), name, GUI_GOLDEN_DIR, GUI_ACTUAL_DIR);
    }
public:
    // Key helpers, also for free functions that play key scripts.
    static bool key(View* view, InputKey key, InputType type) {
        InputEvent e{};
        e.key = key;
        e.type = type;
        return view_input(view, &e);
    }
    // A full short press: Press, Short, Release; true when Short was consumed.
    static bool tap(View* view, InputKey k) {
        key(view, k, InputTypePress);
        const bool consumed = key(view, k, InputTypeShort);
        key(view, k, InputTypeRelease);
        return consumed;
    }

protected:
    Canvas* canvas = nullptr;
};

} // namespace module_test
