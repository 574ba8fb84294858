/**
 * Test support: the storage service on the simulated card, started once per
 * test process, and host-side access to the card folder.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "applications/services/storage/storage.h"
#include "targets/host/hal/board.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/storage_fixture.h"

namespace storage_test {

// Boots the kernel if needed and the storage service once; answers its record.
inline Storage* start() {
    static Storage* storage = nullptr;
    if(!storage) {
        kernel_test_run([] { storage = storage_test_start(); });
    }
    return storage;
}

inline std::filesystem::path card_dir() {
    return std::filesystem::path(host_board_config()->sd_dir);
}

// Empties the card folder.
inline void wipe_card() {
    std::error_code ignored;
    for(const auto& entry : std::filesystem::directory_iterator(card_dir())) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

inline std::string read_host(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string data(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

inline void write_host(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

} // namespace storage_test
