/**
 * View dispatcher: shows one of its views at a time in its own view port and
 * runs the application's event loop, where input, custom events and the tick
 * arrive in the application's thread.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/gui/gui.h"
#include "applications/services/gui/view.h"
#include "rova/core/event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ViewDispatcherTypeDesktop = 0,
    ViewDispatcherTypeWindow = 1,
    ViewDispatcherTypeFullscreen = 2,
} ViewDispatcherType;

typedef struct ViewDispatcher ViewDispatcher;

/* Answers are ignored. */
typedef bool (*ViewDispatcherCustomEventCallback)(void* context, uint32_t event);
/* false stops the dispatcher. */
typedef bool (*ViewDispatcherNavigationEventCallback)(void* context);
typedef void (*ViewDispatcherTickEventCallback)(void* context);

/* With an event loop of its own (the calling thread owns it). */
ViewDispatcher* view_dispatcher_alloc(void);
/* On the caller's event loop. */
ViewDispatcher* view_dispatcher_alloc_ex(RovaEventLoop* loop);
/* Every view must have been removed. */
void view_dispatcher_free(ViewDispatcher* view_dispatcher);
/* Kept for old callers: the queues always exist. */
void view_dispatcher_enable_queue(ViewDispatcher* view_dispatcher);
RovaEventLoop* view_dispatcher_get_event_loop(ViewDispatcher* view_dispatcher);

void view_dispatcher_set_event_callback_context(ViewDispatcher* view_dispatcher, void* context);
void view_dispatcher_set_custom_event_callback(ViewDispatcher* view_dispatcher,
                                               ViewDispatcherCustomEventCallback callback);
void view_dispatcher_set_navigation_event_callback(ViewDispatcher* view_dispatcher,
                                                   ViewDispatcherNavigationEventCallback callback);
/* Only with an event loop of its own; period in ticks, 0: no tick. */
void view_dispatcher_set_tick_event_callback(ViewDispatcher* view_dispatcher,
                                             ViewDispatcherTickEventCallback callback, uint32_t tick_period);

/* Runs until stopped, then until every key pressed meanwhile is released. */
void view_dispatcher_run(ViewDispatcher* view_dispatcher);
/* Any thread. */
void view_dispatcher_stop(ViewDispatcher* view_dispatcher);
/* Any thread; waits while the queue (16 events) is full. */
void view_dispatcher_send_custom_event(ViewDispatcher* view_dispatcher, uint32_t event);

/* The id must be free and not a reserved one. */
void view_dispatcher_add_view(ViewDispatcher* view_dispatcher, uint32_t view_id, View* view);
void view_dispatcher_remove_view(ViewDispatcher* view_dispatcher, uint32_t view_id);
/* True when the id is free. */
bool view_dispatcher_check_id(const ViewDispatcher* view_dispatcher, uint32_t view_id);
/* ViewIdNone hides the view port and stops; ViewIdIgnore does nothing. */
void view_dispatcher_switch_to_view(ViewDispatcher* view_dispatcher, uint32_t view_id);

void view_dispatcher_attach_to_gui(ViewDispatcher* view_dispatcher, Gui* gui, ViewDispatcherType type);
void view_dispatcher_send_to_front(ViewDispatcher* view_dispatcher);
void view_dispatcher_send_to_back(ViewDispatcher* view_dispatcher);

#ifdef __cplusplus
}
#endif
