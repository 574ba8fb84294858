// The command-line service's commands, each run in a firmware thread of its
// own on one end of a pipe, the way a shell runs it, with exact output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "applications/services/cli/cli_main_commands.h"
#include "applications/services/input/input.h"
#include "hal/rova_hal_crypto.h"
#include "hal/rova_hal_gpio.h"
#include "hal/rova_hal_info.h"
#include "hal/rova_hal_resources.h"
#include "hal/rova_hal_version.h"
#include "hal/rova_hal_rtc.h"
#include "lib/toolbox/pipe.h"
#include "rova/core/log.h"
#include "rova/core/pubsub.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/crypto_host.h"
#include "targets/host/hal/gpio_host.h"
#include "targets/host/hal/i2c_host.h"
#include "targets/host/hal/light_host.h"
#include "targets/host/hal/vibro_host.h"
#include "tests/support/notification_fixture.h"
#include "tests/support/kernel_test_util.h"

namespace {

// Runs command callbacks on bobs_side of a pipe while the test acts as the terminal on
// alices_side, then compares what was printed and what changed on the host board. run_command owns
// the pipe, the arguments and the thread, and returns the text once the thread has been joined;
// run_text is its short form for input known in advance. Kernel calls are made inside ktest::run
// bodies. The suite boots a single time, so the clock, stored keys and pin modes carry over from
// test to test, and TearDown resets just two flags.
const std::string kEtx = "\x03";

// The terminal's end of a pipe whose other end runs one command.
class Terminal {
public:
    // The side is borrowed: whoever allocated the pipe frees it, and the terminal must not touch
    // the pipe after that.
    explicit Terminal(PipeSide* side)
        : side_(side) {
    }
    void send(const std::string& bytes) {
        // A short send fails the test, but the assertion returns from send alone, so the script
        // that called it carries on.
        ASSERT_EQ(pipe_send(side_, bytes.data(), bytes.size()), bytes.size());
    }
    // Takes whatever is waiting.
    void drain() {
        char buffer[256];
        size_t waiting;
        // Asking for no more than is already waiting keeps the receive from waiting for further
        // bytes. With 600 bytes waiting the loop takes 256, 256 and 88.
        while((waiting = pipe_bytes_available(side_)) > 0) {
            const size_t n = pipe_receive(side_, buffer, waiting < sizeof(buffer) ? waiting : sizeof(buffer));
            output_.append(buffer, n);
        }
    }
    // Reads until `text` has arrived (or gives up after 20 s of ticks).
    void wait_for(const std::string& text) {
        // The search covers the whole output since the start, not just new bytes, so a text that
        // has been printed before ends the wait at once. Scripts therefore wait for texts that
        // can't have appeared earlier.
        for(int i = 0; i < 20000 && output_.find(text) == std::string::npos; i++) {
            drain();
            if(output_.find(text) == std::string::npos) rova_delay_ms(1);
        }
        ASSERT_NE(output_.find(text), std::string::npos) << "missing: " << text << "\nin: " << output_;
    }
    const std::string& output() const {
        return output_;
    }
    PipeSide* side() const {
        return side_;
    }

private:
    PipeSide* side_;
    std::string output_;
};

// What a command thread needs, as borrowed pointers. The struct and what it points to must outlive
// the thread, so its creator joins the thread before freeing any of it.
struct CommandThread {
    CliCommandExecuteCallback callback;
    PipeSide* pipe;
    RovaString* args;
    void* context;
};

int32_t command_thread(void* context) {
    CommandThread* run = static_cast<CommandThread*>(context);
    // The pipe becomes this thread's stdio before the callback runs, so output that a command
    // prints without naming the pipe lands there as well.
    pipe_install_as_stdio(run->pipe);
    run->callback(run->pipe, run->args, run->context);
    // Text still held in the thread's output buffer has to reach the pipe before the thread ends,
    // or the tail of the output would be missing from the comparison.
    rova_thread_stdout_flush();
    return 0;
}

// Runs `callback` with `args` in a thread of its own; `script` plays the
// terminal meanwhile. Call inside a kernel body. Returns all output.
std::string run_command(
    CliCommandExecuteCallback callback,
    const char* args,
    const std::function<void(Terminal&)>& script = {},
    void* context = nullptr,
    size_t capacity = 1024) {
    PipeSideBundle pipe = pipe_alloc(capacity, 1);
    // This struct lives on the caller's stack and the thread works on it directly, which holds
    // good because the function doesn't return before the join.
    CommandThread run = {callback, pipe.bobs_side, rova_string_alloc_set_str(args), context};
    RovaThread* thread = rova_thread_alloc_ex("CliCommand", 8192, command_thread, &run);
    rova_thread_start(thread);
    Terminal terminal(pipe.alices_side);
    // The script runs in the calling thread, at the same time as the command. For a command that
    // runs until Ctrl+C it has to send that byte, or the loop below would not end.
    if(script) script(terminal);
    // Draining goes on while the command runs, because a command that fills the pipe would
    // otherwise wait for room and not stop. The sixty lines of the device information take at
    // least 34 bytes each, about twice the default capacity of 1024.
    while(rova_thread_get_state(thread) != RovaThreadStateStopped) {
        terminal.drain();
        rova_delay_ms(1);
    }
    rova_thread_join(thread);
    // Takes what the command wrote between the last drain in the loop and its end.
    terminal.drain();
    rova_thread_free(thread);
    rova_string_free(run.args);
    // Both ends go only after the join, when the command can no longer use its side.
    pipe_free(pipe.bobs_side);
    pipe_free(pipe.alices_side);
    // The terminal's side is gone by now, but the collected text is the terminal's own string.
    return terminal.output();
}

// Sends the input without waiting for a prompt; the bytes stay in the pipe until the command reads
// them. Tests that depend on the order of prompt and input use run_command with a script instead.
// Empty input sends nothing, not even a Ctrl+C.
std::string run_text(CliCommandExecuteCallback callback, const char* args, const std::string& input = "") {
    return run_command(callback, args, [&](Terminal& t) {
        if(!input.empty()) t.send(input);
    });
}

// Builds the expected complaint about an argument. An empty argument leaves the blank after the
// dashes in place, and the text has no line end, so a command that added one would fail the
// comparison.
std::string usage(const std::string& cmd, const std::string& arg, const std::string& text) {
    return cmd + ": illegal option -- " + arg + "\r\nusage: " + cmd + " " + text;
}

std::string hex(const uint8_t* data, size_t size) {
    std::string out;
    // Two digits and the terminating zero.
    char two[3];
    for(size_t i = 0; i < size; i++) {
        snprintf(two, sizeof(two), "%02x", data[i]);
        out += two;
    }
    return out;
}

// Independent AES: the openssl command line.
std::string openssl(const std::string& cipher, const std::string& key_hex, const std::string& iv_hex, const std::string& plain) {
    // A file of its own: other runs of this test share the temporary folder.
    std::string in = testing::TempDir() + "cli_crypto_in-XXXXXX";
    // mkstemp replaces the six X characters inside the string itself, so afterwards `in` holds the
    // real path for the command line and the unlink.
    const int fd = mkstemp(in.data());
    EXPECT_GE(fd, 0) << in;
    EXPECT_EQ(write(fd, plain.data(), plain.size()), (ssize_t)plain.size());
    close(fd);
    // -nopad keeps openssl from adding its own padding block: the callers pass text that padded()
    // has already filled up to whole blocks. A length that isn't a multiple of 16 makes openssl
    // fail, which the exit status below reports.
    const std::string command = "openssl enc -" + cipher + " -K " + key_hex + " -iv " + iv_hex + " -nopad -in " + in;
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    size_t n;
    // Cipher text may contain zero bytes, so it is appended by count and not as a C string.
    while((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    // The exit status also tells when the shell could not find openssl.
    EXPECT_EQ(pclose(pipe), 0) << command;
    unlink(in.c_str());
    return hex(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

class CliCommandsTest : public testing::Test {
protected:
    // One boot serves the whole suite, so a test must either restore what it changes or leave it
    // in a state that later tests can accept.
    static void SetUpTestSuite() {
        ktest::boot({});
    }
    // Runs after a failed test too. Stealth mode left on would make the vibro command refuse to
    // switch on, and the debug flag would lengthen the list of pins that the gpio test compares.
    void TearDown() override {
        ktest::run([] {
            rova_hal_rtc_reset_flag(RovaHalRtcFlagDebug);
            rova_hal_rtc_reset_flag(RovaHalRtcFlagStealthMode);
        });
    }
};

// ---- Helpers ------------------------------------------------------------------------

TEST_F(CliCommandsTest, HelpersNoticeCtrlCAndBrokenPipe) {
    ktest::run([] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        // The helpers run in this thread rather than in a command thread, so its own stdio is
        // attached to the pipe and detached again at the end.
        pipe_install_as_stdio(pipe.bobs_side);
        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
        pipe_send(pipe.alices_side, "a\x03", 2);
        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side)); // "a", consumed
        // A call takes one byte: the first used up the "a", this one finds the Ctrl+C and removes
        // it too, which leaves the pipe empty.
        EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 0U);

        uint32_t start = rova_get_tick();
        // True means that the whole time passed. The upper bound allows for less than ten ticks on
        // top of the 250.
        EXPECT_TRUE(cli_sleep(pipe.bobs_side, 250));
        EXPECT_GE(rova_get_tick() - start, 250U);
        EXPECT_LT(rova_get_tick() - start, 260U);
        pipe_send(pipe.alices_side, "\x03", 1);
        start = rova_get_tick();
        // False reports the interruption, long before the 5000 ms are over.
        EXPECT_FALSE(cli_sleep(pipe.bobs_side, 5000));
        EXPECT_LT(rova_get_tick() - start, 110U); // the first step notices it

        pipe_free(pipe.alices_side);
        // With the other end freed the helper answers true although no byte has arrived, so a
        // command's loop ends when its terminal goes away.
        EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
        // The callbacks are cleared while the pipe side still exists; otherwise this thread's
        // stdio would go on referring to a freed side.
        rova_thread_set_stdout_callback(nullptr, nullptr);
        rova_thread_set_stdin_callback(nullptr, nullptr);
        pipe_free(pipe.bobs_side);
    });
}

// ---- info, uptime, free, top -------------------------------------------------------------

// The device information keys in the order a host reads them, '.' form.
const std::vector<std::string> kInfoKeys = {
    "format.major", "format.minor", "hardware.model", "hardware.uid", "hardware.otp.ver", "hardware.timestamp",
    "hardware.ver", "hardware.target", "hardware.body", "hardware.connect", "hardware.display", "hardware.color",
    "hardware.region.builtin", "hardware.region.provisioned", "hardware.name", "firmware.commit.hash",
    "firmware.commit.dirty", "firmware.branch.name", "firmware.branch.num", "firmware.version",
    "firmware.build.date", "firmware.target", "firmware.api.major", "firmware.api.minor", "firmware.origin.fork",
    "firmware.origin.git", "radio.alive", "radio.mode", "radio.fus.major", "radio.fus.minor", "radio.fus.sub",
    "radio.fus.sram2b", "radio.fus.sram2a", "radio.fus.flash", "radio.stack.type", "radio.stack.major",
    "radio.stack.minor", "radio.stack.sub", "radio.stack.branch", "radio.stack.release", "radio.stack.sram2b",
    "radio.stack.sram2a", "radio.stack.sram1", "radio.stack.flash", "radio.ble.mac", "enclave.keys.valid",
    "enclave.valid", "system.debug", "system.lock", "system.orient", "system.sleep.legacy", "system.stealth",
    "system.heap.track", "system.boot", "system.locale.time", "system.locale.date", "system.locale.unit",
    "system.log.level", "protobuf.version.major", "protobuf.version.minor",
};

// The legacy '_' form: the same keys joined with '_', except these.
const std::map<std::string, std::string> kLegacyNames = {
    {"format.major", "device_info_major"},
    {"format.minor", "device_info_minor"},
    {"hardware.region.builtin", "hardware_region"},
    {"firmware.commit.hash", "firmware_commit"},
    {"firmware.branch.name", "firmware_branch"},
    {"enclave.keys.valid", "enclave_valid_keys"},
};

// Derives the legacy list from kInfoKeys, so that both forms are checked for the same order.
// "hardware.uid" just becomes "hardware_uid", while "format.major" is first looked up and becomes
// "device_info_major". The replacement leaves looked-up names as they are, since they contain no
// dots.
std::vector<std::string> legacy_keys() {
    std::vector<std::string> keys;
    for(const std::string& key : kInfoKeys) {
        auto renamed = kLegacyNames.find(key);
        std::string legacy = renamed != kLegacyNames.end() ? renamed->second : key;
        std::replace(legacy.begin(), legacy.end(), '.', '_');
        keys.push_back(legacy);
    }
    return keys;
}

// Keys of an info dump; every line must be a key padded to 30 columns, ": " and a value.
std::vector<std::string> keys_of(const std::string& dump) {
    std::vector<std::string> keys;
    std::istringstream lines(dump);
    for(std::string line; std::getline(lines, line);) {
        // getline removes the line feed and leaves the carriage return. The minimum of 33 is 30
        // columns, two for the separator and that return, so an empty value passes.
        EXPECT_TRUE(line.size() >= 33 && line.back() == '\r' && line.compare(30, 2, ": ") == 0) << line;
        // Searching backwards from column 29 skips the padding: "hardware.uid" ends at index 11,
        // so 12 characters are kept. A field of blanks gives npos, and adding one turns that into
        // an empty key.
        const size_t end = line.find_last_not_of(' ', 29);
        keys.push_back(line.substr(0, end + 1));
    }
    return keys;
}

TEST_F(CliCommandsTest, InfoForms) {
    ktest::run([] {
        // An identifier whose nibbles all differ shows their order.
        const uint8_t uid[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the version data is initialised again.
        std::ofstream(std::string(host_board_config()->state_dir) + "/uid.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(uid), sizeof(uid));
        rova_hal_version_init();

        // The context selects the form: a non-null one with empty arguments gives the underscore
        // dump, while a null one with empty arguments gives the usage text, as checked at the end
        // of this test.
        int legacy = 1;
        const std::string underscore = run_command(cli_command_info, "", {}, &legacy);
        EXPECT_EQ(keys_of(underscore), legacy_keys());
        const std::string dotted = run_text(cli_command_info, "device");
        EXPECT_EQ(keys_of(dotted), kInfoKeys);

        // A sample of fixed values. The format version is 3.3 here and 2.4 in the underscore dump,
        // so the two forms can't be mixed up unnoticed.
        for(const char* line : {
                "format.major                  : 3\r\n",
                "format.minor                  : 3\r\n",
                "hardware.uid                  : 0123456789ABCDEF\r\n",
                "hardware.target               : 18\r\n",
                "firmware.api.major            : 88\r\n",
                "firmware.api.minor            : 2\r\n",
                "radio.fus.flash               : 24K\r\n",
                "radio.stack.flash             : 192K\r\n",
            }) {
            EXPECT_NE(dotted.find(line), std::string::npos) << line << "in:\n" << dotted;
        }
        EXPECT_TRUE(dotted.ends_with("protobuf.version.major        : 0\r\nprotobuf.version.minor        : 25\r\n")) << dotted;
        for(const char* line : {
                "device_info_major             : 2\r\n",
                "device_info_minor             : 4\r\n",
                "hardware_uid                  : 0123456789ABCDEF\r\n",
            }) {
            EXPECT_NE(underscore.find(line), std::string::npos) << line << "in:\n" << underscore;
        }

        EXPECT_EQ(run_text(cli_command_info, ""), usage("info", "", "<device|power|power_debug>"));
        EXPECT_EQ(run_text(cli_command_info, "cpu"), usage("info", "cpu", "<device|power|power_debug>"));
    });
}

TEST_F(CliCommandsTest, UptimeFreeAndTop) {
    ktest::run([] {
        // Minutes and seconds may have one digit or two but stay below 60, whereas the hours have
        // no upper limit.
        EXPECT_TRUE(std::regex_match(run_text(cli_command_uptime, ""), std::regex("Uptime: \\d+h[0-5]?\\dm[0-5]?\\ds")));
        const std::string free = run_text(cli_command_free, "");
        EXPECT_TRUE(std::regex_match(
            free,
            std::regex("Free heap size: \\d+\r\nTotal heap size: 190480\r\nMinimum heap size: \\d+\r\n"
                       "Maximum heap block: \\d+\r\nPool free: \\d+\r\nMaximum pool block: \\d+\r\n")))
            << free;

        // Interval 0: one table, no cursor home.
        const std::string top = run_text(cli_command_top, "0");
        // rfind with position 0 can match at the very start alone, which makes it a test for a
        // prefix. The tests below use the same form.
        EXPECT_EQ(top.rfind("Threads: ", 0), 0U) << top;
        EXPECT_NE(top.find("\x1b[0K\r\nHeap: total 190480, free "), std::string::npos);
        EXPECT_NE(
            top.find("AppID             Name                 State       Prio  Stack start  Stack  Stack Min    Heap  %CPU\x1b[0K\r\n"),
            std::string::npos)
            << top;
        // The table has to include the thread that prints it, under the name run_command gave it.
        EXPECT_NE(top.find(" CliCommand "), std::string::npos);
        EXPECT_EQ(top.substr(top.size() - 4), "\x1b[0J");

        // A refreshing table starts at the home position and ends on Ctrl+C.
        const std::string refreshed = run_text(cli_command_top, "500ms", kEtx);
        EXPECT_EQ(refreshed.rfind("\x1b[1;1HThreads: ", 0), 0U);
    });
}

// ---- date -------------------------------------------------------------------------

TEST_F(CliCommandsTest, DateSetsOnlyValidValues) {
    ktest::run([] {
        // Sets the clock two seconds before the end of a leap day. The reply may show 58 or 59,
        // depending on whether a second passed before the time was read back.
        const std::string set = run_text(cli_command_date, "2024-02-29 23:59:58 4");
        EXPECT_TRUE(std::regex_match(set, std::regex("New datetime is: 2024-02-29 23:59:5[89] 4"))) << set;
        // By this read the clock may have gone over midnight, so 1 March is accepted beside 29
        // February, and weekday 5 beside 4.
        EXPECT_TRUE(std::regex_match(run_text(cli_command_date, ""), std::regex("2024-0(2-29 23:59:5\\d|3-01 00:00:0\\d) [45]")));

        struct Case {
            const char* args;
            const char* output;
        };
        // Several values would look valid if they were narrowed before the check: 256 and 65792
        // both leave 0 in eight bits, and 67560 leaves 2024 in sixteen. They must be refused at
        // full width. In the format errors the number after sscanf is how many fields were read,
        // five for a time without seconds.
        const Case cases[] = {
            {"2024-02-30 10:00:00 5", "Invalid datetime data"},
            {"2023-02-29 10:00:00 3", "Invalid datetime data"},
            {"2024-01-02 256:00:00 2", "Invalid datetime data"},
            {"2024-01-02 65792:00:00 2", "Invalid datetime data"},
            {"2024-01-02 10:00:00 -1", "Invalid datetime data"},
            {"67560-01-02 10:00:00 2", "Invalid datetime data"},
            {"2024-13-02 10:00:00 2", "Invalid datetime data"},
            {"2024-01-02 10:00:00 8", "Invalid datetime data"},
            {"2024-01-02 10:20", "Invalid datetime format, use `%Y-%m-%d %H:%M:%S %u`. sscanf 5 2024-01-02 10:20"},
            {"now", "Invalid datetime format, use `%Y-%m-%d %H:%M:%S %u`. sscanf 0 now"},
        };
        for(const Case& c : cases) {
            EXPECT_EQ(run_text(cli_command_date, c.args), c.output) << c.args;
        }
        // Among the refused values is a date in 2023, which would show here if it had been set in
        // spite of the error message.
        DateTime now = {};
        rova_hal_rtc_get_datetime(&now);
        EXPECT_EQ(now.year, 2024) << "a rejected value reached the clock";
    });
}

// ---- log ---------------------------------------------------------------------------

TEST_F(CliCommandsTest, LogLevelsAndRestore) {
    ktest::run([] {
        // A known starting level, different from the one the command is given, so that the check
        // at the end can tell a restored level from one left behind.
        rova_log_set_level(RovaLogLevelInfo);
        const std::string levels = run_text(cli_command_log, "loud");
        EXPECT_EQ(levels.rfind("<log> — start logging using the current level from the system settings\r\n", 0), 0U);
        EXPECT_NE(levels.find("<log trace> — system traces including <log debug> (may impact system performance)\r\n"),
                  std::string::npos);
        EXPECT_EQ(std::count(levels.begin(), levels.end(), '\n'), 7);

        const std::string streamed = run_command(cli_command_log, "debug", [](Terminal& t) {
            // The prompt tells the script that the command is under way; a line logged before that
            // might not reach the terminal.
            t.wait_for("Press CTRL+C to stop...\r\n");
            // The level is read while the command is still running. It applies to the whole system
            // and not just to the command's own thread, which is why the script's log calls are
            // affected.
            EXPECT_EQ(rova_log_get_level(), RovaLogLevelDebug);
            ROVA_LOG_D("CliTest", "seen at debug");
            ROVA_LOG_T("CliTest", "not seen at trace");
            t.wait_for("seen at debug\r\n");
            t.send(kEtx);
        });
        EXPECT_EQ(streamed.rfind("Current log level: debug\r\nUse <log ?> to list available log levels\r\n"
                                 "Press CTRL+C to stop...\r\n",
                                 0),
                  0U)
            << streamed;
        EXPECT_NE(streamed.find("[D][CliTest] \x1b[0mseen at debug\r\n"), std::string::npos);
        // The debug line sent after the trace line has already arrived, so the trace line's
        // absence means it was filtered out and not merely late.
        EXPECT_EQ(streamed.find("not seen"), std::string::npos);
        EXPECT_EQ(rova_log_get_level(), RovaLogLevelInfo);
    });
}

TEST_F(CliCommandsTest, LogNeverStallsLoggingThreadsOnAFullPipe) {
    ktest::run([] {
        const std::string out = run_command(
            cli_command_log,
            "",
            [](Terminal& t) {
                // From here the script itself does the logging, in the same thread that would have
                // to empty the pipe. If a log call waited for room, neither side could go on. The
                // messages alone are 43 characters long, so a hundred of them make 4300 bytes
                // against a pipe of 256.
                t.wait_for("Press CTRL+C to stop...\r\n");
                // The terminal reads nothing now: far more than the pipe holds.
                for(int i = 0; i < 100; i++)
                    ROVA_LOG_I("CliTest", "line %03d of a terminal that stopped reading", i);
                // Makes room, so that the next message can be delivered together with the count of
                // what was lost before it.
                t.drain();
                ROVA_LOG_I("CliTest", "after the reader came back");
                t.wait_for("after the reader came back\r\n");
                t.send(kEtx);
            },
            nullptr,
            256);
        // The earliest lines stay and the later ones are dropped: a full pipe doesn't push out
        // what it already holds.
        EXPECT_NE(out.find("line 000"), std::string::npos);
        EXPECT_EQ(out.find("line 099"), std::string::npos);
        // The notice about dropped bytes stands on a line of its own, directly before the first
        // message that got through again.
        EXPECT_TRUE(std::regex_search(out, std::regex("\r\n\\[\\d+ bytes of log dropped\\]\r\n[^\r]*after the reader came back")))
            << out;
    });
}

// ---- sysctl, sleep, echo --------------------------------------------------------------

TEST_F(CliCommandsTest, Sysctl) {
    ktest::run([] {
        EXPECT_EQ(run_text(cli_command_sysctl, "debug 1"), "Debug enabled.");
        // The flag is read back from the clock's registers interface, so a command that printed
        // its message without storing the setting would fail.
        EXPECT_TRUE(rova_hal_rtc_is_flag_set(RovaHalRtcFlagDebug));
        EXPECT_EQ(run_text(cli_command_sysctl, "debug 0"), "Debug disabled.");
        EXPECT_FALSE(rova_hal_rtc_is_flag_set(RovaHalRtcFlagDebug));
        EXPECT_EQ(run_text(cli_command_sysctl, "debug on"), usage("sysctl debug", "on", "<1|0>"));
        EXPECT_EQ(run_text(cli_command_sysctl, "heap_track main"), "Heap tracking enabled for application main thread");
        EXPECT_EQ(rova_hal_rtc_get_heap_track_mode(), RovaHalRtcHeapTrackModeMain);
        EXPECT_EQ(run_text(cli_command_sysctl, "heap_track none"), "Heap tracking disabled");
        EXPECT_EQ(rova_hal_rtc_get_heap_track_mode(), RovaHalRtcHeapTrackModeNone);
        EXPECT_EQ(run_text(cli_command_sysctl, "heap_track all"), usage("sysctl heap_track", "all", "<none|main|tree|all>"));
        const std::string list = "Usage:\r\nsysctl <cmd> <args>\r\nCmd list:\r\n\tdebug <0|1>\t - Enable or disable system debug\r\n"
                                 "\theap_track <none|main>\t - Set heap allocation tracking mode\r\n";
        EXPECT_EQ(run_text(cli_command_sysctl, ""), list);
        // An unknown subcommand gets the same list as no subcommand at all.
        EXPECT_EQ(run_text(cli_command_sysctl, "reboot"), list);
    });
}

TEST_F(CliCommandsTest, SleepDurationsAndCtrlC) {
    ktest::run([] {
        struct Case {
            const char* args;
            uint32_t ms;
        };
        // A bare number counts as seconds, so "2" must take 2000 ticks, while "500ms" takes 500.
        // Zero returns straight away.
        for(const Case& c : {Case{"2", 2000}, Case{"500ms", 500}, Case{"0", 0}}) {
            const uint32_t start = rova_get_tick();
            EXPECT_EQ(run_text(cli_command_sleep, c.args), "");
            const uint32_t took = rova_get_tick() - start;
            EXPECT_GE(took, c.ms) << c.args;
            // The 50 ticks of slack cover starting the thread and run_command's polling in steps
            // of 1 ms.
            EXPECT_LT(took, c.ms + 50) << c.args;
        }
        const uint32_t start = rova_get_tick();
        // An hour would be 3600000 ticks; the bound of 200 shows that the sleep notices Ctrl+C on
        // the way.
        run_text(cli_command_sleep, "1h", kEtx);
        EXPECT_LT(rova_get_tick() - start, 200U);
        EXPECT_EQ(run_text(cli_command_sleep, ""), usage("sleep", "", "[<0-...>[<ms|s|m|h>]]"));
        EXPECT_EQ(run_text(cli_command_sleep, "soon"), usage("sleep", "soon", "[<0-...>[<ms|s|m|h>]]"));
    });
}

TEST_F(CliCommandsTest, EchoCopiesUntilCtrlC) {
    ktest::run([] {
        const std::string out = run_command(cli_command_echo, "", [](Terminal& t) {
            t.send("hello");
            // Waiting for the echo makes sure the first chunk has been read, so the second one
            // arrives separately. The same holds for the Ctrl+C, which would otherwise share a
            // chunk with text and suppress its echo.
            t.wait_for("hello");
            t.send(" world");
            t.wait_for("hello world");
            t.send(kEtx);
        });
        EXPECT_EQ(out, "hello world");
        // A chunk that holds Ctrl+C is not echoed.
        EXPECT_EQ(run_text(cli_command_echo, "", "lost" + kEtx), "");

        // A broken pipe ends it too.
        PipeSideBundle pipe = pipe_alloc(64, 1);
        // The thread is set up by hand because run_command keeps the terminal's side open until
        // the command has stopped, whereas here that side has to go first.
        CommandThread run = {cli_command_echo, pipe.bobs_side, rova_string_alloc(), nullptr};
        RovaThread* thread = rova_thread_alloc_ex("CliCommand", 4096, command_thread, &run);
        rova_thread_start(thread);
        pipe_free(pipe.alices_side);
        // The join returns only if the command ends by itself; no Ctrl+C is ever sent to it.
        // Nobody is left to read the output, so the end is what gets checked.
        EXPECT_TRUE(rova_thread_join(thread));
        rova_thread_free(thread);
        rova_string_free(run.args);
        pipe_free(pipe.bobs_side);
    });
}

// ---- vibro, led ---------------------------------------------------------------------

TEST_F(CliCommandsTest, VibroAndLed) {
    ktest::run([] {
        // The backlight's notification layer from start-up would cover "bl".
        notification_message_block(notification_test_start(), &sequence_display_backlight_off);
        EXPECT_EQ(run_text(cli_command_vibro, "1"), "");
        EXPECT_TRUE(host_vibro_is_on());
        EXPECT_EQ(run_text(cli_command_vibro, "0"), "");
        EXPECT_FALSE(host_vibro_is_on());
        rova_hal_rtc_set_flag(RovaHalRtcFlagStealthMode);
        EXPECT_EQ(run_text(cli_command_vibro, "1"), "Nimbal is in stealth mode. Unmute the device to control vibration.");
        EXPECT_FALSE(host_vibro_is_on());
        // Stealth mode is still on, yet a malformed argument gets the usage text and not the
        // stealth message.
        EXPECT_EQ(run_text(cli_command_vibro, "on"), usage("vibro", "on", "<1|0>"));

        struct Case {
            const char* args;
            Light light;
            uint8_t value;
        };
        // The number may be decimal or hexadecimal, 0x10 being 16, and extra blanks around it are
        // accepted. The backlight is set to 9 and then to 0, so that both a new value and
        // switching off are seen.
        for(const Case& c : {Case{"r 255", LightRed, 255}, Case{"g 0x10", LightGreen, 16}, Case{"b  7 ", LightBlue, 7},
                             Case{"bl 9", LightBacklight, 9}, Case{"bl 0", LightBacklight, 0}}) {
            EXPECT_EQ(run_text(cli_command_led, c.args), "") << c.args;
            EXPECT_EQ(host_light_get(c.light), c.value) << c.args;
        }
        // Gives red a known value before the refused commands. If 256 were cut to eight bits the
        // light would go to 0, and -1 would turn into 255; the last check would see either.
        rova_hal_light_set(LightRed, 1);
        for(const char* bad : {"r 256", "x 1", "r", "r -1", "r 1x", "r "}) {
            EXPECT_EQ(run_text(cli_command_led, bad), usage("led", bad, "<r|g|b|bl> <0-255>")) << bad;
        }
        EXPECT_EQ(host_light_get(LightRed), 1);
    });
}

// ---- gpio ------------------------------------------------------------------------------

TEST_F(CliCommandsTest, GpioModeSetRead) {
    ktest::run([] {
        // A new output starts low, which is checked on the latch as well as in the message.
        EXPECT_EQ(run_text(cli_command_gpio, "mode PA7 1"), "Pin PA7 is now an output (low)");
        EXPECT_EQ(rova_hal_gpio_get_mode(&gpio_ext_pa7), GpioModeOutputPushPull);
        EXPECT_FALSE(host_gpio_get_latch(&gpio_ext_pa7));
        EXPECT_EQ(run_text(cli_command_gpio, "read PA7"), "Err: pin PA7 is not set as an input.");
        EXPECT_EQ(run_text(cli_command_gpio, "set PA7 1"), "Pin PA7 => 1");
        EXPECT_TRUE(host_gpio_get_latch(&gpio_ext_pa7));
        // Reading the pin itself, and not just the latch, returns the level it drives.
        EXPECT_TRUE(rova_hal_gpio_read(&gpio_ext_pa7));
        EXPECT_EQ(run_text(cli_command_gpio, "set PA7 high"), "Value is invalid. Enter 1 for high or 0 for low");
        EXPECT_EQ(run_text(cli_command_gpio, "mode PA7 2"), "Invalid mode. Enter 0 for input or 1 for output");
        // The refused mode 2 leaves the pin an output.
        EXPECT_EQ(rova_hal_gpio_get_mode(&gpio_ext_pa7), GpioModeOutputPushPull);

        EXPECT_EQ(run_text(cli_command_gpio, "mode PA7 0"), "Pin PA7 is now an input");
        // Drives the pin from outside as a connected circuit would. Both levels are tried, so a
        // fixed answer can't pass, and the drive is released afterwards.
        host_gpio_set_input_level(&gpio_ext_pa7, true);
        EXPECT_EQ(run_text(cli_command_gpio, "read PA7"), "Pin PA7 <= 1");
        host_gpio_set_input_level(&gpio_ext_pa7, false);
        EXPECT_EQ(run_text(cli_command_gpio, "read PA7"), "Pin PA7 <= 0");
        host_gpio_release_input(&gpio_ext_pa7);
        EXPECT_EQ(run_text(cli_command_gpio, "set PA7 1"), "Err: pin PA7 is not set as an output.");
        EXPECT_EQ(run_text(cli_command_gpio, "mode"), usage("gpio mode", "", "<pin_name> <0|1>"));
        EXPECT_EQ(run_text(cli_command_gpio, "set"), usage("gpio set", "", "<pin_name> <0|1>"));

        const std::string list = "Usage:\r\ngpio <cmd> <args>\r\nCmd list:\r\n"
                                 "\tmode <pin_name> <0|1>\t - Set gpio mode: 0 - input, 1 - output\r\n"
                                 "\tset <pin_name> <0|1>\t - Set gpio value\r\n\tread <pin_name>\t - Read gpio value\r\n";
        EXPECT_EQ(run_text(cli_command_gpio, ""), list);
        EXPECT_EQ(run_text(cli_command_gpio, "toggle PA7"), list);
    });
}

// Finds a pin through the board's table by its printed name. The first match wins, which matters
// for PB7, listed twice in debug mode; an unknown name gives null.
const GpioPin* pin_named(const char* name) {
    for(size_t i = 0; i < gpio_pins_count; i++)
        if(strcmp(gpio_pins[i].name, name) == 0) return gpio_pins[i].pin;
    return nullptr;
}

TEST_F(CliCommandsTest, GpioDebugPinsNeedTheFlagAndAYes) {
    ktest::run([] {
        const std::string plain_pins =
            "PA7 PA6 PA4 PB3 PB2 PC3 PC1 PC0 PC5 PC4 PA5 PB9 PA0 PA1 PA15 PE4 PA2 PB4 PB5 PD0 PB13 ";
        EXPECT_EQ(run_text(cli_command_gpio, "read PX1"), "Wrong pin name. Available pins: " + plain_pins);
        // Without the debug flag PA13 is treated like a name that doesn't exist, and the list
        // doesn't mention it.
        EXPECT_EQ(run_text(cli_command_gpio, "mode PA13 1"), "Wrong pin name. Available pins: " + plain_pins);

        rova_hal_rtc_set_flag(RovaHalRtcFlagDebug);
        EXPECT_EQ(run_text(cli_command_gpio, "read PX1"),
                  "Wrong pin name. Available pins: PA7 PA6 PA4 PB3 PB2 PC3 PA14 PA13 PB6 PB7 PC1 PC0 PB14 PC5 PC4 "
                  "PA5 PB9 PA0 PA1 PA15 PE4 PA2 PB4 PB5 PD0 PB13 PB7 PB8 ");
        const std::string question =
            "Changing this pin mode may damage hardware. Are you sure you want to continue? (y/n)?\r\n";
        // The answer is already in the pipe when the question is printed. A plain return counts as
        // a refusal, just as either case of the letter n does.
        for(const char* answer : {"n", "\r", "N"}) {
            EXPECT_EQ(run_text(cli_command_gpio, "mode PA13 1", answer), question + "Cancelled.\r\n") << answer;
            // The printed "Cancelled." isn't enough by itself: the pin must not have become an
            // output.
            EXPECT_NE(rova_hal_gpio_get_mode(pin_named("PA13")), GpioModeOutputPushPull);
        }
        EXPECT_EQ(run_text(cli_command_gpio, "mode PA13 1", "Y"), question + "Pin PA13 is now an output (low)");
        // Setting a value asks again, even though changing the mode has just been confirmed. An
        // unrelated key cancels, and the latch stays at the low level the mode change gave it.
        EXPECT_EQ(run_text(cli_command_gpio, "set PA13 1", "x"),
                  "Setting this pin may damage hardware. Are you sure you want to continue? (y/n)?\r\nCancelled.\r\n");
        EXPECT_FALSE(host_gpio_get_latch(pin_named("PA13")));
        EXPECT_EQ(run_text(cli_command_gpio, "set PA13 1", "y"),
                  "Setting this pin may damage hardware. Are you sure you want to continue? (y/n)?\r\nPin PA13 => 1");
        EXPECT_TRUE(host_gpio_get_latch(pin_named("PA13")));
    });
}

// ---- i2c ---------------------------------------------------------------------------------

TEST_F(CliCommandsTest, I2cScanMarksAnsweringAddresses) {
    ktest::run([] {
        // Starts from an empty bus, since any other device that answered would add a mark to the
        // table.
        host_i2c_clear_devices(&rova_hal_i2c_handle_external);
        // The first and the last address check the edges of the scan. 0x3C lies between them, in
        // row 3 under column C.
        host_i2c_set_device(&rova_hal_i2c_handle_external, 0x00, true);
        host_i2c_set_device(&rova_hal_i2c_handle_external, 0x3C, true);
        host_i2c_set_device(&rova_hal_i2c_handle_external, 0x7F, true);
        std::string expected = "Scanning external i2c on PC0(SCL)/PC1(SDA)\r\nClock: 100khz, 7bit address\r\n\r\n"
                               "  | 0 1 2 3 4 5 6 7 8 9 A B C D E F\r\n--+--------------------------------\r\n";
        for(int row = 0; row < 8; row++) {
            expected += std::to_string(row) + " | ";
            for(int column = 0; column < 16; column++) {
                const int address = row * 16 + column;
                // The mark is followed by a blank in the last column too, so rows end in a blank
                // before the line break.
                expected += (address == 0x00 || address == 0x3C || address == 0x7F) ? "# " : "- ";
            }
            expected += "\r\n";
        }
        EXPECT_EQ(run_text(cli_command_i2c, ""), expected);
        // The scan has to give the bus back, or the next user could not acquire it.
        EXPECT_FALSE(host_i2c_is_acquired(&rova_hal_i2c_handle_external));
        host_i2c_clear_devices(&rova_hal_i2c_handle_external);
    });
}

// ---- crypto --------------------------------------------------------------------------------

const std::string kIv = "000102030405060708090a0b0c0d0e0f";

// Encrypts `text` with the key in `slot` and the fixed IV, and returns the complete dialogue for
// printed_hex to pick apart. The text must not occur in the prompt, because the wait for its echo
// would then end too early.
std::string encrypt_text(int slot, const std::string& text) {
    const std::string args = std::to_string(slot) + " " + kIv;
    return run_command(cli_command_crypto, ("encrypt " + args).c_str(), [&](Terminal& t) {
        t.wait_for("encryption:\r\n");
        t.send(text);
        // The echo shows that the command has taken the text, so the Ctrl+C sent next ends the
        // input and can't overtake any of it.
        t.wait_for(text);
        t.send(kEtx);
    });
}

// The hex the command printed, without its line breaks.
std::string printed_hex(const std::string& output) {
    const std::string head = "Hex-encoded encrypted data:\r\n";
    // Starts after the heading, because the prompt and the echoed text contain letters that also
    // pass as hex digits. Without the heading the result is empty, which then fails the caller's
    // comparison.
    const size_t at = output.find(head);
    if(at == std::string::npos) return "";
    std::string hex;
    for(char c : output.substr(at + head.size()))
        if(isxdigit(static_cast<unsigned char>(c))) hex += c;
    return hex;
}

// Pads as the command is expected to: one zero byte at least, then more up to a multiple of 16.
// Fifteen characters give 16 bytes, but sixteen give 32, because the first zero no longer fits
// into the block.
std::string padded(const std::string& text) {
    std::string out = text;
    out.push_back('\0');
    out.resize((out.size() + 15) / 16 * 16, '\0');
    return out;
}

TEST_F(CliCommandsTest, CryptoArgumentChecks) {
    ktest::run([] {
        struct Case {
            const char* args;
            const char* output;
        };
        // Slots 1 to 10 hold factory keys, so slot 5 counts as used, slot 11 is the next free one,
        // and slot 20 would leave a gap. Slot 100 is in range for encrypting but too high for
        // storing a simple key.
        const Case cases[] = {
            {"encrypt 0 000102030405060708090a0b0c0d0e0f", "Incorrect or missing slot, expected int 1-100"},
            {"encrypt 101 000102030405060708090a0b0c0d0e0f", "Incorrect or missing slot, expected int 1-100"},
            {"decrypt", "Incorrect or missing slot, expected int 1-100"},
            {"encrypt 1 0001", "Incorrect or missing IV, expected 16 bytes in hex"},
            {"encrypt 60 000102030405060708090a0b0c0d0e0f", "Unable to load key from slot 60"},
            {"has_key 1", "Successfully loaded key from slot 1"},
            {"has_key 60", "Unable to load key from slot 60"},
            {"has_key x", "Incorrect or missing slot, expected int 1-100"},
            {"store_key", "Incorrect or missing key type, expected master, simple or encrypted"},
            {"store_key 5", "Incorrect or missing key type, expected master, simple or encrypted"},
            {"store_key 5 plain 256", "Incorrect or missing key type, expected master, simple or encrypted"},
            {"store_key 1 master 256", "Master keyslot must be is 0"},
            {"store_key 100 simple 256", "Simple keyslot must be in range"},
            {"store_key 5 simple 192", "Incorrect or missing key size, expected 128 or 256"},
            {"store_key 11 simple 128 0011", "Incorrect or missing key data, expected hex encoded key with or without IV."},
            {"store_key 5 simple 128 000102030405060708090a0b0c0d0e0f", "Key slot 5 is already used"},
            {"store_key 20 simple 128 000102030405060708090a0b0c0d0e0f", "Slot 19 before 20 is empty, which is not allowed"},
        };
        for(const Case& c : cases) {
            EXPECT_EQ(run_text(cli_command_crypto, c.args), c.output) << c.args;
        }
        // Slot 11 must still be empty here, so this test has to run before CryptoMatchesOpenssl,
        // which stores a key there.
        EXPECT_EQ(run_text(cli_command_crypto, "has_key 11"), "Unable to load key from slot 11") << "a refused key was stored";
        const std::string list = run_text(cli_command_crypto, "");
        EXPECT_EQ(list.rfind("Usage:\r\ncrypto <cmd> <args>\r\nCmd list:\r\n\tencrypt <key_slot:int> <iv:hex>\t - ", 0), 0U);
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 7);
    });
}

TEST_F(CliCommandsTest, CryptoMatchesOpenssl) {
    ktest::run([] {
        // A key we know: stored after the ten factory keys.
        const std::string key_hex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
        const std::string stored = run_text(cli_command_crypto, ("store_key 11 simple 256 " + key_hex).c_str());
        EXPECT_EQ(stored, "Success. Stored to slot: 11");
        EXPECT_EQ(run_text(cli_command_crypto, ("store_key 11 simple 256 " + key_hex).c_str()), "Key slot 11 is already used");

        // The lengths of 15, 16 and 70 characters cover a text that just fits one block with its
        // zero byte, one that needs a second block for it, and one that runs over several blocks.
        for(const std::string text : {"fifteen chars!!", "sixteen chars!!!", "a longer line of plain text, past one row of hex output at forty bytes"}) {
            const std::string out = encrypt_text(11, text);
            EXPECT_EQ(out.rfind("Enter plain text and press Ctrl+C to complete encryption:\r\n" + text + "\r\nHex-encoded encrypted data:\r\n\r\n", 0), 0U) << out;
            const std::string cipher = printed_hex(out);
            // Two digits for a byte of padded text: 32, 64 and 160 digits for the three texts.
            EXPECT_EQ(cipher.size(), padded(text).size() * 2) << text;
            EXPECT_EQ(cipher, openssl("aes-256-cbc", key_hex, kIv, padded(text))) << text;

            const std::string plain = run_command(cli_command_crypto, ("decrypt 11 " + kIv).c_str(), [&](Terminal& t) {
                t.wait_for("decryption:\r\n");
                t.send(cipher);
                t.wait_for(cipher);
                t.send(kEtx);
            });
            // The line end directly after the text shows that the padding zeros are not printed.
            EXPECT_NE(plain.find("Decrypted data:\r\n" + text + "\r\n"), std::string::npos) << plain;
        }
        // Line breaks every 80 bytes of cipher text.
        const std::string long_out = encrypt_text(11, std::string(100, 'x'));
        // A hundred characters are padded to 112 bytes. The line feeds are one after the prompt,
        // one after the text, two after the heading, one where the hex passes 80 bytes and one at
        // the end, six together.
        EXPECT_EQ(std::count(long_out.begin(), long_out.end(), '\n'), 1 + 1 + 2 + 1 + 1) << long_out;

        // A factory key, checked against its slot's bytes.
        uint8_t factory[32];
        size_t size = 0;
        // Reads the slot's key on the host side, past the command, so that openssl can work with
        // the same key. The length must be 32 because the comparison uses AES-256.
        ASSERT_TRUE(host_crypto_peek_key(1, factory, &size));
        ASSERT_EQ(size, 32U);
        EXPECT_EQ(printed_hex(encrypt_text(1, "factory")), openssl("aes-256-cbc", hex(factory, 32), kIv, padded("factory")));
    });
}

TEST_F(CliCommandsTest, CryptoInputEdges) {
    ktest::run([] {
        const std::string empty = run_text(cli_command_crypto, ("encrypt 1 " + kIv).c_str(), kEtx);
        EXPECT_EQ(empty, "Enter plain text and press Ctrl+C to complete encryption:\r\n\r\nNo input");
        // Control bytes other than CR are dropped; CR is kept as a line end.
        const std::string out = run_text(cli_command_crypto, ("encrypt 1 " + kIv).c_str(), "a\tb\rc" + kEtx);
        EXPECT_EQ(out.rfind("Enter plain text and press Ctrl+C to complete encryption:\r\nab\r\nc\r\n", 0), 0U) << out;
        // The few bytes left after filtering fit into one block with their zero byte, and 16 bytes
        // print as 32 digits.
        EXPECT_EQ(printed_hex(out).size(), 32U);

        struct Case {
            std::string input;
            const char* output;
        };
        // In turn: no digits at all, an odd number of digits, characters that aren't hex, and two
        // valid bytes that don't make up a block of 16.
        const Case cases[] = {
            {kEtx, "Invalid or empty input"},
            {"abc" + kEtx, "Invalid or empty input"},
            {"zz" + kEtx, "Failed to parse input"},
            {"0011" + kEtx, "Failed to decrypt\r\n"},
        };
        for(const Case& c : cases) {
            const std::string result = run_text(cli_command_crypto, ("decrypt 1 " + kIv).c_str(), c.input);
            // Just the ending is compared, since the prompt and the echo come before it. A result
            // shorter than the expected text would make substr throw.
            EXPECT_EQ(result.substr(result.size() - strlen(c.output)), c.output) << c.input;
        }
        // Nothing stays loaded after a command.
        EXPECT_EQ(run_text(cli_command_crypto, "has_key 2"), "Successfully loaded key from slot 2");
    });
}

TEST_F(CliCommandsTest, EnclaveFilesArePrivate) {
    // Loading a key first makes sure the enclave has been set up, so that its files exist when
    // they are examined.
    ktest::run([] { EXPECT_EQ(run_text(cli_command_crypto, "has_key 1"), "Successfully loaded key from slot 1"); });
    for(const char* name : {HOST_CRYPTO_ENCLAVE_FILE_NAME, HOST_CRYPTO_FACTORY_FILE_NAME}) {
        struct stat info = {};
        const std::string path = std::string(host_board_config()->state_dir) + "/" + name;
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        // The mask drops the file type bits. What remains has to be read and write for the owner,
        // with nothing for group or others.
        EXPECT_EQ(info.st_mode & 0777, 0600U) << path;
    }
    // The enclave reads back the same keys, as after a restart.
    uint8_t before[32], after[32];
    size_t size = 0;
    ktest::run([&] { ASSERT_TRUE(host_crypto_peek_key(3, before, &size)); });
    // Drops the keys held in memory, so that the second read has to get them from the files. New
    // keys made instead of reading the old ones would differ in the comparison.
    host_crypto_forget();
    ktest::run([&] { ASSERT_TRUE(host_crypto_peek_key(3, after, &size)); });
    EXPECT_EQ(memcmp(before, after, 32), 0);
}

// ---- input ---------------------------------------------------------------------------------

TEST_F(CliCommandsTest, InputSendAndDump) {
    ktest::run([] {
        // An event channel of the test's own, handed to the command as its context, so that other
        // input events can't get into the recording.
        RovaPubSub* events = rova_pubsub_alloc();
        std::vector<InputEvent> seen;
        RovaPubSubSubscription* recorder = rova_pubsub_subscribe(
            events,
            [](const void* message, void* context) {
                // The event is copied into the vector, which leaves nothing pointing at the
                // publisher's data once the callback is over.
                static_cast<std::vector<InputEvent>*>(context)->push_back(*static_cast<const InputEvent*>(message));
            },
            &seen);

        EXPECT_EQ(run_command(cli_command_input, "send ok long", {}, events), "");
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(seen[0].key, InputKeyOk);
        EXPECT_EQ(seen[0].type, InputTypeLong);
        EXPECT_EQ(seen[0].sequence_source, INPUT_SEQUENCE_SOURCE_SOFTWARE);
        // This was the first event the command sent, and its counter is 0.
        EXPECT_EQ(seen[0].sequence_counter, 0U);

        const std::string invalid = "Invalid arguments. Usage:\r\n\tinput send <key> <type>\r\n"
                                    "\t\t <key>\t - one of 'up', 'down', 'left', 'right', 'back', 'ok'\r\n"
                                    "\t\t <type>\t - one of 'press', 'release', 'short', 'long'\r\n";
        // A type that input events have but the command doesn't accept, an unknown key, a missing
        // type and a word too many. They share one message, and the size check after the loop
        // shows that none of them published anything.
        for(const char* bad : {"send ok repeat", "send home press", "send ok", "send ok press now"}) {
            EXPECT_EQ(run_command(cli_command_input, bad, {}, events), invalid) << bad;
        }
        EXPECT_EQ(seen.size(), 1U);
        const std::string list = "Usage:\r\ninput <cmd> <args>\r\nCmd list:\r\n\tdump\t\t\t - dump input events\r\n"
                                 "\tsend <key> <type>\t - send input event\r\n";
        EXPECT_EQ(run_command(cli_command_input, "", {}, events), list);

        const std::string dump = run_command(
            cli_command_input,
            "dump",
            [events](Terminal& t) {
                // Events published before the dump has subscribed would be lost, so the script
                // waits for the prompt first.
                t.wait_for("Press CTRL+C to stop\r\n");
                InputEvent event = {};
                event.key = InputKeyUp;
                event.type = InputTypePress;
                rova_pubsub_publish(events, &event);
                event.type = InputTypeRelease;
                rova_pubsub_publish(events, &event);
                // The last event has to be printed before Ctrl+C goes out, or the command might
                // stop with it still unprinted.
                t.wait_for("type: Release\r\n");
                t.send(kEtx);
            },
            events);
        EXPECT_EQ(dump, "Press CTRL+C to stop\r\nkey: Up type: Press\r\nkey: Up type: Release\r\n");
        // The recorder also received the two events of the dump, which no longer matters here. It
        // is removed while the vector it writes to still exists.
        rova_pubsub_unsubscribe(events, recorder);
        rova_pubsub_free(events); // the dump left no subscription behind
    });
}

} // namespace
