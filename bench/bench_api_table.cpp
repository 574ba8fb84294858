// Resolving every name of the firmware API table: the loader's path (djb2 of
// the name, then the sorted-table search) beside the dynamic linker's dlsym on
// the same names in the same process.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_peer.h"
#include "lib/nimbal_application/api_table/firmware_api.h"

namespace {

// The program is not linked with -rdynamic, so dlsym sees only the C
// library: both sides resolve the table's C library names.
const std::vector<std::string>& common_names() {
    static std::vector<std::string> names;
    if(names.empty()) {
        for(const char* name : {"memcpy", "memset", "memmove", "memcmp", "strlen", "strcmp", "strncmp", "strchr",
                "strrchr", "strstr", "strcpy", "strncpy", "strcasecmp", "strncasecmp", "strtol", "strtoul",
                "strtoull", "strtof", "atoi", "snprintf", "sscanf", "rand", "srand", "random", "memchr", "strspn",
                "strcspn", "strcasestr", "roundf", "powf", "scalbnf"}) {
            ElfApiAddress address = 0;
            if(dlsym(RTLD_DEFAULT, name) &&
                firmware_api_interface->resolver_callback(firmware_api_interface, elf_symbolname_hash(name), &address)) {
                names.emplace_back(name);
            }
        }
    }
    return names;
}

void BM_ResolveNames(benchmark::State& state) {
    const std::vector<std::string>& names = common_names();
    bench::PeerPair pair;
    for(auto _ : state) {
        state.SetIterationTime(pair.round(
            [&] {
                for(const std::string& name : names) {
                    ElfApiAddress address = 0;
                    firmware_api_interface->resolver_callback(
                        firmware_api_interface, elf_symbolname_hash(name.c_str()), &address);
                    benchmark::DoNotOptimize(address);
                }
            },
            [&] {
                for(const std::string& name : names) benchmark::DoNotOptimize(dlsym(RTLD_DEFAULT, name.c_str()));
            }));
    }
    pair.report(state, "dlsym", double(names.size()));
    state.counters["names"] = double(names.size());
}

// Every hash of the table, as a package's fast relocations ask, beside a
// standard hash map holding the same entries.
void BM_ResolveWholeTableByHash(benchmark::State& state) {
    std::unordered_map<uint32_t, ElfApiAddress> map;
    for(size_t i = 0; i < elf_api_table_count; i++) map.emplace(elf_api_table[i].hash, elf_api_table[i].address);
    bench::PeerPair pair;
    for(auto _ : state) {
        state.SetIterationTime(pair.round(
            [&] {
                for(size_t i = 0; i < elf_api_table_count; i++) {
                    ElfApiAddress address = 0;
                    firmware_api_interface->resolver_callback(firmware_api_interface, elf_api_table[i].hash, &address);
                    benchmark::DoNotOptimize(address);
                }
            },
            [&] {
                for(size_t i = 0; i < elf_api_table_count; i++) benchmark::DoNotOptimize(map.find(elf_api_table[i].hash));
            }));
    }
    pair.report(state, "unordered_map", double(elf_api_table_count));
}

BENCHMARK(BM_ResolveNames)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ResolveWholeTableByHash)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
