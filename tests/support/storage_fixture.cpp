#include "tests/support/storage_fixture.h"

#include "applications/services/gui/gui.h"
#include "applications/services/gui/gui_i.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"

Storage* storage_test_start() {
    if(!rova_record_exists(RECORD_STORAGE)) {
        // The service puts its card icon on the status bar: a GUI without
        // its thread takes it and counts the redraw requests.
        if(!rova_record_exists(RECORD_GUI)) rova_record_create(RECORD_GUI, gui_alloc());
        RovaThread* thread = rova_thread_alloc_service("StorageSrv", 3072, storage_srv, nullptr);
        rova_thread_start(thread);
    }
    // Waits until the service has published it.
    return static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
}
