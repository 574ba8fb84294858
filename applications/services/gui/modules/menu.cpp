/*
 * Shows a wheel of items, three rows at a time with the selected one in the middle, and calls an
 * item's callback on a short Ok. Items and position live in the view's locking model, so each
 * access is a lock() followed by view_commit_model, with true where the screen should be redrawn.
 * A change of position stops the old item's animation first and starts the new one's after;
 * entering and leaving the view start and stop it too.
 */
#include "applications/services/gui/modules/menu.h"

#include "applications/services/gui/elements.h"
#include "applications/services/gui/modules/module_array.h"
#include "assets_icons.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"

namespace {

struct MenuItem {
    // Kept as a pointer, so the caller's text must outlive the item.
    const char* label;
    IconAnimation* icon;
    uint32_t index;
    MenuItemCallback callback;
    void* callback_context;
};

struct MenuModel {
    ModuleArray<MenuItem> items;
    // Below the number of items, or 0 when there are none.
    size_t position;
};

void draw_row(Canvas* canvas, const MenuItem& item, Font font, int32_t icon_y, int32_t label_y) {
    canvas_set_font(canvas, font);
    canvas_draw_icon_animation(canvas, 4, icon_y, item.icon);
    canvas_draw_str(canvas, 22, label_y, item.label);
}

void draw(Canvas* canvas, void* data) {
    MenuModel* m = static_cast<MenuModel*>(data);
    canvas_clear(canvas);
    canvas_set_color(canvas, ColorBlack);
    const size_t count = m->items.size();
    if(count > 0) {
        const size_t p = m->position;
        // The neighbours wrap around, so a single item fills all three rows and with two items the
        // top and bottom rows are the same.
        draw_row(canvas, m->items[(p + count - 1) % count], FontSecondary, 3, 14);
        draw_row(canvas, m->items[p], FontPrimary, 25, 36);
        draw_row(canvas, m->items[(p + 1) % count], FontSecondary, 47, 58);
        elements_frame(canvas, 0, 21, 123, 21);
    } else {
        canvas_set_font(canvas, FontSecondary);
        canvas_draw_str(canvas, 2, 32, "Empty");
    }
    elements_scrollbar(canvas, m->position, count);
}

void animate_selected(MenuModel* m, bool run) {
    // Covers the empty menu, where position 0 has no item.
    if(m->position >= m->items.size()) return;
    IconAnimation* icon = m->items[m->position].icon;
    if(run) {
        icon_animation_start(icon);
    } else {
        icon_animation_stop(icon);
    }
}

// Call with the model locked. The animation is stopped before it is freed, and position goes back
// to 0 to stay valid for the emptied list.
void free_items(MenuModel* m) {
    animate_selected(m, false);
    for(MenuItem& item : m->items) icon_animation_free(item.icon);
    m->items.clear();
    m->position = 0;
}

} // namespace

struct Menu {
    View* view;
};

namespace {

MenuModel* lock(Menu* menu) {
    return static_cast<MenuModel*>(view_get_model(menu->view));
}

bool input(InputEvent* event, void* context) {
    Menu* menu = static_cast<Menu*>(context);
    const bool move = event->type == InputTypeShort || event->type == InputTypeRepeat;
    if(move && (event->key == InputKeyUp || event->key == InputKeyDown)) {
        MenuModel* m = lock(menu);
        const size_t count = m->items.size();
        if(count > 0) {
            animate_selected(m, false);
            // Adding count before taking 1 away keeps the unsigned value from wrapping: with 3
            // items, Up from 0 gives 2 % 3 = 2, and Down from 2 gives 3 % 3 = 0.
            m->position = event->key == InputKeyUp ? (m->position + count - 1) % count : (m->position + 1) % count;
            animate_selected(m, true);
        }
        view_commit_model(menu->view, true);
        return true;
    }
    if(event->key == InputKeyOk && event->type == InputTypeShort) {
        MenuModel* m = lock(menu);
        // The item is copied and the model unlocked before the call, so the callback may change or
        // reset this menu. In an empty menu the copy keeps its null callback and Ok does nothing.
        MenuItem item{};
        if(m->position < m->items.size()) item = m->items[m->position];
        view_commit_model(menu->view, false);
        if(item.callback) item.callback(item.callback_context, item.index);
        return true;
    }
    return false;
}

void on_enter(void* context) {
    Menu* menu = static_cast<Menu*>(context);
    animate_selected(lock(menu), true);
    view_commit_model(menu->view, false);
}

void on_exit(void* context) {
    Menu* menu = static_cast<Menu*>(context);
    animate_selected(lock(menu), false);
    view_commit_model(menu->view, false);
}

} // namespace

extern "C" {

Menu* menu_alloc(void) {
    Menu* menu = static_cast<Menu*>(rova_calloc(1, sizeof(Menu)));
    menu->view = view_alloc();
    view_set_context(menu->view, menu);
    view_allocate_model(menu->view, ViewModelTypeLocking, sizeof(MenuModel));
    view_set_draw_callback(menu->view, draw);
    view_set_input_callback(menu->view, input);
    view_set_enter_callback(menu->view, on_enter);
    view_set_exit_callback(menu->view, on_exit);
    return menu;
}

void menu_free(Menu* menu) {
    rova_check(menu);
    MenuModel* m = lock(menu);
    free_items(m);
    // Clearing the items is not enough here: the array's own storage is released by hand before
    // the view and its model go.
    m->items.release();
    view_commit_model(menu->view, false);
    view_free(menu->view);
    rova_free(menu);
}

View* menu_get_view(Menu* menu) {
    rova_check(menu);
    return menu->view;
}

void menu_add_item(Menu* menu, const char* label, const Icon* icon, uint32_t index, MenuItemCallback callback,
                   void* context) {
    rova_check(menu && label);
    MenuModel* m = lock(menu);
    MenuItem& item = m->items.push_back();
    item.label = label;
    // A null icon gets the default one, because drawing and animating use item.icon without a null
    // test.
    item.icon = icon_animation_alloc(icon ? icon : &A_Plugins_14);
    view_tie_icon_animation(menu->view, item.icon);
    item.index = index;
    item.callback = callback;
    item.callback_context = context;
    view_commit_model(menu->view, true);
}

void menu_reset(Menu* menu) {
    rova_check(menu);
    free_items(lock(menu));
    view_commit_model(menu->view, true);
}

// Takes the place in the list, not the index given to menu_add_item. A position past the end
// leaves the selection as it was.
void menu_set_selected_item(Menu* menu, uint32_t position) {
    rova_check(menu);
    MenuModel* m = lock(menu);
    if(position < m->items.size()) {
        animate_selected(m, false);
        m->position = position;
        animate_selected(m, true);
    }
    view_commit_model(menu->view, true);
}

} // extern "C"
