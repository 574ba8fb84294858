/** GUI internals: the service object and its steps, for view ports and tests. */
#pragma once

#include <atomic>

#include "applications/services/gui/gui.h"
#include "applications/services/gui/view_port_i.h"
#include "rova/core/message_queue.h"
#include "rova/core/mutex.h"
#include "rova/core/pubsub.h"
#include "rova/core/thread.h"

#define GUI_THREAD_FLAG_DRAW (1U << 0)
#define GUI_THREAD_FLAG_INPUT (1U << 1)
#define GUI_INPUT_QUEUE_SIZE 8

#define GUI_STATUS_BAR_HEIGHT 13
#define GUI_WINDOW_Y GUI_STATUS_BAR_HEIGHT
#define GUI_WINDOW_HEIGHT (64 - GUI_WINDOW_Y)

// A growable array of view ports on the firmware heap; the last is the top.
struct GuiViewPortArray {
    ViewPort** items;
    size_t count;
    size_t capacity;
};

struct Gui {
    // Null until a thread runs the service loop; requests are then counted only.
    RovaThreadId thread_id;
    RovaMutex* mutex;
    bool lockdown;
    bool direct_draw;
    GuiViewPortArray layers[GuiLayerMAX];
    Canvas* canvas;
    RovaMessageQueue* input_queue;
    RovaPubSub* input_events;
    RovaPubSubSubscription* input_subscription;
    uint8_t ongoing_input;
    ViewPort* ongoing_input_view_port;
    // Inspection: redraw requests taken and redraws done.
    std::atomic<uint32_t> update_requests;
    std::atomic<uint32_t> redraws;
};

/* Creates the canvas (blanks the display); no thread, no subscription. */
Gui* gui_alloc(void);
/* Every layer must be empty. */
void gui_free(Gui* gui);

/* Requests a redraw unless direct draw is on; requests merge. */
void gui_update(Gui* gui);

/* The service's steps, in the GUI thread. */
void gui_redraw(Gui* gui);
void gui_input(Gui* gui, InputEvent* event);

/* Runs the service loop in the calling thread for ever (subscribes to input_events). */
[[noreturn]] void gui_run(Gui* gui, RovaPubSub* input_events);

/* The GUI lock, for modules whose data the draw callbacks read (view dictionaries). */
void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);

// Holds the GUI lock for a scope; a null GUI (not attached yet) takes nothing.
class GuiLockGuard {
public:
    explicit GuiLockGuard(Gui* gui) : gui_(gui) {
        if(gui_) gui_lock(gui_);
    }
    ~GuiLockGuard() {
        if(gui_) gui_unlock(gui_);
    }
    GuiLockGuard(const GuiLockGuard&) = delete;
    GuiLockGuard& operator=(const GuiLockGuard&) = delete;

private:
    Gui* gui_;
};
