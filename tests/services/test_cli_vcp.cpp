// The USB serial service on a fake serial link: the test is the host
// computer, so every packet the service sends is seen with its length.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "applications/services/cli/cli_main_commands.h"
#include "applications/services/cli/cli_vcp.h"
#include "hal/rova_hal_cdc.h"
#include "rova/core/kernel.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"
#include "tests/support/fake_serial_link.h"
#include "tests/support/kernel_test_util.h"
#include "tests/support/notification_fixture.h"

namespace usb = fake_serial_link;

namespace {

const char kPrompt[] = ">: ";
const char kWelcome[] = "Welcome to Nimbal";

CliVcp* g_cli_vcp = nullptr;

// Returns once the link has nothing left to raise and every firmware thread
// above the lowest priority waits: the service has answered all it was given.
void settle() {
    size_t seen = SIZE_MAX;
    for(;;) {
        usb::wait_idle();
        ktest::run([] { rova_thread_yield(); }, RovaThreadPriorityLowest);
        usb::wait_idle();
        const size_t now = usb::packets().size();
        if(now == seen) return;
        seen = now;
    }
}

// Waits for `text` in the output after `from`; a test that never sees it
// fails after ten seconds instead of hanging.
void expect_output(const std::string& text, size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while(usb::output().find(text, from) == std::string::npos) {
        if(std::chrono::steady_clock::now() > deadline) {
            FAIL() << "missing " << testing::PrintToString(text) << " in "
                   << testing::PrintToString(usb::output().substr(from));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<size_t> lengths_since(size_t first) {
    std::vector<size_t> lengths;
    const std::vector<std::string> packets = usb::packets();
    for(size_t i = first; i < packets.size(); i++)
        lengths.push_back(packets[i].size());
    return lengths;
}

std::string payload(size_t n) {
    std::string bytes;
    for(size_t i = 0; i < n; i++)
        bytes += char(0x20 + i % 0x5F);
    return bytes;
}

class CliVcpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ktest::boot({false, 0});
        ktest::run([] {
            // The shell waits for the storage record; some commands use the notification service.
            notification_test_start();
            cli_on_system_start();
            RovaThread* service = rova_thread_alloc_service("CliVcpSrv", 2048, cli_vcp_srv, nullptr);
            rova_thread_start(service);
            g_cli_vcp = static_cast<CliVcp*>(rova_record_open(RECORD_CLI_VCP));
            cli_vcp_enable(g_cli_vcp);
        });
    }

    void SetUp() override {
        usb::reset();
    }

    void TearDown() override {
        usb::hold_confirmations(false);
        usb::set_dtr(false);
        settle();
    }

    // Opens the port and waits for the shell's first prompt.
    void connect() {
        const size_t from = usb::output().size();
        usb::set_dtr(true);
        expect_output(kWelcome, from);
        expect_output(kPrompt, from);
        settle();
    }

    // Starts "echo" and returns the packet count once its echo is through.
    size_t start_echo() {
        const size_t from = usb::output().size();
        usb::type("echo\r");
        expect_output("echo\r\n", from);
        settle();
        return usb::packets().size();
    }
};

} // namespace

TEST_F(CliVcpTest, ATerminalGetsAShellAndBytesFlowBothWaysIntact) {
    connect();
    start_echo();
    const size_t from = usb::output().size();
    const std::string bytes = payload(5000);
    usb::type(bytes);
    expect_output(bytes, from);
    EXPECT_EQ(usb::output().size() - from, bytes.size()) << "nothing more, nothing less";
    EXPECT_LE(usb::max_unconfirmed(), size_t(CDC_TX_PACKETS));
    for(const std::string& packet : usb::packets())
        EXPECT_LE(packet.size(), size_t(CDC_DATA_SZ));
    usb::type("\x03");
    expect_output(kPrompt, from + bytes.size());
}

// A transfer ends with a short packet; one whose last packet is full needs a
// zero-length packet after it, and only then.
TEST_F(CliVcpTest, AFullLastPacketIsFollowedByAZeroLengthPacket) {
    struct Case {
        size_t bytes;
        std::vector<size_t> packets;
    };
    const Case cases[] = {
        {63, {63}},
        {64, {64, 0}},
        {1, {1}},
        {128, {64, 64, 0}},
    };
    connect();
    size_t first = start_echo();
    for(const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The host reads only once the whole echo waits, so it goes out in
        // packets as full as the pipe makes them.
        usb::hold_confirmations(true);
        usb::type(payload(c.bytes));
        settle();
        usb::hold_confirmations(false);
        settle();
        EXPECT_EQ(lengths_since(first), c.packets);
        first = usb::packets().size();
    }
}

// A host that stops reading stops the service at a full endpoint; the typed
// bytes wait on the host side, and nothing is lost once it reads again.
TEST_F(CliVcpTest, AHostThatStopsReadingHoldsTheEchoWithoutLosingBytes) {
    connect();
    start_echo();
    const size_t from = usb::output().size();
    usb::hold_confirmations(true);
    const std::string bytes = payload(3000);
    usb::type(bytes);
    settle();
    EXPECT_EQ(usb::unconfirmed(), size_t(CDC_TX_PACKETS));
    EXPECT_GT(usb::untaken(), 0U) << "the firmware pushes back instead of buffering everything";
    usb::hold_confirmations(false);
    expect_output(bytes, from);
    EXPECT_EQ(usb::output().size() - from, bytes.size());
    usb::type("\x03");
    expect_output(kPrompt, from + bytes.size());
}

TEST_F(CliVcpTest, DroppingDtrEndsTheShellAndANewTerminalGetsAFreshOne) {
    connect();
    start_echo();
    // Mid-command: the command's reads and writes end, and so does the shell.
    usb::set_dtr(false);
    settle();
    connect();
    const size_t from = usb::output().size();
    usb::type("uptime\r");
    expect_output("Uptime:", from);
}

TEST_F(CliVcpTest, LeavingTheBusEndsTheConnection) {
    connect();
    usb::unplug();
    settle();
    connect();
}

TEST_F(CliVcpTest, ADisabledPortIsOffTheBusUntilEnabledAgain) {
    connect();
    ktest::run([] { cli_vcp_disable(g_cli_vcp); });
    EXPECT_FALSE(usb::cdc_active());
    settle();
    const size_t sent = usb::packets().size();
    usb::type("uptime\r");
    settle();
    EXPECT_EQ(usb::packets().size(), sent) << "no shell answers while disabled";
    const size_t from = usb::output().size();
    ktest::run([] { cli_vcp_enable(g_cli_vcp); });
    EXPECT_TRUE(usb::cdc_active());
    // The terminal still holds the port: the enabled service hears DTR afresh.
    expect_output(kWelcome, from);
    expect_output(kPrompt, from);
}
