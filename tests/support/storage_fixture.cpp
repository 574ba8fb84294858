#include "tests/support/storage_fixture.h"

#include "rova/core/record.h"
#include "rova/core/thread.h"

Storage* storage_test_start() {
    if(!rova_record_exists(RECORD_STORAGE)) {
        RovaThread* thread = rova_thread_alloc_service("StorageSrv", 3072, storage_srv, nullptr);
        rova_thread_start(thread);
    }
    // Waits until the service has published it.
    return static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
}
