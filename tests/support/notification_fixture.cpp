/*
 * Brings up the notification service on first use, with storage and an input channel in place
 * before its thread starts, then opens its record.
 */
#include "tests/support/notification_fixture.h"

#include "applications/services/input/input.h"
#include "rova/core/pubsub.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"
#include "tests/support/storage_fixture.h"

NotificationApp* notification_test_start() {
    if(!rova_record_exists(RECORD_NOTIFICATION)) {
        storage_test_start();
        if(!rova_record_exists(RECORD_INPUT_EVENTS)) rova_record_create(RECORD_INPUT_EVENTS, rova_pubsub_alloc());
        RovaThread* thread = rova_thread_alloc_service("NotificationSrv", 2048, notification_srv, nullptr);
        rova_thread_start(thread);
    }
    // On the first call this waits until the new thread has published the record.
    return static_cast<NotificationApp*>(rova_record_open(RECORD_NOTIFICATION));
}
