// The plug-in manager on real plug-in files, built with the SDK at test
// build time and copied onto the card.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lib/nimbal_application/api_table/firmware_api.h"
#include "lib/nimbal_application/plugins/plugin_manager.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "tests/lib/plugins/fixtures/plugin_fixture.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/storage_fixture.h"

namespace {

using test_util::LogCapture;

// Runs plug-in packages through the loader as files on the card, checking error codes, counts, log
// text and free heap. The fixture copies the host-built files into one folder and then starts
// capturing the log, so a test finds its input ready. The test bodies run inside kernel_test_run
// and hand card paths to the plug-in manager, while the later tests drive nimbal_application
// directly to link example packages and unpack assets. Managers and applications are freed in the
// test that made them, since the heap comparisons are exact.
constexpr const char* kFolder = "/ext/pm_test";

// A file that cannot be opened is reported with EXPECT, because a function that returns a value
// cannot use ASSERT. The test then goes on with an empty string in its place.
std::string host_file(const char* name) {
    std::ifstream in(std::string(PLUGIN_FIXTURE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name << " was not built";
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

// The size comes from the string and not from a terminator, so embedded zeros are written too. The
// ASSERT macros need a function returning void, and a failure leaves just this helper: the caller
// carries on.
void put_on_card(Storage* storage, const std::string& path, const std::string& data) {
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) << path;
    ASSERT_EQ(storage_file_write(file, data.data(), data.size()), data.size()) << path;
    storage_file_close(file);
    storage_file_free(file);
}

class PluginManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel_test_run([&] {
            storage_ = storage_test_start();
            // Clears what an interrupted run may have left, so the folder is created anew and
            // stale packages cannot end up in a scan.
            storage_simply_remove_recursive(storage_, kFolder);
            ASSERT_TRUE(storage_simply_mkdir(storage_, kFolder));
            for(const char* name :
                {"pm_good.nal", "pm_cpp.nal", "pm_other_app.nal", "pm_old_api.nal", "pm_missing.nal", "pm_app.nap"}) {
                put_on_card(storage_, std::string(kFolder) + "/" + name, host_file(name));
            }
            put_on_card(storage_, std::string(kFolder) + "/garbage.nal", "not an ELF object at all");
            // Capturing starts after the copies are written, so storage messages from the setup
            // stay out of log_. The level is lowered to debug because the tests look for
            // informative lines, such as the one naming a file being loaded, as well as errors.
            rova_log_set_level(RovaLogLevelDebug);
            rova_log_add_handler(log_.handler());
        });
    }
    void TearDown() override {
        kernel_test_run([&] {
            rova_log_remove_handler(log_.handler());
            storage_simply_remove_recursive(storage_, kFolder);
        });
    }

    // Returns a temporary, so the callers take c_str() within the same full expression as the call
    // that uses it; a stored pointer would dangle.
    static std::string path(const char* name) {
        return std::string(kFolder) + "/" + name;
    }

    Storage* storage_ = nullptr;
    LogCapture log_;
};

TEST_F(PluginManagerTest, LoadsAPluginRunsItsInitialisersAndHandsOutItsEntryPoint) {
    struct Case {
        const char* file;
        const char* described;
    };
    const Case cases[] = {{"pm_good.nal", "value 7"}, {"pm_cpp.nal", "c++ 7"}};
    kernel_test_run([&] {
        for(const Case& c : cases) {
            PluginManager* manager = plugin_manager_alloc(PLUGIN_FIXTURE_APPID, PLUGIN_FIXTURE_API_VERSION, nullptr);
            ASSERT_EQ(plugin_manager_load_single(manager, path(c.file).c_str()), PluginManagerErrorNone) << c.file;
            ASSERT_EQ(plugin_manager_get_count(manager), 1U);
            const NimbalAppPluginDescriptor* descriptor = plugin_manager_get(manager, 0);
            EXPECT_STREQ(descriptor->appid, PLUGIN_FIXTURE_APPID);
            EXPECT_EQ(descriptor->ep_api_version, PLUGIN_FIXTURE_API_VERSION);

            // The entry point is an untyped pointer, and the cast relies on the plug-in and this
            // test sharing the struct from plugin_fixture.h. Neither api nor descriptor may be
            // used after plugin_manager_free, which gives the plug-in's memory back.
            const auto* api = static_cast<const PluginFixtureApi*>(plugin_manager_get_ep(manager, 0));
            EXPECT_EQ(api, descriptor->entry_point);
            EXPECT_EQ(*api->initialised, 1) << c.file << ": initialisers ran";
            EXPECT_EQ(api->add(2, 40), 42) << c.file;
            // malloc and snprintf resolve to the firmware's: the text is freed on its heap.
            char* text = api->describe(7);
            EXPECT_STREQ(text, c.described);
            rova_free(text);
            plugin_manager_free(manager);
        }
    });
}

TEST_F(PluginManagerTest, RefusedFilesAreFreedAndLeaveTheCount) {
    struct Case {
        const char* file;
        PluginManagerError error;
        std::vector<std::string> log_lines;
    };
    // The refusals come from different stages: a file that cannot be preloaded, a package that is
    // no plug-in, a descriptor that does not match the manager's id or version, and a link with
    // unresolved imports. For pm_missing.nal both symbol names are expected, so linking has to go
    // on past the first unresolved one before it gives up.
    const Case cases[] = {
        {"pm_other_app.nal", PluginManagerErrorApplicationIdMismatch, {"Application id mismatch /ext/pm_test/pm_other_app.nal"}},
        {"pm_old_api.nal", PluginManagerErrorAPIVersionMismatch, {"API version mismatch /ext/pm_test/pm_old_api.nal"}},
        {"pm_app.nap", PluginManagerErrorLoaderError, {"Not a plugin /ext/pm_test/pm_app.nap"}},
        {"garbage.nal", PluginManagerErrorLoaderError, {"Failed to preload /ext/pm_test/garbage.nal"}},
        {"absent.nal", PluginManagerErrorLoaderError, {"Failed to preload /ext/pm_test/absent.nal"}},
        {"pm_missing.nal",
         PluginManagerErrorLoaderError,
         {"No symbol address of memmgr_heap_configure", "No symbol address of storage_file_replace",
          "Failed to load /ext/pm_test/pm_missing.nal"}},
    };
    kernel_test_run([&] {
        PluginManager* manager = plugin_manager_alloc(PLUGIN_FIXTURE_APPID, PLUGIN_FIXTURE_API_VERSION, nullptr);
        // A good plug-in goes in first, so the count to keep is 1 and not 0: a refused file that
        // was added, or one that emptied the list, would both show.
        ASSERT_EQ(plugin_manager_load_single(manager, path("pm_good.nal").c_str()), PluginManagerErrorNone);
        for(const Case& c : cases) {
            // Cleared per case, so an expected line cannot be satisfied by an earlier file's
            // failure.
            log_.clear();
            const size_t free_before = memmgr_get_free_heap();
            EXPECT_EQ(plugin_manager_load_single(manager, path(c.file).c_str()), c.error) << c.file;
            EXPECT_EQ(plugin_manager_get_count(manager), 1U) << c.file;
            EXPECT_EQ(memmgr_get_free_heap(), free_before) << c.file << ": the refused package is freed";
            const std::string log = log_.text();
            for(const std::string& line : c.log_lines) {
                EXPECT_NE(log.find(line), std::string::npos) << c.file << ": no '" << line << "' in\n" << log;
            }
        }
        // The one loaded before still works.
        EXPECT_EQ(static_cast<const PluginFixtureApi*>(plugin_manager_get_ep(manager, 0))->add(1, 1), 2);
        plugin_manager_free(manager);
    });
}

TEST_F(PluginManagerTest, LoadAllReportsTheFirstFailure) {
    kernel_test_run([&] {
        const std::string good_only = std::string(kFolder) + "/good_only";
        const std::string mixed = std::string(kFolder) + "/mixed";
        for(const std::string& folder : {good_only, mixed}) {
            ASSERT_TRUE(storage_simply_mkdir(storage_, folder.c_str()));
            put_on_card(storage_, folder + "/pm_good.nal", host_file("pm_good.nal"));
            put_on_card(storage_, folder + "/readme.txt", "files without the ending are skipped");
        }
        // A subfolder has to be passed over as well as the text file, which leaves pm_good.nal as
        // the one load and the count at 1.
        ASSERT_TRUE(storage_simply_mkdir(storage_, (good_only + "/folder").c_str()));
        put_on_card(storage_, mixed + "/pm_other_app.nal", host_file("pm_other_app.nal"));

        PluginManager* manager = plugin_manager_alloc(PLUGIN_FIXTURE_APPID, PLUGIN_FIXTURE_API_VERSION, nullptr);
        EXPECT_EQ(plugin_manager_load_all(manager, good_only.c_str()), PluginManagerErrorNone);
        EXPECT_EQ(plugin_manager_get_count(manager), 1U);
        EXPECT_NE(log_.text().find("Loading /ext/pm_test/good_only/pm_good.nal"), std::string::npos);
        plugin_manager_free(manager);

        // The folder's order decides whether the good one came first; the failure is reported either way.
        manager = plugin_manager_alloc(PLUGIN_FIXTURE_APPID, PLUGIN_FIXTURE_API_VERSION, nullptr);
        EXPECT_EQ(plugin_manager_load_all(manager, mixed.c_str()), PluginManagerErrorApplicationIdMismatch);
        // With pm_good.nal first the count is 1. With pm_other_app.nal first it is 0 or 1,
        // depending on whether the scan goes on after a failure, and the test accepts both.
        EXPECT_LE(plugin_manager_get_count(manager), 1U);
        EXPECT_NE(log_.text().find("Failed to load /ext/pm_test/mixed/pm_other_app.nal"), std::string::npos);
        plugin_manager_free(manager);

        manager = plugin_manager_alloc(PLUGIN_FIXTURE_APPID, PLUGIN_FIXTURE_API_VERSION, nullptr);
        EXPECT_EQ(plugin_manager_load_all(manager, "/ext/pm_test/no_such_folder"), PluginManagerErrorLoaderError);
        EXPECT_EQ(plugin_manager_get_count(manager), 0U);
        EXPECT_NE(log_.text().find("Failed to open directory /ext/pm_test/no_such_folder"), std::string::npos);
        plugin_manager_free(manager);
    });
}

TEST_F(PluginManagerTest, FreeingTheManagerGivesEveryPluginsMemoryBack) {
    kernel_test_run([&] {
        // Taken before the manager exists, so the last comparison covers the manager itself as
        // well as both images.
        const size_t free_before = memmgr_get_free_heap();
        PluginManager* manager = plugin_manager_alloc(PLUGIN_FIXTURE_APPID, PLUGIN_FIXTURE_API_VERSION, nullptr);
        ASSERT_EQ(plugin_manager_load_single(manager, path("pm_good.nal").c_str()), PluginManagerErrorNone);
        ASSERT_EQ(plugin_manager_load_single(manager, path("pm_good.nal").c_str()), PluginManagerErrorNone);
        EXPECT_EQ(plugin_manager_get_count(manager), 2U);
        EXPECT_NE(plugin_manager_get_ep(manager, 0), plugin_manager_get_ep(manager, 1)) << "two images, not one";
        EXPECT_LT(memmgr_get_free_heap(), free_before);
        plugin_manager_free(manager);
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
    });
}

} // namespace

namespace {

// The examples on the default card load with every import resolved.
TEST_F(PluginManagerTest, ExamplePackagesLinkAgainstTheFirmware) {
    struct Case {
        const char* host_path;
        bool plugin;
    };
    // The paths are host files given by build-time macros. The flag picks the ending on the card,
    // .nal for a plug-in and .nap for an application, and is then compared with what the package
    // says about itself.
    const Case cases[] = {{EXAMPLE_GPIO_PACKAGE, false}, {EXAMPLE_CLI_HELLO_PACKAGE, true}};
    kernel_test_run([&] {
        for(const Case& c : cases) {
            std::ifstream in(c.host_path, std::ios::binary);
            ASSERT_TRUE(in.good()) << c.host_path;
            std::ostringstream data;
            data << in.rdbuf();
            const std::string card_path = std::string(kFolder) + "/example" + (c.plugin ? ".nal" : ".nap");
            put_on_card(storage_, card_path, data.str());

            NimbalApplication* app = nimbal_application_alloc(storage_, firmware_api_interface);
            EXPECT_EQ(nimbal_application_preload(app, card_path.c_str()), NimbalApplicationPreloadStatusSuccess)
                << c.host_path;
            EXPECT_EQ(nimbal_application_is_plugin(app), c.plugin) << c.host_path;
            EXPECT_EQ(nimbal_application_map_to_memory(app), NimbalApplicationLoadStatusSuccess)
                << c.host_path << "\n" << log_.text();
            nimbal_application_free(app);
        }
    });
}

} // namespace

namespace {

// Reads in pieces of up to 256 bytes until a read returns 0, so a 600-byte file can arrive as 256,
// 256 and 88. A missing file is recorded as a failure and gives an empty string, and the handle is
// freed on both paths.
std::string read_card(Storage* storage, const std::string& path) {
    File* file = storage_file_alloc(storage);
    std::string data;
    if(storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
        char buffer[256];
        size_t got = 0;
        while((got = storage_file_read(file, buffer, sizeof(buffer))) > 0) data.append(buffer, got);
        storage_file_close(file);
    } else {
        ADD_FAILURE() << "no " << path;
    }
    storage_file_free(file);
    return data;
}

// The SDK's bundle (folders, files, signature) is what the loader unpacks.
TEST_F(PluginManagerTest, SdkAssetBundleUnpacksOnFullPreload) {
    const std::string assets = "/ext/apps_assets/pm_app";
    kernel_test_run([&] {
        storage_simply_remove_recursive(storage_, assets.c_str());
        // The first pass unpacks into a folder that was just removed, the second meets the files
        // and signature of the first. Both must end with the same contents.
        for(int start = 0; start < 2; start++) {
            NimbalApplication* app = nimbal_application_alloc(storage_, firmware_api_interface);
            EXPECT_EQ(nimbal_application_preload(app, path("pm_app.nap").c_str()), NimbalApplicationPreloadStatusSuccess);
            nimbal_application_free(app);
            EXPECT_EQ(read_card(storage_, assets + "/greeting.txt"), "hello from the assets\n") << "start " << start;
            // The explicit length 4 is needed because the expected data starts with a zero byte;
            // built from the literal alone the string would be empty.
            EXPECT_EQ(read_card(storage_, assets + "/sub/data.bin"), std::string("\x00\x01\x02\xff", 4)) << "start " << start;
            EXPECT_EQ(read_card(storage_, assets + "/.assets.signature").size(), 32U) << "a SHA-256 of the content";
        }
        // These assets lie outside kFolder, so TearDown does not remove them.
        storage_simply_remove_recursive(storage_, assets.c_str());
    });
}

} // namespace
