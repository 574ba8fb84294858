// RovaString formatting and appending beside std::string with snprintf.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "rova/core/string.h"

namespace {

// Times the same text work on both string types in neighbouring pairs: formatting a short text,
// formatting a long one, appending formatted lines and pushing single characters. Each benchmark
// creates its string before the timed loop and reuses it, and the building pairs empty it at the
// start of each iteration. Results pass through DoNotOptimize so the compiler cannot drop the
// work.
const char kLongText[] = "a line of text that is clearly longer than the stack scratch used for printing";

void BM_RovaStringPrintfShort(benchmark::State& state) {
    RovaString* string = rova_string_alloc();
    int i = 0;
    for(auto _ : state) {
        benchmark::DoNotOptimize(rova_string_printf(string, "%s:%d", "key", i++));
    }
    rova_string_free(string);
}
BENCHMARK(BM_RovaStringPrintfShort);

void BM_StdStringSnprintfShort(benchmark::State& state) {
    std::string string;
    char scratch[64];
    int i = 0;
    for(auto _ : state) {
        // The scratch cannot overflow: "key:", at most 11 characters of int and the terminator
        // need 16 of its 64 bytes, so n is the full length.
        const int n = snprintf(scratch, sizeof(scratch), "%s:%d", "key", i++);
        string.assign(scratch, static_cast<size_t>(n));
        benchmark::DoNotOptimize(string.data());
    }
}
BENCHMARK(BM_StdStringSnprintfShort);

void BM_RovaStringPrintfLong(benchmark::State& state) {
    RovaString* string = rova_string_alloc();
    int i = 0;
    for(auto _ : state) {
        benchmark::DoNotOptimize(rova_string_printf(string, "%s %d %s", kLongText, i++, kLongText));
    }
    rova_string_free(string);
}
BENCHMARK(BM_RovaStringPrintfLong);

void BM_StdStringSnprintfLong(benchmark::State& state) {
    std::string string;
    int i = 0;
    for(auto _ : state) {
        // Measures only; i must not advance here, or the second call could print a longer number
        // than was measured, as when 9 becomes 10. With i = 0 this gives 78 + 1 + 1 + 1 + 78 =
        // 159.
        const int n = snprintf(nullptr, 0, "%s %d %s", kLongText, i, kLongText);
        string.resize(static_cast<size_t>(n));
        // The extra byte is for snprintf's terminator, which lands on the string's own. Passing
        // size() alone would cut off the last character.
        snprintf(string.data(), string.size() + 1, "%s %d %s", kLongText, i++, kLongText);
        benchmark::DoNotOptimize(string.data());
    }
}
BENCHMARK(BM_StdStringSnprintfLong);

// Building a multi-line report of state.range(0) lines.
void BM_RovaStringCatPrintf(benchmark::State& state) {
    RovaString* string = rova_string_alloc();
    for(auto _ : state) {
        rova_string_reset(string);
        for(int64_t line = 0; line < state.range(0); line++) {
            rova_string_cat_printf(string, "%-8s %6ld\r\n", "item", static_cast<long>(line));
        }
        benchmark::DoNotOptimize(rova_string_get_cstr(string));
    }
    rova_string_free(string);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RovaStringCatPrintf)->Arg(16)->Arg(256);

void BM_StdStringAppendSnprintf(benchmark::State& state) {
    std::string string;
    char scratch[64];
    for(auto _ : state) {
        // Swapping with a temporary gives up the old buffer, where clear() would keep its
        // capacity, so each iteration pays for growth again.
        std::string().swap(string);
        for(int64_t line = 0; line < state.range(0); line++) {
            // A line here is 8 + 1 + 6 + 2 = 17 bytes, so 256 lines build 4352 bytes.
            const int n = snprintf(scratch, sizeof(scratch), "%-8s %6ld\r\n", "item", static_cast<long>(line));
            string.append(scratch, static_cast<size_t>(n));
        }
        benchmark::DoNotOptimize(string.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdStringAppendSnprintf)->Arg(16)->Arg(256);

void BM_RovaStringPushBack(benchmark::State& state) {
    RovaString* string = rova_string_alloc();
    for(auto _ : state) {
        rova_string_reset(string);
        for(int64_t i = 0; i < state.range(0); i++) rova_string_push_back(string, 'x');
        benchmark::DoNotOptimize(rova_string_get_cstr(string));
    }
    rova_string_free(string);
    // One push is one byte, so this reports bytes per second.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RovaStringPushBack)->Arg(7)->Arg(1024);

void BM_StdStringPushBack(benchmark::State& state) {
    std::string string;
    for(auto _ : state) {
        std::string().swap(string);
        for(int64_t i = 0; i < state.range(0); i++) string.push_back('x');
        benchmark::DoNotOptimize(string.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdStringPushBack)->Arg(7)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
