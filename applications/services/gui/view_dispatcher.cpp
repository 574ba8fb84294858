/*
 * Connects a view port, a set of views and an event loop. The port's input callback puts events
 * into a queue, and the loop takes them out again in the application's thread, where handle_input
 * decides which view gets them and deliver turns an unconsumed Back into navigation. Custom events
 * take a second queue, going to the current view first and then to the application's callback.
 * Each change of view passes through set_current_view, which publishes the pointer that drawing
 * and redraw requests read from other threads. Views are added before they are switched to, and
 * removed before the dispatcher is freed.
 */
#include "applications/services/gui/view_dispatcher.h"

#include "applications/services/gui/gui_i.h"
#include "applications/services/gui/view_i.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"

#define TAG "ViewDispatcher"

namespace {

// Length of each of the two queues; a sender waits while its queue is full.
constexpr uint32_t kQueueSize = 16;
// Must be a power of two, since positions are masked with capacity - 1; doubling in dict_grow
// keeps it one.
constexpr size_t kDictInitialBuckets = 16;

// Open-addressing map from view id to view; ids never take the reserved values.
struct ViewDict {
    // Emptiness is judged by the view pointer and not by the id, so id 0 is an ordinary key.
    struct Slot {
        uint32_t id;
        View* view; // null: empty
    };
    Slot* slots;
    size_t capacity;
    size_t count;
};

// Multiplies modulo 2^32 and keeps the low bits. With 16 buckets, ids 1 and 17 both land in bucket
// 1, so collisions are normal and are settled by probing.
size_t dict_hash(uint32_t id, size_t capacity) {
    return (id * 2654435761U) & (capacity - 1);
}

// Probes linearly from the home bucket and gives up at the first empty slot, which is right only
// while no probe run has a gap. The result points into the table, so a later dict_put or
// dict_remove can make it stale.
ViewDict::Slot* dict_find(const ViewDict& dict, uint32_t id) {
    for(size_t i = dict_hash(id, dict.capacity), n = 0; n < dict.capacity; i = (i + 1) & (dict.capacity - 1), n++) {
        ViewDict::Slot& slot = dict.slots[i];
        if(!slot.view) return nullptr;
        if(slot.id == id) return &slot;
    }
    return nullptr;
}

void dict_put(ViewDict& dict, uint32_t id, View* view);

// Inserts every entry anew instead of copying slots, because a home bucket depends on the
// capacity. The count starts at 0 and dict_put rebuilds it; the doubled table is roomy enough that
// this does not grow again.
void dict_grow(ViewDict& dict) {
    ViewDict bigger = {static_cast<ViewDict::Slot*>(rova_calloc(dict.capacity * 2, sizeof(ViewDict::Slot))),
                       dict.capacity * 2, 0};
    for(size_t i = 0; i < dict.capacity; i++) {
        if(dict.slots[i].view) dict_put(bigger, dict.slots[i].id, dict.slots[i].view);
    }
    rova_free(dict.slots);
    dict = bigger;
}

// Does not look for an existing id; the caller must have ruled out a duplicate. With 16 buckets
// the eighth entry still fits (16 > 16 is false), while the ninth gives 18 > 16 and doubles the
// table first.
void dict_put(ViewDict& dict, uint32_t id, View* view) {
    // At most half full keeps the probe runs short.
    if((dict.count + 1) * 2 > dict.capacity) dict_grow(dict);
    // Computed after a possible growth, since the capacity decides the home bucket. The half-full
    // limit guarantees that the search below finds an empty slot.
    size_t i = dict_hash(id, dict.capacity);
    while(dict.slots[i].view) i = (i + 1) & (dict.capacity - 1);
    dict.slots[i] = {id, view};
    dict.count++;
}

// Say ids 1, 17 and 2 sit in buckets 1, 2 and 3 of 16, with homes 1, 1 and 2. Removing id 1 moves
// 17 into bucket 1, then 2 into bucket 2, and stops at the empty bucket 4. Had 17 stayed behind
// the gap, dict_find would stop at bucket 1 and miss it.
void dict_remove(ViewDict& dict, ViewDict::Slot* slot) {
    // Backward-shift deletion keeps every probe run unbroken.
    size_t hole = (size_t)(slot - dict.slots);
    dict.slots[hole].view = nullptr;
    dict.count--;
    for(size_t i = (hole + 1) & (dict.capacity - 1); dict.slots[i].view; i = (i + 1) & (dict.capacity - 1)) {
        const size_t home = dict_hash(dict.slots[i].id, dict.capacity);
        // Moves the entry when its home lies cyclically outside (hole, i].
        const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        // An entry that stays is still reachable from its home without crossing the hole, so the
        // scan goes on with the same hole.
        if(stays) continue;
        dict.slots[hole] = dict.slots[i];
        dict.slots[i].view = nullptr;
        // The moved entry leaves a new gap, which later entries of the run are now tested against.
        hole = i;
    }
}

} // namespace

// State shared by the callbacks below. The views are borrowed: the dispatcher stores their
// pointers but never frees them.
struct ViewDispatcher {
    // Decides whether the loop is freed with the dispatcher, and whether the dispatcher may set
    // the loop's tick.
    bool is_event_loop_owned;
    RovaEventLoop* event_loop;
    RovaMessageQueue* input_queue;
    RovaMessageQueue* event_queue;
    // Null until view_dispatcher_attach_to_gui.
    Gui* gui;
    ViewPort* view_port;
    ViewDict views;
    // Written in set_current_view with a release store and read by other threads with an acquire
    // load; null while nothing is shown.
    View* current_view;
    // The view that was current when the first key of the ongoing gesture went down. It may differ
    // from current_view after a switch.
    View* ongoing_input_view;
    // One bit per held key, at position 1 << key.
    uint8_t ongoing_input;
    ViewDispatcherCustomEventCallback custom_event_callback;
    ViewDispatcherNavigationEventCallback navigation_event_callback;
    ViewDispatcherTickEventCallback tick_event_callback;
    uint32_t tick_period;
    void* event_context;
};

namespace {

// ---- GUI thread ------------------------------------------------------------------------------------

void on_draw(Canvas* canvas, void* context) {
    ViewDispatcher* dispatcher = static_cast<ViewDispatcher*>(context);
    // Switching happens in the application thread; a removed view never shows
    // here, since removal takes the GUI lock this drawing holds.
    View* view = __atomic_load_n(&dispatcher->current_view, __ATOMIC_ACQUIRE);
    // Tests and uses the one loaded pointer, so a switch in between cannot turn it into null.
    if(view) view_draw(view, canvas);
}

void on_view_port_input(InputEvent* event, void* context) {
    ViewDispatcher* dispatcher = static_cast<ViewDispatcher*>(context);
    // Waits as long as the queue is full, so a stalled application thread also holds up the thread
    // that delivers input.
    rova_check(rova_message_queue_put(dispatcher->input_queue, event, RovaWaitForever) == RovaStatusOk);
}

// Any thread: only the current view's requests reach the screen.
void on_view_update(View* view, void* context) {
    ViewDispatcher* dispatcher = static_cast<ViewDispatcher*>(context);
    if(view == __atomic_load_n(&dispatcher->current_view, __ATOMIC_ACQUIRE)) view_port_update(dispatcher->view_port);
}

// ---- application thread -------------------------------------------------------------------------

void set_current_view(ViewDispatcher* dispatcher, View* view) {
    // The old view's exit hook runs while that view is still the current one. There is no test for
    // an unchanged view: switching to the view already shown runs its exit and enter hooks again.
    if(dispatcher->current_view) view_exit(dispatcher->current_view);
    __atomic_store_n(&dispatcher->current_view, view, __ATOMIC_RELEASE);
    if(!view) {
        // Having no view ends the session: the port is hidden and the loop is told to stop, and no
        // enter hook runs.
        view_port_enabled_set(dispatcher->view_port, false);
        rova_event_loop_stop(dispatcher->event_loop);
        return;
    }
    // The cast relies on both enums numbering the orientations alike.
    const ViewPortOrientation orientation = static_cast<ViewPortOrientation>(view->orientation);
    // Clearing the bits makes handle_input drop further events of those keys, except the release,
    // which still goes to the view that owns the gesture.
    if(view_port_get_orientation(dispatcher->view_port) != orientation) {
        view_port_set_orientation(dispatcher->view_port, orientation);
        // The keys held now were mapped for the old orientation.
        dispatcher->ongoing_input = 0;
    }
    // The enter hook runs before the port is enabled, so on a first showing the view can prepare
    // its state before the port becomes visible.
    view_enter(view);
    view_port_enabled_set(dispatcher->view_port, true);
    view_port_update(dispatcher->view_port);
}

void switch_to(ViewDispatcher* dispatcher, uint32_t view_id) {
    if(view_id == ViewIdIgnore) return;
    if(view_id == ViewIdNone) {
        set_current_view(dispatcher, nullptr);
        return;
    }
    // An id that was never added is a programming error and fails the check instead of being
    // ignored.
    ViewDict::Slot* slot = dict_find(dispatcher->views, view_id);
    rova_check(slot, "Unknown view id");
    set_current_view(dispatcher, slot->view);
}

// Needs a current view. The view gets the event first; only an unconsumed short or long Back goes
// further, first to the view's previous hook and then, if that answers ViewIdIgnore, to the
// application's navigation callback.
void deliver(ViewDispatcher* dispatcher, InputEvent* event) {
    View* view = dispatcher->current_view;
    if(view_input(view, event)) return;
    if(event->key != InputKeyBack || (event->type != InputTypeShort && event->type != InputTypeLong)) return;
    // Asks the view that received the event, even if its input callback has switched to another
    // one meanwhile.
    const uint32_t previous = view_previous(view);
    if(previous != ViewIdIgnore) {
        // ViewIdNone takes this path too, so a previous hook can close the dispatcher by returning
        // it.
        switch_to(dispatcher, previous);
    } else if(dispatcher->navigation_event_callback &&
              !dispatcher->navigation_event_callback(dispatcher->event_context)) {
        // Reached only when a navigation callback is set and returns false; without one, an
        // unhandled Back has no effect.
        view_dispatcher_stop(dispatcher);
    }
}

// Keeps a key gesture with the view it began in. If a key goes down in one view and that view then
// switches to another, the new view sees neither the repeats nor the release of that key: the
// release goes to the old view, the rest is dropped.
void handle_input(ViewDispatcher* dispatcher, InputEvent* event) {
    // The mask has eight bits, so key values 0 to 7 fit; key 3, for example, gives 0x08.
    const uint8_t bit = (uint8_t)(1U << event->key);
    View* current = dispatcher->current_view;
    // The test for a current view matters: without it, two null pointers would count as a match
    // and deliver would get no view.
    const bool ongoing_is_current = current && dispatcher->ongoing_input_view == current;
    if(event->type == InputTypePress) {
        // The key's own bit is left out, so a press counts as the start of a gesture when no other
        // key is down.
        const bool others_held = dispatcher->ongoing_input & (uint8_t)~bit;
        dispatcher->ongoing_input |= bit;
        if(!others_held) {
            // Recorded even when no view is shown; the null then means that the later release has
            // no receiver.
            dispatcher->ongoing_input_view = current;
            if(current) deliver(dispatcher, event);
        } else if(ongoing_is_current) {
            // A further key joins the gesture only while its owner is still shown; otherwise the
            // press is noted in the mask but goes to nobody.
            deliver(dispatcher, event);
        }
    } else if(event->type == InputTypeRelease) {
        dispatcher->ongoing_input &= (uint8_t)~bit;
        if(ongoing_is_current) {
            deliver(dispatcher, event);
        } else if(dispatcher->ongoing_input_view) {
            ROVA_LOG_D(TAG, "View changed while key press %p -> %p. Sending key: %s, type: %s, sequence: %p to previous view",
                       (void*)dispatcher->ongoing_input_view, (void*)current, input_get_key_name(event->key),
                       input_get_type_name(event->type), (void*)(uintptr_t)event->sequence);
            // Calls view_input directly and ignores the answer, so a Back released here cannot
            // navigate on behalf of a view that is no longer shown.
            view_input(dispatcher->ongoing_input_view, event);
        }
    } else if(!(dispatcher->ongoing_input & bit)) {
        // The press of this key was never seen, or its bit was cleared by an orientation change.
        ROVA_LOG_D(TAG, "non-complementary input, discarding key: %s, type: %s, sequence: %p",
                   input_get_key_name(event->key), input_get_type_name(event->type), (void*)(uintptr_t)event->sequence);
    } else if(ongoing_is_current) {
        deliver(dispatcher, event);
    }
}

void on_input_queue(void* object, void* context) {
    InputEvent event;
    // Zero timeout: the loop calls this when a message is there, so an empty queue is a failed
    // check and not something to wait for. One event is taken per call.
    rova_check(rova_message_queue_get(static_cast<RovaMessageQueue*>(object), &event, 0) == RovaStatusOk);
    handle_input(static_cast<ViewDispatcher*>(context), &event);
}

void on_event_queue(void* object, void* context) {
    ViewDispatcher* dispatcher = static_cast<ViewDispatcher*>(context);
    uint32_t event;
    rova_check(rova_message_queue_get(static_cast<RovaMessageQueue*>(object), &event, 0) == RovaStatusOk);
    // A view that consumes the event hides it from the application's callback.
    if(dispatcher->current_view && view_custom(dispatcher->current_view, event)) return;
    if(dispatcher->custom_event_callback) dispatcher->custom_event_callback(dispatcher->event_context, event);
}

void on_tick(void* context) {
    ViewDispatcher* dispatcher = static_cast<ViewDispatcher*>(context);
    if(dispatcher->tick_event_callback) dispatcher->tick_event_callback(dispatcher->event_context);
}

} // namespace

extern "C" {

ViewDispatcher* view_dispatcher_alloc_ex(RovaEventLoop* loop) {
    rova_check(loop);
    ViewDispatcher* dispatcher = static_cast<ViewDispatcher*>(rova_calloc(1, sizeof(ViewDispatcher)));
    // The other fields start at zero from the allocation: no view, no GUI, no callbacks, and a
    // loop that is not owned.
    dispatcher->event_loop = loop;
    dispatcher->view_port = view_port_alloc();
    view_port_draw_callback_set(dispatcher->view_port, on_draw, dispatcher);
    view_port_input_callback_set(dispatcher->view_port, on_view_port_input, dispatcher);
    // The port stays hidden until the first switch to a view enables it.
    view_port_enabled_set(dispatcher->view_port, false);
    dispatcher->views.capacity = kDictInitialBuckets;
    dispatcher->views.slots = static_cast<ViewDict::Slot*>(rova_calloc(kDictInitialBuckets, sizeof(ViewDict::Slot)));
    dispatcher->input_queue = rova_message_queue_alloc(kQueueSize, sizeof(InputEvent));
    dispatcher->event_queue = rova_message_queue_alloc(kQueueSize, sizeof(uint32_t));
    // Both handlers get the dispatcher as context and run wherever the loop runs, which is what
    // brings input and custom events into the application's thread.
    rova_event_loop_subscribe_message_queue(loop, dispatcher->input_queue, RovaEventLoopEventIn, on_input_queue,
                                            dispatcher);
    rova_event_loop_subscribe_message_queue(loop, dispatcher->event_queue, RovaEventLoopEventIn, on_event_queue,
                                            dispatcher);
    return dispatcher;
}

ViewDispatcher* view_dispatcher_alloc(void) {
    ViewDispatcher* dispatcher = view_dispatcher_alloc_ex(rova_event_loop_alloc());
    // Set after the shared setup, which leaves it false for a loop supplied by the caller.
    dispatcher->is_event_loop_owned = true;
    return dispatcher;
}

void view_dispatcher_free(ViewDispatcher* dispatcher) {
    rova_check(dispatcher);
    rova_check(dispatcher->views.count == 0, "All views must be removed before freeing the dispatcher");
    // Comes first so that the GUI no longer reaches the port, whose callbacks use this dispatcher
    // and its input queue.
    if(dispatcher->gui) gui_remove_view_port(dispatcher->gui, dispatcher->view_port);
    view_port_free(dispatcher->view_port);
    rova_free(dispatcher->views.slots);
    // The queues are unsubscribed before they are freed, and an owned loop is freed last because
    // unsubscribing still needs it.
    rova_event_loop_unsubscribe(dispatcher->event_loop, dispatcher->input_queue);
    rova_event_loop_unsubscribe(dispatcher->event_loop, dispatcher->event_queue);
    rova_message_queue_free(dispatcher->input_queue);
    rova_message_queue_free(dispatcher->event_queue);
    if(dispatcher->is_event_loop_owned) rova_event_loop_free(dispatcher->event_loop);
    rova_free(dispatcher);
}

void view_dispatcher_enable_queue(ViewDispatcher* dispatcher) {
    rova_check(dispatcher);
}

RovaEventLoop* view_dispatcher_get_event_loop(ViewDispatcher* dispatcher) {
    rova_check(dispatcher);
    return dispatcher->event_loop;
}

void view_dispatcher_set_event_callback_context(ViewDispatcher* dispatcher, void* context) {
    rova_check(dispatcher);
    dispatcher->event_context = context;
}

void view_dispatcher_set_custom_event_callback(ViewDispatcher* dispatcher, ViewDispatcherCustomEventCallback callback) {
    rova_check(dispatcher);
    dispatcher->custom_event_callback = callback;
}

void view_dispatcher_set_navigation_event_callback(ViewDispatcher* dispatcher,
                                                   ViewDispatcherNavigationEventCallback callback) {
    rova_check(dispatcher);
    dispatcher->navigation_event_callback = callback;
}

void view_dispatcher_set_tick_event_callback(ViewDispatcher* dispatcher, ViewDispatcherTickEventCallback callback,
                                             uint32_t tick_period) {
    rova_check(dispatcher);
    // A borrowed loop may carry a tick of its owner, which view_dispatcher_run would otherwise
    // replace.
    rova_check(dispatcher->is_event_loop_owned, "Tick needs a dispatcher with its own event loop");
    dispatcher->tick_event_callback = callback;
    // Only stored here; the period takes effect at the next view_dispatcher_run, whereas on_tick
    // reads the callback afresh each time.
    dispatcher->tick_period = tick_period;
}

void view_dispatcher_run(ViewDispatcher* dispatcher) {
    rova_check(dispatcher);
    if(dispatcher->is_event_loop_owned) {
        if(dispatcher->tick_period) {
            rova_event_loop_tick_set(dispatcher->event_loop, dispatcher->tick_period, on_tick, dispatcher);
        } else {
            // Clears a tick left over from an earlier run.
            rova_event_loop_tick_set(dispatcher->event_loop, 0, nullptr, nullptr);
        }
    }
    // Blocks until the loop is stopped. The loop below then reads the queue itself, as the loop's
    // handlers no longer run. With keys 0 and 2 held the mask is 0x05; releasing key 0 leaves
    // 0x04, and only the release of key 2 ends the wait. These events reach no view.
    rova_event_loop_run(dispatcher->event_loop);
    // A key pressed in here is released in here: the next screen gets no half gesture.
    while(dispatcher->ongoing_input) {
        InputEvent event;
        rova_check(rova_message_queue_get(dispatcher->input_queue, &event, RovaWaitForever) == RovaStatusOk);
        const uint8_t bit = (uint8_t)(1U << event.key);
        if(event.type == InputTypePress) dispatcher->ongoing_input |= bit;
        if(event.type == InputTypeRelease) dispatcher->ongoing_input &= (uint8_t)~bit;
    }
}

void view_dispatcher_stop(ViewDispatcher* dispatcher) {
    rova_check(dispatcher);
    rova_event_loop_stop(dispatcher->event_loop);
}

void view_dispatcher_send_custom_event(ViewDispatcher* dispatcher, uint32_t event) {
    rova_check(dispatcher);
    rova_check(rova_message_queue_put(dispatcher->event_queue, &event, RovaWaitForever) == RovaStatusOk);
}

void view_dispatcher_add_view(ViewDispatcher* dispatcher, uint32_t view_id, View* view) {
    rova_check(dispatcher);
    rova_check(view);
    rova_check(view_id != ViewIdNone && view_id != ViewIdIgnore, "Reserved view id");
    // Held until the function returns, so the map does not change while the GUI holds the same
    // lock.
    GuiLockGuard lock(dispatcher->gui);
    rova_check(!dict_find(dispatcher->views, view_id), "View id already in use");
    dict_put(dispatcher->views, view_id, view);
    // From here on the view's redraw requests reach on_view_update, which passes them on only
    // while this view is current.
    view_set_update_callback(view, on_view_update);
    view_set_update_callback_context(view, dispatcher);
}

void view_dispatcher_remove_view(ViewDispatcher* dispatcher, uint32_t view_id) {
    rova_check(dispatcher);
    // Taken before anything changes, so that once this function returns no drawing still uses the
    // view and the caller may free it.
    GuiLockGuard lock(dispatcher->gui);
    ViewDict::Slot* slot = dict_find(dispatcher->views, view_id);
    rova_check(slot, "Unknown view id");
    View* view = slot->view;
    // Removing the shown view also runs its exit hook, hides the port and stops the loop.
    if(dispatcher->current_view == view) set_current_view(dispatcher, nullptr);
    // Otherwise a later key release would be sent to a view that may already be freed.
    if(dispatcher->ongoing_input_view == view) dispatcher->ongoing_input_view = nullptr;
    // Uses the slot found above, so nothing may add or remove entries between the lookup and this
    // call.
    dict_remove(dispatcher->views, slot);
    view_set_update_callback(view, nullptr);
    view_set_update_callback_context(view, nullptr);
}

bool view_dispatcher_check_id(const ViewDispatcher* dispatcher, uint32_t view_id) {
    rova_check(dispatcher);
    return !dict_find(dispatcher->views, view_id);
}

void view_dispatcher_switch_to_view(ViewDispatcher* dispatcher, uint32_t view_id) {
    rova_check(dispatcher);
    // The exit and enter hooks run before this returns, in the calling thread, which should
    // therefore be the application's.
    switch_to(dispatcher, view_id);
}

void view_dispatcher_attach_to_gui(ViewDispatcher* dispatcher, Gui* gui, ViewDispatcherType type) {
    rova_check(dispatcher);
    rova_check(gui);
    // Attaching works once per dispatcher; the port leaves the GUI in view_dispatcher_free.
    rova_check(!dispatcher->gui, "Dispatcher already attached");
    // Indexed by ViewDispatcherType, so the order must follow that enum: type 1 selects
    // GuiLayerWindow.
    static constexpr GuiLayer kLayers[] = {GuiLayerDesktop, GuiLayerWindow, GuiLayerFullscreen};
    rova_check((unsigned)type < sizeof(kLayers) / sizeof(kLayers[0]), "Unknown dispatcher type");
    gui_add_view_port(gui, dispatcher->view_port, kLayers[type]);
    dispatcher->gui = gui;
}

void view_dispatcher_send_to_front(ViewDispatcher* dispatcher) {
    rova_check(dispatcher);
    // Stacking order exists only inside a GUI, so the dispatcher must be attached first.
    rova_check(dispatcher->gui);
    gui_view_port_send_to_front(dispatcher->gui, dispatcher->view_port);
}

void view_dispatcher_send_to_back(ViewDispatcher* dispatcher) {
    rova_check(dispatcher);
    rova_check(dispatcher->gui);
    gui_view_port_send_to_back(dispatcher->gui, dispatcher->view_port);
}

} // extern "C"
