/**
 * Fuzz targets that go through the storage service to the simulated card:
 * the service starts with the first input, and the card is a host folder the
 * target may fill and inspect directly. The log stays quiet: error lines for
 * every bad file would cost more than the input itself.
 */
#pragma once

#include <string>

#include "applications/services/storage/storage.h"
#include "rova/core/log.h"
#include "targets/host/hal/board.h"
#include "tests/fuzz/fuzz_kernel.h"
#include "tests/support/storage_fixture.h"

namespace fuzz {

// Inside in_task: the storage record.
inline Storage* card() {
    static Storage* storage = [] {
        rova_log_set_level(RovaLogLevelNone);
        return storage_test_start();
    }();
    return storage;
}

// The host folder behind "/ext", and the state folder around it.
inline std::string card_folder() {
    return host_board_config()->sd_dir;
}
inline std::string state_folder() {
    return host_board_config()->state_dir;
}

} // namespace fuzz
