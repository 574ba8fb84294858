// The storage service thread: owns the backends, serves the request queue
// and, when the queue has been idle for a tick, looks at the card.

#include "applications/services/storage/storage_ext.h"
#include "applications/services/storage/storage_i.h"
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
    app->sd_gui.enabled = app->storage[ST_EXT].status != StorageStatusNotReady;
    return app;
}

void publish(Storage* app, StorageEventType type) {
    StorageEvent event = {type};
    rova_pubsub_publish(app->pubsub, &event);
}

} // namespace

extern "C" {

void storage_tick(Storage* app) {
    for(auto& storage : app->storage) {
        if(storage.api.tick) storage.api.tick(&storage);
    }
    StorageStatus status = app->storage[ST_EXT].status;
    if(status == StorageStatusNotReady) {
        if(app->sd_gui.enabled) {
            app->sd_gui.enabled = false;
            ROVA_LOG_I(TAG, "SD card unmount");
            publish(app, StorageEventTypeCardUnmount);
        }
    } else if(!app->sd_gui.enabled) {
        app->sd_gui.enabled = true;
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
    rova_record_create(RECORD_STORAGE, app);

    StorageMessage message;
    for(;;) {
        if(rova_message_queue_get(app->message_queue, &message, STORAGE_TICK_MS) == RovaStatusOk) {
            storage_process_message(app, &message);
        } else {
            storage_tick(app);
        }
    }
    return 0;
}

} // extern "C"
