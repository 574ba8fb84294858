/*
 * Shows one View full screen by passing the ViewPort's draw and key callbacks to it and the view's
 * redraw requests back to the port. The port calls on_draw and on_input with the holder as
 * context, and both share the view pointer with view_holder_set_view, which runs in its caller's
 * thread. A mask of held keys links the two sides: on_input keeps it, and a view switch waits for
 * it to empty before the old view exits. The view must be set back to null before the holder is
 * freed.
 */
#include "applications/services/gui/view_holder.h"

#include "applications/services/gui/view_i.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"

#define TAG "ViewHolder"

namespace {
// Keys injected by software may never be released: the wait for the end of a
// gesture is bounded, and the late Release is then dropped like any other.
constexpr uint32_t kReleaseWaitTicks = 1000;
} // namespace

struct ViewHolder {
    View* view;
    ViewPort* view_port;
    // Null until attached. Sending to front or back needs it, and free uses it to decide whether
    // the port must be removed.
    Gui* gui;
    FreeCallback free_callback;
    void* free_context;
    BackCallback back_callback;
    void* back_context;
    // One bit per key, so a key with value 2 owns 0x04. Press sets the bit and Release clears it.
    uint8_t ongoing_input;
};

namespace {

void on_draw(Canvas* canvas, void* context) {
    ViewHolder* holder = static_cast<ViewHolder*>(context);
    // The acquire load pairs with the release store in view_holder_set_view. The pointer is read
    // once, so the null test and the draw use the same view.
    View* view = __atomic_load_n(&holder->view, __ATOMIC_ACQUIRE);
    if(view) view_draw(view, canvas);
}

// GUI thread.
void on_input(InputEvent* event, void* context) {
    ViewHolder* holder = static_cast<ViewHolder*>(context);
    const uint8_t bit = (uint8_t)(1U << event->key);
    if(event->type == InputTypePress) {
        __atomic_fetch_or(&holder->ongoing_input, bit, __ATOMIC_RELAXED);
    } else if(event->type == InputTypeRelease) {
        __atomic_fetch_and(&holder->ongoing_input, (uint8_t)~bit, __ATOMIC_RELAXED);
    } else if(!(__atomic_load_n(&holder->ongoing_input, __ATOMIC_RELAXED) & bit)) {
        // Reached by a Short, Long or Repeat whose key has no bit in the mask, for example after a
        // view switch cleared the mask while the key was held.
        ROVA_LOG_W(TAG, "non-complementary input, discarding key: %s, type: %s", input_get_key_name(event->key),
                   input_get_type_name(event->type));
        return;
    }
    View* view = __atomic_load_n(&holder->view, __ATOMIC_ACQUIRE);
    if(!view) return;
    const bool consumed = view_input(view, event);
    // Back Long or Repeat never gets here, and with no view set the function has already returned,
    // so the callback needs a shown view.
    if(!consumed && event->key == InputKeyBack && event->type == InputTypeShort && holder->back_callback) {
        holder->back_callback(holder->back_context);
    }
}

} // namespace

extern "C" {

ViewHolder* view_holder_alloc(void) {
    ViewHolder* holder = static_cast<ViewHolder*>(rova_calloc(1, sizeof(ViewHolder)));
    holder->view_port = view_port_alloc();
    view_port_draw_callback_set(holder->view_port, on_draw, holder);
    view_port_input_callback_set(holder->view_port, on_input, holder);
    // view_port_alloc returns an enabled port; it stays disabled here until there is a view to
    // draw.
    view_port_enabled_set(holder->view_port, false);
    return holder;
}

void view_holder_free(ViewHolder* holder) {
    rova_check(holder);
    rova_check(!holder->view, "View holder still shows a view");
    // The port leaves the GUI first because view_port_free checks that it has none. The free
    // callback runs once the port is gone, and the holder goes last because it stores that
    // callback.
    if(holder->gui) gui_remove_view_port(holder->gui, holder->view_port);
    view_port_free(holder->view_port);
    if(holder->free_callback) holder->free_callback(holder->free_context);
    rova_free(holder);
}

// Do not call this from the GUI thread while a key is held: the Release arrives through that same
// thread, so the wait would run to its limit.
void view_holder_set_view(ViewHolder* holder, View* view) {
    rova_check(holder);
    if(holder->view) {
        // The old view sees the end of every gesture it saw begin.
        uint32_t waited = 0;
        while(__atomic_load_n(&holder->ongoing_input, __ATOMIC_RELAXED)) {
            // The test comes before the delay: 1000 one-tick delays pass, then the next check sees
            // waited at 1000 and gives up.
            if(waited++ == kReleaseWaitTicks) {
                ROVA_LOG_W(TAG, "Key not released in %lu ms, switching view", (unsigned long)kReleaseWaitTicks);
                __atomic_store_n(&holder->ongoing_input, 0, __ATOMIC_RELAXED);
                break;
            }
            rova_delay_tick(1);
        }
        view_exit(holder->view);
        // The callback context is this holder, so it is taken off before the view is let go and
        // can no longer reach the holder.
        view_set_update_callback(holder->view, nullptr);
        view_set_update_callback_context(holder->view, nullptr);
    }
    __atomic_store_n(&holder->view, view, __ATOMIC_RELEASE);
    if(!view) {
        view_port_enabled_set(holder->view_port, false);
        return;
    }
    const ViewPortOrientation orientation = static_cast<ViewPortOrientation>(view->orientation);
    if(view_port_get_orientation(holder->view_port) != orientation) {
        view_port_set_orientation(holder->view_port, orientation);
        // Hardware keys are mapped by orientation, so a key held across the change is released
        // under another name. The first key is Up in horizontal but Right in vertical; its Up bit
        // would stay set and delay the next switch.
        __atomic_store_n(&holder->ongoing_input, 0, __ATOMIC_RELAXED);
    }
    view_set_update_callback(view, view_holder_update);
    view_set_update_callback_context(view, holder);
    view_enter(view);
    view_port_enabled_set(holder->view_port, true);
    // Enabling an already enabled port returns early without a redraw, so replacing one view by
    // another depends on this request.
    view_port_update(holder->view_port);
}

void view_holder_set_free_callback(ViewHolder* holder, FreeCallback free_callback, void* free_context) {
    rova_check(holder);
    holder->free_callback = free_callback;
    holder->free_context = free_context;
}

void* view_holder_get_free_context(ViewHolder* holder) {
    rova_check(holder);
    return holder->free_context;
}

void view_holder_set_back_callback(ViewHolder* holder, BackCallback back_callback, void* back_context) {
    rova_check(holder);
    holder->back_callback = back_callback;
    holder->back_context = back_context;
}

void view_holder_attach_to_gui(ViewHolder* holder, Gui* gui) {
    rova_check(holder);
    rova_check(gui);
    rova_check(!holder->gui, "View holder already attached");
    gui_add_view_port(gui, holder->view_port, GuiLayerFullscreen);
    holder->gui = gui;
}

void view_holder_send_to_front(ViewHolder* holder) {
    rova_check(holder);
    rova_check(holder->gui);
    gui_view_port_send_to_front(holder->gui, holder->view_port);
}

void view_holder_send_to_back(ViewHolder* holder) {
    rova_check(holder);
    rova_check(holder->gui);
    gui_view_port_send_to_back(holder->gui, holder->view_port);
}

// The view argument is not needed, because on_draw picks the current view when the redraw happens.
void view_holder_update(View* view, void* context) {
    (void)view;
    ViewHolder* holder = static_cast<ViewHolder*>(context);
    rova_check(holder);
    view_port_update(holder->view_port);
}

} // extern "C"
