/*
 * Draws a portrait list of buttons one page at a time and turns key events into moves or item
 * callbacks. The drawing code, the input handler and the scroll timer share one model: take()
 * locks it and view_commit_model() hands it back, with a flag that asks for a redraw, so each take
 * needs its commit. Ok events go to press_ok(), other keys to move() unless Ok is held. Item
 * callbacks run after the commit, on a copy of the item. The timer advances one counter that
 * scrolls a long header and a long selected label.
 */
#include "applications/services/gui/modules/button_menu.h"

#include "applications/services/gui/elements.h"
#include "applications/services/gui/modules/module_array.h"
#include "applications/services/gui/modules/ok_hold.h"
#include "assets_icons.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/timer.h"

#define TAG "ButtonMenu"

// The index is a number the caller picks and gets back in the callback; it need not match the
// place in the list.
struct ButtonMenuItem {
    const char* label;
    int32_t index;
    ButtonMenuItemCallback callback;
    ButtonMenuItemType type;
    void* callback_context;
};

namespace {

constexpr size_t kPage = 6;
// Six bands of 18 from y 17 put the last button at 17 + 5 * 18 = 107; at 14 high it ends at row
// 120, clear of the down arrow at 123.
constexpr int32_t kBandTop = 17;
constexpr int32_t kBand = 18;
constexpr size_t kButtonWidth = 64;
constexpr size_t kButtonHeight = 14;
constexpr size_t kScrollWidth = 56;
constexpr uint32_t kScrollPeriodMs = 333;

struct ButtonMenuModel {
    // Items are returned to the caller, so each keeps its own address.
    ModuleArray<ButtonMenuItem*> items;
    size_t position;
    const char* header;
    size_t scroll_counter;
    OkHold hold;
};

// Frees each item, then empties the list so no dead pointer is drawn; pointers handed out by
// button_menu_add_item() end here.
void free_items(ButtonMenuModel* model) {
    for(ButtonMenuItem* item : model->items) rova_free(item);
    model->items.clear();
}

void draw_header(Canvas* canvas, ButtonMenuModel* model) {
    if(!model->header) return;
    if(canvas_string_width(canvas, model->header) < kScrollWidth) {
        canvas_draw_str_aligned(canvas, 32, 10, AlignCenter, AlignCenter, model->header);
        return;
    }
    RovaString* text = rova_string_alloc_set_str(model->header);
    elements_scrollable_text_line(canvas, 3, 13, kScrollWidth, text, model->scroll_counter, false);
    rova_string_free(text);
}

void draw_item(Canvas* canvas, ButtonMenuModel* model, const ButtonMenuItem& item, int32_t y, bool selected) {
    canvas_set_color(canvas, ColorBlack);
    if(item.type == ButtonMenuItemTypeCommon) {
        if(selected) {
            canvas_draw_rbox(canvas, 0, y, kButtonWidth, kButtonHeight, 5);
        } else {
            canvas_draw_rframe(canvas, 0, y, kButtonWidth, kButtonHeight, 5);
        }
    } else if(selected) {
        elements_slightly_rounded_box(canvas, 0, y, kButtonWidth, kButtonHeight);
    }
    if(selected) canvas_set_color(canvas, ColorWhite);
    RovaString* text = rova_string_alloc_set_str(item.label);
    // Only the selected label scrolls, and only above 55 pixels; other labels are fitted to 58 on
    // a copy, so the caller's text stays whole.
    if(selected && canvas_string_width(canvas, item.label) > 55) {
        elements_scrollable_text_line(canvas, 4, y + 10, kScrollWidth, text, model->scroll_counter, false);
    } else {
        elements_string_fit_width(canvas, text, 58);
        canvas_draw_str_aligned(canvas, 32, y + 7, AlignCenter, AlignCenter, rova_string_get_cstr(text));
    }
    rova_string_free(text);
    canvas_set_color(canvas, ColorBlack);
}

void draw(Canvas* canvas, void* data) {
    ButtonMenuModel* model = static_cast<ButtonMenuModel*>(data);
    canvas_clear(canvas);
    canvas_set_color(canvas, ColorBlack);
    canvas_set_font(canvas, FontSecondary);
    const size_t count = model->items.size();
    const size_t page = model->position / kPage;
    // Rounds up: 8 items give (8 + 5) / 6 = 2 pages. An empty menu gives 0 pages, so the down
    // arrow stays hidden.
    const size_t pages = (count + kPage - 1) / kPage;
    if(model->position > kPage - 1) canvas_draw_icon(canvas, 28, 1, &I_InfraredArrowUp_4x8);
    if(page + 1 < pages) canvas_draw_icon(canvas, 28, 123, &I_InfraredArrowDown_4x8);
    draw_header(canvas, model);
    for(size_t i = page * kPage; i < count && i < (page + 1) * kPage; i++) {
        const int32_t y = kBandTop + kBand * static_cast<int32_t>(i % kPage);
        draw_item(canvas, model, *model->items[i], y, i == model->position);
    }
}

void move(ButtonMenuModel* model, InputKey key) {
    const size_t count = model->items.size();
    if(count == 0) return;
    switch(key) {
    case InputKeyUp:
        model->position = model->position > 0 ? model->position - 1 : count - 1;
        break;
    case InputKeyDown:
        model->position = model->position + 1 < count ? model->position + 1 : 0;
        break;
    case InputKeyRight:
        if(count <= kPage) return;
        // Goes to the first item of the next page: from 4 of 8, (4 + 6) / 6 * 6 = 6. From 7 it
        // gives 12, past the end, so it wraps to 0.
        model->position = (model->position + kPage) / kPage * kPage;
        if(model->position >= count) model->position = 0;
        break;
    case InputKeyLeft:
        if(count <= kPage) return;
        // Back a page, then down to that page's first item: 7 becomes 1, then 0. From the first
        // page it wraps to the last: with 14 items, 13 becomes 12.
        model->position = model->position >= kPage ? model->position - kPage : count - 1;
        model->position = model->position / kPage * kPage;
        break;
    default:
        return;
    }
    // A new selection shows its label from the start; a scrolling header restarts too, as it uses
    // the same counter.
    model->scroll_counter = 0;
}

} // namespace

struct ButtonMenu {
    View* view;
    RovaTimer* scroll_timer;
};

namespace {

ButtonMenuModel* take(ButtonMenu* menu) {
    return static_cast<ButtonMenuModel*>(view_get_model(menu->view));
}

// The selected item's callback, outside the model lock: it may change the menu.
void call_selected(ButtonMenuItem item, InputType type) {
    if(item.callback) item.callback(item.callback_context, item.index, type);
}

// Call with the model taken; the copy outlives the lock. For an empty menu the blank item still
// reads as common, since that type is 0, so callers must test found.
ButtonMenuItem selected_copy(ButtonMenuModel* model, bool* found) {
    *found = model->position < model->items.size();
    return *found ? *model->items[model->position] : ButtonMenuItem{};
}

// Settles the hold and the delivery under the lock and calls the item after the commit. On
// Release, hold.release() stands first in its condition so that the hold also ends for a control
// item, where the type test fails.
bool press_ok(ButtonMenu* menu, InputType type) {
    ButtonMenuModel* model = take(menu);
    bool found = false;
    const ButtonMenuItem item = selected_copy(model, &found);
    bool deliver = false;
    if(type == InputTypePress) {
        model->hold.press();
        deliver = item.type == ButtonMenuItemTypeCommon;
    } else if(type == InputTypeRelease) {
        // Only a Release that ends a hold the item saw begin.
        deliver = model->hold.release() && item.type == ButtonMenuItemTypeCommon;
    } else {
        model->hold.touch();
        deliver = type == InputTypeShort && item.type == ButtonMenuItemTypeControl;
    }
    view_commit_model(menu->view, type == InputTypeRelease);
    if(found && deliver) call_selected(item, type);
    // Other types, such as Repeat, only touch the hold and are not consumed; these three are
    // consumed even when no item was called.
    return type == InputTypePress || type == InputTypeRelease || type == InputTypeShort;
}

bool input(InputEvent* event, void* context) {
    ButtonMenu* menu = static_cast<ButtonMenu*>(context);
    if(event->key == InputKeyOk) return press_ok(menu, event->type);
    ButtonMenuModel* model = take(menu);
    bool found = false;
    // Copied before move() can change the selection, so the Release for a lapsed hold goes to the
    // item selected until now, not the one this key leads to.
    const ButtonMenuItem item = selected_copy(model, &found);
    // Asked before held(), so a hold that has run out no longer freezes this key.
    const bool lapsed = model->hold.lapse();
    if(model->hold.held()) {
        view_commit_model(menu->view, false);
        return true;
    }
    bool consumed = false;
    if(event->type == InputTypeShort || event->type == InputTypeRepeat) {
        switch(event->key) {
        case InputKeyUp:
        case InputKeyDown:
        case InputKeyLeft:
        case InputKeyRight:
            move(model, event->key);
            consumed = true;
            break;
        default:
            break;
        }
    }
    view_commit_model(menu->view, consumed || lapsed);
    if(lapsed) {
        ROVA_LOG_W(TAG, "Ok held without events for %u ms: released", OK_HOLD_LAPSE_MS);
        // The item saw a Press: it gets the Release it will otherwise never see.
        if(found && item.type == ButtonMenuItemTypeCommon) call_selected(item, InputTypeRelease);
    }
    return consumed;
}

void on_scroll_timer(void* context) {
    ButtonMenu* menu = static_cast<ButtonMenu*>(context);
    take(menu)->scroll_counter++;
    view_commit_model(menu->view, true);
}

} // namespace

extern "C" {

ButtonMenu* button_menu_alloc(void) {
    ButtonMenu* menu = static_cast<ButtonMenu*>(rova_calloc(1, sizeof(ButtonMenu)));
    menu->view = view_alloc();
    view_set_orientation(menu->view, ViewOrientationVertical);
    view_set_context(menu->view, menu);
    view_allocate_model(menu->view, ViewModelTypeLocking, sizeof(ButtonMenuModel));
    view_set_draw_callback(menu->view, draw);
    view_set_input_callback(menu->view, input);
    menu->scroll_timer = rova_timer_alloc(on_scroll_timer, RovaTimerTypePeriodic, menu);
    rova_timer_start(menu->scroll_timer, rova_ms_to_ticks(kScrollPeriodMs));
    return menu;
}

void button_menu_free(ButtonMenu* menu) {
    rova_check(menu);
    // The timer goes before the model and the view, since its callback uses both.
    rova_timer_stop(menu->scroll_timer);
    rova_timer_free(menu->scroll_timer);
    ButtonMenuModel* model = take(menu);
    free_items(model);
    // The view knows the model only by its size and can run no destructor, so the array is
    // released by hand.
    model->items.release();
    view_commit_model(menu->view, false);
    view_free(menu->view);
    rova_free(menu);
}

View* button_menu_get_view(ButtonMenu* menu) {
    rova_check(menu);
    return menu->view;
}

void button_menu_reset(ButtonMenu* menu) {
    rova_check(menu);
    ButtonMenuModel* model = take(menu);
    free_items(model);
    model->position = 0;
    model->header = nullptr;
    model->scroll_counter = 0;
    view_commit_model(menu->view, true);
}

ButtonMenuItem* button_menu_add_item(ButtonMenu* menu, const char* label, int32_t index,
                                     ButtonMenuItemCallback callback, ButtonMenuItemType type, void* callback_context) {
    rova_check(menu && label);
    ButtonMenuItem* item = static_cast<ButtonMenuItem*>(rova_calloc(1, sizeof(ButtonMenuItem)));
    item->label = label;
    item->index = index;
    item->callback = callback;
    item->type = type;
    item->callback_context = callback_context;
    take(menu)->items.push_back() = item;
    view_commit_model(menu->view, true);
    return item;
}

void button_menu_set_header(ButtonMenu* menu, const char* header) {
    rova_check(menu);
    take(menu)->header = header;
    view_commit_model(menu->view, true);
}

void button_menu_set_selected_item(ButtonMenu* menu, uint32_t index) {
    rova_check(menu);
    ButtonMenuModel* model = take(menu);
    for(size_t i = 0; i < model->items.size(); i++) {
        // The cast lets a negative index match: 0xFFFFFFFF finds the item with index -1.
        if(model->items[i]->index == static_cast<int32_t>(index)) {
            model->position = i;
            break;
        }
    }
    view_commit_model(menu->view, true);
}

} // extern "C"
