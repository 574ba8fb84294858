/*
 * Shows a scrolling list of rows, each a label with a value that Left and Right step through. The
 * model holds pointers to heap items, the selected position and the first visible row; move and
 * variable_item_list_set_selected_item keep the two positions in step, and draw paints up to four
 * rows from there. input changes an item under the model lock and runs its change callback after
 * the commit. The list knows a value only by its number, so the owner sets the matching text.
 */
#include "applications/services/gui/modules/variable_item_list.h"

#include "applications/services/gui/elements.h"
#include "applications/services/gui/modules/module_array.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/string.h"

// Items live on the heap one by one: callers keep their pointers while the list grows.
struct VariableItem {
    // The pointer is stored, not the characters, so the string must stay valid until the item is
    // freed or gets another label.
    const char* label;
    uint8_t current_value_index;
    RovaString* current_value_text;
    uint8_t values_count;
    VariableItemChangeCallback change_callback;
    void* context;
    View* view; // the list's: setters change the item under its model lock
};

namespace {

constexpr size_t kRows = 4;

struct VariableItemListModel {
    ModuleArray<VariableItem*> items;
    uint8_t position;
    uint8_t window_position;
};

// Ends the life of each pointer that variable_item_list_add returned; callers must drop theirs.
// The model lock is held by the caller.
void free_items(VariableItemListModel* m) {
    for(VariableItem* item : m->items) {
        rova_string_free(item->current_value_text);
        rova_free(item);
    }
    m->items.clear();
    m->position = 0;
    m->window_position = 0;
}

void draw(Canvas* canvas, void* data) {
    VariableItemListModel* m = static_cast<VariableItemListModel*>(data);
    canvas_clear(canvas);
    canvas_set_font(canvas, FontSecondary);
    // Rows are 16 pixels high and counted from the window: with window_position 2, item 4 lands at
    // y 16 * 2 = 32.
    for(size_t p = m->window_position; p < m->items.size() && p - m->window_position < kRows; p++) {
        const VariableItem* item = m->items[p];
        const int32_t y = static_cast<int32_t>(16 * (p - m->window_position));
        canvas_set_color(canvas, ColorBlack);
        if(p == m->position) {
            elements_slightly_rounded_box(canvas, 0, y + 1, 123, 14);
            canvas_set_color(canvas, ColorWhite);
        }
        canvas_draw_str(canvas, 6, y + 12, item->label);
        // The arrows show which ways the value can still go. In the test for the right one, index
        // + 1 is computed as int, so 255 does not wrap to 0.
        if(item->current_value_index > 0) canvas_draw_str(canvas, 73, y + 12, "<");
        canvas_draw_str_aligned(canvas, 95, y + 12, AlignCenter, AlignBottom,
                                rova_string_get_cstr(item->current_value_text));
        if(item->current_value_index + 1 < item->values_count) canvas_draw_str(canvas, 115, y + 12, ">");
    }
    canvas_set_color(canvas, ColorBlack);
    elements_scrollbar(canvas, m->position, m->items.size());
}

void move(VariableItemListModel* m, bool up) {
    const size_t count = m->items.size();
    if(count == 0) return;
    if(up) {
        if(m->position > 0) {
            m->position--;
            // Keeps a row visible above the selection: with the window at 2, going from 3 to 2
            // moves the window to 1.
            if(m->position == m->window_position && m->position > 0) m->window_position = m->position - 1;
        } else {
            m->position = static_cast<uint8_t>(count - 1);
            // Up from the first row wraps to the last: of 10 items, position 9 and window 6, so
            // the last four show.
            if(count > kRows) m->window_position = static_cast<uint8_t>(count - kRows);
        }
    } else if(m->position + 1u < count) {
        m->position++;
        // Landing on the fourth visible row moves the window down by one, so a row stays visible
        // below, until the window reaches count - 4. With 10 items and window 0, stepping from 2
        // to 3 gives 3 - 0 > 2 and window 1.
        if(m->position - m->window_position > 2 && count > kRows && m->window_position < count - kRows) {
            m->window_position++;
        }
    } else {
        m->position = 0;
        m->window_position = 0;
    }
}

} // namespace

struct VariableItemList {
    View* view;
    VariableItemListEnterCallback callback;
    void* context;
};

namespace {

VariableItemListModel* lock(VariableItemList* l) {
    return static_cast<VariableItemListModel*>(view_get_model(l->view));
}

bool input(InputEvent* event, void* context) {
    VariableItemList* l = static_cast<VariableItemList*>(context);
    const bool step = event->type == InputTypeShort || event->type == InputTypeRepeat;
    if(event->key == InputKeyOk && event->type == InputTypeShort) {
        // The getter takes and releases the model itself, so the callback runs without the lock.
        // The event is still reported as unconsumed.
        const uint8_t position = variable_item_list_get_selected_item_index(l);
        if(l->callback) l->callback(l->context, position);
        return false;
    }
    if(!step || event->key == InputKeyOk || event->key == InputKeyBack) return false;
    VariableItemListModel* m = lock(l);
    // Stays null when the value is already at the end it is pushed towards, so the change callback
    // runs only for a real step; values do not wrap.
    VariableItem* changed = nullptr;
    if(event->key == InputKeyUp || event->key == InputKeyDown) {
        move(m, event->key == InputKeyUp);
    } else if(m->position < m->items.size()) {
        VariableItem* item = m->items[m->position];
        if(event->key == InputKeyLeft && item->current_value_index > 0) {
            item->current_value_index--;
            changed = item;
        } else if(event->key == InputKeyRight && item->current_value_index + 1 < item->values_count) {
            item->current_value_index++;
            changed = item;
        }
    }
    view_commit_model(l->view, true);
    // The callback usually sets the value text, which takes the model again.
    if(changed && changed->change_callback) changed->change_callback(changed);
    return true;
}

} // namespace

namespace {

// Runs a change of an item under its list's model lock, then redraws.
template <typename Change>
void change_item(VariableItem* item, Change change) {
    rova_check(item);
    // Called for its lock, not for the returned model; view_commit_model below releases it.
    view_get_model(item->view);
    change();
    view_commit_model(item->view, true);
}

} // namespace

extern "C" {

VariableItemList* variable_item_list_alloc(void) {
    VariableItemList* l = static_cast<VariableItemList*>(rova_calloc(1, sizeof(VariableItemList)));
    l->view = view_alloc();
    view_set_context(l->view, l);
    view_allocate_model(l->view, ViewModelTypeLocking, sizeof(VariableItemListModel));
    view_set_draw_callback(l->view, draw);
    view_set_input_callback(l->view, input);
    return l;
}

void variable_item_list_free(VariableItemList* l) {
    rova_check(l);
    VariableItemListModel* m = lock(l);
    // Items are reached through the model, so they are freed before view_free.
    free_items(m);
    m->items.release();
    view_commit_model(l->view, false);
    view_free(l->view);
    rova_free(l);
}

void variable_item_list_reset(VariableItemList* l) {
    rova_check(l);
    free_items(lock(l));
    view_commit_model(l->view, true);
}

View* variable_item_list_get_view(VariableItemList* l) {
    rova_check(l);
    return l->view;
}

VariableItem* variable_item_list_add(VariableItemList* l, const char* label, uint8_t values_count,
                                     VariableItemChangeCallback change_callback, void* context) {
    rova_check(l && label);
    // Filled in before the lock is taken, so the list only ever gets a complete item. It starts at
    // index 0 with no value text and belongs to the list until a reset or free.
    VariableItem* item = static_cast<VariableItem*>(rova_calloc(1, sizeof(VariableItem)));
    *item = {label, 0, rova_string_alloc(), values_count, change_callback, context, l->view};
    lock(l)->items.push_back() = item;
    view_commit_model(l->view, true);
    return item;
}

void variable_item_list_set_enter_callback(VariableItemList* l, VariableItemListEnterCallback callback,
                                           void* context) {
    rova_check(l);
    // A null callback turns the Ok report off.
    l->callback = callback;
    l->context = context;
}

void variable_item_list_set_selected_item(VariableItemList* l, uint8_t index) {
    rova_check(l);
    VariableItemListModel* m = lock(l);
    const size_t count = m->items.size();
    if(index >= count) {
        m->position = 0;
        m->window_position = 0;
    } else {
        m->position = index;
        // One row stays visible above the selection where there is one. Of 10 items, index 5 gives
        // window 4, while index 9 gives 8, cut to 6 so that four rows are filled.
        size_t window = index > 0 ? index - 1 : 0;
        if(count <= kRows) {
            window = 0;
        } else if(window > count - kRows) {
            window = count - kRows;
        }
        m->window_position = static_cast<uint8_t>(window);
    }
    view_commit_model(l->view, true);
}

uint8_t variable_item_list_get_selected_item_index(VariableItemList* l) {
    rova_check(l);
    const uint8_t position = lock(l)->position;
    view_commit_model(l->view, false);
    return position;
}

void variable_item_set_item_label(VariableItem* item, const char* label) {
    rova_check(label);
    change_item(item, [&] { item->label = label; });
}

// Neither updates the value text nor runs the change callback; the caller sets the text and keeps
// the index below values_count.
void variable_item_set_current_value_index(VariableItem* item, uint8_t current_value_index) {
    change_item(item, [&] { item->current_value_index = current_value_index; });
}

void variable_item_set_values_count(VariableItem* item, uint8_t values_count) {
    change_item(item, [&] { item->values_count = values_count; });
}

void variable_item_set_current_value_text(VariableItem* item, const char* current_value_text) {
    change_item(item, [&] { rova_string_set_str(item->current_value_text, current_value_text ? current_value_text : ""); });
}

uint8_t variable_item_get_current_value_index(VariableItem* item) {
    rova_check(item);
    return item->current_value_index;
}

// The change callback receives only the item, so this is how it reaches the context given to
// variable_item_list_add.
void* variable_item_get_context(VariableItem* item) {
    rova_check(item);
    return item->context;
}

} // extern "C"
