/**
 * Loader service ("LoaderSrv", record "loader"): starts applications one at
 * a time, by name (the compiled-in tables) or by the path of a package on the
 * card, in a thread of their own; frees them when they end and starts the
 * next queued launch. It can be locked so that nothing starts, forwards
 * signals to the running application and publishes LoaderEvent messages.
 *
 * Every call posts a message to the loader thread; the calls with a result
 * wait for it. From the GUI, desktop or loader thread a start is handed over
 * without waiting (see loader_start), since the loader may need those threads
 * while it starts something.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "rova/core/pubsub.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOADER "loader"

typedef struct Loader Loader;

typedef enum {
    LoaderStatusOk = 0,
    LoaderStatusErrorAppStarted = 1, /* something runs or the loader is locked */
    LoaderStatusErrorUnknownApp = 2,
    LoaderStatusErrorInternal = 3,
} LoaderStatus;

/* Detail of LoaderStatusErrorInternal. */
typedef enum {
    LoaderStatusErrorUnknown = 0,
    LoaderStatusErrorInvalidFile = 1,
    LoaderStatusErrorInvalidManifest = 2,
    LoaderStatusErrorMissingImports = 3,
    LoaderStatusErrorHWMismatch = 4,
    LoaderStatusErrorOutdatedApp = 5,
    LoaderStatusErrorOutOfMemory = 6,
    LoaderStatusErrorOutdatedFirmware = 7,
} LoaderStatusError;

typedef enum {
    LoaderEventTypeApplicationBeforeLoad = 0,
    LoaderEventTypeApplicationLoadFailed = 1,
    LoaderEventTypeApplicationStopped = 2,
    LoaderEventTypeNoMoreAppsInQueue = 3,
} LoaderEventType;

typedef struct {
    uint8_t type; /* LoaderEventType */
} LoaderEvent;

typedef enum {
    LoaderDeferredLaunchFlagNone = 0,
    LoaderDeferredLaunchFlagGui = 2, /* show the error dialog when the start fails */
} LoaderDeferredLaunchFlag;

/* Starts `name` (a table entry's name or appid, "Apps", or a package path)
 * with `args` (may be null); `error_message` (may be null) gets a text for
 * the result. Waits for the result, except when called from the GUI, desktop
 * or loader thread: then the start is handed to the loader, which reports a
 * failure by the error dialog, and the answer is LoaderStatusOk with the text
 * "App start queued". */
LoaderStatus loader_start(Loader* loader, const char* name, const char* args, RovaString* error_message);

/* loader_start, then the error dialog for a failed start. */
LoaderStatus loader_start_with_gui_error(Loader* loader, const char* name, const char* args);

/* Returns at once; the loader starts it and shows the error dialog itself. */
void loader_start_detached_with_gui_error(Loader* loader, const char* name, const char* args);

/* Succeeds only when nothing runs. */
bool loader_lock(Loader* loader);
/* The loader must be locked. */
void loader_unlock(Loader* loader);
/* True while locked and while an application runs. */
bool loader_is_locked(Loader* loader);

/* Opens the main menu unless it is open (no wait; from the GUI, desktop or
 * loader thread it is handed over like a start). */
void loader_show_menu(Loader* loader);

/* The channel of LoaderEvent messages, published from the loader thread. */
RovaPubSub* loader_get_pubsub(Loader* loader);

/* False when nothing runs, when locked, or when the application ignores it. */
bool loader_signal(Loader* loader, uint32_t signal, void* arg);

/* The running application's thread name / launch path; false when none runs. */
bool loader_get_application_name(Loader* loader, RovaString* name);
bool loader_get_application_launch_path(Loader* loader, RovaString* path);

/* Queues a launch for after the running application ends (4 at most; a full
 * queue drops the newest with an error log). */
void loader_enqueue_launch(Loader* loader, const char* name, const char* args, LoaderDeferredLaunchFlag flags);
void loader_clear_launch_queue(Loader* loader);

/* Body of "LoaderSrv". */
int32_t loader_srv(void* p);

#ifdef __cplusplus
}
#endif
