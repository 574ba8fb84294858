/*
 * Shows a matrix of icon buttons with loose icons and labels, and turns key events into moves of
 * the selection or calls to the selected button. The caller reserves the matrix once and then
 * fills its places; a reset must come before another reserve. The contents and the selection live
 * in a model held by the view, shared by the drawing, input and public functions. Input copies the
 * selected button while it has the model and commits the model before calling back, so a callback
 * can itself change the panel.
 */
#include "applications/services/gui/modules/button_panel.h"

#include "applications/services/gui/modules/module_array.h"
#include "applications/services/gui/modules/ok_hold.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"

#define TAG "ButtonPanel"

namespace {

struct ButtonItem {
    uint32_t index;
    ButtonItemCallback callback;
    uint16_t x;
    uint16_t y;
    const Icon* name;
    const Icon* name_selected;
    void* callback_context;
};

struct IconElement {
    uint16_t x;
    uint16_t y;
    const Icon* icon;
};

struct LabelElement {
    uint16_t x;
    uint16_t y;
    Font font;
    const char* str;
};

// The matrix owns its ButtonItem allocations, while icons and label strings are borrowed pointers
// that must outlive their use here. A null matrix goes with zero sizes, so loops over the places
// do nothing.
struct ButtonPanelModel {
    // reserve_x * reserve_y places, row by row; null is an empty place.
    ButtonItem** matrix;
    ModuleArray<IconElement> icons;
    ModuleArray<LabelElement> labels;
    uint16_t reserve_x;
    uint16_t reserve_y;
    uint16_t selected_item_x;
    uint16_t selected_item_y;
    OkHold hold;
};

// Returns a reference to the slot itself, so a new button can be stored through the result. With
// reserve_x 3, place (2, 1) is entry 1 * 3 + 2 = 5. The coordinates are not checked here; callers
// keep them below the reserved sizes.
ButtonItem*& place(ButtonPanelModel* m, uint16_t x, uint16_t y) {
    return m->matrix[static_cast<size_t>(y) * m->reserve_x + x];
}

// Null when nothing is reserved, but also when the selection rests on an empty place, as it does
// after a reserve until a button is added at (0, 0).
ButtonItem* selected(ButtonPanelModel* m) {
    if(!m->matrix) return nullptr;
    return place(m, m->selected_item_x, m->selected_item_y);
}

// The items have to go before the array that points to them, and the sizes are zeroed along with
// it because draw() loops by size without testing the matrix.
void clear(ButtonPanelModel* m) {
    if(m->matrix) {
        for(size_t i = 0; i < static_cast<size_t>(m->reserve_x) * m->reserve_y; i++) rova_free(m->matrix[i]);
        rova_free(m->matrix);
    }
    m->matrix = nullptr;
    m->icons.clear();
    m->labels.clear();
    m->reserve_x = m->reserve_y = 0;
    m->selected_item_x = m->selected_item_y = 0;
}

// Paint order decides overlap: loose icons lie under the buttons, and labels come last, on top. A
// button with no icon for its current state is not drawn, though it can still be selected.
void draw(Canvas* canvas, void* data) {
    ButtonPanelModel* m = static_cast<ButtonPanelModel*>(data);
    canvas_clear(canvas);
    canvas_set_color(canvas, ColorBlack);
    for(const IconElement& icon : m->icons) canvas_draw_icon(canvas, icon.x, icon.y, icon.icon);
    for(uint16_t y = 0; y < m->reserve_y; y++) {
        for(uint16_t x = 0; x < m->reserve_x; x++) {
            const ButtonItem* item = place(m, x, y);
            if(!item) continue;
            const bool is_selected = x == m->selected_item_x && y == m->selected_item_y;
            const Icon* icon = is_selected ? item->name_selected : item->name;
            if(icon) canvas_draw_icon(canvas, item->x, item->y, icon);
        }
    }
    for(const LabelElement& label : m->labels) {
        canvas_set_font(canvas, label.font);
        canvas_draw_str(canvas, label.x, label.y, label.str);
    }
}

// The first occupied place of row y, scanning columns from `from` with wrap-around.
bool find_in_row(ButtonPanelModel* m, uint16_t y, uint16_t from, uint16_t* x) {
    for(uint16_t i = 0; i < m->reserve_x; i++) {
        const uint16_t candidate = static_cast<uint16_t>((from + i) % m->reserve_x);
        if(place(m, candidate, y)) {
            *x = candidate;
            return true;
        }
    }
    return false;
}

// The same scan as find_in_row() along the other axis: from row 1 of 3 it tries rows 1, 2, 0.
bool find_in_column(ButtonPanelModel* m, uint16_t x, uint16_t from, uint16_t* y) {
    for(uint16_t i = 0; i < m->reserve_y; i++) {
        const uint16_t candidate = static_cast<uint16_t>((from + i) % m->reserve_y);
        if(place(m, x, candidate)) {
            *y = candidate;
            return true;
        }
    }
    return false;
}

// Steps to the neighbouring row or column and scans it from the current cross coordinate. With
// buttons at (0, 0) and (2, 1) in a 3 by 2 matrix, Down from (0, 0) tries columns 0, 1, 2 of row 1
// and selects (2, 1). An entirely empty neighbour stops the move; nothing beyond it is tried.
void move(ButtonPanelModel* m, InputKey key) {
    if(!m->matrix) return;
    uint16_t x = m->selected_item_x;
    uint16_t y = m->selected_item_y;
    switch(key) {
    case InputKeyUp:
        // The edge is tested first, since 0 - 1 cast to uint16_t would be row 65535.
        if(y == 0 || !find_in_row(m, static_cast<uint16_t>(y - 1), x, &x)) return;
        y--;
        break;
    case InputKeyDown:
        if(y + 1 >= m->reserve_y || !find_in_row(m, static_cast<uint16_t>(y + 1), x, &x)) return;
        y++;
        break;
    case InputKeyRight:
        if(x + 1 >= m->reserve_x || !find_in_column(m, static_cast<uint16_t>(x + 1), y, &y)) return;
        x++;
        break;
    case InputKeyLeft:
        if(x == 0 || !find_in_column(m, static_cast<uint16_t>(x - 1), y, &y)) return;
        x--;
        break;
    default:
        return;
    }
    m->selected_item_x = x;
    m->selected_item_y = y;
}

} // namespace

// Defined outside the unnamed namespace so that it is the same type the header declares as opaque.
struct ButtonPanel {
    View* view;
};

namespace {

// The model is of the locking kind, so a take() must be paired with view_commit_model() on the
// same view.
ButtonPanelModel* take(ButtonPanel* panel) {
    return static_cast<ButtonPanelModel*>(view_get_model(panel->view));
}

void call(const ButtonItem& item, InputType type) {
    if(item.callback) item.callback(item.callback_context, item.index, type);
}

// Ok is consumed even with no button selected, and the hold is updated then too.
bool press_ok(ButtonPanel* panel, InputType type) {
    ButtonPanelModel* m = take(panel);
    const ButtonItem* item = selected(m);
    // A reset may free the item once the model is committed, so the callback is served from a
    // copy.
    const ButtonItem copy = item ? *item : ButtonItem{};
    bool deliver = item != nullptr;
    if(type == InputTypePress) {
        m->hold.press();
    } else if(type == InputTypeRelease) {
        // A Release already given when the hold lapsed is not given again.
        deliver = m->hold.release() && deliver;
    } else {
        m->hold.touch();
    }
    view_commit_model(panel->view, true);
    if(deliver) call(copy, type);
    return true;
}

bool input(InputEvent* event, void* context) {
    ButtonPanel* panel = static_cast<ButtonPanel*>(context);
    if(event->key == InputKeyOk) return press_ok(panel, event->type);
    ButtonPanelModel* m = take(panel);
    const ButtonItem* item = selected(m);
    const ButtonItem copy = item ? *item : ButtonItem{};
    // The button was copied before this point, so if one arrow event both finds the hold lapsed
    // and moves the selection, the Release still goes to the button selected before the move.
    const bool lapsed = m->hold.lapse();
    bool consumed = false;
    // An arrow's Press and Release are ignored, so a tap does not move the selection several
    // times.
    if(!m->hold.held() && event->type != InputTypePress && event->type != InputTypeRelease) {
        const bool arrow = event->key == InputKeyUp || event->key == InputKeyDown || event->key == InputKeyLeft ||
                           event->key == InputKeyRight;
        if(arrow) {
            move(m, event->key);
            consumed = true;
        }
    }
    view_commit_model(panel->view, consumed || lapsed);
    if(lapsed) {
        ROVA_LOG_W(TAG, "Ok held without events for %u ms: released", OK_HOLD_LAPSE_MS);
        // By now the pointer serves just as a flag that a button was selected; the data comes from
        // the copy.
        if(item) call(copy, InputTypeRelease);
    }
    return consumed;
}

} // namespace

extern "C" {

// No model field is set here, so the panel depends on view_allocate_model() giving zeroed memory,
// in which a null matrix means nothing is reserved.
ButtonPanel* button_panel_alloc(void) {
    ButtonPanel* panel = static_cast<ButtonPanel*>(rova_calloc(1, sizeof(ButtonPanel)));
    panel->view = view_alloc();
    view_set_orientation(panel->view, ViewOrientationVertical);
    view_set_context(panel->view, panel);
    view_allocate_model(panel->view, ViewModelTypeLocking, sizeof(ButtonPanelModel));
    view_set_draw_callback(panel->view, draw);
    view_set_input_callback(panel->view, input);
    return panel;
}

// The view was told just the size of the model, so the items and both arrays are released by hand
// before view_free().
void button_panel_free(ButtonPanel* panel) {
    rova_check(panel);
    ButtonPanelModel* m = take(panel);
    clear(m);
    m->icons.release();
    m->labels.release();
    view_commit_model(panel->view, false);
    view_free(panel->view);
    rova_free(panel);
}

View* button_panel_get_view(ButtonPanel* panel) {
    rova_check(panel);
    return panel->view;
}

void button_panel_reset(ButtonPanel* panel) {
    rova_check(panel);
    clear(take(panel));
    view_commit_model(panel->view, true);
}

void button_panel_reserve(ButtonPanel* panel, size_t reserve_x, size_t reserve_y) {
    rova_check(panel);
    // The sizes are stored in 16 bits, hence the upper bound.
    rova_check(reserve_x > 0 && reserve_y > 0 && reserve_x <= UINT16_MAX && reserve_y <= UINT16_MAX,
               "Button panel needs a matrix");
    ButtonPanelModel* m = take(panel);
    rova_check(!m->matrix, "Button panel already reserved");
    m->matrix = static_cast<ButtonItem**>(rova_calloc(reserve_x * reserve_y, sizeof(ButtonItem*)));
    m->reserve_x = static_cast<uint16_t>(reserve_x);
    m->reserve_y = static_cast<uint16_t>(reserve_y);
    m->selected_item_x = m->selected_item_y = 0;
    view_commit_model(panel->view, true);
}

void button_panel_add_item(ButtonPanel* panel, uint32_t index, uint16_t matrix_place_x, uint16_t matrix_place_y,
                           uint16_t x, uint16_t y, const Icon* icon_name, const Icon* icon_name_selected,
                           ButtonItemCallback callback, void* callback_context) {
    rova_check(panel);
    ButtonPanelModel* m = take(panel);
    rova_check(m->matrix && matrix_place_x < m->reserve_x && matrix_place_y < m->reserve_y,
               "Button place outside the reserved matrix");
    ButtonItem*& slot = place(m, matrix_place_x, matrix_place_y);
    // Overwriting a filled slot would lose the pointer to its item, and clear() could no longer
    // free it.
    rova_check(!slot, "Button place taken");
    slot = static_cast<ButtonItem*>(rova_calloc(1, sizeof(ButtonItem)));
    *slot = ButtonItem{index, callback, x, y, icon_name, icon_name_selected, callback_context};
    view_commit_model(panel->view, true);
}

void button_panel_add_icon(ButtonPanel* panel, uint16_t x, uint16_t y, const Icon* icon_name) {
    rova_check(panel && icon_name);
    take(panel)->icons.push_back() = IconElement{x, y, icon_name};
    view_commit_model(panel->view, true);
}

// The text is not copied, so the string must stay valid until a reset or free.
void button_panel_add_label(ButtonPanel* panel, uint16_t x, uint16_t y, Font font, const char* label_str) {
    rova_check(panel && label_str);
    take(panel)->labels.push_back() = LabelElement{x, y, font, label_str};
    view_commit_model(panel->view, true);
}

} // extern "C"
