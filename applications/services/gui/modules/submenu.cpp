/*
 * Shows a scrolling list of text rows and runs the selected item's callback on Ok. The model holds
 * the items, the selected array position and window_position, the first row on screen; input
 * passes Up and Down to move_up and move_down, which change both under the model lock. A header
 * takes one of the four rows, so the scroll arithmetic goes through visible_rows. Add the items
 * and set the header before calling submenu_set_selected_item, which searches the items present
 * and places the window by the current row count.
 */
#include "applications/services/gui/modules/submenu.h"

#include "applications/services/gui/elements.h"
#include "applications/services/gui/modules/module_array.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/string.h"

namespace {

constexpr size_t kRowHeight = 16;
constexpr size_t kRows = 4;

// Owns its label string. The index is the caller's own identifier, handed to the callback, and
// need not match the array position.
struct SubmenuItem {
    RovaString* label;
    uint32_t index;
    SubmenuItemCallback callback;
    SubmenuItemCallbackEx callback_ex;
    void* callback_context;
    // Chooses which of the two callbacks press_ok uses; the other stays null from the zeroed
    // record.
    bool has_extended_events;
};

struct SubmenuModel {
    ModuleArray<SubmenuItem> items;
    RovaString* header;
    size_t position;
    size_t window_position;
};

size_t visible_rows(const SubmenuModel* model) {
    return rova_string_empty(model->header) ? kRows : kRows - 1;
}

void free_items(SubmenuModel* model) {
    // The array's clear only sets its size to 0, so the strings must be freed first. The array
    // storage is kept for new items.
    for(SubmenuItem& item : model->items) rova_string_free(item.label);
    model->items.clear();
}

void draw(Canvas* canvas, void* data) {
    SubmenuModel* model = static_cast<SubmenuModel*>(data);
    canvas_clear(canvas);
    const bool has_header = !rova_string_empty(model->header);
    if(has_header) {
        canvas_set_font(canvas, FontPrimary);
        canvas_draw_str(canvas, 4, 11, rova_string_get_cstr(model->header));
    }
    canvas_set_font(canvas, FontSecondary);
    const size_t rows = visible_rows(model);
    RovaString* label = rova_string_alloc();
    // Starting p at window_position keeps the unsigned difference from wrapping below zero.
    for(size_t p = model->window_position; p < model->items.size() && p - model->window_position < rows; p++) {
        // With a header, a window starting at item 2 puts item 3 at 16 * (3 - 2 + 1) = 32 pixels.
        const int32_t y = static_cast<int32_t>(kRowHeight * (p - model->window_position + (has_header ? 1 : 0)));
        if(p == model->position) {
            canvas_set_color(canvas, ColorBlack);
            elements_slightly_rounded_box(canvas, 0, y + 1, canvas_width(canvas) - 5, 14);
            canvas_set_color(canvas, ColorWhite);
        } else {
            canvas_set_color(canvas, ColorBlack);
        }
        // Fitting works on a scratch copy, so the stored label stays whole.
        rova_string_set(label, model->items[p].label);
        elements_string_fit_width(canvas, label, canvas_width(canvas) - 17);
        canvas_draw_str(canvas, 6, y + 12, rova_string_get_cstr(label));
    }
    rova_string_free(label);
    canvas_set_color(canvas, ColorBlack);
    elements_scrollbar(canvas, model->position, model->items.size());
}

void move_up(SubmenuModel* model) {
    const size_t count = model->items.size();
    const size_t rows = visible_rows(model);
    if(count == 0) return;
    if(model->position > 0) {
        model->position--;
        // Scrolls early so that the row above the selection stays in view: with the window at 2,
        // moving from 3 to 2 shifts the window to 1.
        if(model->position == model->window_position && model->position > 0) {
            model->window_position = model->position - 1;
        }
    } else {
        model->position = count - 1;
        // Wrapping to the end fills the screen with the last rows: 10 items in 4 rows select
        // position 9 with the window at 6.
        if(count > rows) model->window_position = count - rows;
    }
}

void move_down(SubmenuModel* model) {
    const size_t count = model->items.size();
    const size_t rows = visible_rows(model);
    if(count == 0) return;
    if(model->position + 1 < count) {
        model->position++;
        // Lowest row the selection may take before the list scrolls, counted from 0; it leaves one
        // more item visible below, with or without a header.
        const size_t rest = rows == kRows ? 2 : 1;
        // With 10 items in 4 rows and the window at 0, moving to position 3 shifts the window to
        // 1; it stops at 6, the last full screen. Testing count > rows first keeps count - rows
        // from wrapping.
        if(model->position - model->window_position > rest && count > rows &&
           model->window_position < count - rows) {
            model->window_position++;
        }
    } else {
        model->position = 0;
        model->window_position = 0;
    }
}

} // namespace

struct Submenu {
    View* view;
};

namespace {

// Runs the selected item's callback outside the model lock, so it may change the menu.
void press_ok(Submenu* submenu, InputType type) {
    SubmenuItem item{};
    bool found = false;
    SubmenuModel* model = static_cast<SubmenuModel*>(view_get_model(submenu->view));
    if(model->position < model->items.size()) {
        // Copied by value, because the callback may reset the menu or add items and so free or
        // move the original. The label pointer in the copy is not owned and must not be used after
        // the commit.
        item = model->items[model->position];
        found = true;
    }
    view_commit_model(submenu->view, false);
    if(!found) return;
    // Extended items get each Ok event along with its type, while plain items react only to a
    // short press.
    if(item.has_extended_events) {
        if(item.callback_ex) item.callback_ex(item.callback_context, type, item.index);
    } else if(type == InputTypeShort && item.callback) {
        item.callback(item.callback_context, item.index);
    }
}

bool input(InputEvent* event, void* context) {
    Submenu* submenu = static_cast<Submenu*>(context);
    // Handled before the type filter below, since extended items need the other event types too.
    // Ok counts as consumed even in an empty menu.
    if(event->key == InputKeyOk) {
        press_ok(submenu, event->type);
        return true;
    }
    if(event->type != InputTypeShort && event->type != InputTypeRepeat) return false;
    if(event->key != InputKeyUp && event->key != InputKeyDown) return false;
    SubmenuModel* model = static_cast<SubmenuModel*>(view_get_model(submenu->view));
    if(event->key == InputKeyUp) {
        move_up(model);
    } else {
        move_down(model);
    }
    view_commit_model(submenu->view, true);
    return true;
}

// Call with the model locked. The returned reference is good only until the next push_back, which
// may move the array.
SubmenuItem& add(Submenu* submenu, SubmenuModel* model, const char* label, uint32_t index, void* context) {
    (void)submenu;
    rova_check(label);
    SubmenuItem& item = model->items.push_back();
    // The label is copied, so the caller's text need not outlive the call.
    item.label = rova_string_alloc_set_str(label);
    item.index = index;
    item.callback_context = context;
    return item;
}

} // namespace

extern "C" {

Submenu* submenu_alloc(void) {
    Submenu* submenu = static_cast<Submenu*>(rova_calloc(1, sizeof(Submenu)));
    submenu->view = view_alloc();
    view_set_context(submenu->view, submenu);
    view_allocate_model(submenu->view, ViewModelTypeLocking, sizeof(SubmenuModel));
    view_set_draw_callback(submenu->view, draw);
    view_set_input_callback(submenu->view, input);
    SubmenuModel* model = static_cast<SubmenuModel*>(view_get_model(submenu->view));
    // Must exist before the first draw, because visible_rows reads it; while it is empty there is
    // no header row.
    model->header = rova_string_alloc();
    view_commit_model(submenu->view, false);
    return submenu;
}

void submenu_free(Submenu* submenu) {
    rova_check(submenu);
    SubmenuModel* model = static_cast<SubmenuModel*>(view_get_model(submenu->view));
    // Labels first, then the array that points to them, then the header, all before view_free ends
    // the life of the model.
    free_items(model);
    model->items.release();
    rova_string_free(model->header);
    view_commit_model(submenu->view, false);
    view_free(submenu->view);
    rova_free(submenu);
}

View* submenu_get_view(Submenu* submenu) {
    rova_check(submenu);
    return submenu->view;
}

void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback,
                      void* callback_context) {
    rova_check(submenu);
    SubmenuModel* model = static_cast<SubmenuModel*>(view_get_model(submenu->view));
    add(submenu, model, label, index, callback_context).callback = callback;
    view_commit_model(submenu->view, true);
}

void submenu_add_item_ex(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallbackEx callback,
                         void* callback_context) {
    rova_check(submenu);
    SubmenuModel* model = static_cast<SubmenuModel*>(view_get_model(submenu->view));
    SubmenuItem& item = add(submenu, model, label, index, callback_context);
    item.callback_ex = callback;
    item.has_extended_events = true;
    view_commit_model(submenu->view, true);
}

// Changes only the first item with this index; later duplicates keep their labels, and an unknown
// index changes nothing.
void submenu_change_item_label(Submenu* submenu, uint32_t index, const char* label) {
    rova_check(submenu && label);
    SubmenuModel* model = static_cast<SubmenuModel*>(view_get_model(submenu->view));
    for(SubmenuItem& item : model->items) {
        if(item.index == index) {
            rova_string_set_str(item.label, label);
            break;
        }
    }
    view_commit_model(submenu->view, true);
}

void submenu_reset(Submenu* submenu) {
    rova_check(submenu);
    SubmenuModel* model = static_cast<SubmenuModel*>(view_get_model(submenu->view));
    free_items(model);
    model->position = 0;
    model->window_position = 0;
    // Clearing the header also gives its row back to the items.
    rova_string_reset(model->header);
    view_commit_model(submenu->view, true);
}

uint32_t submenu_get_selected_item(Submenu* submenu) {
    rova_check(submenu);
    SubmenuModel* model = static_cast<SubmenuModel*>(view_get_model(submenu->view));
    // An empty menu returns 0, which the caller cannot tell from an item whose index is 0.
    const uint32_t index = model->position < model->items.size() ? model->items[model->position].index : 0;
    view_commit_model(submenu->view, false);
    return index;
}

void submenu_set_selected_item(Submenu* submenu, uint32_t index) {
    rova_check(submenu);
    SubmenuModel* model = static_cast<SubmenuModel*>(view_get_model(submenu->view));
    // Stays 0 when no item has this index, so an unknown index selects the first item. Among
    // duplicates the first one wins.
    size_t position = 0;
    for(size_t i = 0; i < model->items.size(); i++) {
        if(model->items[i].index == index) {
            position = i;
            break;
        }
    }
    const size_t count = model->items.size();
    const size_t rows = visible_rows(model);
    // Puts the selection on the second visible row, then pulls the window back so that no blank
    // rows show at the end: position 8 of 10 in 4 rows gives 7, lowered to 6.
    size_t window = position > 0 ? position - 1 : 0;
    if(count > rows) {
        if(window > count - rows) window = count - rows;
    } else {
        window = 0;
    }
    model->position = position;
    model->window_position = window;
    view_commit_model(submenu->view, true);
}

void submenu_set_header(Submenu* submenu, const char* header) {
    rova_check(submenu);
    SubmenuModel* model = static_cast<SubmenuModel*>(view_get_model(submenu->view));
    if(header) {
        rova_string_set_str(model->header, header);
    } else {
        rova_string_reset(model->header);
    }
    view_commit_model(submenu->view, true);
}

} // extern "C"
