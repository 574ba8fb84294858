/*
 * Keeps the state of one ViewPort and carries draws and key events from the GUI to the owner's
 * callbacks, and redraw requests from the owner to the GUI. A recursive mutex in each port guards
 * that state, apart from the enabled flag and width, which are read without it. Some paths wait
 * for the mutex without limit, others only for a few ticks before they go on. The gui pointer
 * tells whether the port is added: drawing and input require it, freeing requires it to be null,
 * and without it a redraw request does nothing.
 */
#include "applications/services/gui/view_port_i.h"

#include "applications/services/gui/gui_i.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/mutex.h"

#define TAG "ViewPort"

struct ViewPort {
    // Null while the port is not added. It is changed only through view_port_gui_set.
    Gui* gui;
    RovaMutex* mutex;
    bool is_enabled;
    ViewPortOrientation orientation;
    uint8_t width;
    uint8_t height;
    ViewPortDrawCallback draw_callback;
    void* draw_callback_context;
    ViewPortInputCallback input_callback;
    void* input_callback_context;
};

namespace {

constexpr uint32_t kLockupTicks = 2;

// Holds the view port's mutex for a scope. The timed form goes on without
// the mutex after a warning, and then never releases what it did not take.
class ViewPortLock {
public:
    // The mutex is reached through a pointer, so getters can lock a const view port too.
    explicit ViewPortLock(const ViewPort* view_port) : mutex_(view_port->mutex) {
        rova_check(rova_mutex_acquire(mutex_, RovaWaitForever) == RovaStatusOk);
        taken_ = true;
    }
    // The file and line come from the macro below, so the warning names the function that could
    // not get the mutex.
    ViewPortLock(const ViewPort* view_port, const char* file, int line) : mutex_(view_port->mutex) {
        taken_ = rova_mutex_acquire(mutex_, kLockupTicks) == RovaStatusOk;
        if(!taken_) ROVA_LOG_W(TAG, "ViewPort lockup: see %s:%d", file, line);
    }
    ~ViewPortLock() {
        if(taken_) rova_check(rova_mutex_release(mutex_) == RovaStatusOk);
    }
    // A copy would release the same acquisition a second time.
    ViewPortLock(const ViewPortLock&) = delete;
    ViewPortLock& operator=(const ViewPortLock&) = delete;

private:
    RovaMutex* mutex_;
    bool taken_ = false;
};

// Declares a local named lock that lasts to the end of the enclosing scope, early returns
// included.
#define VIEW_PORT_TIMED_LOCK(view_port) ViewPortLock lock(view_port, __FILE__, __LINE__)

bool left_handed() {
    // Asked anew on each call, so a changed setting applies from the next draw or key without
    // telling the view ports.
    return rova_hal_rtc_is_flag_set(RovaHalRtcFlagHandOrient);
}

// Screen keys to the keys of each orientation, indexed [orientation][key].
constexpr InputKey kKeyMap[ViewPortOrientationMAX][InputKeyMAX] = {
    {InputKeyUp, InputKeyDown, InputKeyRight, InputKeyLeft, InputKeyOk, InputKeyBack},
    {InputKeyDown, InputKeyUp, InputKeyLeft, InputKeyRight, InputKeyOk, InputKeyBack},
    {InputKeyRight, InputKeyLeft, InputKeyDown, InputKeyUp, InputKeyOk, InputKeyBack},
    {InputKeyLeft, InputKeyRight, InputKeyUp, InputKeyDown, InputKeyOk, InputKeyBack},
};
// The left-handed swap is the horizontal flip's mapping.
constexpr const InputKey* kLeftHandedSwap = kKeyMap[ViewPortOrientationHorizontalFlip];

bool is_horizontal(ViewPortOrientation orientation) {
    return orientation == ViewPortOrientationHorizontal || orientation == ViewPortOrientationHorizontalFlip;
}

CanvasOrientation canvas_orientation(ViewPortOrientation orientation) {
    // The left hand holds the device upside down: the horizontal forms swap.
    if(left_handed() && is_horizontal(orientation)) {
        // For a left-handed user Horizontal becomes HorizontalFlip and the reverse, while the
        // vertical forms pass unchanged. Only this local copy changes, so the getter still returns
        // what the owner set.
        orientation = orientation == ViewPortOrientationHorizontal ? ViewPortOrientationHorizontalFlip :
                                                                     ViewPortOrientationHorizontal;
    }
    // The cast needs both enums to number their orientations alike.
    return static_cast<CanvasOrientation>(orientation);
}

} // namespace

extern "C" {

ViewPort* view_port_alloc(void) {
    ViewPort* view_port = static_cast<ViewPort*>(rova_calloc(1, sizeof(ViewPort)));
    // Recursive because callbacks run with the mutex held and may call back into this API: an
    // input callback that calls view_port_update locks it again in the same thread.
    view_port->mutex = rova_mutex_alloc(RovaMutexTypeRecursive);
    view_port->is_enabled = true;
    view_port->orientation = ViewPortOrientationHorizontal;
    return view_port;
}

void view_port_free(ViewPort* view_port) {
    rova_check(view_port);
    {
        // The inner scope ends the lock before the mutex is freed. Taking it first waits for a
        // thread that still holds the port, such as one inside view_port_input.
        ViewPortLock lock(view_port);
        rova_check(view_port->gui == nullptr, "ViewPort is still added to the GUI");
    }
    rova_mutex_free(view_port->mutex);
    rova_free(view_port);
}

void view_port_set_width(ViewPort* view_port, uint8_t width) {
    rova_check(view_port);
    ViewPortLock lock(view_port);
    // Atomic although the mutex is held, because view_port_get_width reads the byte without it.
    __atomic_store_n(&view_port->width, width, __ATOMIC_RELAXED);
}

// The redraw reads the enabled flag and the width of every view port; single
// bytes read without the mutex, so a busy owner never stalls the redraw.
uint8_t view_port_get_width(const ViewPort* view_port) {
    rova_check(view_port);
    return __atomic_load_n(&view_port->width, __ATOMIC_RELAXED);
}

void view_port_set_height(ViewPort* view_port, uint8_t height) {
    rova_check(view_port);
    ViewPortLock lock(view_port);
    view_port->height = height;
}

uint8_t view_port_get_height(const ViewPort* view_port) {
    rova_check(view_port);
    ViewPortLock lock(view_port);
    return view_port->height;
}

void view_port_enabled_set(ViewPort* view_port, bool enabled) {
    rova_check(view_port);
    VIEW_PORT_TIMED_LOCK(view_port);
    // Setting the same value again requests no redraw, so callers who need one must call
    // view_port_update.
    if(view_port->is_enabled == enabled) return;
    __atomic_store_n(&view_port->is_enabled, enabled, __ATOMIC_RELAXED);
    // Requested for disabling as well, since the screen must be drawn again without this port.
    if(view_port->gui) gui_update(view_port->gui);
}

bool view_port_is_enabled(const ViewPort* view_port) {
    rova_check(view_port);
    return __atomic_load_n(&view_port->is_enabled, __ATOMIC_RELAXED);
}

void view_port_draw_callback_set(ViewPort* view_port, ViewPortDrawCallback callback, void* context) {
    rova_check(view_port);
    // Callback and context change under one lock, so view_port_input cannot pair a new callback
    // with the old context.
    ViewPortLock lock(view_port);
    view_port->draw_callback = callback;
    view_port->draw_callback_context = context;
}

void view_port_input_callback_set(ViewPort* view_port, ViewPortInputCallback callback, void* context) {
    rova_check(view_port);
    ViewPortLock lock(view_port);
    view_port->input_callback = callback;
    view_port->input_callback_context = context;
}

void view_port_update(ViewPort* view_port) {
    rova_check(view_port);
    VIEW_PORT_TIMED_LOCK(view_port);
    // A request made while the port is disabled or not added is dropped, not remembered; enabling
    // an added port makes its own request.
    if(view_port->gui && view_port->is_enabled) gui_update(view_port->gui);
}

void view_port_set_orientation(ViewPort* view_port, ViewPortOrientation orientation) {
    rova_check(view_port);
    // The value later selects a row of kKeyMap, so it must be in range. No redraw is requested
    // here; the caller does that.
    rova_check((unsigned)orientation < ViewPortOrientationMAX);
    ViewPortLock lock(view_port);
    view_port->orientation = orientation;
}

ViewPortOrientation view_port_get_orientation(const ViewPort* view_port) {
    rova_check(view_port);
    VIEW_PORT_TIMED_LOCK(view_port);
    return view_port->orientation;
}

void view_port_gui_set(ViewPort* view_port, Gui* gui) {
    rova_check(view_port);
    ViewPortLock lock(view_port);
    // Must be set to null again before view_port_free will accept the port.
    view_port->gui = gui;
}

Gui* view_port_gui_get(ViewPort* view_port) {
    rova_check(view_port);
    ViewPortLock lock(view_port);
    return view_port->gui;
}

void view_port_draw(ViewPort* view_port, Canvas* canvas) {
    rova_check(view_port);
    rova_check(canvas);
    VIEW_PORT_TIMED_LOCK(view_port);
    rova_check(view_port->gui, "ViewPort is not added to a GUI");
    if(!view_port->draw_callback) return;
    // Set before the callback so that it draws in the port's own orientation. Without a callback
    // the canvas keeps the orientation it had.
    canvas_set_orientation(canvas, canvas_orientation(view_port->orientation));
    view_port->draw_callback(canvas, view_port->draw_callback_context);
}

void view_port_input(ViewPort* view_port, InputEvent* event) {
    rova_check(view_port);
    rova_check(event);
    // Waits without limit, unlike drawing: the event is held up until the port is free, and the
    // callback runs with the mutex held.
    ViewPortLock lock(view_port);
    rova_check(view_port->gui, "ViewPort is not added to a GUI");
    if(!view_port->input_callback) return;
    const ViewPortOrientation orientation = view_port->orientation;
    rova_check((unsigned)orientation < ViewPortOrientationMAX);
    rova_check((unsigned)event->key < InputKeyMAX);
    // Only hardware events name a physical button. Software events already name the key they mean
    // and pass unchanged.
    if(event->sequence_source == INPUT_SEQUENCE_SOURCE_HARDWARE) {
        InputKey key = event->key;
        // The hand swap comes first, then the orientation's row. With HorizontalFlip in the left
        // hand the two cancel out: Up becomes Down, then Up again.
        if(left_handed() && is_horizontal(orientation)) key = kLeftHandedSwap[key];
        // The caller's event is changed in place, so passing the same hardware event to a second
        // port would map it twice.
        event->key = kKeyMap[orientation][key];
    }
    view_port->input_callback(event, view_port->input_callback_context);
}

} // extern "C"
