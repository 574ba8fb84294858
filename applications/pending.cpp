// Placeholders for services, applications and hooks whose subsystems are not
// built yet. A placeholder service publishes a stand-in record, announces
// itself through the debug hook and blocks for ever; each subsystem replaces
// its entry.

#include "applications/applications.h"
#include "applications/entries.h"
#include "applications/services/cli/cli_vcp.h"
#include "applications/services/gui/demo/gui_demo.h"
#include "applications/services/gui/demo/module_gallery.h"
#include "applications/services/gui/gui.h"
#include "applications/services/input/input.h"
#include "applications/services/loader/loader.h"
#include "hal/rova_hal_debug.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/message_queue.h"
#include "rova/core/mutex.h"
#include "rova/core/check.h"
#include "rova/core/pubsub.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"

#include <stdio.h>
#include <string.h>

namespace {

[[noreturn]] void block_for_ever() {
    for(;;) {
        rova_thread_flags_wait(0x7FFFFFFFU, RovaFlagWaitAll, RovaWaitForever);
    }
}

// The record each placeholder publishes, so that opening it anywhere waits
// and then returns, as it will with the real service.
struct PlaceholderRecord {
    const char* thread_name;
    const char* record_name;
};

constexpr PlaceholderRecord kPlaceholderRecords[] = {
    {"BtSrv", "bt"},
    {"DesktopSrv", "desktop"},
};

// Stands in for the service object; nothing may use it beyond the pointer.
struct PlaceholderObject {
    const char* record_name;
};

void publish_placeholder_record(const char* thread_name) {
    if(!thread_name) return;
    for(const PlaceholderRecord& entry : kPlaceholderRecords) {
        if(strcmp(entry.thread_name, thread_name) != 0) continue;
        PlaceholderObject* object = static_cast<PlaceholderObject*>(rova_malloc(sizeof(PlaceholderObject)));
        object->record_name = entry.record_name;
        rova_record_create(entry.record_name, object);
        return;
    }
}

int32_t pending_service() {
    const char* name = rova_thread_get_name(rova_thread_get_current_id());
    publish_placeholder_record(name);
    rova_hal_debug_service_hook(name);
    block_for_ever();
}

int32_t pending_application(const char* name) {
    ROVA_LOG_W("Loader", "%s is not available in this build", name);
    return 0;
}

} // namespace

#define PENDING_SERVICE(entry) \
    int32_t entry(void* p) {   \
        (void)p;               \
        return pending_service(); \
    }
#define PENDING_APP(entry)                 \
    int32_t entry(void* p) {               \
        (void)p;                           \
        return pending_application(#entry); \
    }
#define PENDING_HOOK(entry) \
    void entry(void) {      \
    }

extern "C" {

PENDING_SERVICE(bt_srv)
} // extern "C"

// Until the desktop exists, its placeholder shows the start-up picture in a
// desktop-layer view port, with the last crash and the last button event, so
// that the keys can be seen to arrive.
namespace {

struct StartupPicture {
    RovaMutex* mutex;
    RovaMessageQueue* events;
    char crash[64];
    char last_key[32];
};

void startup_picture_draw(Canvas* canvas, void* context) {
    StartupPicture* picture = static_cast<StartupPicture*>(context);
    rova_check(rova_mutex_acquire(picture->mutex, RovaWaitForever) == RovaStatusOk);
    canvas_draw_rframe(canvas, 0, 0, 128, 64, 3);
    canvas_set_font(canvas, FontPrimary);
    if(picture->crash[0]) {
        canvas_draw_str_aligned(canvas, 64, 24, AlignCenter, AlignBottom, "Nimbal crashed");
        canvas_set_font(canvas, FontSecondary);
        canvas_draw_str_aligned(canvas, 64, 36, AlignCenter, AlignBottom, picture->crash);
    } else {
        canvas_draw_str_aligned(canvas, 64, 24, AlignCenter, AlignBottom, "Nimbal");
        canvas_set_font(canvas, FontSecondary);
        canvas_draw_str_aligned(canvas, 64, 36, AlignCenter, AlignBottom, "Hold OK for the demo");
    }
    canvas_draw_str_aligned(canvas, 64, 56, AlignCenter, AlignBottom, picture->last_key);
    rova_check(rova_mutex_release(picture->mutex) == RovaStatusOk);
}

// GUI thread: only queues; a full queue drops the event rather than stall the GUI.
void startup_picture_input(InputEvent* event, void* context) {
    rova_message_queue_put(static_cast<StartupPicture*>(context)->events, event, 0);
}

// One application at a time; a finished one is reaped before the next starts.
RovaThread* start_app(RovaThread* app, const char* name, uint32_t stack, RovaThreadCallback entry) {
    if(app) {
        if(rova_thread_get_state(app) != RovaThreadStateStopped) return app;
        rova_thread_join(app);
        rova_thread_free(app);
    }
    app = rova_thread_alloc_ex(name, stack, entry, nullptr);
    rova_thread_start(app);
    return app;
}

} // namespace

extern "C" {

int32_t desktop_srv(void* p) {
    (void)p;
    publish_placeholder_record("DesktopSrv");
    rova_hal_debug_service_hook("DesktopSrv");
    // The desktop switches the USB serial port on at start.
    cli_vcp_enable(static_cast<CliVcp*>(rova_record_open(RECORD_CLI_VCP)));

    StartupPicture* picture = static_cast<StartupPicture*>(rova_calloc(1, sizeof(StartupPicture)));
    picture->mutex = rova_mutex_alloc(RovaMutexTypeNormal);
    picture->events = rova_message_queue_alloc(8, sizeof(InputEvent));
    const char* fault = rova_hal_rtc_get_fault_text();
    if(fault) {
        ROVA_LOG_W("DesktopSrv", "Nimbal crashed and was rebooted: %s", fault);
        snprintf(picture->crash, sizeof(picture->crash), "%s", fault);
        rova_hal_rtc_set_fault_data(0);
    }

    ViewPort* view_port = view_port_alloc();
    view_port_draw_callback_set(view_port, startup_picture_draw, picture);
    view_port_input_callback_set(view_port, startup_picture_input, picture);
    Gui* gui = static_cast<Gui*>(rova_record_open(RECORD_GUI));
    gui_add_view_port(gui, view_port, GuiLayerDesktop);

    Loader* loader = static_cast<Loader*>(rova_record_open(RECORD_LOADER));
    RovaThread* app = nullptr;
    for(;;) {
        InputEvent event;
        if(rova_message_queue_get(picture->events, &event, RovaWaitForever) != RovaStatusOk) continue;
        ROVA_LOG_D("DesktopSrv", "Input %s %s", input_get_key_name(event.key), input_get_type_name(event.type));
        // A long OK opens the GUI demo, a long Up the module gallery; a short
        // OK the main menu, as the desktop will.
        if(event.key == InputKeyOk && event.type == InputTypeLong) app = start_app(app, "GuiDemo", 2048, gui_demo_app);
        if(event.key == InputKeyUp && event.type == InputTypeLong) {
            app = start_app(app, "ModuleGallery", 4096, module_gallery_app);
        }
        if(event.key == InputKeyOk && event.type == InputTypeShort) loader_show_menu(loader);
        rova_check(rova_mutex_acquire(picture->mutex, RovaWaitForever) == RovaStatusOk);
        snprintf(picture->last_key, sizeof(picture->last_key), "%s %s", input_get_key_name(event.key),
                 input_get_type_name(event.type));
        rova_check(rova_mutex_release(picture->mutex) == RovaStatusOk);
        view_port_update(view_port);
    }
}

PENDING_APP(js_app)
PENDING_APP(updater_srv)
PENDING_APP(bt_settings_app)
PENDING_APP(notification_settings_app)
PENDING_APP(storage_settings_app)
PENDING_APP(power_settings_app)
PENDING_APP(desktop_settings_app)
PENDING_APP(passport_app)
PENDING_APP(system_settings_app)
PENDING_APP(expansion_settings_app)
PENDING_APP(clock_settings)
PENDING_APP(about_settings_app)
PENDING_APP(archive_app)

PENDING_HOOK(crypto_on_system_start)
PENDING_HOOK(bt_on_system_start)
PENDING_HOOK(updater_on_system_start)
PENDING_HOOK(expansion_on_system_start)
PENDING_HOOK(js_app_on_system_start)
PENDING_HOOK(clock_settings_start)

} // extern "C"
