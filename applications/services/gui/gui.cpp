/*
 * Runs the screen and key input of the GUI on one thread. Callers on other threads change the view
 * port layers under the GUI mutex and then call gui_update, which only sets a thread flag; the
 * loop in gui_run wakes, passes queued input to a view port and redraws. In each layer array the
 * last enabled item is the topmost one, and both drawing and input pick it. Direct draw lends the
 * canvas to a caller: while its flag is set, redraws are skipped and new key gestures are dropped.
 * gui_srv sets everything up in the order that the callers of the published record depend on.
 */
#include "applications/services/gui/gui_i.h"

#include "applications/services/gui/canvas_i.h"
#include "assets_icons.h"
#include "hal/rova_hal_debug.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"

#define TAG "GuiSrv"

namespace {

constexpr size_t kMinLayerCapacity = 4;
// Used for status-bar view ports that report a width of 0.
constexpr uint8_t kDefaultSlotWidth = 8;
// Status-bar slots: a cleared cell one pixel around the view port's w x 8.
constexpr int32_t kSlotY = 2;
constexpr uint8_t kSlotHeight = 8;

using GuiLock = GuiLockGuard;

// ---- layer arrays --------------------------------------------------------------------------------

void layer_push_back(GuiViewPortArray& layer, ViewPort* view_port) {
    // Capacity goes 4, 8, 16 and so on. A fresh layer has null items and capacity 0, so its first
    // push allocates.
    if(layer.count == layer.capacity) {
        const size_t capacity = layer.capacity ? layer.capacity * 2 : kMinLayerCapacity;
        layer.items = static_cast<ViewPort**>(rova_realloc(layer.items, capacity * sizeof(ViewPort*)));
        layer.capacity = capacity;
    }
    layer.items[layer.count++] = view_port;
}

// Index 0 is the bottom of the layer, as topmost_enabled searches from the end. The push handles
// growth, then the others shift up: inserting C into A, B gives A, B, C, then A, A, B, then C, A,
// B.
void layer_insert_front(GuiViewPortArray& layer, ViewPort* view_port) {
    layer_push_back(layer, view_port);
    for(size_t i = layer.count - 1; i > 0; i--) layer.items[i] = layer.items[i - 1];
    layer.items[0] = view_port;
}

// Removes every occurrence, keeping the order of the others; returns how many went.
size_t layer_remove(GuiViewPortArray& layer, const ViewPort* view_port) {
    size_t kept = 0;
    // Compacts in place; kept never passes i, so no unread item is overwritten. Capacity stays, so
    // putting one item back needs no allocation.
    for(size_t i = 0; i < layer.count; i++) {
        if(layer.items[i] != view_port) layer.items[kept++] = layer.items[i];
    }
    const size_t removed = layer.count - kept;
    layer.count = kept;
    return removed;
}

// Layer of the only occurrence of the view port; fatal when absent or found twice.
size_t find_single(const Gui* gui, const ViewPort* view_port) {
    // The caller must hold the GUI lock, since the arrays may be reallocated by another thread.
    size_t found = GuiLayerMAX;
    size_t count = 0;
    for(size_t layer = 0; layer < GuiLayerMAX; layer++) {
        for(size_t i = 0; i < gui->layers[layer].count; i++) {
            if(gui->layers[layer].items[i] != view_port) continue;
            found = layer;
            count++;
        }
    }
    rova_check(count == 1, "ViewPort not found or added twice");
    return found;
}

// Takes the view port out of its layer and puts it back with `put`.
void move_within_layer(Gui* gui, ViewPort* view_port, void (*put)(GuiViewPortArray&, ViewPort*)) {
    rova_check(gui);
    rova_check(view_port);
    {
        // The scope ends the lock before gui_update, so the GUI thread is not woken just to wait
        // for the mutex.
        GuiLock lock(gui);
        GuiViewPortArray& layer = gui->layers[find_single(gui, view_port)];
        layer_remove(layer, view_port);
        put(layer, view_port);
    }
    gui_update(gui);
}

// Null when the layer is empty or all its view ports are disabled. Call it with the lock held.
ViewPort* topmost_enabled(const Gui* gui, GuiLayer layer) {
    const GuiViewPortArray& array = gui->layers[layer];
    for(size_t i = array.count; i > 0; i--) {
        if(view_port_is_enabled(array.items[i - 1])) return array.items[i - 1];
    }
    return nullptr;
}

// ---- drawing ---------------------------------------------------------------------------------------

void draw_layer(Gui* gui, GuiLayer layer, int32_t y, size_t height) {
    // One view port per layer is drawn; those below it in the same layer stay hidden even if it
    // leaves pixels untouched.
    ViewPort* view_port = topmost_enabled(gui, layer);
    if(!view_port) return;
    canvas_set_orientation(gui->canvas, CanvasOrientationHorizontal);
    canvas_frame_set(gui->canvas, 0, y, CANVAS_SCREEN_WIDTH, height);
    view_port_draw(view_port, gui->canvas);
}

void draw_desktop(Gui* gui) {
    // The desktop gets the full height, including the rows of the status bar, which is drawn over
    // it afterwards.
    draw_layer(gui, GuiLayerDesktop, 0, CANVAS_SCREEN_HEIGHT);
}

// The window covers the desktop.
void draw_window_or_desktop(Gui* gui) {
    if(topmost_enabled(gui, GuiLayerWindow)) {
        draw_layer(gui, GuiLayerWindow, GUI_WINDOW_Y, GUI_WINDOW_HEIGHT);
    } else {
        draw_desktop(gui);
    }
}

// A rounded frame around the current frame with a shadow on its right and bottom.
void draw_slot_group_frame(Canvas* canvas) {
    const int32_t width = (int32_t)canvas_width(canvas);
    const int32_t height = (int32_t)canvas_height(canvas);
    canvas_set_color(canvas, ColorBlack);
    canvas_draw_rframe(canvas, 0, 0, (size_t)width, (size_t)height, 1);
    // The shadow doubles the border inwards, at width - 2 and height - 2, so nothing falls outside
    // the frame.
    canvas_draw_line(canvas, width - 2, 1, width - 2, height - 2);
    canvas_draw_line(canvas, 1, height - 2, width - 2, height - 2);
}

// Clears the cell of a slot at x and leaves the frame on the slot itself.
void open_slot(Canvas* canvas, int32_t x, uint8_t width) {
    // For x 117 and width 8 the cleared cell covers columns 116 to 125 and rows 1 to 10; the view
    // port then draws in columns 117 to 124 and rows 2 to 9. The colour is left black for it.
    canvas_frame_set(canvas, x - 1, 1, (size_t)width + 2, kSlotHeight + 2);
    canvas_set_color(canvas, ColorWhite);
    canvas_draw_box(canvas, 0, 0, canvas_width(canvas), canvas_height(canvas));
    canvas_set_color(canvas, ColorBlack);
    canvas_frame_set(canvas, x, kSlotY, width, kSlotHeight);
}

uint8_t slot_width(ViewPort* view_port) {
    const uint8_t width = view_port_get_width(view_port);
    return width ? width : kDefaultSlotWidth;
}

void draw_status_bar(Gui* gui, bool attention) {
    Canvas* canvas = gui->canvas;
    const bool left_handed = rova_hal_rtc_is_flag_set(RovaHalRtcFlagHandOrient);
    // Only the status bar is turned here for left-handed use; draw_layer sets the plain horizontal
    // orientation for its own frame.
    canvas_set_orientation(canvas, left_handed ? CanvasOrientationHorizontalFlip : CanvasOrientationHorizontal);
    canvas_frame_set(canvas, 0, 0, CANVAS_SCREEN_WIDTH, GUI_STATUS_BAR_HEIGHT);

    // Wipes what the desktop may have drawn in these areas before the background icon goes on.
    canvas_set_color(canvas, ColorWhite);
    canvas_draw_box(canvas, 1, 1, 9, 7);
    canvas_draw_box(canvas, 7, 3, 58, 6);
    canvas_draw_box(canvas, 61, 1, 32, 7);
    canvas_draw_box(canvas, 89, 3, 38, 6);
    canvas_set_color(canvas, ColorBlack);
    canvas_set_bitmap_mode(canvas, true);
    canvas_draw_icon(canvas, 0, 0, &I_Background_128x11);
    canvas_set_bitmap_mode(canvas, false);

    // Right slots, packed from the right edge in array order. Unsigned 8-bit
    // arithmetic as on the device: packing ends once 128 pixels are used.
    uint8_t x = 127;
    // Pixels taken so far, counting each slot as its width plus 2. Widths 8 and 20 put the slots
    // at x 117 and 95 and give used = 32.
    uint8_t used = 0;
    const GuiViewPortArray& right = gui->layers[GuiLayerStatusBarRight];
    for(size_t i = 0; i < right.count && used < 128; i++) {
        ViewPort* view_port = right.items[i];
        // Disabled view ports take no room, so the following ones move up into the gap.
        if(!view_port_is_enabled(view_port)) continue;
        const uint8_t width = slot_width(view_port);
        x = (uint8_t)(x - (width + 2));
        open_slot(canvas, x, width);
        view_port_draw(view_port, canvas);
        used = (uint8_t)(used + width + 2);
    }
    if(used > 0) {
        // The frame goes on after the slots, because open_slot clears cells. With used = 32 it
        // starts at 93, one pixel left of the last cell, and is 35 wide, ending at column 127.
        canvas_frame_set(canvas, 125 - used, 0, (size_t)used + 3, GUI_STATUS_BAR_HEIGHT);
        draw_slot_group_frame(canvas);
    }

    // Left slots, packed from the left edge, while the right ones leave room.
    x = 2;
    uint8_t left = 0;
    const GuiViewPortArray& left_layer = gui->layers[GuiLayerStatusBarLeft];
    // The sum is computed as int and cannot wrap. With used = 32, another left slot is opened as
    // long as left is at most 95.
    for(size_t i = 0; i < left_layer.count && used + left <= 127; i++) {
        ViewPort* view_port = left_layer.items[i];
        if(!view_port_is_enabled(view_port)) continue;
        const uint8_t width = slot_width(view_port);
        open_slot(canvas, x, width);
        view_port_draw(view_port, canvas);
        left = (uint8_t)(left + width + 2);
        x = (uint8_t)(x + width + 2);
    }
    // The icon takes the place after the last left slot and counts towards the group frame, so the
    // frame appears even when no left view port is enabled.
    if(attention) {
        const uint8_t width = (uint8_t)icon_get_width(&I_Hidden_window_9x8);
        open_slot(canvas, x, width);
        canvas_draw_icon(canvas, 0, 0, &I_Hidden_window_9x8);
        left = (uint8_t)(left + width + 2);
    }
    if(left > 0) {
        // One slot of width 8 gives left = 10 and a frame 13 wide: the cell ends at column 10, the
        // shadow is at 11 and the border at 12.
        canvas_frame_set(canvas, 0, 0, (size_t)left + 3, GUI_STATUS_BAR_HEIGHT);
        draw_slot_group_frame(canvas);
    }
}

// ---- input -----------------------------------------------------------------------------------------

ViewPort* input_target(const Gui* gui) {
    // In lockdown keys go to the desktop alone, even while enabled windows or fullscreen view
    // ports exist behind it.
    if(gui->lockdown) return topmost_enabled(gui, GuiLayerDesktop);
    // Same precedence as on screen. Status-bar view ports get no keys.
    for(GuiLayer layer : {GuiLayerFullscreen, GuiLayerWindow, GuiLayerDesktop}) {
        if(ViewPort* view_port = topmost_enabled(gui, layer)) return view_port;
    }
    return nullptr;
}

void input_events_callback(const void* message, void* context) {
    Gui* gui = static_cast<Gui*>(context);
    // Waits while the GUI is busy. The input service publishes from its own
    // thread only, so this stalls that thread and never the kernel timers.
    rova_check(rova_message_queue_put(gui->input_queue, message, RovaWaitForever) == RovaStatusOk);
    // Set after the put, so that the woken thread finds the event in the queue.
    rova_thread_flags_set(gui->thread_id, GUI_THREAD_FLAG_INPUT);
}

} // namespace

Gui* gui_alloc(void) {
    // Zeroed memory is the valid start state: empty layers, no lockdown, no direct draw, no
    // remembered view port and no thread to wake yet.
    Gui* gui = static_cast<Gui*>(rova_calloc(1, sizeof(Gui)));
    gui->mutex = rova_mutex_alloc(RovaMutexTypeNormal);
    gui->canvas = canvas_init();
    gui->input_queue = rova_message_queue_alloc(GUI_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    return gui;
}

void gui_free(Gui* gui) {
    rova_check(gui);
    // The subscription holds this pointer as its context, and view ports refer back to the GUI, so
    // both must be gone before the memory is released.
    rova_check(!gui->input_subscription, "GUI still subscribed to input");
    for(GuiViewPortArray& layer : gui->layers) {
        rova_check(layer.count == 0, "GUI still has view ports");
        rova_free(layer.items);
    }
    rova_message_queue_free(gui->input_queue);
    canvas_free(gui->canvas);
    rova_mutex_free(gui->mutex);
    rova_free(gui);
}

void gui_lock(Gui* gui) {
    rova_check(gui);
    // Waits without limit and treats failure as fatal, so a caller that gets past this line holds
    // the lock.
    rova_check(rova_mutex_acquire(gui->mutex, RovaWaitForever) == RovaStatusOk);
}

void gui_unlock(Gui* gui) {
    rova_check(gui);
    rova_check(rova_mutex_release(gui->mutex) == RovaStatusOk);
}

void gui_update(Gui* gui) {
    rova_check(gui);
    // A plain read: direct draw changes under the lock, and a stale answer
    // costs at most one redraw that the redraw itself skips.
    if(__atomic_load_n(&gui->direct_draw, __ATOMIC_RELAXED)) return;
    // Counts every accepted request, whereas the flag merges requests: several made before the
    // thread wakes lead to one redraw. Relaxed order is enough for a counter that guards no other
    // data.
    gui->update_requests.fetch_add(1, std::memory_order_relaxed);
    // Without a thread id there is nobody to wake; gui_run makes a request of its own once it
    // starts.
    if(gui->thread_id) rova_thread_flags_set(gui->thread_id, GUI_THREAD_FLAG_DRAW);
}

void gui_redraw(Gui* gui) {
    rova_check(gui);
    // Held until after the commit, so layers cannot change and direct draw cannot begin in the
    // middle of a frame. View ports are therefore drawn with the lock held.
    GuiLock lock(gui);
    // Checked again under the lock, as direct draw may have begun after the request was made.
    if(gui->direct_draw) return;
    Canvas* canvas = gui->canvas;
    canvas_reset(canvas);
    if(!gui->lockdown) {
        canvas_set_orientation(canvas, CanvasOrientationHorizontal);
        canvas_frame_set(canvas, 0, 0, CANVAS_SCREEN_WIDTH, CANVAS_SCREEN_HEIGHT);
        // A fullscreen view port replaces the window, the desktop and the status bar.
        if(topmost_enabled(gui, GuiLayerFullscreen)) {
            draw_layer(gui, GuiLayerFullscreen, 0, CANVAS_SCREEN_HEIGHT);
        } else {
            draw_window_or_desktop(gui);
            draw_status_bar(gui, false);
        }
    } else {
        draw_desktop(gui);
        // Lockdown hides windows and fullscreen view ports; the status bar shows an icon if at
        // least one of them is enabled.
        const bool behind = topmost_enabled(gui, GuiLayerWindow) || topmost_enabled(gui, GuiLayerFullscreen);
        draw_status_bar(gui, behind);
    }
    canvas_commit(canvas);
    gui->redraws.fetch_add(1, std::memory_order_relaxed);
}

void gui_input(Gui* gui, InputEvent* event) {
    rova_check(gui);
    rova_check(event);
    // One bit per key that is held down: key value 2 uses bit 4.
    const uint8_t bit = (uint8_t)(1U << event->key);
    if(event->type == InputTypeRelease) {
        gui->ongoing_input &= (uint8_t)~bit;
    } else if(event->type == InputTypePress) {
        gui->ongoing_input |= bit;
    } else if(!(gui->ongoing_input & bit)) {
        // Types other than press and release count only while their key is held, so an event whose
        // press was never seen goes no further.
        ROVA_LOG_D(TAG, "non-complementary input, discarding key: %s type: %s, sequence: %p",
                   input_get_key_name(event->key), input_get_type_name(event->type), (void*)(uintptr_t)event->sequence);
        return;
    }

    GuiLock lock(gui);
    // During direct draw only a gesture already under way goes on. The view
    // port of a finished gesture stays remembered: a new gesture forgets it,
    // so that none of its events reaches anybody.
    const bool starts_gesture = event->type == InputTypePress && !(gui->ongoing_input & (uint8_t)~bit);
    // A gesture starts with a press while no other key is held. From an empty mask, key 2 gives
    // mask 4, and without its own bit 0 remains: a start. Pressing key 0 then gives 5, which
    // leaves 4: the same gesture.
    if(gui->direct_draw && starts_gesture) gui->ongoing_input_view_port = nullptr;
    if(gui->direct_draw && !gui->ongoing_input_view_port) return;
    ViewPort* target = input_target(gui);
    // The whole gesture belongs to the view port that was on top at its first press, until all
    // keys are up and a new press comes.
    if(starts_gesture) gui->ongoing_input_view_port = target;
    // Once another view port has come to the top, neither gets presses, repeats or other events of
    // the old gesture.
    if(target && target == gui->ongoing_input_view_port) {
        view_port_input(target, event);
    } else if(gui->ongoing_input_view_port && event->type == InputTypeRelease) {
        ROVA_LOG_D(TAG,
                   "ViewPort changed while key press %p -> %p. Sending key: %s, type: %s, sequence: %p to previous view port",
                   (void*)gui->ongoing_input_view_port, (void*)target, input_get_key_name(event->key),
                   input_get_type_name(event->type), (void*)(uintptr_t)event->sequence);
        // The release still goes to the view port that saw the gesture begin, so it is not left
        // believing that the key is held.
        view_port_input(gui->ongoing_input_view_port, event);
    } else {
        ROVA_LOG_D(TAG, "ViewPort changed while key press %p -> %p. Discarding key: %s, type: %s, sequence: %p",
                   (void*)gui->ongoing_input_view_port, (void*)target, input_get_key_name(event->key),
                   input_get_type_name(event->type), (void*)(uintptr_t)event->sequence);
    }
}

void gui_run(Gui* gui, RovaPubSub* input_events) {
    rova_check(gui);
    // Must precede the subscription, because the callback sets a flag on this thread id and may
    // run at once.
    gui->thread_id = rova_thread_get_current_id();
    if(input_events) {
        gui->input_events = input_events;
        gui->input_subscription = rova_pubsub_subscribe(input_events, input_events_callback, gui);
    }
    // Requests the first frame, so the screen is drawn without waiting for a view port or a key.
    gui_update(gui);
    for(;;) {
        const uint32_t flags = rova_thread_flags_wait(GUI_THREAD_FLAG_DRAW | GUI_THREAD_FLAG_INPUT, RovaFlagWaitAny,
                                                      RovaWaitForever);
        // One flag may stand for several events, so the queue is emptied. Input goes before
        // drawing, so that the frame already shows what the keys changed.
        if(flags & GUI_THREAD_FLAG_INPUT) {
            InputEvent event;
            while(rova_message_queue_get(gui->input_queue, &event, 0) == RovaStatusOk) gui_input(gui, &event);
        }
        if(flags & GUI_THREAD_FLAG_DRAW) {
            // Drops requests made while input was handled, as the coming redraw covers them. It
            // has to stand before gui_redraw: clearing afterwards would lose a request made during
            // the drawing.
            rova_thread_flags_clear(GUI_THREAD_FLAG_DRAW);
            gui_redraw(gui);
        }
    }
}

extern "C" {

void gui_add_view_port(Gui* gui, ViewPort* view_port, GuiLayer layer) {
    rova_check(gui);
    rova_check(view_port);
    // The cast turns a negative layer into a large number, so one comparison covers both ends.
    rova_check((unsigned)layer < GuiLayerMAX);
    const ViewPortOrientation orientation = view_port_get_orientation(view_port);
    const bool vertical =
        orientation == ViewPortOrientationVertical || orientation == ViewPortOrientationVerticalFlip;
    rova_check(!vertical || layer == GuiLayerFullscreen, "Vertical ViewPort must be fullscreen");
    {
        GuiLock lock(gui);
        // Searches all layers, not just the target, because find_single and the move functions
        // rely on each view port being present once.
        for(const GuiViewPortArray& array : gui->layers) {
            for(size_t i = 0; i < array.count; i++) rova_check(array.items[i] != view_port, "ViewPort added twice");
        }
        // Added at the end, so a new view port is the topmost of its layer.
        layer_push_back(gui->layers[layer], view_port);
        view_port_gui_set(view_port, gui);
    }
    gui_update(gui);
}

void gui_remove_view_port(Gui* gui, ViewPort* view_port) {
    rova_check(gui);
    rova_check(view_port);
    {
        GuiLock lock(gui);
        view_port_gui_set(view_port, nullptr);
        // Removing a view port that is in no layer is harmless here: nothing matches and the
        // arrays stay as they are.
        for(GuiViewPortArray& layer : gui->layers) layer_remove(layer, view_port);
        // Otherwise the release of a key still held would be sent to a view port that its owner
        // may already have freed.
        if(gui->ongoing_input_view_port == view_port) gui->ongoing_input_view_port = nullptr;
    }
    gui_update(gui);
}

void gui_view_port_send_to_front(Gui* gui, ViewPort* view_port) {
    // The end of the array is the front of the screen.
    move_within_layer(gui, view_port, layer_push_back);
}

void gui_view_port_send_to_back(Gui* gui, ViewPort* view_port) {
    move_within_layer(gui, view_port, layer_insert_front);
}

size_t gui_active_view_port_count(Gui* gui, GuiLayer layer) {
    rova_check(gui);
    rova_check((unsigned)layer < GuiLayerMAX);
    GuiLock lock(gui);
    size_t count = 0;
    const GuiViewPortArray& array = gui->layers[layer];
    // Adds 1 for each enabled view port; disabled ones remain in the layer but are not counted.
    for(size_t i = 0; i < array.count; i++) count += view_port_is_enabled(array.items[i]);
    return count;
}

void gui_set_lockdown(Gui* gui, bool lockdown) {
    rova_check(gui);
    {
        GuiLock lock(gui);
        // Changes both drawing and input. If a key is held at the switch and the target changes,
        // the old view port still gets the release.
        gui->lockdown = lockdown;
    }
    gui_update(gui);
}

Canvas* gui_direct_draw_acquire(Gui* gui) {
    rova_check(gui);
    {
        GuiLock lock(gui);
        // Taking the lock waits for a frame in progress to end. From here on gui_redraw returns
        // early, so the caller can use the canvas without the lock until gui_direct_draw_release.
        // The store is atomic because gui_update reads the flag without locking.
        __atomic_store_n(&gui->direct_draw, true, __ATOMIC_RELAXED);
    }
    canvas_set_orientation(gui->canvas, CanvasOrientationHorizontal);
    canvas_frame_set(gui->canvas, 0, 0, CANVAS_SCREEN_WIDTH, CANVAS_SCREEN_HEIGHT);
    canvas_reset(gui->canvas);
    canvas_commit(gui->canvas);
    return gui->canvas;
}

void gui_direct_draw_release(Gui* gui) {
    rova_check(gui);
    // Blanks the screen while the flag is still set, so the GUI thread cannot be drawing on the
    // canvas at the same time.
    canvas_reset(gui->canvas);
    canvas_commit(gui->canvas);
    {
        GuiLock lock(gui);
        __atomic_store_n(&gui->direct_draw, false, __ATOMIC_RELAXED);
    }
    // Has to follow the clearing of the flag, since gui_update ignores requests during direct
    // draw.
    gui_update(gui);
}

void gui_add_framebuffer_callback(Gui* gui, GuiCanvasCommitCallback callback, void* context) {
    rova_check(gui);
    canvas_add_framebuffer_callback(gui->canvas, callback, context);
    // Asks for a redraw so that a commit follows even if nothing on screen changes; during direct
    // draw the request is skipped.
    gui_update(gui);
}

void gui_remove_framebuffer_callback(Gui* gui, GuiCanvasCommitCallback callback, void* context) {
    rova_check(gui);
    canvas_remove_framebuffer_callback(gui->canvas, callback, context);
}

size_t gui_get_framebuffer_size(const Gui* gui) {
    rova_check(gui);
    return canvas_get_buffer_size(gui->canvas);
}

int32_t gui_srv(void* p) {
    (void)p;
    Gui* gui = gui_alloc();
    RovaPubSub* input_events = static_cast<RovaPubSub*>(rova_record_open(RECORD_INPUT_EVENTS));
    // Set before the record is published: other threads can then add view ports at once, and
    // gui_update needs the id to wake this thread. Their requests stay pending as a flag until
    // gui_run waits.
    gui->thread_id = rova_thread_get_current_id();
    rova_record_create(RECORD_GUI, gui);
    rova_hal_debug_service_hook(rova_thread_get_name(gui->thread_id));
    // Does not return, as its loop has no exit, so the service needs no clean-up or return value.
    gui_run(gui, input_events);
}

} // extern "C"
