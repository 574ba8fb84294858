/*
 * Shows a folder as a scrolling list and reports the file chosen with OK, keeping only a window of
 * entries in memory. A worker reads the folder: on_folder_open sets the counts and requests a
 * window, on_list_load starts it, and on_list_item fills it until an end marker arrives. Input
 * moves the selection and requests a new window near the edges of the old one. Both sides meet in
 * the locked model, where list_loading holds back further requests during a load. Outside the
 * root, list index 0 is the back entry, so list indexes run one ahead of the worker's.
 */
#include "applications/services/gui/modules/file_browser.h"

#include "applications/services/gui/elements.h"
#include "applications/services/gui/icon_animation.h"
#include "applications/services/gui/modules/file_browser_worker.h"
#include "applications/services/gui/modules/module_array.h"
#include "assets_icons.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/memmgr.h"
#include "rova/core/timer.h"

namespace {

// The loaded window: this many entries around the selection stay in memory.
constexpr uint32_t kItemsLoaded = 50;
constexpr int32_t kLoadBefore = kItemsLoaded / 2;
// The window is placed mostly ahead of the movement: it starts 36 entries before the selection
// when moving up and 12 before it when moving down. In a root folder, reaching index 39 downwards
// loads 27 to 76.
constexpr int32_t kLoadBeforeUp = 36;
constexpr int32_t kLoadBeforeDown = 12;
// Reload when the selection comes this close to an end of the window.
constexpr int32_t kReloadMargin = 11;
constexpr int32_t kRows = 5;
constexpr int32_t kRowHeight = 12;
constexpr uint32_t kScrollPeriodMs = 333;

typedef enum {
    BrowserItemTypeLoading = 0,
    BrowserItemTypeBack = 1,
    BrowserItemTypeFolder = 2,
    BrowserItemTypeFile = 3,
} BrowserItemType;

// Owns both strings and the icon buffer but has no destructor: copying an item copies the
// pointers, and item_free must run once for each entry.
struct BrowserItem {
    RovaString* path;
    BrowserItemType type;
    uint8_t* custom_icon_data;
    RovaString* display_name;
};

struct FileBrowserModel {
    ModuleArray<BrowserItem> items;
    bool is_root;
    // Set by on_long_load and cleared by on_folder_open; while it is set, draw shows only the
    // animation and input handles no key.
    bool folder_loading;
    // Set along with a call to file_browser_worker_load and cleared at the end marker in
    // on_list_item.
    bool list_loading;
    // Includes the back entry outside the root: a subfolder with 200 entries has 201.
    uint32_t item_cnt;
    int32_t item_idx;
    // List index of items[0], whereas list_offset is the list index of the top row on screen.
    int32_t array_offset;
    int32_t list_offset;
    const Icon* file_icon;
    bool hide_ext;
    size_t scroll_counter;
    // Counts calls to move, not timer ticks; releasing the key or wrapping around starts it again.
    uint32_t button_held_for_ticks;
    IconAnimation* loading;
};

void item_free(BrowserItem& item) {
    rova_string_free(item.path);
    rova_string_free(item.display_name);
    rova_free(item.custom_icon_data);
}

void items_clear(FileBrowserModel* model) {
    for(BrowserItem& item : model->items) item_free(item);
    model->items.clear();
}

int32_t clamp(int32_t value, int32_t low, int32_t high) {
    if(value < low) return low;
    if(value > high) return high;
    return value;
}

int32_t load_offset_around(const FileBrowserModel* model, int32_t before) {
    return clamp(model->item_idx - before, 0, static_cast<int32_t>(model->item_cnt));
}

// Tells whether the selection is near an end of the window beyond which the list goes on. In a
// root of 200 entries with 0 to 49 loaded, index 38 needs nothing, but index 39 does, because 39 >
// 0 + 50 - 12.
bool list_load_required(const FileBrowserModel* model) {
    if(model->list_loading) return false;
    int32_t n = static_cast<int32_t>(model->item_cnt);
    int32_t s = static_cast<int32_t>(model->items.size());
    // The back entry does not come from the worker, so it is taken out of the total, and out of
    // the loaded count when the window starts at 0 and holds it. The s > 0 test covers a window
    // that has been emptied.
    if(!model->is_root) {
        n--;
        if(model->array_offset == 0 && s > 0) s--;
    }
    if(n <= s) return false;
    if(model->array_offset > 0 && model->item_idx <= model->array_offset + kReloadMargin) return true;
    // The window's end is a list index; past the back entry it runs one
    // ahead of the entry count, or the last entry is never loaded.
    const int32_t end = model->array_offset + s - (!model->is_root && model->array_offset > 0 ? 1 : 0);
    // The last entry is already loaded. With 200 entries in a subfolder, array_offset 151 and 50
    // items give 151 + 50 - 1 = 200, so there is nothing further down to ask for.
    if(end >= n) return false;
    return model->item_idx > model->array_offset + s - (kReloadMargin + 1);
}

void update_offset(FileBrowserModel* model) {
    const int32_t n = static_cast<int32_t>(model->item_cnt);
    const int32_t i = model->item_idx;
    // The last entry goes on the bottom row: index 9 of 10 gives offset 5, showing 5 to 9.
    if(n > kRows - 1 && i >= n - 1) {
        model->list_offset = i - (kRows - 1);
        return;
    }
    // With up to four entries b equals n, which brings the offset to 0. In longer lists the
    // selection stays off the outer rows where it can: with 10 entries and index 5, an offset
    // below 3 becomes 2 (selection on the fourth row), one above 3 becomes 4 (second row), and 3
    // stays.
    const int32_t b = n <= kRows - 1 ? n : 2;
    if(model->list_offset < i - b) {
        model->list_offset = clamp(i - 3, 0, n - b);
    } else if(model->list_offset > i - b) {
        model->list_offset = clamp(i - 1, 0, n - b);
    }
    if(model->list_offset < 0) model->list_offset = 0;
}

bool in_window(const FileBrowserModel* model, int32_t idx) {
    return idx >= model->array_offset && idx < model->array_offset + static_cast<int32_t>(model->items.size());
}

const Icon* type_icon(const FileBrowserModel* model, BrowserItemType type) {
    switch(type) {
    case BrowserItemTypeLoading:
        return &I_loading_10px;
    case BrowserItemTypeBack:
        return &I_back_10px;
    case BrowserItemTypeFolder:
        return &I_dir_10px;
    case BrowserItemTypeFile:
        return model->file_icon ? model->file_icon : &I_unknown_10px;
    }
    return &I_unknown_10px;
}

void draw_row(Canvas* canvas, FileBrowserModel* model, int32_t r, RovaString* text) {
    const bool scrollbar = model->item_cnt > kRows;
    // Up to five entries fit without a scrollbar; with more, the box and the text are narrowed to
    // leave room for the bar at x 126.
    const size_t box_width = scrollbar ? 122 : 127;
    const size_t text_width = scrollbar ? 104 : 110;
    const int32_t idx = clamp(model->list_offset + r, 0, static_cast<int32_t>(model->item_cnt));
    // Row 0 has its box from y 3 to 14 and its text baseline at 12; each further row adds 12 to
    // both.
    const int32_t top = kRowHeight * r + 3;
    const int32_t baseline = kRowHeight * (r + 1);

    BrowserItemType type = BrowserItemTypeLoading;
    const uint8_t* custom_icon = nullptr;
    // Entries outside the window, as during a load or after rollover has emptied it, still take a
    // row, shown as dashes with the loading icon.
    if(!in_window(model, idx)) {
        rova_string_set_str(text, "---");
    } else {
        const BrowserItem& item = model->items[static_cast<size_t>(idx - model->array_offset)];
        type = item.type;
        custom_icon = item.custom_icon_data;
        if(item.type == BrowserItemTypeBack) {
            rova_string_set_str(text, ". .");
        } else {
            rova_string_set(text, item.display_name);
        }
    }

    const bool selected = idx == model->item_idx;
    canvas_set_color(canvas, ColorBlack);
    if(selected) {
        canvas_draw_box(canvas, 0, top, box_width, kRowHeight);
        canvas_set_color(canvas, ColorWhite);
        const int32_t right = static_cast<int32_t>(box_width) - 1;
        // White dots cut the corners out of the black box. The color then stays white so that icon
        // and text show against it; the next row sets black again.
        canvas_draw_dot(canvas, 0, top);
        canvas_draw_dot(canvas, 1, top);
        canvas_draw_dot(canvas, 0, top + 1);
        canvas_draw_dot(canvas, 0, top + kRowHeight - 1);
        canvas_draw_dot(canvas, right, top);
        canvas_draw_dot(canvas, right, top + kRowHeight - 1);
    }
    if(custom_icon) {
        canvas_draw_bitmap(canvas, 2, top + 1, 10, 10, custom_icon);
    } else {
        canvas_draw_icon(canvas, 2, top + 1, type_icon(model, type));
    }
    // The selected name rests at its start up to counter 2 and then shifts: counter 5 gives 3.
    // Other rows pass 0.
    const size_t scroll = selected && model->scroll_counter >= 2 ? model->scroll_counter - 2 : 0;
    elements_scrollable_text_line(canvas, 15, baseline, text_width, text, scroll, !selected);
}

void draw(Canvas* canvas, void* data) {
    FileBrowserModel* model = static_cast<FileBrowserModel*>(data);
    canvas_clear(canvas);
    canvas_set_font(canvas, FontSecondary);
    if(model->folder_loading) {
        canvas_draw_icon_animation(canvas, 52, 20, model->loading);
        return;
    }
    RovaString* text = rova_string_alloc();
    const int32_t rows = clamp(static_cast<int32_t>(model->item_cnt), 0, kRows);
    for(int32_t r = 0; r < rows; r++) draw_row(canvas, model, r, text);
    rova_string_free(text);
    canvas_set_color(canvas, ColorBlack);
    if(model->item_cnt > kRows) {
        elements_scrollbar_pos(canvas, 126, 3, canvas_height(canvas) - 3, static_cast<size_t>(model->item_idx),
                               model->item_cnt);
    }
    // Outside the root a count of 1 means only the back entry, so the folder itself has nothing to
    // show.
    if((model->is_root && model->item_cnt == 0) || (!model->is_root && model->item_cnt == 1)) {
        canvas_draw_str_aligned(canvas, canvas_width(canvas) / 2, canvas_height(canvas) / 2, AlignCenter, AlignCenter,
                                "<Empty>");
    }
}

} // namespace

struct FileBrowser {
    View* view;
    BrowserWorker* worker;
    // Borrowed, like base_path: file_browser_configure stores the pointers and file_browser_start
    // reads them, so the strings must live at least until then.
    const char* ext_filter;
    const char* base_path;
    bool skip_assets;
    bool hide_dot_files;
    bool hide_ext;
    FileBrowserCallback callback;
    void* context;
    FileBrowserLoadItemCallback item_callback;
    void* item_context;
    // The caller's string: press_ok writes the chosen path into it, and file_browser_free does not
    // free it.
    RovaString* result_path;
    RovaTimer* scroll_timer;
};

namespace {

// Takes the model lock; a commit must follow on every path, with update set to ask for a redraw.
FileBrowserModel* take(FileBrowser* browser) {
    return static_cast<FileBrowserModel*>(view_get_model(browser->view));
}

void commit(FileBrowser* browser, bool update) {
    view_commit_model(browser->view, update);
}

// ---- worker callbacks: the worker's thread ----------------------------------------------------

void on_folder_open(void* context, uint32_t item_cnt, int32_t file_idx, bool is_root) {
    FileBrowser* browser = static_cast<FileBrowser*>(context);
    FileBrowserModel* model = take(browser);
    items_clear(model);
    int32_t load_offset = 0;
    if(is_root) {
        model->item_cnt = item_cnt;
        model->item_idx = file_idx > 0 ? file_idx : 0;
        load_offset = clamp(model->item_idx - kLoadBefore, 0, static_cast<int32_t>(item_cnt));
    } else {
        model->item_cnt = item_cnt + 1;
        // The back entry shifts the list by one: file_idx 100 of 200 becomes item_idx 101 of 201,
        // while the worker is asked from 100 - 25 = 75 in its own numbering. A file_idx of -1
        // selects the back entry.
        model->item_idx = file_idx + 1;
        load_offset = clamp(file_idx - kLoadBefore, 0, static_cast<int32_t>(item_cnt));
    }
    // Set before the lock is given up, so a key press ahead of the request below cannot ask for
    // another window.
    model->list_loading = true;
    model->array_offset = 0;
    model->list_offset = 0;
    model->folder_loading = false;
    model->is_root = is_root;
    update_offset(model);
    commit(browser, true);
    file_browser_worker_load(browser->worker, static_cast<uint32_t>(load_offset), kItemsLoaded);
}

void on_list_load(void* context, uint32_t list_load_offset) {
    FileBrowser* browser = static_cast<FileBrowser*>(context);
    FileBrowserModel* model = take(browser);
    items_clear(model);
    model->array_offset = static_cast<int32_t>(list_load_offset);
    if(!model->is_root) {
        if(list_load_offset == 0) {
            BrowserItem& back = model->items.push_back();
            // Both strings are allocated though they stay empty, because item_free passes both to
            // rova_string_free.
            back.path = rova_string_alloc();
            back.display_name = rova_string_alloc();
            back.type = BrowserItemTypeBack;
        } else {
            // The worker's offset 75 is list index 76 once the back entry is counted.
            model->array_offset = static_cast<int32_t>(list_load_offset) + 1;
        }
    }
    commit(browser, false);
}

// The display name: the last path component, without its extension when asked.
void default_name(const RovaString* path, bool strip_ext, RovaString* name) {
    const size_t slash = rova_string_search_rchar(path, '/', 0);
    rova_string_set_str(name, rova_string_get_cstr(path) + (slash == ROVA_STRING_NOT_FOUND ? 0 : slash + 1));
    if(!strip_ext) return;
    const size_t dot = rova_string_search_rchar(name, '.', 0);
    // Cuts at the last dot only, so a.tar.gz becomes a.tar. A dot at position 0 is kept, or a name
    // such as .config would end up empty.
    if(dot != ROVA_STRING_NOT_FOUND && dot > 0) rova_string_left(name, dot);
}

void on_list_item(void* context, RovaString* item_path, bool is_folder, bool is_last) {
    FileBrowser* browser = static_cast<FileBrowser*>(context);
    // The end marker adds no entry. Since move requests nothing during a load, a selection that
    // went far in the meantime is caught here, and a window is requested that starts 25 entries
    // before it.
    if(is_last) {
        FileBrowserModel* model = take(browser);
        model->list_loading = false;
        if(list_load_required(model)) {
            model->list_loading = true;
            file_browser_worker_load(browser->worker, static_cast<uint32_t>(load_offset_around(model, kLoadBefore)),
                                     kItemsLoaded);
        }
        commit(browser, true);
        return;
    }
    // The item is built outside the model lock: the item callback may read the card.
    BrowserItem item{};
    item.path = rova_string_alloc_set(item_path);
    item.display_name = rova_string_alloc();
    item.type = is_folder ? BrowserItemTypeFolder : BrowserItemTypeFile;
    if(!is_folder && browser->item_callback) {
        // The callback gets a zeroed buffer and the address of the pointer to it. Whatever pointer
        // it leaves there is later passed to rova_free, so a replacement has to come from the same
        // heap. On false the buffer is dropped and the row shows the icon of its type.
        item.custom_icon_data = static_cast<uint8_t*>(rova_calloc(1, FILE_BROWSER_ICON_SIZE));
        if(!browser->item_callback(item.path, browser->item_context, &item.custom_icon_data, item.display_name)) {
            rova_free(item.custom_icon_data);
            item.custom_icon_data = nullptr;
        }
    }
    // Reached with an empty name when there is no callback or it set none. Folders keep their full
    // name even with hide_ext.
    if(rova_string_empty(item.display_name)) {
        default_name(item.path, browser->hide_ext && !is_folder, item.display_name);
    }
    FileBrowserModel* model = take(browser);
    // Hands the strings and the icon buffer over to the list, so the local item must not be freed
    // afterwards.
    model->items.push_back() = item;
    // With an item callback each entry asks for a redraw; without one the request waits for the
    // end marker.
    commit(browser, browser->item_callback != nullptr);
}

void on_long_load(void* context) {
    FileBrowser* browser = static_cast<FileBrowser*>(context);
    take(browser)->folder_loading = true;
    commit(browser, true);
}

// ---- view: the input callback runs where the owner handles input --------------------------------

void on_scroll_timer(void* context) {
    FileBrowser* browser = static_cast<FileBrowser*>(context);
    take(browser)->scroll_counter++;
    commit(browser, true);
}

void on_enter(void* context) {
    FileBrowser* browser = static_cast<FileBrowser*>(context);
    FileBrowserModel* model = take(browser);
    model->scroll_counter = 0;
    icon_animation_start(model->loading);
    commit(browser, true);
    rova_timer_start(browser->scroll_timer, rova_ms_to_ticks(kScrollPeriodMs));
}

void on_exit(void* context) {
    FileBrowser* browser = static_cast<FileBrowser*>(context);
    // Ends the periodic redraws from on_scroll_timer; on_enter starts them again with the counter
    // at 0.
    rova_timer_stop(browser->scroll_timer);
    icon_animation_stop(take(browser)->loading);
    commit(browser, false);
}

// Steps grow while a key is held: 1 for six events, then 3 and 5 every second one.
int32_t held_step(uint32_t held) {
    if(held <= 5) return 1;
    // A step of 0 leaves the selection in place but the event still counts: at 6 held events the
    // step is 3, at 7 it is 0, at 10 it is 5.
    if(held % 2) return 0;
    return held < 10 ? 3 : 5;
}

// A wrap leaves the window far from the selection: drop it unless it holds everything.
void rollover(FileBrowserModel* model) {
    // During a load the worker is still filling the items, so they are left alone; the end marker
    // checks the selection again.
    if(model->list_loading) return;
    if(model->items.size() < model->item_cnt) items_clear(model);
}

void move(FileBrowser* browser, FileBrowserModel* model, bool up) {
    const int32_t n = static_cast<int32_t>(model->item_cnt);
    const int32_t step = held_step(model->button_held_for_ticks);
    if(n == 0) {
        model->item_idx = 0;
    } else if(up) {
        // A step past the top lands on the last entry, whatever its size: index 2 with step 3 goes
        // to n - 1. Resetting the counter makes the next steps single ones again. Moving down
        // wraps to 0 in the same way.
        if(model->item_idx < step) {
            model->item_idx = n - 1;
            model->button_held_for_ticks = 0;
            rollover(model);
        } else {
            model->item_idx = (model->item_idx + n - step) % n;
        }
    } else {
        if(model->item_idx + step >= n) {
            model->item_idx = 0;
            model->button_held_for_ticks = 0;
            rollover(model);
        } else {
            model->item_idx = (model->item_idx + step) % n;
        }
    }
    // A window emptied by rollover is refilled through this check, around the new selection.
    if(list_load_required(model)) {
        model->list_loading = true;
        const int32_t offset = load_offset_around(model, up ? kLoadBeforeUp : kLoadBeforeDown);
        file_browser_worker_load(browser->worker, static_cast<uint32_t>(offset), kItemsLoaded);
    }
    model->scroll_counter = 0;
    model->button_held_for_ticks++;
    update_offset(model);
}

enum class OkAction { None, Exit, Enter, Select };

// Decides under the model lock and acts after the commit. When the selection is outside the loaded
// window nothing happens, yet the key still counts as handled.
bool press_ok(FileBrowser* browser) {
    FileBrowserModel* model = take(browser);
    OkAction action = OkAction::None;
    int32_t index = model->item_idx;
    RovaString* path = nullptr;
    if(in_window(model, model->item_idx)) {
        const BrowserItem& item = model->items[static_cast<size_t>(model->item_idx - model->array_offset)];
        // The worker numbers entries without the back entry, so list index 5 outside the root is 4
        // for it.
        if(!model->is_root && index > 0) index--;
        if(item.type == BrowserItemTypeBack) {
            action = OkAction::Exit;
        } else if(item.type == BrowserItemTypeFolder) {
            action = OkAction::Enter;
            // A copy, because the worker's thread may free the item as soon as the lock is given
            // up.
            path = rova_string_alloc_set(item.path);
        } else if(item.type == BrowserItemTypeFile) {
            action = OkAction::Select;
            rova_string_set(browser->result_path, item.path);
        }
    }
    commit(browser, false);
    switch(action) {
    case OkAction::None:
        break;
    case OkAction::Exit:
        file_browser_worker_folder_exit(browser->worker);
        break;
    case OkAction::Enter:
        file_browser_worker_folder_enter(browser->worker, path, index);
        rova_string_free(path);
        break;
    case OkAction::Select:
        // Outside the model lock: the owner may stop the browser from here.
        if(browser->callback) browser->callback(browser->context);
        break;
    }
    return true;
}

bool input(InputEvent* event, void* context) {
    FileBrowser* browser = static_cast<FileBrowser*>(context);
    if(!browser->worker) return false;
    FileBrowserModel* model = take(browser);
    const bool loading = model->folder_loading;
    const bool is_root = model->is_root;
    if(loading) {
        commit(browser, false);
        return false;
    }
    const bool vertical = event->key == InputKeyUp || event->key == InputKeyDown;
    if(vertical && (event->type == InputTypeShort || event->type == InputTypeRepeat)) {
        move(browser, model, event->key == InputKeyUp);
        commit(browser, true);
        return true;
    }
    if(vertical && event->type == InputTypeRelease) model->button_held_for_ticks = 0;
    // The lock is given up before the other keys are handled, since press_ok takes the model
    // itself; is_root was copied above for them.
    commit(browser, false);
    if(event->type != InputTypeShort) return false;
    switch(event->key) {
    case InputKeyOk:
        return press_ok(browser);
    case InputKeyLeft:
        // In the root the key is consumed without effect.
        if(!is_root) file_browser_worker_folder_exit(browser->worker);
        return true;
    case InputKeyBack:
        // In the root and in the start folder Back is returned as unhandled instead of going up a
        // folder.
        if(is_root || file_browser_worker_is_in_start_folder(browser->worker)) return false;
        file_browser_worker_folder_exit(browser->worker);
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" {

FileBrowser* file_browser_alloc(RovaString* result_path) {
    rova_check(result_path);
    FileBrowser* browser = static_cast<FileBrowser*>(rova_calloc(1, sizeof(FileBrowser)));
    browser->result_path = result_path;
    browser->view = view_alloc();
    view_set_context(browser->view, browser);
    view_allocate_model(browser->view, ViewModelTypeLocking, sizeof(FileBrowserModel));
    view_set_draw_callback(browser->view, draw);
    view_set_input_callback(browser->view, input);
    view_set_enter_callback(browser->view, on_enter);
    view_set_exit_callback(browser->view, on_exit);
    browser->scroll_timer = rova_timer_alloc(on_scroll_timer, RovaTimerTypePeriodic, browser);
    FileBrowserModel* model = take(browser);
    model->loading = icon_animation_alloc(&A_Loading_24);
    model->is_root = true;
    commit(browser, false);
    view_tie_icon_animation(browser->view, model->loading);
    return browser;
}

void file_browser_free(FileBrowser* browser) {
    rova_check(browser);
    // file_browser_stop has to come first, because the worker holds this browser as its callback
    // context.
    rova_check(!browser->worker, "File browser still started");
    rova_timer_free(browser->scroll_timer);
    FileBrowserModel* model = take(browser);
    items_clear(model);
    model->items.release();
    // Read out while the model still exists; the animation is freed only after the view it was
    // tied to.
    IconAnimation* loading = model->loading;
    commit(browser, false);
    view_free(browser->view);
    icon_animation_free(loading);
    rova_free(browser);
}

View* file_browser_get_view(FileBrowser* browser) {
    rova_check(browser);
    return browser->view;
}

void file_browser_configure(FileBrowser* browser, const char* extension, const char* base_path, bool skip_assets,
                            bool hide_dot_files, const Icon* file_icon, bool hide_ext) {
    rova_check(browser);
    browser->ext_filter = extension;
    browser->base_path = base_path;
    browser->skip_assets = skip_assets;
    browser->hide_dot_files = hide_dot_files;
    browser->hide_ext = hide_ext;
    FileBrowserModel* model = take(browser);
    model->file_icon = file_icon;
    model->hide_ext = hide_ext;
    commit(browser, false);
}

// The filter, the base path, skip_assets and hide_dot_files are passed on here, so configuring
// again changes them only for the next start. A null filter becomes an empty string.
void file_browser_start(FileBrowser* browser, RovaString* path) {
    rova_check(browser && path);
    rova_check(!browser->worker, "File browser already started");
    browser->worker = file_browser_worker_alloc(path, browser->base_path, browser->ext_filter ? browser->ext_filter : "",
                                                browser->skip_assets, browser->hide_dot_files);
    file_browser_worker_set_callback_context(browser->worker, browser);
    file_browser_worker_set_folder_callback(browser->worker, on_folder_open);
    file_browser_worker_set_list_callback(browser->worker, on_list_load);
    file_browser_worker_set_item_callback(browser->worker, on_list_item);
    file_browser_worker_set_long_load_callback(browser->worker, on_long_load);
}

void file_browser_stop(FileBrowser* browser) {
    rova_check(browser);
    // The worker goes before the list is cleared, because its callbacks append to the items.
    // Without a worker only the list and its positions are reset.
    if(browser->worker) {
        file_browser_worker_free(browser->worker);
        browser->worker = nullptr;
    }
    FileBrowserModel* model = take(browser);
    items_clear(model);
    model->item_cnt = 0;
    model->item_idx = 0;
    model->array_offset = 0;
    model->list_offset = 0;
    commit(browser, false);
}

void file_browser_set_callback(FileBrowser* browser, FileBrowserCallback callback, void* context) {
    rova_check(browser);
    browser->callback = callback;
    browser->context = context;
}

// The callback is called from on_list_item in the worker's thread, without the model lock, once
// for each file and not for folders.
void file_browser_set_item_callback(FileBrowser* browser, FileBrowserLoadItemCallback callback, void* context) {
    rova_check(browser);
    browser->item_callback = callback;
    browser->item_context = context;
}

} // extern "C"
