/**
 * The storage service record and its thread-side processing.
 */
#pragma once

#include "applications/services/storage/storage.h"
#include "applications/services/storage/storage_glue.h"
#include "applications/services/storage/storage_message.h"
#include "rova/core/message_queue.h"
#include "rova/core/pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STORAGE_QUEUE_SIZE 8U
#define STORAGE_TICK_MS 1000U

typedef struct ViewPort ViewPort;

typedef struct {
    ViewPort* view_port; /* the status-bar icon, once the GUI shows it */
    bool enabled;
    StorageStatus shown; /* the card status the icon draws (read by the GUI thread) */
} StorageSDGui;

struct Storage {
    RovaMessageQueue* message_queue;
    StorageData storage[STORAGE_COUNT];
    StorageSDGui sd_gui;
    RovaPubSub* pubsub;
};

void storage_tick(Storage* app);
/* Asks the service to swap the staged folder in as "/int" (sd_int_swap). */
FS_Error storage_int_swap_staged(Storage* storage);
void storage_process_message(Storage* app, StorageMessage* message);

#ifdef __cplusplus
}
#endif
