/**
 * Small host-side helpers shared by tests: sample data and shell commands.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// A test whose independent peer (PACKAGE) is missing: under CI (NIMBAL_CI set,
// as .ci/run does) it fails naming the package; elsewhere it skips and says why.
#define NIMBAL_REQUIRE_PEER(present, package)                                                    \
    do {                                                                                        \
        if(!(present)) {                                                                        \
            if(std::getenv("NIMBAL_CI")) FAIL() << "test peer missing: install " package;      \
            GTEST_SKIP() << "test peer missing: " package " (under NIMBAL_CI=1 this fails)";  \
        }                                                                                       \
    } while(0)

namespace test_util {

// Deterministic pseudo-random bytes.
inline std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for(uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

// Runs a shell command and gives back its standard output.
inline std::string run_command(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if(!pipe) return {};
    std::string output;
    char buffer[4096];
    size_t count;
    while((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, count);
    pclose(pipe);
    return output;
}

} // namespace test_util
