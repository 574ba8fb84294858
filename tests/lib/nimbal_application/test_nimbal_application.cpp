// Host packages on the simulated card: built by gcc and ld at test build time,
// loaded, relocated against firmware symbols far away, run in their thread;
// manifest checks, missing imports, memory limits, assets, damaged objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "applications/services/storage/storage.h"
#include "lib/nimbal_application/elf/elf_file_i.h"
#include "lib/nimbal_application/nimbal_application.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"
#include "rova/core/string.h"
#include "rova/core/thread.h"
#include "targets/host/hal/board.h"
#include "tests/support/elf_name_resolver.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/storage_fixture.h"

#ifndef HOST_PACKAGE_DIR
#error "HOST_PACKAGE_DIR must name the built packages"
#endif

// The firmware side the packages link against.
namespace {
// The thread the package's firmware call came from.
std::string caller_thread;
} // namespace

extern "C" {
// Shared between the tests and the packages: the package's constructor adds 1 and its destructor
// 100, so the value tells which of them ran and how often.
int fw_counter = 0;
const char fw_greeting[] = "Firmware";
// The extra 1000 shows that the call reached this function and was not some other addition.
// Recording the thread name lets a test check which thread ran the package.
int32_t fw_add(int32_t a, int32_t b) {
    caller_thread = rova_thread_get_name(rova_thread_get_current_id());
    return a + b + 1000;
}
}

// Head of the loader's list of mapped packages, declared here so that tests can look at it
// directly.
extern "C" NimbalApplication* nimbal_application_loaded_app_list;

namespace {

namespace fs = std::filesystem;
using test_util::LogCapture;

// The complete set of names a package can import here; a name missing from this table makes
// mapping fail. The record and storage entries are the real functions, so a package can open files
// on the simulated card.
const test_util::ElfExport kExports[] = {
    {"fw_add", reinterpret_cast<const void*>(&fw_add)},
    {"fw_counter", &fw_counter},
    {"fw_greeting", fw_greeting},
    {"rova_record_open", reinterpret_cast<const void*>(&rova_record_open)},
    {"rova_record_close", reinterpret_cast<const void*>(&rova_record_close)},
    {"storage_file_alloc", reinterpret_cast<const void*>(&storage_file_alloc)},
    {"storage_file_open", reinterpret_cast<const void*>(&storage_file_open)},
    {"storage_file_read", reinterpret_cast<const void*>(&storage_file_read)},
    {"storage_file_close", reinterpret_cast<const void*>(&storage_file_close)},
    {"storage_file_free", reinterpret_cast<const void*>(&storage_file_free)},
};

const test_util::ElfNameResolver kResolver = test_util::elf_name_resolver(kExports);
const ElfApiInterface& kApi = kResolver.api;

// Returns an empty vector when the file cannot be opened.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent folders first, because SetUp removes them before each test. The stream closes
// on return, so the firmware side then finds the complete file.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> built(const std::string& name) {
    return read_file(std::string(HOST_PACKAGE_DIR) + "/" + name + ".nap");
}

// Turns a path on the card into the host path behind it. The tests prepare and inspect files this
// way, while the firmware sees the same file below /ext.
std::string card(const std::string& path) {
    return std::string(host_board_config()->sd_dir) + path;
}

std::string read_text(const std::string& path) {
    const auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

// The storage service is started once and shared by the suite; the log capture and the card
// folders are fresh for each test. Calls into the firmware's kernel services are wrapped in
// kernel_test_run.
class NimbalApplicationTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        kernel_test_run([] { storage_ = storage_test_start(); });
    }
    // Removing the asset folder matters as much as removing the packages: a signature left by an
    // earlier test would make the loader skip unpacking.
    void SetUp() override {
        fs::remove_all(card("/apps_test"));
        fs::remove_all(card("/apps_assets"));
        kernel_test_run([this] { rova_log_add_handler(log_.handler()); });
    }
    // The handler belongs to log_, which is destroyed with the fixture, so it has to be
    // unregistered first.
    void TearDown() override {
        kernel_test_run([this] { rova_log_remove_handler(log_.handler()); });
    }

    // Puts `bytes` on the card as /ext/apps_test/<name>.nap and returns that path.
    static std::string install(const std::string& name, const std::vector<uint8_t>& bytes) {
        write_file(card("/apps_test/" + name + ".nap"), bytes);
        return "/ext/apps_test/" + name + ".nap";
    }

    // With `out` the caller receives the application, even after a failed preload, and has to free
    // it inside the kernel. Without `out` it is freed here and the status is all that remains.
    static NimbalApplicationPreloadStatus preload(const std::string& path, NimbalApplication** out = nullptr) {
        NimbalApplicationPreloadStatus status = NimbalApplicationPreloadStatusSuccess;
        kernel_test_run([&] {
            NimbalApplication* app = nimbal_application_alloc(storage_, &kApi);
            status = nimbal_application_preload(app, path.c_str());
            if(out) {
                *out = app;
            } else {
                nimbal_application_free(app);
            }
        });
        return status;
    }

    static Storage* storage_;
    LogCapture log_;
};

Storage* NimbalApplicationTest::storage_ = nullptr;

// The newest mapped package heads the debugger's list.
bool listed(NimbalApplication* app) {
    return nimbal_application_loaded_app_list == app;
}

// Follows a package through its whole life: preload, map, run in a thread, inspect, free. Both
// builds must behave alike; they differ in the name their thread carries.
TEST_F(NimbalApplicationTest, HostPackageRunsItsInitialisersEntryAndFinalisers) {
    for(const char* name : {"package", "package_debug"}) {
        SCOPED_TRACE(name);
        const std::string path = install(name, built(name));
        // Set again for each build, since the previous round leaves 106 behind.
        fw_counter = 5;
        NimbalApplication* app = nullptr;
        ASSERT_EQ(preload(path, &app), NimbalApplicationPreloadStatusSuccess) << log_.text();
        int32_t result = 0;
        bool in_list = false;
        kernel_test_run([&] {
            ASSERT_EQ(nimbal_application_map_to_memory(app), NimbalApplicationLoadStatusSuccess) << log_.text();
            // Sampled between mapping and freeing; after the free further down the package must no
            // longer head the list.
            in_list = listed(app);
            // The text becomes the argument of package_main, which adds its length, 5, to the
            // result.
            RovaThread* thread = nimbal_application_alloc_thread(app, "hello");
            rova_thread_start(thread);
            // The return code is read after the join, when the thread has finished.
            rova_thread_join(thread);
            result = rova_thread_get_return_code(thread);
        });
        EXPECT_TRUE(in_list);
        // constructor: counter 6; fw_add(42, 3 * 6) = 1060; "hello" is 5; 'F' is 70.
        EXPECT_EQ(result, 1060 + 5 + 'F');
        // 5 from the test, 1 from the constructor and 100 from the destructor. The sum is complete
        // before the application is freed, so the finalisers belong to the end of the thread.
        EXPECT_EQ(fw_counter, 106) << "the destructor ran once";
        EXPECT_EQ(caller_thread, std::string(name) == "package" ? "Host Test" : "Host Debug");

        // The debug information belongs to the application, so it is read before the free below.
        const ELFDebugInfo* info = nimbal_application_get_debug_info(app);
        bool has_text = false;
        for(uint32_t i = 0; i < info->mmap_entry_count; i++) has_text |= strcmp(info->mmap_entries[i].name, ".text") == 0;
        EXPECT_TRUE(has_text);
        EXPECT_NE(info->entry, 0U);
        kernel_test_run([&] { nimbal_application_free(app); });
        EXPECT_NE(nimbal_application_loaded_app_list, app);
        EXPECT_EQ(fw_counter, 106) << "finalisers do not run twice";
    }
}

// The three readings are taken in one kernel run, with the package installed beforehand, so the
// differences come from loading and freeing alone.
TEST_F(NimbalApplicationTest, LoadingAndFreeingGiveEveryHeapByteBack) {
    const std::string path = install("package", built("package"));
    size_t before = 0, during = 0, after = 0;
    kernel_test_run([&] {
        before = memmgr_get_free_heap();
        NimbalApplication* app = nimbal_application_alloc(storage_, &kApi);
        ASSERT_EQ(nimbal_application_preload(app, path.c_str()), NimbalApplicationPreloadStatusSuccess);
        ASSERT_EQ(nimbal_application_map_to_memory(app), NimbalApplicationLoadStatusSuccess);
        during = memmgr_get_free_heap();
        nimbal_application_free(app);
        after = memmgr_get_free_heap();
    });
    // The code pages come out of the heap, so the heap sees at least one page in use.
    EXPECT_GE(before - during, 4096U);
    EXPECT_EQ(after, before);
}

// A plug-in gets no thread: mapping it is enough to make its descriptor and function usable.
TEST_F(NimbalApplicationTest, PluginHandsOutItsDescriptorAfterItsInitialisers) {
    NimbalApplication* app = nullptr;
    ASSERT_EQ(preload(install("plugin", built("plugin")), &app), NimbalApplicationPreloadStatusSuccess);
    const NimbalAppPluginDescriptor* descriptor = nullptr;
    kernel_test_run([&] {
        EXPECT_TRUE(nimbal_application_is_plugin(app));
        ASSERT_EQ(nimbal_application_map_to_memory(app), NimbalApplicationLoadStatusSuccess);
        descriptor = nimbal_application_plugin_get_descriptor(app);
    });
    ASSERT_NE(descriptor, nullptr);
    EXPECT_STREQ(descriptor->appid, "test_host");
    EXPECT_EQ(descriptor->ep_api_version, 3U);
    auto function = reinterpret_cast<int (*)(int)>(const_cast<void*>(descriptor->entry_point));
    // 5 + 7: the 7 is stored by the plug-in's constructor, so a result of 5 would mean that it had
    // not run.
    EXPECT_EQ(function(5), 12);
    // Freed last, because the descriptor and the function lie in the package's own memory.
    kernel_test_run([&] { nimbal_application_free(app); });
}

// Offset of the manifest in a built package (its magic is unique there).
size_t manifest_at(const std::vector<uint8_t>& bytes) {
    // The manifest's first eight bytes: the magic and version 1, both little-endian. If they are
    // not found, the check below records a failure.
    const uint8_t magic[] = {0x48, 0x44, 0x47, 0x52, 0x01, 0x00, 0x00, 0x00};
    auto it = std::search(bytes.begin(), bytes.end(), std::begin(magic), std::end(magic));
    EXPECT_NE(it, bytes.end());
    return static_cast<size_t>(it - bytes.begin());
}

// Each case overwrites bytes at an offset from the start of the manifest. At offset 8 the minor
// number comes first, so {0xE7, 0x03, 88, 0x00} is API 88.999, which still loads because the minor
// is not compared.
TEST_F(NimbalApplicationTest, ManifestChecksAnswerTheirStatusAndText) {
    struct Case {
        const char* what;
        size_t at;
        std::vector<uint8_t> value;
        NimbalApplicationPreloadStatus status;
        const char* text;
    } cases[] = {
        {"as built", 0, {}, NimbalApplicationPreloadStatusSuccess, "Success"},
        {"magic", 0, {0x00}, NimbalApplicationPreloadStatusInvalidManifest, "Invalid file manifest"},
        {"version 2", 4, {0x02}, NimbalApplicationPreloadStatusInvalidManifest, "Invalid file manifest"},
        {"target 7", 12, {0x07, 0x00}, NimbalApplicationPreloadStatusTargetMismatch, "Hardware target mismatch"},
        {"api 87.9", 8, {0x09, 0x00, 87, 0x00}, NimbalApplicationPreloadStatusApiTooOld,
         "Update Application to use with this Firmware (ApiTooOld)"},
        {"api 89.0", 8, {0x00, 0x00, 89, 0x00}, NimbalApplicationPreloadStatusApiTooNew,
         "Update Firmware to use with this Application (ApiTooNew)"},
        {"api 88.0", 8, {0x00, 0x00, 88, 0x00}, NimbalApplicationPreloadStatusSuccess, "Success"},
        {"api 88.999", 8, {0xE7, 0x03, 88, 0x00}, NimbalApplicationPreloadStatusSuccess, "Success"},
    };
    const std::vector<uint8_t> good = built("package");
    const size_t manifest = manifest_at(good);
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case, so the changes do not add up. The first case has an empty value
        // and leaves the package as built.
        std::vector<uint8_t> bytes = good;
        std::copy(c.value.begin(), c.value.end(), bytes.begin() + static_cast<long>(manifest + c.at));
        const std::string path = install("manifest", bytes);
        const NimbalApplicationPreloadStatus status = preload(path);
        EXPECT_EQ(status, c.status);
        EXPECT_STREQ(nimbal_application_preload_status_to_string(status), c.text);
        // The manifest-only preload must reach the same verdict as the full one.
        NimbalApplicationPreloadStatus manifest_only = NimbalApplicationPreloadStatusSuccess;
        kernel_test_run([&] {
            NimbalApplication* app = nimbal_application_alloc(storage_, &kApi);
            manifest_only = nimbal_application_preload_manifest(app, path.c_str());
            nimbal_application_free(app);
        });
        EXPECT_EQ(manifest_only, c.status);
    }
    // A manifest section of the wrong size and an absent file both count as an invalid file; the
    // invalid-manifest status is for a complete record with wrong contents.
    EXPECT_EQ(preload(install("short", built("short_manifest"))), NimbalApplicationPreloadStatusInvalidFile);
    EXPECT_EQ(preload("/ext/apps_test/absent.nap"), NimbalApplicationPreloadStatusInvalidFile);
}

// Preload succeeds because imports are resolved while mapping. Both unknown names must be logged,
// so the loader may not stop at the first.
TEST_F(NimbalApplicationTest, MissingImportsAreAllListedAndFailTheLoad) {
    NimbalApplication* app = nullptr;
    ASSERT_EQ(preload(install("missing", built("missing")), &app), NimbalApplicationPreloadStatusSuccess);
    NimbalApplicationLoadStatus status = NimbalApplicationLoadStatusSuccess;
    kernel_test_run([&] {
        status = nimbal_application_map_to_memory(app);
        // The application is freed after a failed mapping too.
        nimbal_application_free(app);
    });
    EXPECT_EQ(status, NimbalApplicationLoadStatusMissingImports);
    EXPECT_STREQ(nimbal_application_load_status_to_string(status),
                 "Update Firmware to use with this Application (MissingImports)");
    const std::string text = log_.text();
    EXPECT_NE(text.find("[E][Elf] \033[0m  No symbol address of fw_not_exported\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[E][Elf] \033[0m  No symbol address of fw_also_missing\r\n"), std::string::npos);
    // fw_add is imported by the same function but is exported, so it must not appear among the
    // missing names.
    EXPECT_EQ(text.find("No symbol address of fw_add"), std::string::npos);
    EXPECT_NE(text.find("Error relocating section '.text'"), std::string::npos);
}

// The 4 MiB buffer is zeroed data and takes no room in the file, so the refusal has to come from
// the section's declared size. It is the preload that answers, before any mapping.
TEST_F(NimbalApplicationTest, PackageLargerThanTheHeapIsRefusedBeforeAnythingIsRead) {
    EXPECT_EQ(preload(install("huge", built("huge"))), NimbalApplicationPreloadStatusNotEnoughMemory);
    EXPECT_NE(log_.text().find("Not enough memory to load section data"), std::string::npos);
}

TEST_F(NimbalApplicationTest, NameAndIconForFileLists) {
    const std::string path = install("package", built("package"));
    bool ok = false;
    uint8_t icon[32] = {};
    // The function takes the address of a pointer to the icon buffer, hence this extra variable.
    uint8_t* icon_ptr = icon;
    std::string name;
    kernel_test_run([&] {
        RovaString* p = rova_string_alloc_set_str(path.c_str());
        RovaString* item = rova_string_alloc();
        ok = nimbal_application_load_name_and_icon(p, storage_, &icon_ptr, item);
        name = rova_string_get_cstr(item);
        // The same string now names an absent package, which must give false and a log line.
        rova_string_set_str(p, "/ext/apps_test/nothing.nap");
        EXPECT_FALSE(nimbal_application_load_name_and_icon(p, storage_, &icon_ptr, item));
        rova_string_free(p);
        rova_string_free(item);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(name, "Host Test");
    EXPECT_EQ(icon[0], 0xA0);
    // 0xA0 + 31, the last byte of the rising icon pattern.
    EXPECT_EQ(icon[31], 0xBF);
    EXPECT_NE(log_.text().find("[E][Nap] \033[0mFailed to preload /ext/apps_test/nothing.nap\r\n"), std::string::npos);
}

/* ---- Assets ------------------------------------------------------------------ */

TEST_F(NimbalApplicationTest, AssetsUnpackOnceAndAreReplacedWhenTheSignatureChanges) {
    // The folder is named after the package file, so installing another bundle as "assets" later
    // reaches the same place.
    const std::string folder = card("/apps_assets/assets");
    const std::string path = install("assets", built("assets"));
    // Preloading alone unpacks the assets; the package is not mapped or run in this test.
    ASSERT_EQ(preload(path), NimbalApplicationPreloadStatusSuccess) << log_.text();
    EXPECT_EQ(read_text(folder + "/data/a.txt"), "first asset\n");
    EXPECT_EQ(read_text(folder + "/data/deep/b.bin"), "second");
    EXPECT_EQ(read_text(folder + "/top.txt"), "first asset\n");
    // The signature is stored beside the assets, and the next preload compares it with the one in
    // the package.
    EXPECT_EQ(read_text(folder + "/.assets.signature"), "sig-1");

    // Same signature: the card is not touched, so a removed file stays removed.
    fs::remove(folder + "/top.txt");
    ASSERT_EQ(preload(path), NimbalApplicationPreloadStatusSuccess);
    EXPECT_FALSE(fs::exists(folder + "/top.txt"));

    // A stored signature that is only a prefix counts as different.
    write_file(folder + "/.assets.signature", {'s', 'i', 'g', '-'});
    ASSERT_EQ(preload(path), NimbalApplicationPreloadStatusSuccess);
    EXPECT_TRUE(fs::exists(folder + "/top.txt"));

    // Another bundle under the same package name replaces the whole folder.
    install("assets", built("assets_v2"));
    ASSERT_EQ(preload(path), NimbalApplicationPreloadStatusSuccess);
    EXPECT_EQ(read_text(folder + "/data/a.txt"), "second");
    EXPECT_FALSE(fs::exists(folder + "/top.txt"));
    // A file from the first bundle and a whole subfolder are gone, so the old contents were
    // removed and not merely written over.
    EXPECT_FALSE(fs::exists(folder + "/data/deep"));
    EXPECT_EQ(read_text(folder + "/.assets.signature"), "sig-2");
}

// Covers the path from the running package back to its files: the package opens "/assets/top.txt"
// and returns 1 if it reads the expected 12 bytes.
TEST_F(NimbalApplicationTest, RunningPackageReadsItsAssetsThroughAssetsPath) {
    NimbalApplication* app = nullptr;
    ASSERT_EQ(preload(install("assets_reader", built("assets_reader")), &app), NimbalApplicationPreloadStatusSuccess);
    int32_t result = 0;
    kernel_test_run([&] {
        ASSERT_EQ(nimbal_application_map_to_memory(app), NimbalApplicationLoadStatusSuccess) << log_.text();
        RovaThread* thread = nimbal_application_alloc_thread(app, nullptr);
        // The loader names the thread's application after the package file.
        rova_thread_set_appid(thread, "assets_reader");
        // The application name is set before the start, so it is in place when the package opens
        // its first path.
        rova_thread_start(thread);
        rova_thread_join(thread);
        result = rova_thread_get_return_code(thread);
        nimbal_application_free(app);
    });
    EXPECT_EQ(result, 1) << log_.text();
}

// Tries an entry that climbs out of the folder and one with an absolute path. Both make the
// preload fail, and neither file may appear on the card.
TEST_F(NimbalApplicationTest, AssetPathsStayInsideTheirFolder) {
    EXPECT_EQ(preload(install("escape", built("assets_escape"))), NimbalApplicationPreloadStatusInvalidFile);
    EXPECT_FALSE(fs::exists(card("/apps_assets/escape.txt")));
    // Without a stored signature, a later preload does not mistake the rejected bundle for one
    // already unpacked.
    EXPECT_FALSE(fs::exists(card("/apps_assets/escape/.assets.signature")));

    EXPECT_EQ(preload(install("absolute", built("assets_absolute"))), NimbalApplicationPreloadStatusInvalidFile);
    EXPECT_FALSE(fs::exists(card("/abs")));
    EXPECT_NE(log_.text().find("leaves the asset folder"), std::string::npos);
}

// The missing folder shows the order of steps: the target is checked before an asset is written,
// so a package for other hardware leaves no trace on the card.
TEST_F(NimbalApplicationTest, AssetsWaitForAValidManifest) {
    EXPECT_EQ(preload(install("wrong_target", built("assets_wrong_target"))), NimbalApplicationPreloadStatusTargetMismatch);
    EXPECT_FALSE(fs::exists(card("/apps_assets/wrong_target")));
}

/* ---- Damaged objects ----------------------------------------------------------- */

// Field offsets of the built ELF64 package, read independently of the loader.
struct Elf64View {
    // A reference to the caller's vector, so edits and resizes made through the view change the
    // bytes that are then loaded.
    std::vector<uint8_t>& b;
    // Copies `size` bytes into the low end of a zeroed 64-bit value, which suits the file's
    // little-endian fields on a little-endian host. memcpy also copes with unaligned offsets.
    uint64_t u(size_t at, size_t size) const {
        uint64_t v = 0;
        memcpy(&v, b.data() + at, size);
        return v;
    }
    // Stores the low `size` bytes of the value, so put(at, 2, 0x7777) touches two bytes.
    void put(size_t at, size_t size, uint64_t v) {
        memcpy(b.data() + at, &v, size);
    }
    size_t shoff() const {
        return u(0x28, 8);
    }
    size_t shnum() const {
        return u(0x3C, 2);
    }
    // File offset of section header i; an ELF64 section header is 64 bytes long.
    size_t section(size_t i) const {
        return shoff() + i * 64;
    }
    // The field at 0x3E is the index of the section holding the names, and the field at +24 of a
    // header is its data's file offset. The search starts at 1 because section 0 is the null
    // section, which leaves 0 free as the answer for a name that is not found.
    size_t find(const char* name) const {
        const size_t names = u(section(u(0x3E, 2)) + 24, 8);
        for(size_t i = 1; i < shnum(); i++) {
            if(strcmp(reinterpret_cast<const char*>(b.data() + names + u(section(i), 4)), name) == 0) return i;
        }
        ADD_FAILURE() << "no section " << name;
        return 0;
    }
    size_t section_data(const char* name) const {
        return u(section(find(name)) + 24, 8);
    }
};

size_t memory_read(void* context, uint64_t offset, void* buffer, size_t size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    if(offset >= bytes->size()) return 0;
    const size_t n = std::min<size_t>(size, bytes->size() - offset);
    memcpy(buffer, bytes->data() + offset, n);
    return n;
}

// A null `mapped` stops after the section table, so the status then covers the checks made before
// mapping. The status starts as invalid file, which is what a source that cannot be opened
// answers; `mapped` keeps the caller's value if loading stops early.
NimbalApplicationPreloadStatus load_from_memory(std::vector<uint8_t>& bytes, NimbalApplicationLoadStatus* mapped) {
    NimbalApplicationPreloadStatus status = NimbalApplicationPreloadStatusInvalidFile;
    kernel_test_run([&] {
        ELFFile* elf = elf_file_alloc(nullptr, &kApi);
        const ElfSource source = {memory_read, &bytes, bytes.size()};
        if(elf_file_open_source(elf, &source)) status = elf_file_load_section_table(elf);
        if(status == NimbalApplicationPreloadStatusSuccess && mapped) *mapped = elf_file_load_sections(elf);
        elf_file_free(elf);
    });
    return status;
}

TEST(ElfDamaged, EveryMalformedFieldIsAnInvalidFile) {
    using Mutation = std::function<void(Elf64View&)>;
    // In a section header the offsets mean: 0 name, 4 type, 24 data offset, 32 size, 40 link, 44
    // info, 48 alignment, 56 entry size. Symbols and relocations take 24 bytes each, so 24 + 6 is
    // the section index of symbol 1. A relocation placed 2 bytes before the end of .text leaves
    // too little room for a 4-byte field, and a symbol table of 25 bytes is not a whole number of
    // entries.
    const std::pair<const char*, Mutation> rows[] = {
        {"magic", [](Elf64View& e) { e.b[1] = 'X'; }},
        {"class", [](Elf64View& e) { e.b[4] = 3; }},
        {"byte order", [](Elf64View& e) { e.b[5] = 2; }},
        {"ident version", [](Elf64View& e) { e.b[6] = 0; }},
        {"not relocatable", [](Elf64View& e) { e.put(0x10, 2, 2); }},
        {"machine of another class", [](Elf64View& e) { e.put(0x12, 2, 40); }},
        {"unknown machine", [](Elf64View& e) { e.put(0x12, 2, 3); }},
        {"section header size", [](Elf64View& e) { e.put(0x3A, 2, 63); }},
        {"no sections", [](Elf64View& e) { e.put(0x3C, 2, 0); }},
        {"too many sections", [](Elf64View& e) { e.put(0x3C, 2, 0xFFFF); }},
        {"section table past the end", [](Elf64View& e) { e.put(0x28, 8, e.b.size() - 64); }},
        {"section table offset wraps", [](Elf64View& e) { e.put(0x28, 8, ~0ULL - 8); }},
        {"name table index", [](Elf64View& e) { e.put(0x3E, 2, e.shnum()); }},
        {"name table type", [](Elf64View& e) { e.put(e.section(e.u(0x3E, 2)) + 4, 4, 1); }},
        {"name table larger than memory", [](Elf64View& e) { e.put(e.section(e.u(0x3E, 2)) + 32, 8, ~0ULL); }},
        {"null section's name offset", [](Elf64View& e) { e.put(e.section(0), 4, 0xFFFFFF); }},
        {"section data past the end", [](Elf64View& e) { e.put(e.section(e.find(".text")) + 24, 8, e.b.size()); }},
        {"section size past the end", [](Elf64View& e) { e.put(e.section(e.find(".data")) + 32, 8, 1ULL << 40); }},
        {"section name offset", [](Elf64View& e) { e.put(e.section(e.find(".text")), 4, 0xFFFFFF); }},
        {"alignment not a power of two", [](Elf64View& e) { e.put(e.section(e.find(".text")) + 48, 8, 3); }},
        {"alignment beyond a page", [](Elf64View& e) { e.put(e.section(e.find(".data")) + 48, 8, 1 << 20); }},
        {"symbol entry size", [](Elf64View& e) { e.put(e.section(e.find(".symtab")) + 56, 8, 16); }},
        {"symbol table size", [](Elf64View& e) { e.put(e.section(e.find(".symtab")) + 32, 8, 25); }},
        {"symbol names not strings", [](Elf64View& e) { e.put(e.section(e.find(".symtab")) + 40, 4, e.find(".text")); }},
        {"symbol section index", [](Elf64View& e) { e.put(e.section_data(".symtab") + 24 + 6, 2, 0x7777); }},
        {"symbol name offset", [](Elf64View& e) { e.put(e.section_data(".symtab") + 24, 4, 0xFFFFFF); }},
        {"relocation place past its section",
         [](Elf64View& e) { e.put(e.section_data(".rela.text"), 8, e.u(e.section(e.find(".text")) + 32, 8) - 2); }},
        {"relocation symbol index", [](Elf64View& e) { e.put(e.section_data(".rela.text") + 12, 4, 0xFFFFFF); }},
        {"relocation target section", [](Elf64View& e) { e.put(e.section(e.find(".rela.text")) + 44, 4, 999); }},
        {"relocation entry size", [](Elf64View& e) { e.put(e.section(e.find(".rela.text")) + 56, 8, 8); }},
        {"relocation symbols not a symbol table", [](Elf64View& e) { e.put(e.section(e.find(".rela.text")) + 40, 4, 0); }},
        {"entry outside .text", [](Elf64View& e) { e.put(0x18, 8, e.u(e.section(e.find(".text")) + 32, 8) + 4); }},
        {"truncated", [](Elf64View& e) { e.b.resize(e.b.size() / 2); }},
        {"header only", [](Elf64View& e) { e.b.resize(40); }},
    };
    const std::vector<uint8_t> good = built("package");
    {
        // The unchanged package has to load and map first; otherwise the rows below could be
        // refused for a reason unrelated to their change.
        std::vector<uint8_t> bytes = good;
        NimbalApplicationLoadStatus mapped = NimbalApplicationLoadStatusUnspecifiedError;
        ASSERT_EQ(load_from_memory(bytes, &mapped), NimbalApplicationPreloadStatusSuccess) << "the fixture is valid";
        ASSERT_EQ(mapped, NimbalApplicationLoadStatusSuccess);
    }
    for(const auto& [what, mutate] : rows) {
        // Each row damages its own copy, so a refusal is due to that one field.
        std::vector<uint8_t> bytes = good;
        Elf64View view{bytes};
        mutate(view);
        // Passing null means that the refusal must come from reading the section table, before a
        // section is mapped.
        EXPECT_EQ(load_from_memory(bytes, nullptr), NimbalApplicationPreloadStatusInvalidFile) << what;
    }
}

// The type is the low half of the relocation's info field, 8 bytes into the entry. The section
// table still loads, because the type is judged while the relocation is applied.
TEST(ElfDamaged, UnsupportedRelocationIsRefusedWhileMapping) {
    std::vector<uint8_t> bytes = built("package");
    Elf64View view{bytes};
    // R_X86_64_GOTPLT64 (30): never emitted for these objects.
    view.put(view.section_data(".rela.text") + 8, 4, 30);
    // Starts as success, so the error checked below must have been written by the mapping step.
    NimbalApplicationLoadStatus mapped = NimbalApplicationLoadStatusSuccess;
    ASSERT_EQ(load_from_memory(bytes, &mapped), NimbalApplicationPreloadStatusSuccess);
    EXPECT_EQ(mapped, NimbalApplicationLoadStatusUnspecifiedError);
}

} // namespace
