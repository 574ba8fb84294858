/**
 * Loader internals: the record, its messages and the front ends' entry
 * points. Everything here runs in, or talks to, the loader thread.
 */
#pragma once

#include "applications/services/gui/gui.h"
#include "applications/services/gui/modules/loading.h"
#include "applications/services/gui/view_holder.h"
#include "applications/services/loader/loader.h"
#include "rova/core/api_lock.h"
#include "rova/core/message_queue.h"
#include "rova/core/mutex.h"
#include "rova/core/thread.h"

typedef struct Storage Storage;
typedef struct LoaderMenu LoaderMenu;
typedef struct LoaderApplications LoaderApplications;
typedef struct NimbalApplication NimbalApplication;

#define LOADER_LAUNCH_QUEUE_SIZE 4U

typedef struct {
    char* name_or_path;
    char* args; /* or null */
    LoaderDeferredLaunchFlag flags;
} LoaderDeferredLaunchRecord;

typedef struct {
    LoaderDeferredLaunchRecord items[LOADER_LAUNCH_QUEUE_SIZE];
    size_t item_cnt;
} LoaderLaunchQueue;

typedef struct {
    RovaString* launch_path; /* or null while idle */
    char* args; /* or null */
    RovaThread* thread; /* null, the application's thread or the lock marker */
    bool insomniac;
    NimbalApplication* nap; /* or null for built-in applications */
} LoaderAppData;

struct Loader {
    RovaPubSub* pubsub;
    RovaMessageQueue* queue;
    LoaderMenu* loader_menu;
    LoaderApplications* loader_applications;
    LoaderAppData app;
    LoaderLaunchQueue launch_queue;
    Gui* gui;
    ViewHolder* view_holder;
    Loading* loading;
    RovaThreadId thread_id;
    // Starts handed over by threads that must not wait for the loader.
    RovaMutex* handoff_mutex;
    LoaderLaunchQueue handoff;
    bool handoff_menu;
};

typedef enum {
    LoaderMessageTypeStartByName = 0,
    LoaderMessageTypeAppClosed = 1,
    LoaderMessageTypeShowMenu = 2,
    LoaderMessageTypeMenuClosed = 3,
    LoaderMessageTypeApplicationsClosed = 4,
    LoaderMessageTypeLock = 5,
    LoaderMessageTypeUnlock = 6,
    LoaderMessageTypeIsLocked = 7,
    LoaderMessageTypeStartByNameDetachedWithGuiError = 8,
    LoaderMessageTypeSignal = 9,
    LoaderMessageTypeGetApplicationName = 10,
    LoaderMessageTypeGetApplicationLaunchPath = 11,
    LoaderMessageTypeEnqueueLaunch = 12,
    LoaderMessageTypeClearLaunchQueue = 13,
    // Wakes the loader for the hand-over list; nobody waits.
    LoaderMessageTypeHandoff = 14,
} LoaderMessageType;

typedef struct {
    uint8_t value; /* LoaderStatus */
    uint8_t error; /* LoaderStatusError */
} LoaderMessageLoaderStatusResult;

typedef struct {
    const char* name;
    const char* args;
    RovaString* error_message;
} LoaderMessageStartByName;

typedef struct {
    uint32_t signal;
    void* arg;
} LoaderMessageSignal;

typedef struct {
    RovaApiLock api_lock; /* null when nobody waits */
    LoaderMessageType type;
    union {
        LoaderMessageStartByName start;
        LoaderDeferredLaunchRecord defer_start;
        LoaderMessageSignal signal;
        RovaString* application_name;
    };
    union {
        LoaderMessageLoaderStatusResult* status_value;
        bool* bool_value;
    };
} LoaderMessage;

/* Posts a message nobody waits for (the front ends' closing note). */
void loader_post(Loader* loader, LoaderMessageType type);

/* Error dialog for a start result (nothing for Ok and AppStarted). Blocks
 * the calling thread until the user answers. */
void loader_show_gui_error(LoaderMessageLoaderStatusResult status, const char* name, RovaString* error_message);

/* Main menu thread "LoaderMenu"; it sends MenuClosed when it ends. */
LoaderMenu* loader_menu_alloc(Loader* loader);
void loader_menu_free(LoaderMenu* menu);

/* Package browser thread "LoaderApplications"; it sends ApplicationsClosed when it ends. */
LoaderApplications* loader_applications_alloc(Loader* loader);
void loader_applications_free(LoaderApplications* applications);
