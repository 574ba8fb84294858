// The storage service thread: owns the backends, serves the request queue
// and, when the queue has been idle for a tick, looks at the card.

#include "applications/services/gui/gui.h"
#include "applications/services/storage/storage_ext.h"
#include "applications/services/storage/storage_i.h"
#include "assets_icons.h"
#include "hal/rova_hal_debug.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"

#define TAG "Storage"

namespace {

Storage* storage_app_alloc() {
    Storage* app = static_cast<Storage*>(rova_calloc(1, sizeof(Storage)));
    app->message_queue = rova_message_queue_alloc(STORAGE_QUEUE_SIZE, sizeof(StorageMessage));
    app->pubsub = rova_pubsub_alloc();
    // Every backend starts as not ready and without a tick, and storage_ext_init then sets up the
    // card's slot. storage_tick skips a slot whose tick is still null.
    for(auto& storage : app->storage) {
        storage.fs_api = nullptr;
        storage.api.tick = nullptr;
        storage.data = nullptr;
        storage.status = StorageStatusNotReady;
        storage.files = nullptr;
        storage_data_timestamp(&storage);
    }
    storage_ext_init(&app->storage[ST_EXT]);
    app->sd_gui.view_port = nullptr;
    // A card that is past "not ready" here counts as already shown, so the first tick publishes no
    // mount event for it.
    app->sd_gui.enabled = app->storage[ST_EXT].status != StorageStatusNotReady;
    app->sd_gui.shown = app->storage[ST_EXT].status;
    return app;
}

// GUI thread: the card's state as the status bar shows it.
void sd_icon_draw(Canvas* canvas, void* context) {
    const Storage* app = static_cast<const Storage*>(context);
    // The storage thread writes this value in sd_icon_follow while the GUI thread reads it here,
    // hence the atomic access. Relaxed order is enough because no other data depends on it.
    const StorageStatus status = __atomic_load_n(&app->sd_gui.shown, __ATOMIC_RELAXED);
    if(status == StorageStatusNotReady) return;
    canvas_draw_icon(canvas, 0, 0, status == StorageStatusOK ? &I_SDcardMounted_11x8 : &I_SDcardFail_11x8);
}

void sd_icon_add(Storage* app) {
    ViewPort* view_port = view_port_alloc();
    view_port_set_width(view_port, (uint8_t)icon_get_width(&I_SDcardMounted_11x8));
    view_port_draw_callback_set(view_port, sd_icon_draw, app);
    view_port_enabled_set(view_port, app->sd_gui.enabled);
    // The GUI record stays open, as the view port is used for as long as the service loop runs.
    gui_add_view_port(static_cast<Gui*>(rova_record_open(RECORD_GUI)), view_port, GuiLayerStatusBarLeft);
    app->sd_gui.view_port = view_port;
}

// Changes the flag and the view port together; storage_tick reads the flag as the state it last
// announced.
void sd_icon_show(Storage* app, bool enabled) {
    app->sd_gui.enabled = enabled;
    view_port_enabled_set(app->sd_gui.view_port, enabled);
}

// A status change within "shown" (mounted to failed) redraws the icon too.
void sd_icon_follow(Storage* app) {
    const StorageStatus status = app->storage[ST_EXT].status;
    if(__atomic_load_n(&app->sd_gui.shown, __ATOMIC_RELAXED) == status) return;
    // Stored before the update is requested, so the redraw finds the new status.
    __atomic_store_n(&app->sd_gui.shown, status, __ATOMIC_RELAXED);
    view_port_update(app->sd_gui.view_port);
}

void publish(Storage* app, StorageEventType type) {
    // The event lives on this stack frame, so a subscriber that needs it later has to copy it.
    StorageEvent event = {type};
    rova_pubsub_publish(app->pubsub, &event);
}

} // namespace

extern "C" {

// The backends tick first, so the icon and the events below work with the status they have just
// set.
void storage_tick(Storage* app) {
    for(auto& storage : app->storage) {
        if(storage.api.tick) storage.api.tick(&storage);
    }
    sd_icon_follow(app);
    StorageStatus status = app->storage[ST_EXT].status;
    if(status == StorageStatusNotReady) {
        // The enabled flag makes each event fire once per change: not ready, OK, OK, not ready
        // gives one mount and one unmount. A change from mounted to failed only redraws the icon.
        if(app->sd_gui.enabled) {
            sd_icon_show(app, false);
            ROVA_LOG_I(TAG, "SD card unmount");
            publish(app, StorageEventTypeCardUnmount);
        }
    } else if(!app->sd_gui.enabled) {
        sd_icon_show(app, true);
        if(status == StorageStatusOK) {
            ROVA_LOG_I(TAG, "SD card mount");
            publish(app, StorageEventTypeCardMount);
        } else {
            ROVA_LOG_I(TAG, "SD card mount error");
            publish(app, StorageEventTypeCardMountError);
        }
    }
}

int32_t storage_srv(void* p) {
    (void)p;
    // The simulator's developer fault injection hooks in at service start.
    rova_hal_debug_service_hook(rova_thread_get_name(rova_thread_get_current_id()));
    Storage* app = storage_app_alloc();
    // The icon comes before the record and the loop: storage_tick uses its view port without a
    // null check, and clients can open the record only once the service is set up.
    sd_icon_add(app);
    rova_record_create(RECORD_STORAGE, app);

    StorageMessage message;
    for(;;) {
        // A tick runs only when no message arrives within STORAGE_TICK_MS, so a steady stream of
        // requests puts the card check off.
        if(rova_message_queue_get(app->message_queue, &message, STORAGE_TICK_MS) == RovaStatusOk) {
            storage_process_message(app, &message);
        } else {
            storage_tick(app);
        }
    }
    return 0;
}

} // extern "C"
