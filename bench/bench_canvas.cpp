// Canvas: one full-screen redraw of a busy frame (all four fonts, shapes,
// bitmaps, XOR) and its commit.
#include <benchmark/benchmark.h>

#include "applications/services/gui/canvas_i.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Rows are padded to whole bytes, so a 7-pixel-wide row takes one byte and the 9 rows take nine;
// the size passed to the draw call must stay 7 by 9 to match.
const uint8_t kArrow[] = {0x08, 0x1C, 0x3E, 0x7F, 0x1C, 0x1C, 0x1C, 0x1C, 0x03};

void draw_busy_frame(Canvas* canvas) {
    canvas_reset(canvas);
    canvas_set_font(canvas, FontPrimary);
    canvas_draw_str_aligned(canvas, 64, 0, AlignCenter, AlignTop, "Settings Menu");
    canvas_set_font(canvas, FontSecondary);
    canvas_draw_str(canvas, 2, 22, "The quick brown fox jumps over");
    canvas_draw_str(canvas, 2, 31, "the lazy dog 0123456789 !?");
    canvas_set_font(canvas, FontKeyboard);
    canvas_draw_str(canvas, 2, 42, "QWERTYUIOP asdfghjkl");
    canvas_set_font(canvas, FontBigNumbers);
    canvas_draw_str(canvas, 60, 62, "12:34");
    canvas_draw_frame(canvas, 0, 0, 128, 64);
    // The frame spans x 1 to 50 and y 44 to 62, so the box, circle and disc that follow land
    // inside it.
    canvas_draw_rframe(canvas, 1, 44, 50, 19, 3);
    canvas_draw_rbox(canvas, 4, 47, 20, 13, 2);
    canvas_draw_circle(canvas, 36, 53, 7);
    canvas_draw_disc(canvas, 36, 53, 3);
    canvas_draw_line(canvas, 0, 63, 127, 0);
    canvas_draw_triangle(canvas, 118, 10, 9, 5, CanvasDirectionTopToBottom);
    canvas_draw_xbm_ex(canvas, 110, 20, 7, 9, IconRotation90, kArrow);
    // XOR comes last because it inverts pixels already drawn; the box covers rows 12 to 22, across
    // the first text line.
    canvas_set_color(canvas, ColorXOR);
    canvas_draw_box(canvas, 0, 12, 128, 11);
    canvas_draw_disc(canvas, 100, 40, 10);
}

// Creation, drawing and release share one kernel run, with canvas_init and canvas_free outside the
// timed loop.
void BM_CanvasBusyFrame(benchmark::State& state) {
    Canvas* canvas = nullptr;
    kernel_test_run([&] {
        canvas = canvas_init();
        for(auto _ : state) {
            draw_busy_frame(canvas);
            canvas_commit(canvas);
            benchmark::DoNotOptimize(canvas_get_buffer(canvas));
        }
        canvas_free(canvas);
    });
}
// The loop runs in a kernel thread, so only wall time means anything.
BENCHMARK(BM_CanvasBusyFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Only creation and release enter the kernel; the measuring loop runs on the benchmark's own
// thread, so the default CPU timing applies. The font is set once beforehand, leaving just the
// width calculation for 43 characters in each iteration.
void BM_CanvasStringWidth(benchmark::State& state) {
    Canvas* canvas = nullptr;
    kernel_test_run([&] { canvas = canvas_init(); });
    canvas_set_font(canvas, FontSecondary);
    for(auto _ : state) {
        benchmark::DoNotOptimize(canvas_string_width(canvas, "The quick brown fox jumps over the lazy dog"));
    }
    kernel_test_run([&] { canvas_free(canvas); });
}
BENCHMARK(BM_CanvasStringWidth);

} // namespace

BENCHMARK_MAIN();
