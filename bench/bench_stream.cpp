/**
 * Text reading through the stream layer beside a plain C++ std::getline loop
 * over the same host file, pass by pass in the same run:
 * - a 200-key key-value file read key by key (in file order) through a
 *   buffered file stream, against getline + splitting at ": " + stoul;
 * - line reading of a 4 MiB text file through a buffered file stream,
 *   against getline.
 * "x_getline" is the getline time over the stream time (above 1: faster than
 * getline). The kernel runs on real time; every firmware pass is timed inside
 * a task, so the request round trips through the storage service count.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "lib/nimbal_format/nimbal_format.h"
#include "tests/support/storage_start.h"

namespace {

using bench::Clock;

constexpr int kKeys = 200;
constexpr size_t kTextSize = 4U * 1024U * 1024U;
constexpr const char kKeysPath[] = "/ext/keys.txt";
constexpr const char kTextPath[] = "/ext/text.txt";

Storage* g_storage = nullptr;

std::string host(const char* card_path) {
    return (storage_test::card_dir() / (card_path + 5)).string();
}

std::string key_name(int i) {
    char name[16];
    snprintf(name, sizeof(name), "Key%03d", i);
    return name;
}

uint32_t key_value(int i) {
    return (uint32_t)i * 2654435761U;
}

void setup() {
    static bool done = false;
    if(done) return;
    done = true;
    bench::boot_real_time();
    g_storage = storage_test::start();
    std::string keys = "Filetype: Bench keys\nVersion: 1\n";
    for(int i = 0; i < kKeys; i++) keys += key_name(i) + ": " + std::to_string(key_value(i)) + "\n";
    storage_test::write_host(host(kKeysPath), keys);
    // Lines of 1 to 119 characters, some with CR LF ends.
    std::string text;
    uint32_t x = 1;
    while(text.size() < kTextSize) {
        x = x * 1103515245U + 12345U;
        text.append(1 + (x >> 16) % 119, (char)('a' + (x >> 8) % 26));
        text += (x & 0x10) ? "\r\n" : "\n";
    }
    text.resize(kTextSize);
    storage_test::write_host(host(kTextPath), text);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t g_sink = 0; // keeps the work observable

double keys_stream_pass() {
    double seconds = 0;
    kernel_test_run([&] {
        auto start = Clock::now();
        NimbalFormat* format = nimbal_format_buffered_file_alloc(g_storage);
        if(!nimbal_format_buffered_file_open_existing(format, kKeysPath)) abort();
        RovaString* filetype = rova_string_alloc();
        uint32_t version = 0;
        if(!nimbal_format_read_header(format, filetype, &version)) abort();
        for(int i = 0; i < kKeys; i++) {
            uint32_t value = 0;
            if(!nimbal_format_read_uint32(format, key_name(i).c_str(), &value, 1) || value != key_value(i)) abort();
            g_sink += value;
        }
        rova_string_free(filetype);
        nimbal_format_free(format);
        seconds = seconds_since(start);
    });
    return seconds;
}

double keys_getline_pass() {
    auto start = Clock::now();
    std::ifstream in(host(kKeysPath));
    std::string line;
    int found = 0;
    while(std::getline(in, line)) {
        size_t colon = line.find(": ");
        if(colon == std::string::npos || line.compare(0, 3, "Key") != 0) continue;
        uint32_t value = (uint32_t)std::stoul(line.substr(colon + 2));
        if(line.substr(0, colon) != key_name(found) || value != key_value(found)) abort();
        g_sink += value;
        found++;
    }
    if(found != kKeys) abort();
    return seconds_since(start);
}

size_t g_lines = 0;

double lines_stream_pass() {
    double seconds = 0;
    kernel_test_run([&] {
        auto start = Clock::now();
        Stream* stream = buffered_file_stream_alloc(g_storage);
        if(!buffered_file_stream_open(stream, kTextPath, FSAM_READ, FSOM_OPEN_EXISTING)) abort();
        RovaString* line = rova_string_alloc();
        size_t lines = 0;
        while(stream_read_line(stream, line)) {
            lines++;
            g_sink += rova_string_size(line);
        }
        rova_string_free(line);
        stream_free(stream);
        seconds = seconds_since(start);
        if(g_lines && lines != g_lines) abort();
        g_lines = lines;
    });
    return seconds;
}

double lines_getline_pass() {
    auto start = Clock::now();
    std::ifstream in(host(kTextPath));
    std::string line;
    size_t lines = 0;
    while(std::getline(in, line)) {
        lines++;
        g_sink += line.size();
    }
    if(g_lines && lines != g_lines) abort();
    g_lines = lines;
    return seconds_since(start);
}

// Both readers see the same page cache and machine load: one pass each per iteration.
void compare(benchmark::State& state, double (*own_pass)(), double (*peer_pass)(), const char* unit, double items) {
    setup();
    double own = 0, peer = 0;
    for(auto _ : state) {
        peer += peer_pass();
        double seconds = own_pass();
        own += seconds;
        state.SetIterationTime(seconds);
    }
    const double n = (double)state.iterations();
    state.counters[std::string(unit) + "_us"] = own / n / items * 1e6;
    state.counters[std::string("getline_") + unit + "_us"] = peer / n / items * 1e6;
    state.counters["x_getline"] = peer / own;
    benchmark::DoNotOptimize(g_sink);
}

void BM_KeyValueRead200Keys(benchmark::State& state) {
    compare(state, keys_stream_pass, keys_getline_pass, "key", kKeys);
}

void BM_BufferedLineRead4MiB(benchmark::State& state) {
    compare(state, lines_stream_pass, lines_getline_pass, "MiB", (double)kTextSize / (1024.0 * 1024.0));
}

BENCHMARK(BM_KeyValueRead200Keys)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedLineRead4MiB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
