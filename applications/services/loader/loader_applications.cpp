// The "Apps" browser: packages and scripts under "/ext/apps", named and
// drawn from their manifests, each started through the loader; the browser
// comes back once the started application and its queued launches ended.
#include <string.h>

#include "applications/services/dialogs/dialogs.h"
#include "applications/services/loader/loader_i.h"
#include "applications/services/murlo/murlo.h"
#include "applications/services/storage/storage.h"
#include "assets_icons.h"
#include "lib/nimbal_application/nimbal_application.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"

namespace {

constexpr uint32_t kStackSize = 768;
constexpr uint32_t kFlagQueueEmpty = 1U << 0;
constexpr const char* kAppsFolder = "/ext/apps";

} // namespace

// Made and freed on the loader thread; the browser thread reads only the loader pointer from it.
struct LoaderApplications {
    Loader* loader;
    RovaThread* thread;
};

namespace {

// Browser worker thread: a name and 10×10 picture for each listed file.
bool load_item(RovaString* path, void* context, uint8_t** icon, RovaString* item_name) {
    Storage* storage = static_cast<Storage*>(context);
    if(rova_string_end_withi_str(path, ".nap")) {
        return nimbal_application_load_name_and_icon(path, storage, icon, item_name);
    }
    // Scripts keep their file name; their picture is the script icon's raw frame.
    const uint8_t* frame = icon_get_frame_data(&I_js_script_10px, 0);
    // For a 10 by 10 picture this is 1 + ((10 + 7) / 8) * 10 = 21: one leading byte, then two
    // bytes for each row.
    const size_t size = 1 + ((icon_get_width(&I_js_script_10px) + 7U) / 8U) * icon_get_height(&I_js_script_10px);
    // Only a frame whose first byte is 0 is copied as it stands, and never more than 32 bytes.
    if(frame[0] != 0 || size > 32) return false;
    memcpy(*icon, frame, size);
    return true;
}

// The context is the browser thread's id. ApplicationStopped would be too early a sign, since a
// queued launch may follow it.
void on_loader_event(const void* message, void* context) {
    const LoaderEvent* event = static_cast<const LoaderEvent*>(message);
    if(event->type == LoaderEventTypeNoMoreAppsInQueue) rova_thread_flags_set(context, kFlagQueueEmpty);
}

// Starts the chosen file; true when it started and the browser should wait.
bool start_file(Loader* loader, const RovaString* path) {
    murlo_deed(MurloDeedPluginStart);
    // A script is started by running "JS Runner" with the script's path as its argument.
    if(rova_string_end_withi_str(path, ".js")) {
        return loader_start_with_gui_error(loader, "JS Runner", rova_string_get_cstr(path)) == LoaderStatusOk;
    }
    return loader_start_with_gui_error(loader, rova_string_get_cstr(path), nullptr) == LoaderStatusOk;
}

int32_t applications_thread(void* context) {
    LoaderApplications* applications = static_cast<LoaderApplications*>(context);
    RovaRecordHold<DialogsApp> dialogs(RECORD_DIALOGS);
    RovaRecordHold<Storage> storage(RECORD_STORAGE);
    RovaRecordHold<Gui> gui(RECORD_GUI);
    Loader* loader = applications->loader;

    ViewHolder* holder = view_holder_alloc();
    Loading* loading = loading_alloc();
    view_holder_attach_to_gui(holder, gui.get());
    view_holder_set_view(holder, loading_get_view(loading));

    // Subscribed before the first choice can be made, so the end of an application started here is
    // not missed.
    RovaPubSubSubscription* subscription =
        rova_pubsub_subscribe(loader_get_pubsub(loader), on_loader_event, rova_thread_get_current_id());
    DialogsFileBrowserOptions options;
    dialog_file_browser_set_basic_options(&options, ".nap|.js", &I_unknown_10px);
    options.base_path = kAppsFolder;
    options.skip_assets = true;
    options.hide_ext = true;
    options.item_loader_callback = load_item;
    options.item_loader_context = storage.get();

    RovaStringOwner path(kAppsFolder);
    // path is both input and output, so the browser gets the last chosen file back when it opens
    // again.
    while(dialog_file_browser_show(dialogs.get(), path.get(), path.get(), &options)) {
        // Cleared before the start, not after it: a short application may end before start_file()
        // returns, and clearing the flag then would leave the wait below without an end.
        rova_thread_flags_clear(kFlagQueueEmpty);
        if(start_file(loader, path.get())) {
            rova_thread_flags_wait(kFlagQueueEmpty, RovaFlagWaitAny, RovaWaitForever);
        }
    }

    // The subscription holds this thread's id, so it must go before the thread ends.
    rova_pubsub_unsubscribe(loader_get_pubsub(loader), subscription);
    // Detached first, as the holder still refers to the loading view freed below.
    view_holder_set_view(holder, nullptr);
    view_holder_free(holder);
    loading_free(loading);
    // Comes last because the loader answers by freeing applications; nothing after this may use
    // it.
    loader_post(loader, LoaderMessageTypeApplicationsClosed);
    return 0;
}

} // namespace

LoaderApplications* loader_applications_alloc(Loader* loader) {
    LoaderApplications* applications = static_cast<LoaderApplications*>(rova_calloc(1, sizeof(LoaderApplications)));
    applications->loader = loader;
    applications->thread = rova_thread_alloc_ex("LoaderApplications", kStackSize, applications_thread, applications);
    // Started last, since the thread reads applications->loader.
    rova_thread_start(applications->thread);
    return applications;
}

// Must not run on the browser's own thread, which would then join itself. The join comes first
// because that thread may still be closing its records.
void loader_applications_free(LoaderApplications* applications) {
    rova_thread_join(applications->thread);
    rova_thread_free(applications->thread);
    rova_free(applications);
}
