// Command registry: entries, names, iteration, checks and the plug-in scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "applications/services/storage/storage.h"
#include "lib/toolbox/cli/cli_registry.h"
#include "rova/core/record.h"
#include "targets/host/hal/board.h"
#include "tests/support/kernel_test_util.h"
#include "tests/support/storage_fixture.h"

namespace fs = std::filesystem;

namespace {

// Exercises the command registry through its public calls: adding, looking up, replacing and
// deleting entries, and scanning a card folder for plug-ins. The kernel and storage are started
// once for the suite, while each test gets its own registry. Registry calls run inside the test
// kernel; the plug-in files are planted from the host side, in the directory that stands behind
// /ext. The two empty callbacks and the two integers serve as distinct addresses, so a lookup can
// show which registration it returned.
void command_a(PipeSide*, RovaString*, void*) {
}
void command_b(PipeSide*, RovaString*, void*) {
}

int g_context_a;
int g_context_b;

constexpr CliCommandExternalConfig kConfig = {
    .search_directory = "/ext/apps_data/cli/plugins",
    .nal_prefix = "cli_",
    .appid = "cli",
};

// The host directory behind kConfig.search_directory; the two must name the same place, or the
// scan would not see the files written here.
fs::path plugin_dir() {
    return fs::path(host_board_config()->sd_dir) / "apps_data" / "cli" / "plugins";
}

// Holds the registry lock for the whole walk and copies the names out, so the result stays valid
// after the unlock. A set would swallow a duplicate, so the number of steps is compared both with
// the dictionary's size and with the set's.
std::set<std::string> names(CliRegistry* registry) {
    std::set<std::string> out;
    cli_registry_lock(registry);
    CliCommandDict* dict = cli_registry_get_commands(registry);
    CliCommandDictIterator it;
    cli_command_dict_it_init(dict, &it);
    const RovaString* name = nullptr;
    size_t visited = 0;
    while(cli_command_dict_it_next(&it, &name, nullptr)) {
        out.insert(rova_string_get_cstr(name));
        visited++;
    }
    EXPECT_EQ(visited, cli_command_dict_size(dict));
    EXPECT_EQ(visited, out.size()) << "an entry was visited twice";
    cli_registry_unlock(registry);
    return out;
}

bool lookup(CliRegistry* registry, const char* name, CliRegistryCommand* command) {
    RovaString* key = rova_string_alloc_set_str(name);
    const bool found = cli_registry_get_command(registry, key, command);
    rova_string_free(key);
    return found;
}

class CliRegistryTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ktest::boot({});
        ktest::run([] {
            storage_test_start();
        });
    }

    void SetUp() override {
        ktest::run([this] { registry_ = cli_registry_alloc(); });
    }

    void TearDown() override {
        ktest::run([this] { cli_registry_free(registry_); });
        // The error_code overload keeps remove_all from throwing, and a test that planted no files
        // simply has no folder to remove.
        std::error_code ignored;
        fs::remove_all(plugin_dir(), ignored);
    }

    CliRegistry* registry_ = nullptr;
};

TEST_F(CliRegistryTest, AddGetReplaceDelete) {
    ktest::run([this] {
        cli_registry_add_command(registry_, "alpha", CliCommandFlagParallelSafe, command_a, &g_context_a);
        cli_registry_add_command_ex(registry_, "big_stack", CliCommandFlagDefault, command_a, nullptr, 8192);

        CliRegistryCommand command = {};
        ASSERT_TRUE(lookup(registry_, "alpha", &command));
        EXPECT_EQ(command.execute_callback, command_a);
        EXPECT_EQ(command.context, &g_context_a);
        EXPECT_EQ(command.flags, CliCommandFlagParallelSafe);
        // The short form of add fills in the built-in stack size, whereas the _ex form takes 8192
        // from the caller.
        EXPECT_EQ(command.stack_depth, CLI_BUILTIN_COMMAND_STACK_SIZE);
        ASSERT_TRUE(lookup(registry_, "big_stack", &command));
        EXPECT_EQ(command.stack_depth, 8192U);
        EXPECT_FALSE(lookup(registry_, "alph", &command));

        // The same name replaces the entry.
        cli_registry_add_command(registry_, "alpha", CliCommandFlagUseShellThread, command_b, &g_context_b);
        ASSERT_TRUE(lookup(registry_, "alpha", &command));
        EXPECT_EQ(command.execute_callback, command_b);
        EXPECT_EQ(command.context, &g_context_b);
        EXPECT_EQ(command.flags, CliCommandFlagUseShellThread);
        EXPECT_EQ(names(registry_), (std::set<std::string>{"alpha", "big_stack"}));

        // Trimmed, and the inner space stands for an underscore.
        cli_registry_delete_command(registry_, " \tbig stack\r\n");
        EXPECT_FALSE(lookup(registry_, "big_stack", &command));
        // An unknown name is ignored: the remaining set is the same before and after.
        cli_registry_delete_command(registry_, "missing");
        EXPECT_EQ(names(registry_), (std::set<std::string>{"alpha"}));
    });
}

TEST_F(CliRegistryTest, ManyCommandsStayReachableThroughGrowth) {
    ktest::run([this] {
        std::set<std::string> expected;
        for(int i = 0; i < 200; i++) {
            const std::string name = "cmd" + std::to_string(i);
            cli_registry_add_command(registry_, name.c_str(), CliCommandFlagDefault, command_a, nullptr);
            expected.insert(name);
        }
        EXPECT_EQ(names(registry_), expected);
        CliRegistryCommand command = {};
        for(const std::string& name : expected)
            EXPECT_TRUE(lookup(registry_, name.c_str(), &command)) << name;
        // Deleting every second name, cmd0, cmd2 and so on, leaves 100 gaps among 100 survivors,
        // and the walk has to report exactly the odd ones.
        for(int i = 0; i < 200; i += 2) {
            const std::string name = "cmd" + std::to_string(i);
            cli_registry_delete_command(registry_, name.c_str());
            expected.erase(name);
        }
        EXPECT_EQ(names(registry_), expected);
    });
}

TEST_F(CliRegistryTest, RegistrationErrorsAreFatal) {
    CliRegistry* registry = registry_;
    // EXPECT_DEATH runs the statement in a child process, so the crash leaves this process and its
    // registry as they were. The pattern is searched in the child's error output; an empty one
    // matches whatever was printed.
    EXPECT_DEATH(kernel_test_run([registry] {
        cli_registry_add_command(registry, "two words", CliCommandFlagDefault, command_a, nullptr);
    }),
                 "spaces");
    EXPECT_DEATH(kernel_test_run([registry] {
        cli_registry_add_command(
            registry,
            "mixed",
            CliCommandFlagDontAttachStdio | CliCommandFlagUseShellThread,
            command_a,
            nullptr);
    }),
                 "stdio");
    EXPECT_DEATH(kernel_test_run([registry] {
        cli_registry_add_command(registry, "nocallback", CliCommandFlagDefault, nullptr, nullptr);
    }),
                 "");
    EXPECT_DEATH(kernel_test_run([registry] {
        cli_registry_add_command(registry, nullptr, CliCommandFlagDefault, command_a, nullptr);
    }),
                 "");
}

TEST_F(CliRegistryTest, PluginScanAddsOnlyPrefixedNalFiles) {
    fs::create_directories(plugin_dir());
    // Out of seven files just cli_foo.nal yields a new command, foo. The others fail in turn: no
    // prefix, wrong ending, .nal not at the end, nothing between prefix and ending, a space in the
    // name, and a name that a built-in already holds. The one-byte contents do not matter, as the
    // scan goes by name.
    for(const char* file : {"cli_foo.nal", "foo.nal", "cli_bar.txt", "cli_baz.nal.bak", "cli_.nal", "cli_a b.nal",
                            "cli_info.nal"}) {
        std::ofstream(plugin_dir() / file) << "x";
    }
    ktest::run([this] {
        cli_registry_add_command(registry_, "info", CliCommandFlagParallelSafe, command_a, &g_context_a);
        cli_registry_add_command(registry_, "keep", CliCommandFlagParallelSafe, command_a, nullptr);
        cli_registry_reload_external_commands(registry_, &kConfig);

        EXPECT_EQ(names(registry_), (std::set<std::string>{"foo", "info", "keep"}));
        CliRegistryCommand command = {};
        ASSERT_TRUE(lookup(registry_, "foo", &command));
        // A scanned entry is a placeholder: it has no callback, context or stack size, since those
        // come from the plug-in when it is loaded to run.
        EXPECT_EQ(command.flags, CliCommandFlagExternal);
        EXPECT_EQ(command.execute_callback, nullptr);
        EXPECT_EQ(command.context, nullptr);
        EXPECT_EQ(command.stack_depth, 0U);
        // A card file never hides a built-in.
        ASSERT_TRUE(lookup(registry_, "info", &command));
        EXPECT_EQ(command.flags, CliCommandFlagParallelSafe);
        EXPECT_EQ(command.context, &g_context_a);
    });

    fs::remove(plugin_dir() / "cli_info.nal");
    ktest::run([this] {
        // After a rescan foo is still there once, and info stays though the card file of that name
        // is gone, because it belongs to the built-in.
        cli_registry_reload_external_commands(registry_, &kConfig);
        EXPECT_EQ(names(registry_), (std::set<std::string>{"foo", "info", "keep"}));
        cli_registry_remove_external_commands(registry_);
        EXPECT_EQ(names(registry_), (std::set<std::string>{"info", "keep"}));
        // A built-in added after the scan takes its name back from a plug-in.
        cli_registry_reload_external_commands(registry_, &kConfig);
        // Adding foo replaces the external entry, flags included, so the removal that follows no
        // longer takes it.
        cli_registry_add_command(registry_, "foo", CliCommandFlagParallelSafe, command_a, nullptr);
        cli_registry_remove_external_commands(registry_);
        EXPECT_EQ(names(registry_), (std::set<std::string>{"foo", "info", "keep"}));
    });
}

TEST_F(CliRegistryTest, MissingPluginFolderAddsNothingAndLoadingFails) {
    ktest::run([this] {
        cli_registry_add_command(registry_, "keep", CliCommandFlagDefault, command_a, nullptr);
        cli_registry_reload_external_commands(registry_, &kConfig);
        EXPECT_EQ(names(registry_), (std::set<std::string>{"keep"}));
        const char* error = nullptr;
        // No file backs the name, so the load returns null and leaves its reason in error.
        EXPECT_EQ(cli_external_command_load(&kConfig, "foo", &error), nullptr);
        EXPECT_NE(error, nullptr);
    });
}

} // namespace
