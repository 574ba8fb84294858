/**
 * Backup and restore of a 10 MiB "/int" tree of mixed files through the
 * storage service beside GNU tar `cf` then `xf` of the same tree, and
 * unpacking a ".ths" archive beside `tar xzf` of the same content, alternated
 * round by round in the same run. "ratio" is peer time over ours (above 1:
 * we are faster). The kernel runs on real time.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "applications/services/storage/storage.h"
#include "bench/bench_peer.h"
#include "bench/bench_support.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/storage_start.h"
#include "tests/support/ths_encode.h"

namespace {

namespace fs = std::filesystem;

// Plants a repeatable file tree once, packs it with the host's tar and as a compressed archive of
// our own, then times two comparisons on it. Setup must come first in each benchmark, since it
// starts the storage service, creates the archives and sets the tree size that the rates are
// computed from. Each iteration hands our work and the shell command to one PeerPair round and
// reports only our seconds as the iteration time. Any failed step aborts the run, so a broken
// round never yields a figure.
constexpr size_t kTreeBytes = 10U * 1024U * 1024U;

Storage* g_storage = nullptr;
size_t g_tree_bytes = 0;

fs::path card() {
    return storage_test::card_dir();
}

void must(int status) {
    // system() gives nonzero both when the command fails and when no shell could be started.
    if(status != 0) abort();
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Settings-sized files, text-like logs and random blobs in nested folders.
void plant_tree(const fs::path& root) {
    // A fixed seed makes sizes and contents the same on every run, so figures stay comparable.
    std::mt19937 random(19);
    fs::remove_all(root);
    size_t total = 0;
    // The last file may carry the total past kTreeBytes, so the real sum is kept for the rates.
    for(int n = 0; total < kTreeBytes; n++) {
        // 8 and 3 share no factor, so the files spread over all 24 folders; n = 10 goes to d2/s1.
        const fs::path folder = root / ("d" + std::to_string(n % 8)) / ("s" + std::to_string(n % 3));
        fs::create_directories(folder);
        // The multiple-of-5 test wins over the odd one: n = 5 gets 200000 to 499999 bytes, n = 3
        // gets 0 to 2047 (an empty file is possible) and n = 2 gets 4096 to 34095.
        size_t size = n % 5 == 0 ? 200000 + random() % 300000 : n % 2 ? random() % 2048 : 4096 + random() % 30000;
        std::vector<uint8_t> bytes(size);
        for(size_t i = 0; i < size; i++)
            bytes[i] = n % 3 == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>("key: value\n"[i % 11]);
        write_file(folder / ("f" + std::to_string(n) + ".bin"), bytes);
        total += size;
    }
    g_tree_bytes = total;
}

void setup() {
    // Both benchmarks call this, but the kernel must boot and the tree be planted only once.
    static bool done = false;
    if(done) return;
    done = true;
    bench::boot_real_time();
    g_storage = storage_test::start();
    plant_tree(card() / ".int");
    // The same content as a ".ths" and as a ".tar.gz".
    must(system(("tar --format=ustar -C '" + (card() / ".int").string() + "' -cf '" + (card() / "plain.tar").string() +
                 "' . && tar -C '" + (card() / ".int").string() + "' -czf '" + (card() / "same.tar.gz").string() + "' .")
                    .c_str()));
    std::ifstream in(card() / "plain.tar", std::ios::binary);
    // Stream buffer iterators copy raw bytes; formatted extraction would skip whitespace and
    // damage the archive.
    const std::vector<uint8_t> plain(std::istreambuf_iterator<char>(in), {});
    std::vector<uint8_t> ths;
    // The result is written to disk right after, so this relies on kernel_test_run returning only
    // once the task has finished.
    kernel_test_run([&] { ths = ths_encode(plain, 13, 6); });
    write_file(card() / "same.ths", ths);
}

void BM_BackupRestore(benchmark::State& state) {
    setup();
    bench::PeerPair pair;
    const std::string tree = (card() / ".int").string();
    const std::string peer_tar = (card() / "peer.tar").string();
    const std::string peer_out = (card() / "peer_out").string();
    for(auto _ : state) {
        const double seconds = pair.round(
            [] {
                kernel_test_run([] {
                    // Backup and restore share one timed round, so our time is their sum.
                    if(storage_int_backup(g_storage, EXT_PATH("backup.tar")) != FSE_OK) abort();
                    if(storage_int_restore(g_storage, EXT_PATH("backup.tar"), nullptr) != FSE_OK) abort();
                });
            },
            [&] {
                // The && chain stops at the first failure and passes its status to must.
                must(system(("rm -rf '" + peer_out + "' && mkdir '" + peer_out + "' && tar -C '" + tree + "' -cf '" +
                             peer_tar + "' . && tar -C '" + peer_out + "' -xf '" + peer_tar + "'")
                                .c_str()));
            });
        state.SetIterationTime(seconds);
    }
    // The tree is counted once per round, though it is both packed and unpacked.
    pair.report(state, "gnu_tar", static_cast<double>(g_tree_bytes));
}

void BM_UnpackThs(benchmark::State& state) {
    setup();
    bench::PeerPair pair;
    const std::string ours_out = (card() / "ths_out").string();
    const std::string peer_out = (card() / "tgz_out").string();
    const std::string tgz = (card() / "same.tar.gz").string();
    for(auto _ : state) {
        // Emptied before the round starts, so clearing our folder stays out of the measured time
        // and each unpack creates its files anew.
        must(system(("rm -rf '" + ours_out + "' && mkdir '" + ours_out + "'").c_str()));
        const double seconds = pair.round(
            [] {
                kernel_test_run([] {
                    TarArchive* archive = tar_archive_alloc(g_storage);
                    // The unpack is tried only if the open succeeded.
                    if(!tar_archive_open(archive, EXT_PATH("same.ths"), TarOpenModeReadHeatshrink) ||
                       !tar_archive_unpack_to(archive, EXT_PATH("ths_out"), nullptr))
                        abort();
                    tar_archive_free(archive);
                });
            },
            [&] {
                must(system(("rm -rf '" + peer_out + "' && mkdir '" + peer_out + "' && tar -C '" + peer_out + "' -xzf '" +
                             tgz + "'")
                                .c_str()));
            });
        state.SetIterationTime(seconds);
    }
    // The rates count unpacked bytes, not archive bytes, so the two compression formats compare on
    // equal terms.
    pair.report(state, "tar_xzf", static_cast<double>(g_tree_bytes));
}

// Manual time makes the library use the seconds given to SetIterationTime; otherwise the peer's
// half of each round would count as ours.
BENCHMARK(BM_BackupRestore)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackThs)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
