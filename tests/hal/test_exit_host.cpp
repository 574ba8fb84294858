// The simulator's way out: a stop signal removes the serial link it names,
// also when the link was named before it was made, and only while the link
// still points where it was named to.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "targets/host/hal/exit_host.h"

namespace {

namespace fs = std::filesystem;

class ExitHostTest : public testing::Test {
protected:
    // No threads here: a forked child sees the parent's folder as it is.
    static void SetUpTestSuite() {
        GTEST_FLAG_SET(death_test_style, "fast");
    }
    void SetUp() override {
        char pattern[] = "/tmp/nimbal-exit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        link_ = dir_ + "/serial";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // In a child: the stop handlers, then `steps`, then SIGTERM.
    template<typename Steps> void stop_after(Steps steps) {
        EXPECT_EXIT(
            {
                host_exit_install();
                steps();
                raise(SIGTERM);
            },
            testing::KilledBySignal(SIGTERM), "");
    }

    std::string dir_;
    std::string link_;
};

TEST_F(ExitHostTest, StopRemovesALinkNamedBeforeItWasMade) {
    const std::string link = link_;
    stop_after([&] {
        // The order the serial port uses, so that no signal falls between.
        host_exit_remove_link(link.c_str(), "/dev/pts/nimbal-test");
        if(symlink("/dev/pts/nimbal-test", link.c_str()) != 0) _exit(3);
    });
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link_)));
}

TEST_F(ExitHostTest, StopLeavesALinkAnotherSimulatorTookOver) {
    const std::string link = link_;
    stop_after([&] {
        host_exit_remove_link(link.c_str(), "/dev/pts/nimbal-test");
        if(symlink("/dev/pts/nimbal-other", link.c_str()) != 0) _exit(3);
    });
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link_)));
    EXPECT_EQ(fs::read_symlink(link_), "/dev/pts/nimbal-other");
}

TEST_F(ExitHostTest, StopBeforeTheLinkIsMadeLeavesNothing) {
    const std::string link = link_;
    stop_after([&] { host_exit_remove_link(link.c_str(), "/dev/pts/nimbal-test"); });
    EXPECT_FALSE(fs::exists(fs::symlink_status(link_)));
}

} // namespace
