// View modules: the busiest frames (a text box full of text, a variable item
// list of eight rows) drawn through the module's view beside the same strings
// drawn on a bare canvas; and the file browser's worker listing a folder of
// 2,000 files (count, then every entry handed on) beside a plain host
// readdir of the same folder. Each pair runs alternately in the same run.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "applications/services/gui/canvas_i.h"
#include "applications/services/gui/elements.h"
#include "applications/services/gui/modules/file_browser_worker.h"
#include "applications/services/gui/modules/text_box.h"
#include "applications/services/gui/modules/variable_item_list.h"
#include "applications/services/gui/view_i.h"
#include "bench/bench_peer.h"
#include "bench/bench_support.h"
#include "rova/core/semaphore.h"
#include "tests/support/storage_start.h"

namespace {

// Lines that fit the box, so both sides draw exactly these strings.
const char* const kLines[] = {
    "The quick brown fox jumps over", "the lazy dog; then it runs on", "through the tall grass and the",
    "hedge, past the barn and over", "the hill to the river bank, and", "rests there until the evening",
    "comes and the stars come out.",
};

// Four rounds of the seven lines make 28 newline-terminated lines, more than one screen holds, so
// the box has something to scroll. The 28 in the scroll bar sum of BM_TextBoxFrame depends on both
// numbers.
std::string text_box_sample() {
    std::string text;
    for(int round = 0; round < 4; round++) {
        for(const char* line : kLines) text += std::string(line) + "\n";
    }
    return text;
}

// A text box's screen by hand: the frame, the scroll bar, the lines.
void draw_text_box_bare(Canvas* c, size_t scroll_num) {
    canvas_reset(c);
    canvas_set_font(c, FontSecondary);
    // The frame is 124 wide, which leaves the right edge free for the scroll bar.
    elements_slightly_rounded_frame(c, 0, 0, 124, 64);
    elements_scrollbar(c, 0, scroll_num);
    // The height is that of the current font, so it has to be read after FontSecondary is set.
    const int32_t height = static_cast<int32_t>(canvas_current_font_height(c));
    // Only whole rows are drawn, with baselines starting at 11. A font height of 8, for example,
    // gives 56 / 8 = 7 rows at 11, 19 and so on to 59. The modulo starts the lines again, as the
    // sample text does, should a smaller font fit more than seven.
    for(int32_t i = 0; i < 56 / height; i++) canvas_draw_str(c, 3, 11 + i * height, kLines[i % 7]);
}

// Canvases, box and text are set up once outside the timing. Each round then draws one frame on
// either side, and the time of the module's side becomes the iteration time.
void BM_TextBoxFrame(benchmark::State& state) {
    bench::boot_real_time();
    const std::string text = text_box_sample();
    kernel_test_run([&] {
        Canvas* ours = canvas_init();
        Canvas* bare = canvas_init();
        TextBox* box = text_box_alloc();
        text_box_set_text(box, text.c_str());
        canvas_reset(ours);
        view_draw(text_box_get_view(box), ours); // formats once, as the first frame does
        bench::PeerPair pair;
        for(auto _ : state) {
            // The bare side's scroll bar gets one position per possible top line: with a font
            // height of 8 that is 28 - 7 + 1 = 22.
            state.SetIterationTime(pair.round(
                [&] {
                    // The reset is timed here because draw_text_box_bare starts with one too.
                    canvas_reset(ours);
                    view_draw(text_box_get_view(box), ours);
                },
                [&] { draw_text_box_bare(bare, 28 - 56 / canvas_current_font_height(bare) + 1); }));
        }
        pair.report(state, "bare_canvas", 1);
        text_box_free(box);
        canvas_free(bare);
        canvas_free(ours);
    });
}
// Figures in millions of frames a second.
BENCHMARK(BM_TextBoxFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Labels and values are paired by index, and the list benchmark reads eight of each, so both
// arrays must keep the same length.
const char* const kLabels[] = {"Brightness", "Volume", "Vibration", "Backlight",
                               "Auto lock",  "Speed",  "Sound",     "Language"};
const char* const kValues[] = {"100%", "Loud", "On", "30 s", "1 min", "Fast", "Off", "English"};

// Values are set directly in the benchmark, so a change needs no reaction.
void on_change(VariableItem* item) {
    (void)item;
}

// Four rows by hand, as the list shows them: labels, arrows, values, the selection.
void draw_list_bare(Canvas* c) {
    canvas_reset(c);
    canvas_set_font(c, FontSecondary);
    for(int32_t r = 0; r < 4; r++) {
        // Rows are 16 pixels high: the four start at 0, 16, 32 and 48 and fill a height of 64.
        const int32_t y = 16 * r;
        // The first row is the selected one: a filled box with its text in white on top, so the
        // box must come before the strings.
        if(r == 0) {
            elements_slightly_rounded_box(c, 0, y + 1, 123, 14);
            canvas_set_color(c, ColorWhite);
        }
        canvas_draw_str(c, 6, y + 12, kLabels[r]);
        canvas_draw_str(c, 73, y + 12, "<");
        canvas_draw_str_aligned(c, 95, y + 12, AlignCenter, AlignBottom, kValues[r]);
        canvas_draw_str(c, 115, y + 12, ">");
        // Back to black, or the following rows and the scroll bar would be drawn in white.
        canvas_set_color(c, ColorBlack);
    }
    // The bar counts all eight items, though only four rows are visible.
    elements_scrollbar(c, 0, 8);
}

void BM_VariableItemListFrame(benchmark::State& state) {
    bench::boot_real_time();
    kernel_test_run([&] {
        Canvas* ours = canvas_init();
        Canvas* bare = canvas_init();
        VariableItemList* list = variable_item_list_alloc();
        for(int i = 0; i < 8; i++) {
            VariableItem* item = variable_item_list_add(list, kLabels[i], 3, on_change, nullptr);
            // Index 1 of 3 values has a neighbour on both sides, which matches the two arrows
            // drawn by hand on every row.
            variable_item_set_current_value_index(item, 1);
            variable_item_set_current_value_text(item, kValues[i]);
        }
        bench::PeerPair pair;
        for(auto _ : state) {
            state.SetIterationTime(pair.round(
                [&] {
                    canvas_reset(ours);
                    view_draw(variable_item_list_get_view(list), ours);
                },
                [&] { draw_list_bare(bare); }));
        }
        pair.report(state, "bare_canvas", 1);
        // Compares the buffers as the last round left them; 1 means the 1024 bytes are equal.
        state.counters["same_picture"] = memcmp(canvas_get_buffer(ours), canvas_get_buffer(bare), 1024) == 0;
        variable_item_list_free(list);
        canvas_free(bare);
        canvas_free(ours);
    });
}
BENCHMARK(BM_VariableItemListFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- file browser listing ------------------------------------------------------------------------

constexpr int kFiles = 2000;

// Shared between the browser worker's callbacks and the benchmark task. One semaphore serves both
// stages of a listing: first the count, then the end of the items.
struct Listing {
    RovaSemaphore* done;
    std::atomic<uint32_t> counted{0};
    std::atomic<uint32_t> items{0};
};

void on_folder(void* context, uint32_t count, int32_t, bool) {
    // The count is stored before the release, so the woken task reads the new value.
    static_cast<Listing*>(context)->counted = count;
    rova_semaphore_release(static_cast<Listing*>(context)->done);
}

// The call with is_last set only signals the end and adds nothing to items, even if it carries a
// path.
void on_item(void* context, RovaString* path, bool, bool is_last) {
    Listing* listing = static_cast<Listing*>(context);
    if(is_last) {
        rova_semaphore_release(listing->done);
    } else if(path) {
        listing->items++;
    }
}

size_t host_readdir(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    size_t count = 0;
    std::string path;
    while(struct dirent* entry = readdir(dir)) {
        // Skips "." and "..", along with any other name that starts with a dot.
        if(entry->d_name[0] == '.') continue;
        path = folder + "/" + entry->d_name; // the worker builds each entry's path too
        count++;
    }
    closedir(dir);
    return count;
}

void BM_FileBrowserListing2000(benchmark::State& state) {
    bench::boot_real_time();
    storage_test::start();
    const std::filesystem::path folder = storage_test::card_dir() / "bench_listing";
    // Leftovers of an interrupted run would add to the count, so the folder is emptied first.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Each temporary stream creates an empty file and closes it at once.
    for(int i = 0; i < kFiles; i++) std::ofstream(folder / ("file" + std::to_string(i) + ".bin"));
    size_t host_count = 0;
    uint32_t counted = 0, items = 0;
    // Must be set before the run it covers, since all rounds happen inside that single call.
    kernel_test_set_watchdog(std::chrono::seconds(600));
    kernel_test_run([&] {
        Listing listing;
        listing.done = rova_semaphore_alloc(2, 0);
        bench::PeerPair pair;
        for(auto _ : state) {
            state.SetIterationTime(pair.round(
                [&] {
                    // on_item only adds, so without this the second round would end at 4000;
                    // counted is overwritten and needs no reset.
                    listing.items = 0;
                    RovaString* path = rova_string_alloc_set_str(EXT_PATH("bench_listing"));
                    // The worker's creation and release are part of the measured time, so each
                    // round lists the folder from scratch.
                    BrowserWorker* worker = file_browser_worker_alloc(path, nullptr, "", false, true);
                    // Both callbacks dereference the context, so it is set before they are.
                    file_browser_worker_set_callback_context(worker, &listing);
                    file_browser_worker_set_folder_callback(worker, on_folder);
                    file_browser_worker_set_item_callback(worker, on_item);
                    rova_semaphore_acquire(listing.done, RovaWaitForever); // counted
                    // Asks for the whole folder in one request, and only after the count has
                    // arrived; the next acquire therefore belongs to the items.
                    file_browser_worker_load(worker, 0, kFiles);
                    rova_semaphore_acquire(listing.done, RovaWaitForever); // every entry handed on
                    file_browser_worker_free(worker);
                    rova_string_free(path);
                },
                [&] { host_count = host_readdir(folder.string()); }));
        }
        pair.report(state, "readdir", kFiles);
        // Copied out because listing ends with this lambda, while the counters are filled in after
        // the kernel run.
        counted = listing.counted;
        items = listing.items;
        rova_semaphore_free(listing.done);
    });
    kernel_test_set_watchdog(std::chrono::seconds(5));
    state.counters["entries"] = items;
    // Uses the last round's numbers: the announced count and the entries handed on must each equal
    // what readdir found.
    state.counters["same_count"] = counted == host_count && items == host_count;
    std::filesystem::remove_all(folder);
}
// Figures in millions of entries a second; same_count 1: both saw every file.
BENCHMARK(BM_FileBrowserListing2000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
