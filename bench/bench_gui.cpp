// GUI: a full redraw of a layer stack (status bar with four slots and a
// window) beside the same picture drawn straight on a bare canvas; and the
// latency from a button's release edge, driven as the control channel drives
// it, to the view's input callback in the application thread, beside a raw
// message queue round trip between two threads.
#include <benchmark/benchmark.h>

#include <cstring>

#include "applications/services/gui/canvas_i.h"
#include "applications/services/gui/gui_i.h"
#include "applications/services/gui/view_dispatcher.h"
#include "applications/services/input/input.h"
#include "assets_icons.h"
#include "bench/bench_peer.h"
#include "bench/bench_support.h"
#include "rova/core/kernel.h"
#include "rova/core/message_queue.h"
#include "rova/core/record.h"
#include "rova/core/semaphore.h"
#include "targets/host/hal/gpio_host.h"

namespace {

// ---- redraw ---------------------------------------------------------------------------------------

void draw_window(Canvas* c) {
    canvas_draw_frame(c, 0, 0, canvas_width(c), canvas_height(c));
    canvas_set_font(c, FontPrimary);
    canvas_draw_str_aligned(c, 64, 4, AlignCenter, AlignTop, "Settings");
    canvas_set_font(c, FontSecondary);
    canvas_draw_str(c, 4, 24, "Brightness");
    canvas_draw_str(c, 4, 36, "Volume");
    canvas_draw_rbox(c, 70, 16, 50, 10, 2);
    canvas_draw_rframe(c, 70, 28, 50, 10, 2);
}
void draw_battery(Canvas* c) {
    canvas_draw_icon(c, 0, 0, &I_Battery_26x8);
}
void draw_card(Canvas* c) {
    canvas_draw_icon(c, 0, 0, &I_SDcardMounted_11x8);
}
void draw_small(Canvas* c) {
    canvas_draw_box(c, 0, 0, canvas_width(c), canvas_height(c));
}

struct Slot {
    GuiLayer layer;
    uint8_t width;
    void (*draw)(Canvas*);
};
const Slot kSlots[] = {{GuiLayerStatusBarRight, 26, draw_battery},
                       {GuiLayerStatusBarLeft, 11, draw_card},
                       {GuiLayerStatusBarLeft, 5, draw_small},
                       {GuiLayerStatusBarLeft, 8, draw_small},
                       {GuiLayerWindow, 0, draw_window}};

void call_draw(Canvas* canvas, void* context) {
    reinterpret_cast<void (*)(Canvas*)>(context)(canvas);
}

// The same picture by hand: status bar, slots in their cells, the window.
void draw_bare(Canvas* c) {
    canvas_reset(c);
    canvas_frame_set(c, 0, 13, 128, 51);
    draw_window(c);
    canvas_frame_set(c, 0, 0, 128, 13);
    canvas_set_color(c, ColorWhite);
    canvas_draw_box(c, 1, 1, 9, 7);
    canvas_draw_box(c, 7, 3, 58, 6);
    canvas_draw_box(c, 61, 1, 32, 7);
    canvas_draw_box(c, 89, 3, 38, 6);
    canvas_set_color(c, ColorBlack);
    canvas_set_bitmap_mode(c, true);
    canvas_draw_icon(c, 0, 0, &I_Background_128x11);
    canvas_set_bitmap_mode(c, false);
    auto cell = [c](int32_t x, uint8_t w, void (*draw)(Canvas*)) {
        canvas_frame_set(c, x - 1, 1, w + 2U, 10);
        canvas_set_color(c, ColorWhite);
        canvas_draw_box(c, 0, 0, w + 2U, 10);
        canvas_set_color(c, ColorBlack);
        canvas_frame_set(c, x, 2, w, 8);
        draw(c);
    };
    auto group = [c](int32_t x, size_t w) {
        canvas_frame_set(c, x, 0, w, 13);
        canvas_draw_rframe(c, 0, 0, w, 13, 1);
        canvas_draw_line(c, (int32_t)w - 2, 1, (int32_t)w - 2, 11);
        canvas_draw_line(c, 1, 11, (int32_t)w - 2, 11);
    };
    cell(99, 26, draw_battery);
    group(97, 31);
    cell(2, 11, draw_card);
    cell(15, 5, draw_small);
    cell(22, 8, draw_small);
    group(0, 33);
    canvas_commit(c);
}

void BM_GuiLayerStackRedraw(benchmark::State& state) {
    // The key benchmark needs real time; the process boots once.
    bench::boot_real_time();
    kernel_test_run([&] {
        Gui* gui = gui_alloc();
        Canvas* bare = canvas_init();
        ViewPort* ports[sizeof(kSlots) / sizeof(kSlots[0])];
        for(size_t i = 0; i < sizeof(kSlots) / sizeof(kSlots[0]); i++) {
            ports[i] = view_port_alloc();
            view_port_set_width(ports[i], kSlots[i].width);
            view_port_draw_callback_set(ports[i], call_draw, reinterpret_cast<void*>(kSlots[i].draw));
            gui_add_view_port(gui, ports[i], kSlots[i].layer);
        }
        bench::PeerPair pair;
        for(auto _ : state) {
            state.SetIterationTime(pair.round([&] { gui_redraw(gui); }, [&] { draw_bare(bare); }));
        }
        pair.report(state, "bare_canvas", 1);
        state.counters["same_picture"] = memcmp(canvas_get_buffer(gui->canvas), canvas_get_buffer(bare), 1024) == 0;
        for(ViewPort* port : ports) {
            gui_remove_view_port(gui, port);
            view_port_free(port);
        }
        canvas_free(bare);
        gui_free(gui);
    });
}
// Figures in millions of frames a second; same_picture 1: both drew the same bits.
BENCHMARK(BM_GuiLayerStackRedraw)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- key to view ---------------------------------------------------------------------------------------

struct App {
    RovaSemaphore* got_short;
    RovaSemaphore* ready;
    ViewDispatcher* dispatcher;
};

int32_t app_thread(void* context) {
    App* app = static_cast<App*>(context);
    app->dispatcher = view_dispatcher_alloc();
    View* view = view_alloc();
    view_set_context(view, app);
    view_set_input_callback(view, [](InputEvent* event, void* c) {
        if(event->key == InputKeyOk && event->type == InputTypeShort) {
            rova_semaphore_release(static_cast<App*>(c)->got_short);
        }
        return true;
    });
    view_dispatcher_add_view(app->dispatcher, 1, view);
    view_dispatcher_attach_to_gui(app->dispatcher, static_cast<Gui*>(rova_record_open(RECORD_GUI)),
                                  ViewDispatcherTypeFullscreen);
    view_dispatcher_switch_to_view(app->dispatcher, 1);
    rova_semaphore_release(app->ready);
    view_dispatcher_run(app->dispatcher);
    return 0;
}

struct Echo {
    RovaMessageQueue* to;
    RovaMessageQueue* from;
};

int32_t echo_thread(void* context) {
    Echo* echo = static_cast<Echo*>(context);
    for(;;) {
        uint32_t value;
        rova_message_queue_get(echo->to, &value, RovaWaitForever);
        rova_message_queue_put(echo->from, &value, RovaWaitForever);
    }
}

void set_ok(bool pressed) {
    // OK reads high while pressed.
    host_gpio_set_input_level(&gpio_button_ok, pressed);
}

void BM_GuiKeyToViewInput(benchmark::State& state) {
    bench::boot_real_time();
    kernel_test_run([&] {
        rova_thread_start(rova_thread_alloc_service("InputSrv", 1024, input_srv, nullptr));
        rova_thread_start(rova_thread_alloc_service("GuiSrv", 2048, gui_srv, nullptr));
        static App app = {rova_semaphore_alloc(1, 0), rova_semaphore_alloc(1, 0), nullptr};
        rova_thread_start(rova_thread_alloc_ex("BenchApp", 2048, app_thread, &app));
        rova_semaphore_acquire(app.ready, RovaWaitForever);
        static Echo echo = {rova_message_queue_alloc(1, 4), rova_message_queue_alloc(1, 4)};
        rova_thread_start(rova_thread_alloc_ex("BenchEcho", 1024, echo_thread, &echo));
        rova_delay_ms(50);

        bench::PeerPair pair;
        for(auto _ : state) {
            set_ok(true);
            rova_delay_ms(20); // held well before the long-press time
            const double ours = pair.round(
                [&] {
                    set_ok(false);
                    rova_semaphore_acquire(app.got_short, RovaWaitForever);
                },
                [&] {
                    uint32_t value = 1;
                    rova_message_queue_put(echo.to, &value, RovaWaitForever);
                    rova_message_queue_get(echo.from, &value, RovaWaitForever);
                });
            state.SetIterationTime(ours);
            rova_delay_ms(30); // the release is taken before the next press
        }
        pair.report(state, "queue_round_trip", 1);
    });
}
// Figures in millions of events a second (the inverse of the latency); the
// release passes the debounce (a few ms) before Short is published.
BENCHMARK(BM_GuiKeyToViewInput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

BENCHMARK_MAIN();
