/**
 * Loading a package beside the host's dynamic loader, same sources, same run:
 * ours reads the plug-in from the card through the storage service, checks,
 * relocates (firmware symbols through stubs and GOT entries), runs its
 * initialisers and fetches its descriptor; the peer is dlopen (RTLD_NOW) of a
 * shared object of the same source, dlsym and the same call, then dlclose.
 * "ratio" above 1 means ours is faster. Real time; ours is timed in a task.
 */
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "applications/services/storage/storage.h"
#include "bench/bench_peer.h"
#include "bench/bench_support.h"
#include "lib/nimbal_application/nimbal_application.h"
#include "rova/core/log.h"
#include "tests/support/elf_name_resolver.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/storage_start.h"

#ifndef BENCH_PACKAGE_NAL
#error "BENCH_PACKAGE_NAL and BENCH_PACKAGE_SO must name the built package"
#endif

// The firmware symbols both loaders resolve (exported for dlopen).
extern "C" {
__attribute__((visibility("default"))) int fw_counter = 0;
__attribute__((visibility("default"))) int32_t fw_add(int32_t a, int32_t b) {
    return a + b;
}
}

namespace {

const test_util::ElfExport kExports[] = {
    {"fw_add", reinterpret_cast<const void*>(&fw_add)},
    {"fw_counter", &fw_counter},
};

const test_util::ElfNameResolver kResolver = test_util::elf_name_resolver(kExports);
const ElfApiInterface& kApi = kResolver.api;
constexpr const char* kCardPath = "/ext/bench_package.nal";
Storage* g_storage = nullptr;

void setup() {
    static bool done = false;
    if(done) return;
    done = true;
    bench::boot_real_time();
    g_storage = storage_test::start();
    // The load's info line would time the console, not the loader.
    kernel_test_run([] { rova_log_set_level(RovaLogLevelWarn); });
    std::filesystem::copy_file(BENCH_PACKAGE_NAL, storage_test::card_dir() / "bench_package.nal",
                               std::filesystem::copy_options::overwrite_existing);
}

using RunFunction = int (*)(int);

int load_ours() {
    int result = -1;
    NimbalApplication* app = nimbal_application_alloc(g_storage, &kApi);
    if(nimbal_application_preload(app, kCardPath) == NimbalApplicationPreloadStatusSuccess &&
       nimbal_application_map_to_memory(app) == NimbalApplicationLoadStatusSuccess) {
        const NimbalAppPluginDescriptor* d = nimbal_application_plugin_get_descriptor(app);
        result = reinterpret_cast<RunFunction>(const_cast<void*>(d->entry_point))(7);
    }
    nimbal_application_free(app);
    return result;
}

struct Descriptor {
    const char* appid;
    uint32_t ep_api_version;
    const void* entry_point;
};

int load_dlopen() {
    void* handle = dlopen(BENCH_PACKAGE_SO, RTLD_NOW | RTLD_LOCAL);
    if(!handle) return -1;
    auto ep = reinterpret_cast<const Descriptor* (*)()>(dlsym(handle, "plugin_ep"));
    const int result = ep ? reinterpret_cast<RunFunction>(const_cast<void*>(ep()->entry_point))(7) : -1;
    dlclose(handle);
    return result;
}

void BM_LoadPackage(benchmark::State& state) {
    setup();
    bench::PeerPair pair;
    int ours = 0;
    int peer = 0;
    for(auto _ : state) {
        double seconds = 0;
        kernel_test_run([&] { seconds = pair.round([&] { ours = load_ours(); }, [&] { peer = load_dlopen(); }); });
        state.SetIterationTime(seconds);
    }
    if(ours != peer || ours < 0) state.SkipWithError("the two loaders disagree");
    pair.report(state, "dlopen", 1);
    state.counters["ours_us"] = pair.ours / (double)state.iterations() * 1e6;
    state.counters["dlopen_us"] = pair.peer / (double)state.iterations() * 1e6;
}

BENCHMARK(BM_LoadPackage)->UseManualTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
