// The GUI service with the real input service on the virtual button pins, in
// virtual time: a GUI busy for a second while keys keep coming loses no
// Release and holds up neither the kernel timers nor later redraws.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "applications/services/gui/gui_i.h"
#include "applications/services/input/input.h"
#include "rova/core/kernel.h"
#include "rova/core/record.h"
#include "rova/core/timer.h"
#include "targets/host/hal/gpio_host.h"
#include "tests/support/kernel_fixture.h"

namespace {

constexpr uint32_t kBlockMs = 1000;
constexpr size_t kEventsMax = 256;

// Filled in the GUI thread, read by the test once everything settled.
struct Client {
    std::atomic<bool> block_next_draw{false};
    std::atomic<uint32_t> blocked_at{0};
    std::atomic<uint32_t> unblocked_at{0};
    std::atomic<uint32_t> draws{0};
    InputEvent events[kEventsMax];
    std::atomic<size_t> event_count{0};
};

void on_draw(Canvas*, void* context) {
    Client* client = static_cast<Client*>(context);
    client->draws++;
    if(!client->block_next_draw.exchange(false)) return;
    client->blocked_at = rova_get_tick();
    rova_delay_ms(kBlockMs);
    client->unblocked_at = rova_get_tick();
}

void on_input(InputEvent* event, void* context) {
    Client* client = static_cast<Client*>(context);
    const size_t n = client->event_count.load();
    if(n < kEventsMax) client->events[n] = *event;
    client->event_count = n + 1;
}

std::atomic<uint32_t> g_timer_ticks{0};

TEST(GuiService, BusyGuiLosesNoReleaseAndStallsNoTimer) {
    kernel_test_boot({});
    static Client client;
    std::vector<uint32_t> timer_ticks_during_block;
    kernel_test_run([&] {
        rova_thread_start(rova_thread_alloc_service("InputSrv", 1024, input_srv, nullptr));
        rova_thread_start(rova_thread_alloc_service("GuiSrv", 2048, gui_srv, nullptr));
        Gui* gui = static_cast<Gui*>(rova_record_open(RECORD_GUI));
        ViewPort* view_port = view_port_alloc();
        view_port_draw_callback_set(view_port, on_draw, &client);
        view_port_input_callback_set(view_port, on_input, &client);
        gui_add_view_port(gui, view_port, GuiLayerWindow);
        rova_delay_ms(50);

        RovaTimer* timer = rova_timer_alloc([](void*) { g_timer_ticks++; }, RovaTimerTypePeriodic, nullptr);
        rova_timer_start(timer, 10);
        client.block_next_draw = true;
        view_port_update(view_port);
        rova_delay_ms(5);
        ASSERT_NE(client.blocked_at.load(), 0U) << "the GUI is busy drawing";
        const uint32_t ticks_before = g_timer_ticks;

        // Far more events than the GUI's queue of 8 holds: short presses of
        // several keys, then a long one with repeats.
        for(int i = 0; i < 12; i++) host_gpio_button_hold(i % 2 ? InputKeyOk : InputKeyUp, 40, 2);
        host_gpio_button_hold(InputKeyDown, 700, 2);
        const uint32_t ticks_after = g_timer_ticks;
        rova_delay_ms(kBlockMs + 200);
        rova_timer_stop(timer);
        rova_timer_free(timer);
        timer_ticks_during_block.push_back(ticks_after - ticks_before);

        // Once free again the GUI redraws on request.
        const uint32_t draws = client.draws;
        view_port_update(view_port);
        rova_delay_ms(10);
        EXPECT_EQ(client.draws.load(), draws + 1);
        gui_remove_view_port(gui, view_port);
        view_port_free(view_port);
        rova_record_close(RECORD_GUI);
    });
    EXPECT_GE(client.unblocked_at - client.blocked_at, kBlockMs);
    // The kernel timer ran through the busy second (a 10 ms period).
    ASSERT_EQ(timer_ticks_during_block.size(), 1U);
    EXPECT_GE(timer_ticks_during_block[0], 90U);

    // Every press that reached the view port is followed by its own release.
    const size_t count = client.event_count;
    ASSERT_LE(count, kEventsMax);
    // More than the GUI's queue holds came through: the input thread waited, nothing was dropped.
    ASSERT_GT(count, (size_t)GUI_INPUT_QUEUE_SIZE);
    std::string trace;
    uint32_t open_press[InputKeyMAX] = {};
    bool held[InputKeyMAX] = {};
    size_t releases = 0;
    for(size_t i = 0; i < count; i++) {
        const InputEvent& e = client.events[i];
        trace += std::string(input_get_key_name(e.key)) + ":" + input_get_type_name(e.type) + " ";
        if(e.type == InputTypePress) {
            EXPECT_FALSE(held[e.key]) << trace;
            held[e.key] = true;
            open_press[e.key] = e.sequence_counter;
        } else {
            EXPECT_TRUE(held[e.key]) << "an event outside its gesture: " << trace;
            EXPECT_EQ(e.sequence_counter, open_press[e.key]) << trace;
            if(e.type == InputTypeRelease) {
                held[e.key] = false;
                releases++;
            }
        }
    }
    for(bool h : held) EXPECT_FALSE(h) << "a press without its release: " << trace;
    // The long press ended the run: its gesture arrived whole, Long included.
    EXPECT_EQ(client.events[count - 1].key, InputKeyDown) << trace;
    EXPECT_NE(trace.find("Down:Long"), std::string::npos) << trace;
    EXPECT_GE(releases, 2U) << trace;
}

} // namespace
