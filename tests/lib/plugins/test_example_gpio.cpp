// The GPIO example package, loaded from the card and run in its own thread:
// keys go to its view port, its pins change on the simulated header.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "applications/services/gui/canvas.h"
#include "applications/services/gui/gui_i.h"
#include "applications/services/gui/view_port_i.h"
#include "applications/services/input/input.h"
#include "hal/rova_hal_gpio.h"
#include "hal/rova_hal_resources.h"
#include "lib/nimbal_application/api_table/firmware_api.h"
#include "lib/nimbal_application/nimbal_application.h"
#include "lib/toolbox/cli/cli_command.h"
#include "rova/core/kernel.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/storage_fixture.h"

namespace {

struct PinState {
    GpioMode mode;
    bool level;
};

// Takes a snapshot of the header pins, leaving out entries numbered 0 and debug pins. An index
// into the result counts only the pins kept, so it may differ from the index in gpio_pins, but two
// snapshots line up with each other.
std::vector<PinState> header_pins() {
    std::vector<PinState> pins;
    for(size_t i = 0; i < gpio_pins_count; i++) {
        if(gpio_pins[i].number == 0 || gpio_pins[i].debug) continue;
        pins.push_back({rova_hal_gpio_get_mode(gpio_pins[i].pin), rova_hal_gpio_read(gpio_pins[i].pin)});
    }
    return pins;
}

// Hands a short press straight to the view port from the test's thread. The delay gives the tool's
// thread time to act on it, so pin states read after this call include its effect.
void press(ViewPort* view_port, InputKey key) {
    InputEvent event = {};
    event.key = key;
    event.type = InputTypeShort;
    view_port_input(view_port, &event);
    rova_delay_ms(20);
}

// Packages may be C: every type they share with the firmware must have one layout.
struct CLayout {
    // Same fields in the same order as the struct in the C file, because this side reads the array
    // which that file defines.
    const char* name;
    size_t size;
    size_t offset;
    size_t field_size;
};
// C linkage makes the name match the C definition. The array's length is unknown here, so its
// count is exported separately.
extern "C" const CLayout c_layouts[];
extern "C" const size_t c_layouts_count;

// Turns each row of the shared list into a C++ initializer, as the C file does with its own macro.
// LAYOUT(T, f) gives the name "T.f". The null pointer is never followed, since sizeof doesn't
// evaluate its operand.
#define LAYOUT(type, field) \
    CLayout{#type "." #field, sizeof(type), offsetof(type, field), sizeof(((type*)nullptr)->field)}

TEST(PackageAbi, CAndCppAgreeOnSharedLayouts) {
    const CLayout cpp[] = {
#include "shared_layouts.inc"
    };
    // Must stop the test on a mismatch: the loop runs to the C count while also indexing the C++
    // array.
    ASSERT_EQ(c_layouts_count, std::size(cpp));
    for(size_t i = 0; i < c_layouts_count; i++) {
        EXPECT_STREQ(c_layouts[i].name, cpp[i].name);
        EXPECT_EQ(c_layouts[i].size, cpp[i].size) << cpp[i].name;
        // Two swapped fields of equal size leave the struct's size unchanged and show up only in
        // the offset.
        EXPECT_EQ(c_layouts[i].offset, cpp[i].offset) << cpp[i].name;
        EXPECT_EQ(c_layouts[i].field_size, cpp[i].field_size) << cpp[i].name;
    }
}

TEST(ExampleGpio, RunsFromTheCardAndDrivesTheHeader) {
    std::ifstream in(EXAMPLE_GPIO_PACKAGE, std::ios::binary);
    ASSERT_TRUE(in.good());
    std::ostringstream data;
    data << in.rdbuf();
    // A std::string keeps zero bytes, so the write below passes size() and the binary package
    // arrives whole.
    const std::string package = data.str();

    kernel_test_run([&] {
        Storage* storage = storage_test_start();
        // The parent directory has to exist before the one inside it can be made.
        storage_simply_mkdir(storage, "/ext/apps");
        storage_simply_mkdir(storage, "/ext/apps/GPIO");
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/apps/GPIO/gpio.nap", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        ASSERT_EQ(storage_file_write(file, package.data(), package.size()), package.size());
        storage_file_free(file);

        NimbalApplication* app = nimbal_application_alloc(storage, firmware_api_interface);
        ASSERT_EQ(nimbal_application_preload(app, "/ext/apps/GPIO/gpio.nap"), NimbalApplicationPreloadStatusSuccess);
        EXPECT_STREQ(nimbal_application_get_manifest(app)->name, "GPIO");
        EXPECT_TRUE(nimbal_application_get_manifest(app)->has_icon);
        ASSERT_EQ(nimbal_application_map_to_memory(app), NimbalApplicationLoadStatusSuccess);

        Gui* gui = static_cast<Gui*>(rova_record_open(RECORD_GUI));
        // Taken before the thread starts, so it shows the pins as the tool found them.
        const std::vector<PinState> before = header_pins();
        // The checks below use index 1, the second pin.
        ASSERT_GE(before.size(), 2U);
        RovaThread* thread = nimbal_application_alloc_thread(app, nullptr);
        rova_thread_start(thread);
        // The tool opens its view port from its own thread. This polls for up to 100 * 10 ms,
        // about a second, and goes on as soon as a view port appears.
        for(int i = 0; i < 100 && gui->layers[GuiLayerFullscreen].count == 0; i++) rova_delay_ms(10);
        ASSERT_EQ(gui->layers[GuiLayerFullscreen].count, 1U) << "the tool shows its view port";
        ViewPort* view_port = gui->layers[GuiLayerFullscreen].items[0];

        // The second header pin: output, then flipped high.
        press(view_port, InputKeyDown);
        // Down has moved the selection to the second pin. Right now makes it an output, and Ok
        // then flips its level to high.
        press(view_port, InputKeyRight);
        press(view_port, InputKeyOk);
        const std::vector<PinState> after = header_pins();
        for(size_t i = 0; i < after.size(); i++) {
            if(i == 1) {
                EXPECT_EQ(after[i].mode, GpioModeOutputPushPull);
                EXPECT_TRUE(after[i].level);
            } else {
                // Other pins must keep the mode they had before the tool ran, so a key acting on
                // the wrong pin is noticed.
                EXPECT_EQ(after[i].mode, before[i].mode) << "pin " << i;
            }
        }

        // It draws its list.
        canvas_reset(gui->canvas);
        view_port_draw(view_port, gui->canvas);
        const uint8_t* buffer = canvas_get_buffer(gui->canvas);
        size_t lit = 0;
        // Adds up the set bits of each byte, so 0b1011 counts as 3 lit pixels. The threshold asks
        // for a screen with real content without fixing the exact picture.
        for(size_t i = 0; i < canvas_get_buffer_size(gui->canvas); i++) lit += __builtin_popcount(buffer[i]);
        EXPECT_GT(lit, 200U);

        // Left turns it back into an input; Back ends the tool and takes the view port away.
        press(view_port, InputKeyLeft);
        EXPECT_EQ(header_pins()[1].mode, GpioModeInput);
        press(view_port, InputKeyBack);
        nimbal_application_free(app); // joins the thread
        // Read only after the join, when the tool can no longer change the layer.
        EXPECT_EQ(gui->layers[GuiLayerFullscreen].count, 0U);
        rova_record_close(RECORD_GUI);
    });
}

} // namespace
