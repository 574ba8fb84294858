// GUI service: layer composition and the status bar against golden images,
// input routing of whole gestures as tables of steps, key remapping, redraw
// requests, direct draw and the view port mutex under contention.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "applications/services/gui/canvas_i.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/kernel.h"
#include "rova/core/semaphore.h"
#include "rova/core/thread.h"
#include "tests/gui/golden_image.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/kernel_fixture.h"

namespace {

using gui_test::Client;
using gui_test::event;

// Drives one Gui per test and watches it from three sides: the canvas buffer, the journal in which
// clients note the input they get, and the captured log. A test adds clients to layers, then calls
// gui_redraw or gui_input itself, so the results are there when the kernel run returns. Redraw
// requests are followed through the update_requests counter. Golden pictures, gesture scripts and
// key mappings are tables, run by parameterised subclasses of this fixture. Set-up and clean-up
// also run in the kernel, and view ports leave the Gui before it is freed.
class GuiTest : public testing::Test {
public:
    void SetUp() override {
        kernel_test_run([this] {
            gui = gui_alloc();
            rova_log_add_handler(log.handler());
            // The routing tables look for texts about discarded keys, which are logged at debug
            // level.
            rova_log_set_level(RovaLogLevelDebug);
            // The flag belongs to the hardware layer, not to the Gui, and outlives a test; it is
            // cleared here and in TearDown so that a left-handed case cannot turn the next picture
            // round.
            rova_hal_rtc_reset_flag(RovaHalRtcFlagHandOrient);
        });
    }
    void TearDown() override {
        kernel_test_run([this] {
            for(auto& client : clients) {
                // A routing script may have removed the port already; such a port has no Gui and
                // only needs freeing.
                if(view_port_gui_get(client->view_port)) gui_remove_view_port(gui, client->view_port);
                view_port_free(client->view_port);
            }
            gui_free(gui);
            // The handler belongs to log, a member that dies with the fixture, so it must be
            // unregistered before then.
            rova_log_remove_handler(log.handler());
            rova_hal_rtc_reset_flag(RovaHalRtcFlagHandOrient);
        });
    }
    // Call inside a kernel thread.
    Client* add(const std::string& name, GuiLayer layer, void (*draw)(Canvas*) = nullptr, uint8_t width = 0,
                ViewPortOrientation orientation = ViewPortOrientationHorizontal) {
        // Held by pointer so that a Client keeps its address while the vector grows; callers keep
        // the returned pointer across further add calls.
        clients.push_back(std::make_unique<Client>());
        Client* client = clients.back().get();
        client->name = name;
        client->draw = draw;
        client->journal = &journal;
        // The setters below need the view port that alloc provides. Width and orientation are set
        // before the port joins its layer.
        client->alloc();
        view_port_set_width(client->view_port, width);
        view_port_set_orientation(client->view_port, orientation);
        gui_add_view_port(gui, client->view_port, layer);
        return client;
    }
    Client* find(const std::string& name) {
        for(auto& client : clients) {
            if(client->name == name) return client.get();
        }
        return nullptr;
    }
    // Points at the live buffer, not at a copy: a later redraw changes what it shows, and it must
    // not be used once TearDown has freed the Gui.
    const uint8_t* screen() {
        return canvas_get_buffer(gui->canvas);
    }

    Gui* gui = nullptr;
    gui_test::LogCapture log;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::string> journal;
};

// ---- golden images -------------------------------------------------------------------------------

// Pictures that show their frame: a border around it and a mark in its
// upper-left corner, so the frame's place and size can be read off.
void draw_marked_frame(Canvas* c) {
    canvas_draw_frame(c, 0, 0, canvas_width(c), canvas_height(c));
    // The mark stands in one corner only, so a picture that is turned or mirrored does not look
    // the same.
    canvas_draw_box(c, 2, 2, 4, 3);
}
void draw_checker(Canvas* c) {
    for(size_t y = 0; y < canvas_height(c); y += 2) {
        // Each pair of rows starts at column 0 or 2 in turn: y = 0 gives 0, y = 2 gives 2, y = 4
        // gives 0 again. Boxes of two pixels every four columns then make the squares.
        for(size_t x = (y / 2) % 2 * 2; x < canvas_width(c); x += 4) canvas_draw_box(c, (int32_t)x, (int32_t)y, 2, 2);
    }
}
void draw_fullscreen(Canvas* c) {
    draw_marked_frame(c);
    canvas_draw_disc(c, 64, 32, 10);
}
void draw_slot(Canvas* c) {
    canvas_draw_box(c, 0, 0, canvas_width(c), canvas_height(c));
}
void draw_slot_arrow(Canvas* c) {
    // An asymmetric mark: flips show.
    canvas_draw_line(c, 0, 0, (int32_t)canvas_width(c) - 1, (int32_t)canvas_height(c) - 1);
    // Half a turn maps the diagonal onto itself, so this dot in the lower-left corner is what
    // tells a flipped slot from an upright one.
    canvas_draw_dot(c, 0, (int32_t)canvas_height(c) - 1);
}

struct GoldenCase {
    const char* name;
    // A plain function pointer, so cases are lambdas without captures that reach the fixture
    // through t, which needs its members to be public.
    void (*build)(GuiTest& t);
};

const GoldenCase kGoldenCases[] = {
    {"gui_empty", [](GuiTest&) {}},
    {"gui_desktop", [](GuiTest& t) { t.add("D", GuiLayerDesktop, draw_checker); }},
    {"gui_window_over_desktop",
     [](GuiTest& t) {
         t.add("D", GuiLayerDesktop, draw_checker);
         t.add("W", GuiLayerWindow, draw_marked_frame);
     }},
    {"gui_fullscreen_hides_status_bar",
     [](GuiTest& t) {
         t.add("D", GuiLayerDesktop, draw_checker);
         t.add("W", GuiLayerWindow, draw_marked_frame);
         t.add("L", GuiLayerStatusBarLeft, draw_slot, 5);
         t.add("F", GuiLayerFullscreen, draw_fullscreen);
     }},
    {"gui_disabled_fullscreen_shows_window",
     [](GuiTest& t) {
         t.add("W", GuiLayerWindow, draw_marked_frame);
         view_port_enabled_set(t.add("F", GuiLayerFullscreen, draw_fullscreen)->view_port, false);
     }},
    {"gui_status_bar_slots",
     [](GuiTest& t) {
         // Widths 0 (an 8-pixel slot), 1 and 26 on the right, 11, 5 and 8 on the left.
         t.add("R0", GuiLayerStatusBarRight, draw_slot, 0);
         t.add("R1", GuiLayerStatusBarRight, draw_slot, 1);
         t.add("R26", GuiLayerStatusBarRight, draw_slot_arrow, 26);
         t.add("L11", GuiLayerStatusBarLeft, draw_slot_arrow, 11);
         // A disabled slot of 20 pixels stands between two enabled ones, so any room it took would
         // show as a gap between L11 and L5.
         view_port_enabled_set(t.add("Loff", GuiLayerStatusBarLeft, draw_slot, 20)->view_port, false);
         t.add("L5", GuiLayerStatusBarLeft, draw_slot, 5);
         t.add("L8", GuiLayerStatusBarLeft, draw_slot, 8);
     }},
    {"gui_status_bar_full",
     [](GuiTest& t) {
         // The right side takes 120 pixels: left slots start while fewer than
         // 128 are used, so two go over the right ones and the third is left out.
         for(int i = 0; i < 4; i++) t.add("R" + std::to_string(i), GuiLayerStatusBarRight, draw_slot_arrow, 28);
         // Four right slots of 28 make 120, so a slot costs its width plus 2. The left ones cost 5
         // each: they start at 120 and 125 used pixels, and at 130 the third finds no room.
         for(int i = 0; i < 3; i++) t.add("L" + std::to_string(i), GuiLayerStatusBarLeft, draw_slot, 3);
     }},
    {"gui_lockdown_mark",
     [](GuiTest& t) {
         t.add("D", GuiLayerDesktop, draw_checker);
         t.add("L", GuiLayerStatusBarLeft, draw_slot, 5);
         t.add("W", GuiLayerWindow, draw_marked_frame);
         t.add("F", GuiLayerFullscreen, draw_fullscreen);
         // Set last, with a desktop, a slot, a window and a fullscreen port in place, so the
         // picture shows which of them lockdown lets through.
         gui_set_lockdown(t.gui, true);
     }},
    {"gui_lockdown_without_application",
     [](GuiTest& t) {
         t.add("D", GuiLayerDesktop, draw_marked_frame);
         gui_set_lockdown(t.gui, true);
     }},
    {"gui_left_handed",
     [](GuiTest& t) {
         rova_hal_rtc_set_flag(RovaHalRtcFlagHandOrient);
         t.add("W", GuiLayerWindow, draw_marked_frame);
         t.add("R", GuiLayerStatusBarRight, draw_slot_arrow, 12);
         t.add("L", GuiLayerStatusBarLeft, draw_slot_arrow, 6);
     }},
    {"gui_vertical_fullscreen",
     [](GuiTest& t) {
         t.add("D", GuiLayerDesktop, draw_checker);
         t.add("V", GuiLayerFullscreen, draw_marked_frame, 0, ViewPortOrientationVertical);
     }},
};

class GuiGolden : public GuiTest, public testing::WithParamInterface<GoldenCase> {};

TEST_P(GuiGolden, RedrawMatchesGoldenImage) {
    const GoldenCase& test_case = GetParam();
    kernel_test_run([&] {
        test_case.build(*this);
        gui_redraw(gui);
    });
    EXPECT_TRUE(golden::matches(screen(), test_case.name, GUI_GOLDEN_DIR, GUI_ACTUAL_DIR));
}

INSTANTIATE_TEST_SUITE_P(Layers, GuiGolden, testing::ValuesIn(kGoldenCases),
                         [](const testing::TestParamInfo<GoldenCase>& case_info) { return std::string(case_info.param.name); });


// ---- input routing -------------------------------------------------------------------------------

// One step of a routing script: an input event, or a change of the layers.
struct Step {
    enum Op { Event, Add, Remove, Enable, Disable, Lockdown, Unlock, DirectDraw, DirectRelease } op;
    // Names a client that an earlier Add step created, or for Add the name to give; null for steps
    // without a view port.
    const char* port = nullptr; // Add, Remove, Enable, Disable
    GuiLayer layer = GuiLayerWindow; // Add
    InputKey key = InputKeyOk; // Event
    InputType type = InputTypePress;
};

Step ev(InputKey key, InputType type) {
    return {Step::Event, nullptr, GuiLayerWindow, key, type};
}
Step add(const char* port, GuiLayer layer) {
    return {Step::Add, port, layer};
}
Step op(Step::Op what, const char* port = nullptr) {
    return {what, port};
}

struct RoutingCase {
    const char* name;
    std::vector<Step> steps;
    // Entries read "client:key:type". The list is compared as a whole, so an extra or misordered
    // delivery fails too, while the log texts below may have others between them.
    std::vector<std::string> delivered;
    // Texts the debug log must show, in this order.
    std::vector<std::string> logged;
};

// Defined ahead of the table that copies them: these objects are initialised in the order of their
// definitions.
const Step kOkPress = ev(InputKeyOk, InputTypePress);
const Step kOkShort = ev(InputKeyOk, InputTypeShort);
const Step kOkRelease = ev(InputKeyOk, InputTypeRelease);

// A gesture belongs to the view port that got its first press until the keys are up, unless that
// port is removed. In up_while_ok_held_after_an_application_opened, N opens over W while OK is
// held: the Up press and Up short are dropped, yet the Up release goes to W, and N gets nothing.
const RoutingCase kRoutingCases[] = {
    {"whole_gesture_to_the_window",
     {add("D", GuiLayerDesktop), add("W", GuiLayerWindow), kOkPress, kOkShort, kOkRelease},
     {"W:OK:Press", "W:OK:Short", "W:OK:Release"},
     {}},
    {"fullscreen_over_window_over_desktop",
     {add("D", GuiLayerDesktop), add("F", GuiLayerFullscreen), add("W", GuiLayerWindow), kOkPress, kOkRelease},
     {"F:OK:Press", "F:OK:Release"},
     {}},
    {"topmost_enabled_of_a_layer",
     {add("A", GuiLayerWindow), add("B", GuiLayerWindow), op(Step::Disable, "B"), kOkPress, kOkRelease},
     {"A:OK:Press", "A:OK:Release"},
     {}},
    {"second_key_joins_the_gesture",
     {add("W", GuiLayerWindow), kOkPress, ev(InputKeyUp, InputTypePress), ev(InputKeyUp, InputTypeShort),
      ev(InputKeyUp, InputTypeRelease), kOkRelease},
     {"W:OK:Press", "W:Up:Press", "W:Up:Short", "W:Up:Release", "W:OK:Release"},
     {}},
    {"up_while_ok_held_after_an_application_opened",
     {add("W", GuiLayerWindow), kOkPress, add("N", GuiLayerWindow), ev(InputKeyUp, InputTypePress),
      ev(InputKeyUp, InputTypeShort), ev(InputKeyUp, InputTypeRelease), kOkShort, kOkRelease},
     {"W:OK:Press", "W:Up:Release", "W:OK:Release"},
     {"Discarding key: Up, type: Press", "Discarding key: Up, type: Short",
      "Sending key: Up, type: Release, sequence: 0x8 to previous view port", "Discarding key: OK, type: Short",
      "Sending key: OK, type: Release"}},
    {"view_port_added_during_a_gesture_gets_nothing",
     {add("W", GuiLayerWindow), kOkPress, add("F", GuiLayerFullscreen), ev(InputKeyOk, InputTypeLong),
      ev(InputKeyOk, InputTypeRepeat), kOkRelease, kOkPress, kOkRelease},
     {"W:OK:Press", "W:OK:Release", "F:OK:Press", "F:OK:Release"},
     {"Discarding key: OK, type: Long", "Discarding key: OK, type: Repeat", "Sending key: OK, type: Release"}},
    {"press_with_no_enabled_view_port",
     {add("W", GuiLayerWindow), op(Step::Disable, "W"), kOkPress, op(Step::Enable, "W"), kOkShort, kOkRelease},
     {},
     {"(nil) -> (nil). Discarding key: OK, type: Press", "Discarding key: OK, type: Short",
      "Discarding key: OK, type: Release"}},
    {"unpaired_events_are_not_complementary",
     {add("W", GuiLayerWindow), kOkShort, ev(InputKeyBack, InputTypeLong), kOkPress, kOkRelease, kOkShort},
     {"W:OK:Press", "W:OK:Release"},
     {"non-complementary input, discarding key: OK type: Short, sequence: (nil)",
      "non-complementary input, discarding key: Back type: Long, sequence: (nil)",
      "non-complementary input, discarding key: OK type: Short, sequence: 0x4"}},
    {"lockdown_routes_to_the_desktop",
     {add("D", GuiLayerDesktop), add("F", GuiLayerFullscreen), op(Step::Lockdown), kOkPress, kOkRelease,
      op(Step::Unlock), kOkPress, kOkRelease},
     {"D:OK:Press", "D:OK:Release", "F:OK:Press", "F:OK:Release"},
     {}},
    {"lockdown_during_a_gesture_sends_the_release_back",
     {add("D", GuiLayerDesktop), add("W", GuiLayerWindow), kOkPress, op(Step::Lockdown), kOkShort, kOkRelease},
     {"W:OK:Press", "W:OK:Release"},
     {"Discarding key: OK, type: Short", "Sending key: OK, type: Release"}},
    {"removed_view_port_loses_its_gesture",
     {add("W", GuiLayerWindow), add("D", GuiLayerDesktop), kOkPress, op(Step::Remove, "W"), kOkShort, kOkRelease},
     {"W:OK:Press"},
     {"(nil) -> ", "Discarding key: OK, type: Short", "Discarding key: OK, type: Release"}},
    {"direct_draw_keeps_only_a_running_gesture",
     {add("W", GuiLayerWindow), kOkPress, op(Step::DirectDraw), kOkShort, kOkRelease, kOkPress, kOkRelease,
      op(Step::DirectRelease), kOkPress, kOkRelease},
     // A press that starts a gesture during direct draw reaches nobody,
     // although the view port of the last gesture is still remembered.
     {"W:OK:Press", "W:OK:Short", "W:OK:Release", "W:OK:Press", "W:OK:Release"},
     {}},
};

// Positions of each text in the log, one after the other; empty when all are found.
std::string missing_in_order(const std::string& log, const std::vector<std::string>& texts) {
    size_t from = 0;
    for(const std::string& text : texts) {
        const size_t at = log.find(text, from);
        if(at == std::string::npos) return text;
        // Continues behind the match, so equal texts need separate entries in the log. With the
        // log "b a" and the texts a, b, the search finds a at 2, goes on from 3 and returns b.
        from = at + text.size();
    }
    return {};
}

class GuiRouting : public GuiTest, public testing::WithParamInterface<RoutingCase> {};

TEST_P(GuiRouting, DeliversWholeGestures) {
    const RoutingCase& test_case = GetParam();
    kernel_test_run([&] {
        uint32_t counter = 0;
        for(const Step& step : test_case.steps) {
            // Null for steps without a port and for Add, whose client does not exist yet; Remove,
            // Enable and Disable need an earlier Add of that name.
            Client* client = step.port ? find(step.port) : nullptr;
            switch(step.op) {
            case Step::Event: {
                // A press takes a new number and the events after it reuse the latest one, so an
                // OK release after an Up press carries the number of Up. The log shows four times
                // the counter: 0x4 for the first press, 0x8 for the second, and (nil) while the
                // counter is still 0.
                InputEvent e = event(step.key, step.type, step.type == InputTypePress ? ++counter : counter);
                gui_input(gui, &e);
                break;
            }
            case Step::Add:
                // Here the name means GuiTest::add, which hides the function of the same name that
                // builds steps.
                add(step.port, step.layer);
                break;
            case Step::Remove:
                gui_remove_view_port(gui, client->view_port);
                break;
            case Step::Enable:
            case Step::Disable:
                view_port_enabled_set(client->view_port, step.op == Step::Enable);
                break;
            case Step::Lockdown:
            case Step::Unlock:
                gui_set_lockdown(gui, step.op == Step::Lockdown);
                break;
            case Step::DirectDraw:
                gui_direct_draw_acquire(gui);
                break;
            case Step::DirectRelease:
                gui_direct_draw_release(gui);
                break;
            }
        }
    });
    EXPECT_EQ(journal, test_case.delivered);
    const std::string missing = missing_in_order(log.text(), test_case.logged);
    EXPECT_EQ(missing, "") << "log:\n" << log.text();
}

INSTANTIATE_TEST_SUITE_P(Gestures, GuiRouting, testing::ValuesIn(kRoutingCases),
                         [](const testing::TestParamInfo<RoutingCase>& case_info) { return std::string(case_info.param.name); });


// ---- key remapping -----------------------------------------------------------------------------------

struct RemapCase {
    ViewPortOrientation orientation;
    bool left_handed;
    uint32_t source;
    InputKey pressed;
    InputKey delivered;
};

// Vertical turns the keys a quarter clockwise, Up to Right and Right to Down; its flip turns them
// the other way, Up to Left and Left to Down. For a left-handed HorizontalFlip port the two half
// turns cancel out and Up stays Up. OK and Back have no direction and never change.
const RemapCase kRemapCases[] = {
    {ViewPortOrientationHorizontal, false, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyUp, InputKeyUp},
    {ViewPortOrientationHorizontalFlip, false, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyUp, InputKeyDown},
    {ViewPortOrientationHorizontalFlip, false, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyRight, InputKeyLeft},
    {ViewPortOrientationVertical, false, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyUp, InputKeyRight},
    {ViewPortOrientationVertical, false, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyRight, InputKeyDown},
    {ViewPortOrientationVerticalFlip, false, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyUp, InputKeyLeft},
    {ViewPortOrientationVerticalFlip, false, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyLeft, InputKeyDown},
    {ViewPortOrientationVerticalFlip, false, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyOk, InputKeyOk},
    // Left-handed: the horizontal forms swap first; vertical ones stay.
    {ViewPortOrientationHorizontal, true, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyUp, InputKeyDown},
    {ViewPortOrientationHorizontal, true, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyLeft, InputKeyRight},
    {ViewPortOrientationHorizontalFlip, true, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyUp, InputKeyUp},
    {ViewPortOrientationVertical, true, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyUp, InputKeyRight},
    {ViewPortOrientationHorizontal, true, INPUT_SEQUENCE_SOURCE_HARDWARE, InputKeyBack, InputKeyBack},
    // Injected keys already name the key the view port means.
    {ViewPortOrientationVertical, false, INPUT_SEQUENCE_SOURCE_SOFTWARE, InputKeyUp, InputKeyUp},
    {ViewPortOrientationHorizontal, true, INPUT_SEQUENCE_SOURCE_SOFTWARE, InputKeyUp, InputKeyUp},
};

class GuiRemap : public GuiTest, public testing::WithParamInterface<RemapCase> {};

TEST_P(GuiRemap, HardwareKeysFollowTheOrientation) {
    const RemapCase& c = GetParam();
    kernel_test_run([&] {
        if(c.left_handed) rova_hal_rtc_set_flag(RovaHalRtcFlagHandOrient);
        add("F", GuiLayerFullscreen, nullptr, 0, c.orientation);
        InputEvent e = event(c.pressed, InputTypePress, 1, c.source);
        gui_input(gui, &e);
    });
    // Stops here on an empty journal, which has no first entry to compare. A vertical port with Up
    // pressed on the hardware must give "F:Right:Press".
    ASSERT_EQ(journal.size(), 1U);
    EXPECT_EQ(journal[0], std::string("F:") + input_get_key_name(c.delivered) + ":Press");
}

INSTANTIATE_TEST_SUITE_P(Orientations, GuiRemap, testing::ValuesIn(kRemapCases));

// ---- redraw requests, direct draw, view port mutex ---------------------------------------------------

TEST_F(GuiTest, DirectDrawStopsRedrawsAndReleaseRedrawsOnce) {
    kernel_test_run([&] {
        Client* w = add("W", GuiLayerWindow, draw_fullscreen);
        Canvas* canvas = gui_direct_draw_acquire(gui);
        // Read after the acquire, so requests made by adding the view port do not count.
        const uint32_t before = gui->update_requests.load();
        // Four ways to ask for a redraw follow; none of them may raise the counter while the
        // canvas is lent out.
        view_port_update(w->view_port);
        view_port_enabled_set(w->view_port, false);
        view_port_enabled_set(w->view_port, true);
        gui_update(gui);
        EXPECT_EQ(gui->update_requests.load(), before);
        // The owner of the canvas draws; a redraw must not paint over it.
        canvas_draw_box(canvas, 0, 0, 128, 64);
        gui_redraw(gui);
        // The owner's box lit all 128 * 64 = 8192 pixels. If the redraw had drawn the window, its
        // picture would have left dark ones.
        EXPECT_EQ(golden::image_of(screen()), golden::Image(128 * 64, true));
        gui_direct_draw_release(gui);
        EXPECT_EQ(gui->update_requests.load(), before + 1);
        gui_redraw(gui);
    });
    EXPECT_TRUE(golden::matches(screen(), "gui_window_fullscreen_picture", GUI_GOLDEN_DIR, GUI_ACTUAL_DIR));
}

TEST_F(GuiTest, DisabledOrRemovedViewPortsRequestNoRedraw) {
    kernel_test_run([&] {
        Client* w = add("W", GuiLayerWindow);
        const uint32_t added = gui->update_requests.load();
        view_port_enabled_set(w->view_port, true); // no change
        EXPECT_EQ(gui->update_requests.load(), added);
        view_port_enabled_set(w->view_port, false);
        // Hiding a view port changes the screen, so the switch to disabled still asks for one
        // redraw; updates after it do not.
        EXPECT_EQ(gui->update_requests.load(), added + 1);
        view_port_update(w->view_port);
        EXPECT_EQ(gui->update_requests.load(), added + 1);
        gui_remove_view_port(gui, w->view_port);
        // Counted afresh because removal may itself ask for a redraw, which is not what is checked
        // here.
        const uint32_t removed = gui->update_requests.load();
        view_port_enabled_set(w->view_port, true);
        view_port_update(w->view_port);
        EXPECT_EQ(gui->update_requests.load(), removed);
    });
}

TEST_F(GuiTest, SendToFrontAndBackReorderTheLayer) {
    kernel_test_run([&] {
        Client* a = add("A", GuiLayerWindow);
        Client* b = add("B", GuiLayerWindow);
        add("C", GuiLayerWindow);
        // The array runs from back to front. A, B, C becomes B, C, A, and B is then already at
        // index 0 when it is sent to the back.
        gui_view_port_send_to_front(gui, a->view_port);
        gui_view_port_send_to_back(gui, b->view_port);
        const GuiViewPortArray& layer = gui->layers[GuiLayerWindow];
        ASSERT_EQ(layer.count, 3U);
        EXPECT_EQ(layer.items[0], b->view_port);
        EXPECT_EQ(layer.items[1], find("C")->view_port);
        EXPECT_EQ(layer.items[2], a->view_port);
        view_port_enabled_set(find("C")->view_port, false);
        EXPECT_EQ(gui_active_view_port_count(gui, GuiLayerWindow), 2U);
        EXPECT_EQ(gui_active_view_port_count(gui, GuiLayerDesktop), 0U);
    });
}

// entered tells the test that the callback is running, and leave keeps it there. Both live in the
// test and may go only after the thread has been joined.
struct Blocker {
    RovaSemaphore* entered;
    RovaSemaphore* leave;
};

// A view port whose mutex another thread holds past the 2-tick limit: the
// redraw warns, draws anyway and leaves the other thread's mutex alone.
TEST_F(GuiTest, LockedViewPortIsDrawnAnywayAndItsMutexStaysWithItsOwner) {
    kernel_test_run([&] {
        Client* w = add("W", GuiLayerWindow, draw_marked_frame);
        Blocker blocker = {rova_semaphore_alloc(1, 0), rova_semaphore_alloc(1, 0)};
        // The callback runs inside view_port_input with the port's mutex held, so blocking in it
        // keeps the mutex taken for as long as the test needs.
        view_port_input_callback_set(
            w->view_port,
            [](InputEvent*, void* context) {
                Blocker* b = static_cast<Blocker*>(context);
                rova_semaphore_release(b->entered);
                rova_semaphore_acquire(b->leave, RovaWaitForever);
            },
            &blocker);
        struct Holder {
            ViewPort* view_port;
        } holder = {w->view_port};
        RovaThread* thread = rova_thread_alloc_ex(
            "Holder", 2048,
            [](void* context) -> int32_t {
                InputEvent e = event(InputKeyOk, InputTypePress);
                view_port_input(static_cast<Holder*>(context)->view_port, &e);
                return 0;
            },
            &holder);
        rova_thread_start(thread);
        // Without this wait the redraw could come before the other thread holds the mutex, and no
        // warning would be logged.
        rova_semaphore_acquire(blocker.entered, RovaWaitForever);

        gui_redraw(gui);
        EXPECT_NE(log.text().find("[W][ViewPort] \033[0mViewPort lockup: see "), std::string::npos) << log.text();
        // Column 0 of row 14 lies on the left border that draw_marked_frame puts around the
        // window.
        EXPECT_TRUE(golden::image_of(screen())[14 * 128 + 0]) << "the window was drawn";
        // Still held by the other thread: a timed operation times out again.
        log.clear();
        // The port is enabled already, so this changes no setting; it is called because it has to
        // take the mutex.
        view_port_enabled_set(w->view_port, true);
        EXPECT_NE(log.text().find("ViewPort lockup"), std::string::npos);

        rova_semaphore_release(blocker.leave);
        // The join makes sure the callback has ended and the mutex is free again, and that holder
        // and blocker, both on this stack, are no longer in use.
        rova_thread_join(thread);
        rova_thread_free(thread);
        // Drops the warnings of the blocked phase, or the search below would find them.
        log.clear();
        view_port_set_width(w->view_port, 3);
        gui_redraw(gui);
        EXPECT_EQ(log.text().find("ViewPort lockup"), std::string::npos);
        rova_semaphore_free(blocker.entered);
        rova_semaphore_free(blocker.leave);
    });
}

} // namespace
