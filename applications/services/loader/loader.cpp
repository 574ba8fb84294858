/*
 * Runs applications one at a time from a single service thread, which alone changes the record of
 * what is running. Public calls pack a request into a LoaderMessage and put it in a one-slot
 * queue; handle() carries it out and releases the sender if it waits. A start tries the
 * compiled-in tables, then the Apps browser, then a package file. When the application's thread
 * stops, a message leads to on_app_closed(), which releases its resources and starts the next
 * queued launch. Threads that must not wait use a separate list under handoff_mutex, read after
 * each handled message.
 */
#include "applications/services/loader/loader.h"

#include <string.h>

#include "applications/services/loader/loader_i.h"
#include "applications/services/loader/loader_package.h"
#include "applications/services/storage/storage.h"
#include "hal/rova_hal_debug.h"
#include "hal/rova_hal_power.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "rova/nimbal.h"

#define TAG "Loader"

namespace {

// Stands in app.thread while the loader is locked: "something runs" stays one test.
RovaThread* const kLockMarker = reinterpret_cast<RovaThread*>(uintptr_t{0xDEADBEEF});

// Threads the loader may itself wait on while it starts something: a
// start from them is handed over instead of waited for.
constexpr const char* kNoWaitAppids[] = {"gui", "desktop"};

// The marker is no real thread, so code that signals app.thread, joins it or reads its name needs
// this test. A plain null test only tells whether a start may go ahead.
bool is_running(const Loader* loader) {
    return loader->app.thread && loader->app.thread != kLockMarker;
}

// ---- calls: a message per call, a lock when the caller waits -----------------------------------

void send(Loader* loader, LoaderMessage* message) {
    // Waits without limit for the slot, so callers have no failure to handle; wake_for_handoff()
    // is the variant that does not wait.
    rova_check(rova_message_queue_put(loader->queue, message, RovaWaitForever) == RovaStatusOk);
}

// The lock is created closed and travels in the message; answer() opens it once handle() is done.
// Until then the caller's stack frame stays alive, which is what lets a message carry plain
// pointers to its strings and result variables.
void send_and_wait(Loader* loader, LoaderMessage* message) {
    // Set before send(), since the loader may handle the message at once.
    message->api_lock = api_lock_alloc_locked();
    send(loader, message);
    api_lock_wait_unlock_and_free(message->api_lock);
}

// Messages are zeroed before they are filled, so one sent without waiting has a null api_lock and
// nobody to release. For a waiting one this must be the last use of the message: the sender may
// then return and its result variables are gone.
void answer(const LoaderMessage& message) {
    if(message.api_lock) api_lock_unlock(message.api_lock);
}

// The loader thread would wait for itself, as it alone empties the queue. Other threads are told
// apart by appid, and one without an appid may wait.
bool caller_must_not_wait(const Loader* loader) {
    const RovaThreadId self = rova_thread_get_current_id();
    if(self == loader->thread_id) return true;
    const char* appid = rova_thread_get_appid(self);
    if(!appid) return false;
    for(const char* id : kNoWaitAppids) {
        if(strcmp(appid, id) == 0) return true;
    }
    return false;
}

// Duplicates the strings so that the record outlives the caller's buffers. Whoever holds the
// record must end it with record_free() or pass it to a queue. Null args stay null.
LoaderDeferredLaunchRecord record_copy(const char* name, const char* args, LoaderDeferredLaunchFlag flags) {
    return {rova_strdup(name), args ? rova_strdup(args) : nullptr, flags};
}

// Clearing the record afterwards leaves no stale pointers behind in a queue slot or local
// variable.
void record_free(LoaderDeferredLaunchRecord* record) {
    rova_free(record->name_or_path);
    rova_free(record->args);
    *record = {};
}

// False when full; the record is then still the caller's.
bool launch_queue_push(LoaderLaunchQueue* queue, const LoaderDeferredLaunchRecord& record) {
    if(queue->item_cnt >= LOADER_LAUNCH_QUEUE_SIZE) return false;
    // From here the queue owns the record's strings; after a true result the caller must not free
    // them.
    queue->items[queue->item_cnt++] = record;
    return true;
}

// Takes the oldest record and passes its strings to the caller. The early return on an empty queue
// also keeps item_cnt - 1 from turning into a huge size.
bool launch_queue_pop(LoaderLaunchQueue* queue, LoaderDeferredLaunchRecord* record) {
    if(queue->item_cnt == 0) return false;
    *record = queue->items[0];
    // With three records, two move down to slots 0 and 1, the count becomes 2 and slot 2 is
    // cleared, so no string is referred to twice.
    memmove(&queue->items[0], &queue->items[1], (queue->item_cnt - 1) * sizeof(queue->items[0]));
    queue->item_cnt--;
    queue->items[queue->item_cnt] = {};
    return true;
}

void launch_queue_clear(LoaderLaunchQueue* queue) {
    for(size_t i = 0; i < queue->item_cnt; i++) record_free(&queue->items[i]);
    queue->item_cnt = 0;
}

// The loader's queue holds one message, so a sender may wait for the one
// before it; a thread the loader may be waiting on must not. Its start goes
// to a list of its own and the loader is woken if there is room; otherwise
// the loader reads the list after the message in hand.
void wake_for_handoff(Loader* loader) {
    LoaderMessage message = {};
    message.type = LoaderMessageTypeHandoff;
    rova_message_queue_put(loader->queue, &message, 0);
}

// The mutex covers only the push: strings are copied before it and the loader is woken after it.
// The record must be in the list before the wake-up, or the loader could find the list empty and
// go back to waiting. The Gui flag is set because the caller has returned by the time the start is
// tried, so a failure can only be shown.
void hand_over_start(Loader* loader, const char* name, const char* args) {
    LoaderDeferredLaunchRecord record = record_copy(name, args, LoaderDeferredLaunchFlagGui);
    rova_check(rova_mutex_acquire(loader->handoff_mutex, RovaWaitForever) == RovaStatusOk);
    const bool queued = launch_queue_push(&loader->handoff, record);
    rova_check(rova_mutex_release(loader->handoff_mutex) == RovaStatusOk);
    // On a full list the copy still belongs to this function, which has to free it.
    if(!queued) {
        ROVA_LOG_E(TAG, "Too many starts waiting, %s dropped", name);
        record_free(&record);
        return;
    }
    wake_for_handoff(loader);
}

// A flag is enough where a start needs a list: several requests made before the loader reads it
// open one menu.
void hand_over_menu(Loader* loader) {
    rova_check(rova_mutex_acquire(loader->handoff_mutex, RovaWaitForever) == RovaStatusOk);
    loader->handoff_menu = true;
    rova_check(rova_mutex_release(loader->handoff_mutex) == RovaStatusOk);
    wake_for_handoff(loader);
}

// ---- events ------------------------------------------------------------------------------------

void publish(Loader* loader, LoaderEventType type) {
    LoaderEvent event = {static_cast<uint8_t>(type)};
    rova_pubsub_publish(loader->pubsub, &event);
}

// Both a running application and the lock keep app.thread set and so hold the event back. After a
// start refused because something runs, it therefore comes only when that application has ended
// and the launch queue is used up.
void emit_queue_empty(Loader* loader) {
    if(loader->app.thread) return;
    ROVA_LOG_I(TAG, "Launch queue empty");
    publish(loader, LoaderEventTypeNoMoreAppsInQueue);
}

// ---- starting ----------------------------------------------------------------------------------

struct StartResult {
    LoaderStatus status;
    LoaderStatusError error;
};

// One reporting step for every failure: the caller's text and the log line.
StartResult report(LoaderStatus status, LoaderStatusError error, RovaString* error_message, const char* format, ...)
    ROVA_PRINTF(4, 5);
// The format and its arguments are used only for a failure; a success gets a fixed text. Without
// error_message the log line has just the status number, since the text is formatted in the
// caller's string.
StartResult report(LoaderStatus status, LoaderStatusError error, RovaString* error_message, const char* format, ...) {
    if(status != LoaderStatusOk) {
        va_list args;
        va_start(args, format);
        if(error_message) {
            rova_string_vprintf(error_message, format, args);
            ROVA_LOG_E(TAG, "Status [%d]: %s", status, rova_string_get_cstr(error_message));
        } else {
            ROVA_LOG_E(TAG, "Status [%d]", status);
        }
        va_end(args);
    } else if(error_message) {
        rova_string_set_str(error_message, "App started");
    }
    return {status, error};
}

// Moves the end of an application over to the loader thread, where on_app_closed() can join and
// free it. The context is the loader, set by start_app_thread().
void on_thread_state(RovaThread* thread, RovaThreadState state, void* context) {
    (void)thread;
    if(state != RovaThreadStateStopped) return;
    // In the thread reaper, once the application ended: nobody waits.
    loader_post(static_cast<Loader*>(context), LoaderMessageTypeAppClosed);
}

// Last step shared by internal and package starts. app.thread must already be set and not yet
// started.
void start_app_thread(Loader* loader, NimbalInternalApplicationFlag flags) {
    RovaThread* thread = loader->app.thread;
    // Read at each start, so a changed setting applies from the next application on.
    if(rova_hal_rtc_get_heap_track_mode() != RovaHalRtcHeapTrackModeNone) {
        rova_thread_enable_heap_trace(thread);
    } else {
        rova_thread_disable_heap_trace(thread);
    }
    if(!(flags & NimbalInternalApplicationFlagInsomniaSafe)) {
        rova_hal_power_insomnia_enter();
        // Remembers that insomnia was entered, so on_app_closed() leaves it once, and only for
        // applications that took it.
        loader->app.insomniac = true;
    }
    // Context before callback, and both before the start: an application that ends at once still
    // reaches on_thread_state() with a valid loader.
    rova_thread_set_state_context(thread, loader);
    rova_thread_set_state_callback(thread, on_thread_state);
    rova_thread_start(thread);
}

// Searches settings, system and debug applications in that order; the first exact match of name or
// appid wins, and case counts. Entries need both strings, as they go straight to strcmp(). The
// result points into the table and is not to be freed.
const NimbalInternalApplication* find_internal(const char* name) {
    struct Table {
        const NimbalInternalApplication* apps;
        size_t count;
    };
    const NimbalApplicationTables* apps = nimbal_get_application_tables();
    const Table tables[] = {
        {apps->settings_apps, apps->settings_apps_count},
        {apps->system_apps, apps->system_apps_count},
        {apps->debug_apps, apps->debug_apps_count},
    };
    for(const Table& table : tables) {
        for(size_t i = 0; i < table.count; i++) {
            const NimbalInternalApplication& app = table.apps[i];
            if(strcmp(name, app.name) == 0 || strcmp(name, app.appid) == 0) return &app;
        }
    }
    return nullptr;
}

StartResult start_internal(Loader* loader, const NimbalInternalApplication* app, const char* args,
                           RovaString* error_message) {
    ROVA_LOG_I(TAG, "Starting %s", app->name);
    // The thread gets this copy, as the caller's text may be gone while the application runs;
    // on_app_closed() frees it after the join. Null or empty args leave app.args null, and the
    // application then gets null.
    if(args && args[0]) loader->app.args = rova_strdup(args);
    RovaThread* thread =
        rova_thread_alloc_ex(app->name, static_cast<uint32_t>(app->stack_size), app->app, loader->app.args);
    rova_thread_set_appid(thread, app->appid);
    loader->app.thread = thread;
    start_app_thread(loader, app->flags);
    return report(LoaderStatusOk, LoaderStatusErrorUnknown, error_message, "App started");
}

// Maps a listed external application's name to its package path. Anything else comes back
// unchanged, so a path passes through and an unknown name is then looked up as a file.
const char* external_path(const char* name) {
    const NimbalApplicationTables* apps = nimbal_get_application_tables();
    for(size_t i = 0; i < apps->external_apps_count; i++) {
        if(strcmp(name, apps->external_apps[i].name) == 0) return apps->external_apps[i].path;
    }
    return name;
}

// loader_package_start() gets the address of app.nap, which on_app_closed() later tests and frees.
// On failure app.thread stays null, so a next start is not refused.
StartResult start_package(Loader* loader, Storage* storage, const char* path, const char* args,
                          RovaString* error_message) {
    RovaStringOwner text;
    LoaderPackageResult result = loader_package_start(storage, path, args, &loader->app.nap, text.get());
    if(result.status != LoaderStatusOk) {
        publish(loader, LoaderEventTypeApplicationLoadFailed);
        return report(result.status, result.error, error_message, "%s", text.cstr());
    }
    loader->app.thread = result.thread;
    // The stop comes when the package's thread exists but has not started, so breakpoints can be
    // set before the application's first instruction.
    if(rova_hal_debug_is_gdb_session_active()) {
        ROVA_LOG_W(TAG, "Triggering BP for debugger");
        rova_hal_debug_breakpoint();
    }
    start_app_thread(loader, NimbalInternalApplicationFlagDefault);
    return report(LoaderStatusOk, LoaderStatusErrorUnknown, error_message, "App started");
}

// Must run on the loader thread, as it changes app without a lock. BeforeLoad goes out ahead of
// the checks, so subscribers also see it for starts that are then refused. On success
// app.launch_path is set; on failure it keeps its value.
StartResult do_start_by_name(Loader* loader, const char* name, const char* args, RovaString* error_message) {
    if(error_message) rova_string_set_str(error_message, "App started");
    publish(loader, LoaderEventTypeApplicationBeforeLoad);

    // Tested first because the next branch reads the name of app.thread, which needs a real
    // thread.
    if(loader->app.thread == kLockMarker) {
        return report(LoaderStatusErrorAppStarted, LoaderStatusErrorUnknown, error_message, "Loader is locked");
    }
    if(loader->app.thread) {
        return report(LoaderStatusErrorAppStarted, LoaderStatusErrorUnknown, error_message,
                      "Loader is locked, please close the \"%s\" first",
                      rova_thread_get_name(rova_thread_get_id(loader->app.thread)));
    }

    StartResult result;
    const char* launch_path = name;
    // Compiled-in applications come first, so an external one listed under the same name is not
    // reached by that name.
    if(const NimbalInternalApplication* app = find_internal(name)) {
        result = start_internal(loader, app, args, error_message);
    } else if(strcmp(name, "Apps") == 0) {
        // The browser has its own thread and does not take app.thread, so the loader can start
        // what is chosen in it. If it is already open, the request succeeds without a second one.
        if(!loader->loader_applications) loader->loader_applications = loader_applications_alloc(loader);
        result = report(LoaderStatusOk, LoaderStatusErrorUnknown, error_message, "App started");
    } else {
        launch_path = external_path(name);
        // Opened here, not at start: the storage may come up long after the loader.
        RovaRecordHold<Storage> storage(RECORD_STORAGE);
        // A missing file is told apart from a package that fails to load: it gives UnknownApp and
        // no LoadFailed event, which start_package() publishes once loading was tried.
        if(!storage_file_exists(storage.get(), launch_path)) {
            return report(LoaderStatusErrorUnknownApp, LoaderStatusErrorUnknown, error_message,
                          "Application \"%s\" not found", launch_path);
        }
        result = start_package(loader, storage.get(), launch_path, args, error_message);
    }
    if(result.status == LoaderStatusOk) {
        // The string can still be there when the last start was "Apps": that sets it, but no
        // application end follows to free it.
        if(loader->app.launch_path) {
            rova_string_set_str(loader->app.launch_path, launch_path);
        } else {
            loader->app.launch_path = rova_string_alloc_set_str(launch_path);
        }
    }
    return result;
}

// ---- application end and deferred launches ---------------------------------------------------

// The loading view over everything while queued launches start.
class LoadingShown {
public:
    // Tied to a scope so that the view goes away on each way out of run_launches(). Owns neither
    // the holder nor the view.
    explicit LoadingShown(Loader* loader)
        : loader_(loader) {
        view_holder_set_view(loader_->view_holder, loading_get_view(loader_->loading));
        view_holder_send_to_front(loader_->view_holder);
    }
    ~LoadingShown() {
        view_holder_set_view(loader_->view_holder, nullptr);
    }
    // A copy's destructor would take the view away while the first object still needs it.
    LoadingShown(const LoadingShown&) = delete;
    LoadingShown& operator=(const LoadingShown&) = delete;

private:
    Loader* loader_;
};

// Starts the oldest queued launch, and those after it until one starts.
void run_launches(Loader* loader) {
    LoaderDeferredLaunchRecord record;
    // With nothing queued the event goes out without the loading view being put up.
    if(!launch_queue_pop(&loader->launch_queue, &record)) {
        emit_queue_empty(loader);
        return;
    }
    LoadingShown loading(loader);
    // With A, B and C queued and A failing, A's error is shown if its flag asks for it, B starts
    // and the function returns; C stays queued until B has ended. The queue-empty event follows
    // only when the queue runs out without a start.
    for(;;) {
        ROVA_LOG_I(TAG, "Deferred launch: %s", record.name_or_path);
        RovaStringOwner text;
        const StartResult result = do_start_by_name(loader, record.name_or_path, record.args, text.get());
        if(result.status == LoaderStatusOk) {
            record_free(&record);
            return;
        }
        if(record.flags & LoaderDeferredLaunchFlagGui) {
            loader_show_gui_error({static_cast<uint8_t>(result.status), static_cast<uint8_t>(result.error)},
                                  record.name_or_path, text.get());
        }
        // Freed only after the dialog call, which takes the name from it; the same variable then
        // receives the next record.
        record_free(&record);
        if(!launch_queue_pop(&loader->launch_queue, &record)) break;
    }
    emit_queue_empty(loader);
}

// Starts handed over by threads that must not wait join the launch queue:
// they start now when nothing runs, else after the running application.
void show_menu(Loader* loader) {
    // An open menu is left as it is; the pointer goes back to null once MenuClosed has been
    // handled.
    if(!loader->loader_menu) loader->loader_menu = loader_menu_alloc(loader);
}

// The mutex is held only to take the flag and to pop one record at a time, so a thread handing
// something over is not held up while a menu opens or an application loads.
void take_handed_over_starts(Loader* loader) {
    rova_check(rova_mutex_acquire(loader->handoff_mutex, RovaWaitForever) == RovaStatusOk);
    const bool menu = loader->handoff_menu;
    loader->handoff_menu = false;
    rova_check(rova_mutex_release(loader->handoff_mutex) == RovaStatusOk);
    if(menu) show_menu(loader);
    bool queued = false;
    for(;;) {
        LoaderDeferredLaunchRecord record;
        rova_check(rova_mutex_acquire(loader->handoff_mutex, RovaWaitForever) == RovaStatusOk);
        const bool popped = launch_queue_pop(&loader->handoff, &record);
        rova_check(rova_mutex_release(loader->handoff_mutex) == RovaStatusOk);
        if(!popped) break;
        // app.thread changes only on this thread, so the lock cannot be released between this test
        // and the refusal.
        if(loader->app.thread == kLockMarker) {
            // Refused with its reason in the log, as any start while locked.
            do_start_by_name(loader, record.name_or_path, record.args, nullptr);
            record_free(&record);
        } else if(launch_queue_push(&loader->launch_queue, record)) {
            queued = true;
        } else {
            ROVA_LOG_E(TAG, "Launch queue full, %s dropped", record.name_or_path);
            record_free(&record);
        }
    }
    // Called once, after the whole list has been moved. Records already in the launch queue are
    // older and go first. If an application runs, on_app_closed() starts them later.
    if(queued && !loader->app.thread) run_launches(loader);
}

// The order matters. The join comes before args, package or thread are freed, as the application
// may use them until it ends. app.thread must be null before run_launches(), or the next start
// would be refused.
void on_app_closed(Loader* loader) {
    RovaThread* thread = loader->app.thread;
    rova_check(is_running(loader));
    rova_thread_join(thread);
    ROVA_LOG_I(TAG, "App returned: %li", static_cast<long>(rova_thread_get_return_code(thread)));
    rova_free(loader->app.args);
    loader->app.args = nullptr;
    if(loader->app.insomniac) {
        rova_hal_power_insomnia_exit();
        loader->app.insomniac = false;
    }
    // Only a thread allocated by start_internal() is freed here directly; for a package,
    // loader_package_free() is the one release call.
    if(loader->app.nap) {
        loader_package_free(loader->app.nap);
        loader->app.nap = nullptr;
    } else {
        rova_thread_free(thread);
    }
    loader->app.thread = nullptr;
    if(loader->app.launch_path) rova_string_free(loader->app.launch_path);
    loader->app.launch_path = nullptr;
    ROVA_LOG_I(TAG, "Application stopped. Free heap: %zu", memmgr_get_free_heap());
    // Sent after app has been reset and before the next launch, so subscribers see Stopped ahead
    // of that launch's BeforeLoad.
    publish(loader, LoaderEventTypeApplicationStopped);
    run_launches(loader);
}

// ---- the loader thread -------------------------------------------------------------------------

void handle(Loader* loader, LoaderMessage& message) {
    // One message is finished before the next is taken, so no case needs a lock for app or
    // launch_queue. A case must end with break, not return, or a waiting sender would never be
    // released by answer().
    switch(message.type) {
    case LoaderMessageTypeStartByName: {
        const StartResult result =
            do_start_by_name(loader, message.start.name, message.start.args, message.start.error_message);
        message.status_value->value = static_cast<uint8_t>(result.status);
        message.status_value->error = static_cast<uint8_t>(result.error);
        // A failed start has no application end to bring the event, so it is sent from here.
        if(result.status != LoaderStatusOk) emit_queue_empty(loader);
        break;
    }
    case LoaderMessageTypeAppClosed:
        on_app_closed(loader);
        break;
    case LoaderMessageTypeShowMenu:
        show_menu(loader);
        break;
    case LoaderMessageTypeMenuClosed:
        loader_menu_free(loader->loader_menu);
        loader->loader_menu = nullptr;
        break;
    case LoaderMessageTypeApplicationsClosed:
        // The free joins the browser's thread, so it has to happen here and not on that thread.
        loader_applications_free(loader->loader_applications);
        loader->loader_applications = nullptr;
        break;
    case LoaderMessageTypeLock:
        *message.bool_value = !loader->app.thread;
        // The answer is taken before the marker is stored, so it tells whether this caller got the
        // lock. A second request finds the marker, gets false and changes nothing.
        if(!loader->app.thread) loader->app.thread = kLockMarker;
        break;
    case LoaderMessageTypeUnlock:
        // Without this check an unlock out of turn would make the loader forget a running
        // application.
        rova_check(loader->app.thread == kLockMarker);
        loader->app.thread = nullptr;
        break;
    case LoaderMessageTypeIsLocked:
        *message.bool_value = loader->app.thread != nullptr;
        break;
    case LoaderMessageTypeStartByNameDetachedWithGuiError: {
        // The sender did not wait, so the record holds copies of the strings; they are freed below
        // after their last use in the dialog call.
        LoaderDeferredLaunchRecord& record = message.defer_start;
        RovaStringOwner text;
        const StartResult result = do_start_by_name(loader, record.name_or_path, record.args, text.get());
        loader_show_gui_error({static_cast<uint8_t>(result.status), static_cast<uint8_t>(result.error)},
                              record.name_or_path, text.get());
        if(result.status != LoaderStatusOk) emit_queue_empty(loader);
        record_free(&record);
        break;
    }
    // is_running() comes first in the expression, so neither null nor the lock marker reaches
    // rova_thread_signal().
    case LoaderMessageTypeSignal:
        *message.bool_value =
            is_running(loader) && rova_thread_signal(loader->app.thread, message.signal.signal, message.signal.arg);
        break;
    case LoaderMessageTypeGetApplicationName:
        *message.bool_value = is_running(loader);
        if(*message.bool_value) {
            rova_string_set_str(message.application_name, rova_thread_get_name(rova_thread_get_id(loader->app.thread)));
        }
        break;
    case LoaderMessageTypeGetApplicationLaunchPath:
        *message.bool_value = is_running(loader);
        // A running application has a launch path, because do_start_by_name() stores it before the
        // loader takes another message.
        if(*message.bool_value) rova_string_set(message.application_name, loader->app.launch_path);
        break;
    case LoaderMessageTypeEnqueueLaunch:
        // Nothing is started here; the record waits for the next run_launches(). On success the
        // queue owns the strings, otherwise they are freed at once.
        if(!launch_queue_push(&loader->launch_queue, message.defer_start)) {
            ROVA_LOG_E(TAG, "Launch queue full, %s dropped", message.defer_start.name_or_path);
            record_free(&message.defer_start);
        }
        break;
    case LoaderMessageTypeClearLaunchQueue:
        launch_queue_clear(&loader->launch_queue);
        break;
    // The message only brings the loop round to take_handed_over_starts().
    case LoaderMessageTypeHandoff:
        break;
    }
    answer(message);
}

// Must be called on the loader thread, whose id it records for caller_must_not_wait(). The zeroed
// memory is the starting state: nothing running, no menu or browser, both queues empty.
Loader* loader_alloc() {
    Loader* loader = static_cast<Loader*>(rova_calloc(1, sizeof(Loader)));
    loader->pubsub = rova_pubsub_alloc();
    loader->queue = rova_message_queue_alloc(1, sizeof(LoaderMessage));
    loader->handoff_mutex = rova_mutex_alloc(RovaMutexTypeNormal);
    loader->thread_id = rova_thread_get_current_id();
    loader->gui = static_cast<Gui*>(rova_record_open(RECORD_GUI));
    loader->view_holder = view_holder_alloc();
    loader->loading = loading_alloc();
    view_holder_attach_to_gui(loader->view_holder, loader->gui);
    return loader;
}

} // namespace

// ---- public calls --------------------------------------------------------------------------------

extern "C" {

LoaderStatus loader_start(Loader* loader, const char* name, const char* args, RovaString* error_message) {
    rova_check(loader && name);
    if(caller_must_not_wait(loader)) {
        hand_over_start(loader, name, args);
        if(error_message) rova_string_set_str(error_message, "App start queued");
        return LoaderStatusOk;
    }
    LoaderMessageLoaderStatusResult result = {};
    LoaderMessage message = {};
    message.type = LoaderMessageTypeStartByName;
    message.start = {name, args, error_message};
    message.status_value = &result;
    send_and_wait(loader, &message);
    return static_cast<LoaderStatus>(result.value);
}

// Sends the same message as loader_start(), with a text of its own for the dialog. The dialog call
// is made on the calling thread after the answer, so it does not hold up the loader.
LoaderStatus loader_start_with_gui_error(Loader* loader, const char* name, const char* args) {
    rova_check(loader && name);
    if(caller_must_not_wait(loader)) {
        hand_over_start(loader, name, args);
        return LoaderStatusOk;
    }
    RovaStringOwner text;
    LoaderMessageLoaderStatusResult result = {};
    LoaderMessage message = {};
    message.type = LoaderMessageTypeStartByName;
    message.start = {name, args, text.get()};
    message.status_value = &result;
    send_and_wait(loader, &message);
    loader_show_gui_error(result, name, text.get());
    return static_cast<LoaderStatus>(result.value);
}

void loader_start_detached_with_gui_error(Loader* loader, const char* name, const char* args) {
    rova_check(loader && name);
    if(caller_must_not_wait(loader)) {
        hand_over_start(loader, name, args);
        return;
    }
    LoaderMessage message = {};
    message.type = LoaderMessageTypeStartByNameDetachedWithGuiError;
    message.defer_start = record_copy(name, args, LoaderDeferredLaunchFlagGui);
    send(loader, &message);
}

bool loader_lock(Loader* loader) {
    rova_check(loader);
    bool result = false;
    LoaderMessage message = {};
    message.type = LoaderMessageTypeLock;
    message.bool_value = &result;
    send_and_wait(loader, &message);
    return result;
}

// There is no answer to fetch, so this may return shortly before the loader is really unlocked.
void loader_unlock(Loader* loader) {
    rova_check(loader);
    LoaderMessage message = {};
    message.type = LoaderMessageTypeUnlock;
    send(loader, &message);
}

// The answer is a snapshot: another thread may start or lock something before the caller acts on
// it. To keep applications from starting, hold loader_lock().
bool loader_is_locked(Loader* loader) {
    rova_check(loader);
    bool result = false;
    LoaderMessage message = {};
    message.type = LoaderMessageTypeIsLocked;
    message.bool_value = &result;
    send_and_wait(loader, &message);
    return result;
}

void loader_show_menu(Loader* loader) {
    rova_check(loader);
    if(caller_must_not_wait(loader)) {
        hand_over_menu(loader);
        return;
    }
    LoaderMessage message = {};
    message.type = LoaderMessageTypeShowMenu;
    send(loader, &message);
}

RovaPubSub* loader_get_pubsub(Loader* loader) {
    rova_check(loader);
    // Read without a message, as the channel is made in loader_alloc() and not replaced
    // afterwards.
    return loader->pubsub;
}

bool loader_signal(Loader* loader, uint32_t signal, void* arg) {
    rova_check(loader);
    bool result = false;
    LoaderMessage message = {};
    message.type = LoaderMessageTypeSignal;
    message.signal = {signal, arg};
    message.bool_value = &result;
    send_and_wait(loader, &message);
    return result;
}

// The loader thread writes out while this one waits; when the result is false, out is left
// unchanged.
static bool get_string(Loader* loader, LoaderMessageType type, RovaString* out) {
    rova_check(loader && out);
    bool result = false;
    LoaderMessage message = {};
    message.type = type;
    message.application_name = out;
    message.bool_value = &result;
    send_and_wait(loader, &message);
    return result;
}

bool loader_get_application_name(Loader* loader, RovaString* name) {
    return get_string(loader, LoaderMessageTypeGetApplicationName, name);
}

bool loader_get_application_launch_path(Loader* loader, RovaString* path) {
    return get_string(loader, LoaderMessageTypeGetApplicationLaunchPath, path);
}

// Waits although there is no result, so the record has been queued or dropped on return and an
// application can end right afterwards with its follow-up in place.
void loader_enqueue_launch(Loader* loader, const char* name, const char* args, LoaderDeferredLaunchFlag flags) {
    rova_check(loader && name);
    LoaderMessage message = {};
    message.type = LoaderMessageTypeEnqueueLaunch;
    message.defer_start = record_copy(name, args, flags);
    send_and_wait(loader, &message);
}

// Clears only launch_queue; starts still in the handoff list are not touched.
void loader_clear_launch_queue(Loader* loader) {
    rova_check(loader);
    LoaderMessage message = {};
    message.type = LoaderMessageTypeClearLaunchQueue;
    send_and_wait(loader, &message);
}

} // extern "C"

// For messages without data or answer. It must not be called on the loader thread, where nobody
// would be left to empty a full slot.
void loader_post(Loader* loader, LoaderMessageType type) {
    LoaderMessage message = {};
    message.type = type;
    send(loader, &message);
}

extern "C" {

int32_t loader_srv(void* p) {
    (void)p;
    rova_hal_debug_service_hook("LoaderSrv");
    Loader* loader = loader_alloc();
    // Created only once the loader is complete, since other threads can open the record and send
    // messages from then on.
    rova_record_create(RECORD_LOADER, loader);

    const NimbalApplicationTables* apps = nimbal_get_application_tables();
    ROVA_LOG_I(TAG, "Executing system start hooks");
    // Hooks run on the loader thread before its loop, so a call that waits for an answer would
    // never return. Starts are handed over instead: with two of them, the first wake-up fills the
    // slot and the second finds it full, but both records are read after that one message.
    for(size_t i = 0; i < apps->on_system_start_count; i++) apps->on_system_start[i]();

    const char* autorun = apps->autorun_app_name;
    if(rova_hal_rtc_get_boot_mode() == RovaHalRtcBootModeNormal && autorun && autorun[0]) {
        ROVA_LOG_I(TAG, "Starting autorun app: %s", autorun);
        // Called directly, as this is already the loader thread. A failure reaches only the log.
        // Starts handed over by the hooks come after this one.
        do_start_by_name(loader, autorun, nullptr, nullptr);
    }

    for(;;) {
        LoaderMessage message;
        // A failed get leaves no message to handle, so it must not go on to handle().
        if(rova_message_queue_get(loader->queue, &message, RovaWaitForever) != RovaStatusOk) continue;
        handle(loader, message);
        take_handed_over_starts(loader);
    }
}

} // extern "C"
