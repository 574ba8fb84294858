/*
 * Checks the simulator's real-time clock: its registers, calendar, alarm and fault text, and the
 * state file that carries them over a restart. Calls into the firmware go through fw(), which runs
 * them in the test kernel, and results come back through captured variables. Time comes from two
 * fake counters, one for running time and one for the host's wall clock. advance_ns() moves both,
 * as when the simulator runs. For time spent switched off, a test forgets the state first, then
 * changes the wall clock and calls reboot().
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hal/rova_hal_rtc.h"
#include "rova/core/log.h"
#include "rova/port/kport.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/rtc_host.h"
#include "tests/support/datetime_util.h"
#include "tests/support/kernel_fixture.h"

namespace {

// 64 bits wide, as wall times in nanoseconds go far beyond 32 bits.
constexpr int64_t kNs = 1000000000LL;
// 2024-03-10 08:30:00 UTC.
constexpr int64_t kWallStart = 1710059400LL * kNs;

// Both are atomic because the clock code may read them on another thread while the test moves
// them. The running clock may start anywhere after a restart; the wall clock is what links one run
// to the next.
std::atomic<int64_t> g_running_ns{0};
std::atomic<int64_t> g_wall_ns{0};

int64_t fake_running() {
    return g_running_ns.load();
}
int64_t fake_wall() {
    return g_wall_ns.load();
}
const HostRtcClock kFakeClock = {fake_running, fake_wall};

// Time that passes while the simulator runs moves both clocks by the same amount, and the clock
// code is then told of the jump. Tests of the off time change the counters directly instead.
void advance_ns(int64_t ns) {
    g_running_ns += ns;
    g_wall_ns += ns;
    host_rtc_clock_changed();
}

// The body has finished when this returns, so the tests may capture locals by reference and read
// the results right after.
void fw(const std::function<void()>& body) {
    kernel_test_run(body);
}

using datetime_test::make;

// Dates are compared as text so that a failed check shows both in readable form. The weekday is
// part of it, 1 for Monday to 7 for Sunday.
std::string text(const DateTime& dt) {
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%04u-%02u-%02u %02u:%02u:%02u wd%u", dt.year, dt.month, dt.day, dt.hour,
             dt.minute, dt.second, dt.weekday);
    return buffer;
}

DateTime now_datetime() {
    DateTime dt{};
    fw([&] { rova_hal_rtc_get_datetime(&dt); });
    return dt;
}

uint32_t reg(RovaHalRtcRegister index) {
    uint32_t value = 0;
    fw([&] { value = rova_hal_rtc_get_register(index); });
    return value;
}

struct LogOutput {
    RovaHalRtcLogDevice device = RovaHalRtcLogDeviceNone;
    uint32_t baud = 0;
    int calls = 0;
};

// Later calls overwrite earlier ones, so a test sees the setting that was applied last. A baud of
// 0 means that no call came.
void record_log_output(RovaHalRtcLogDevice device, uint32_t baud, void* context) {
    auto* out = static_cast<LogOutput*>(context);
    out->device = device;
    out->baud = baud;
    out->calls++;
}

class RtcTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulated crystal keeps its own time, so the kernel may run on real time.
        kernel_test_boot(KernelTestOptions{false, 0});
        // The first start takes the calendar from the host's local time, so a fixed zone makes the
        // expected dates the same on all hosts.
        setenv("TZ", "UTC", 1);
        tzset();
        char pattern[] = "/tmp/nimbal-rtc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        snprintf(host_board_config()->state_dir, sizeof(host_board_config()->state_dir), "%s", dir_.c_str());
        // The running clock starts at 5 s and not at 0, so it has no accidental link to the wall
        // clock or to the start of a second.
        g_running_ns = 5 * kNs;
        g_wall_ns = kWallStart;
        host_rtc_set_clock(&kFakeClock);
        host_rtc_set_log_output_handler(record_log_output, &log_output_);
        // Last in the setup: whatever an earlier test left in memory goes, and the next start
        // reads the new folder with the fake clock in place.
        host_rtc_forget();
    }

    void TearDown() override {
        // The state goes while its folder and clock are still there. The handler is then removed
        // because it points at log_output_, which ends with the fixture.
        host_rtc_forget();
        host_rtc_set_log_output_handler(nullptr, nullptr);
        host_rtc_set_clock(nullptr);
        std::filesystem::remove_all(dir_);
    }

    // A death-test child leaves no folder behind: it runs without persistence.
    void forget_state_dir() {
        std::filesystem::remove_all(dir_);
        host_board_config()->state_dir[0] = '\0';
    }

    // A restart of the simulator: memory gone, state folder kept.
    void reboot() {
        // Just the early start runs here, which loads or rebuilds the block. Tests that need the
        // stored log settings applied, or an alarm delivered, call rova_hal_rtc_init() themselves.
        host_rtc_forget();
        fw([] { rova_hal_rtc_init_early(); });
    }

    std::string path(const char* name) const {
        return dir_ + "/" + name;
    }

    // A missing file gives an empty vector, so a test that needs real contents has to check for
    // that.
    std::vector<uint8_t> read_state() const {
        std::ifstream in(path(HOST_RTC_FILE_NAME), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    void write_state(const std::vector<uint8_t>& bytes) const {
        // Writes into the existing file and cuts it to the new length, so a shortened block leaves
        // no old bytes behind it.
        std::ofstream out(path(HOST_RTC_FILE_NAME), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    mode_t file_mode(const char* name) const {
        struct stat st;
        // 0 stands for a missing file, which also fails a comparison with 0600.
        if(stat(path(name).c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }

    std::string dir_;
    LogOutput log_output_;
};

} // namespace

TEST_F(RtcTest, BlankBlockStartsWithDefaults) {
    fw([] {
        rova_hal_rtc_init_early();
        rova_hal_rtc_init();
    });
    // The low 16 bits and the version byte above them are what a start checks; HeaderCheckAtStart
    // tries each part.
    EXPECT_EQ(reg(RovaHalRtcRegisterHeader), 0x000010F1U);
    EXPECT_EQ(reg(RovaHalRtcRegisterSystem), 0U);
    fw([] {
        EXPECT_EQ(rova_hal_rtc_get_boot_mode(), RovaHalRtcBootModeNormal);
        EXPECT_EQ(rova_hal_rtc_get_log_level(), RovaLogLevelDefault);
        // The stored level stays at its default, which the log turns into Info.
        EXPECT_EQ(rova_log_get_level(), RovaLogLevelInfo);
        EXPECT_EQ(rova_hal_rtc_get_heap_track_mode(), RovaHalRtcHeapTrackModeNone);
        EXPECT_EQ(rova_hal_rtc_get_locale_dateformat(), RovaHalRtcLocaleDateFormatDMY);
    });
    // A system register of 0 already means a full set of settings: code 0 is the USART as log
    // device and 230400 as its rate.
    EXPECT_EQ(log_output_.device, RovaHalRtcLogDeviceUsart);
    EXPECT_EQ(log_output_.baud, 230400U);
    EXPECT_EQ(file_mode(HOST_RTC_FILE_NAME), 0600U);
}

TEST_F(RtcTest, FirstBootSeedsCalendarFromHostLocalTime) {
    // The folder is still empty, so this is a first start and not a reload.
    reboot();
    // kWallStart is a Sunday, and TZ is UTC.
    EXPECT_EQ(text(now_datetime()), text(make(2024, 3, 10, 8, 30, 0, 7)));
}

// Two registers are filled next to the header to tell a kept block from a rebuilt one. When the
// header is refused, both must read 0 and the header must be back at its default.
TEST_F(RtcTest, HeaderCheckAtStart) {
    struct HeaderCase {
        uint32_t header;
        bool kept;
    };
    const HeaderCase cases[] = {
        {0x000010F1U, true},
        {0xAB0010F1U, true}, // the unused byte is not part of the check
        {0x000110F1U, false}, // version 1
        {0x000010F0U, false},
        {0x00000000U, false},
    };
    for(const HeaderCase& c : cases) {
        reboot();
        fw([&] {
            rova_hal_rtc_set_register(RovaHalRtcRegisterSystem, 0x12345678U);
            rova_hal_rtc_set_register(RovaHalRtcRegisterPinValue, 42);
            rova_hal_rtc_set_register(RovaHalRtcRegisterHeader, c.header);
        });
        // The header is judged at a start, so this second restart is the one under test; the one
        // at the top of the loop sets up the case.
        reboot();
        EXPECT_EQ(reg(RovaHalRtcRegisterHeader), c.kept ? c.header : 0x000010F1U) << std::hex << c.header;
        EXPECT_EQ(reg(RovaHalRtcRegisterSystem), c.kept ? 0x12345678U : 0U) << std::hex << c.header;
        EXPECT_EQ(reg(RovaHalRtcRegisterPinValue), c.kept ? 42U : 0U) << std::hex << c.header;
    }
}

TEST_F(RtcTest, DamagedFileIsALostBackupDomain) {
    reboot();
    const DateTime set = make(2030, 6, 15, 10, 0, 0, 6);
    fw([&] {
        rova_hal_rtc_set_flag(RovaHalRtcFlagLock);
        rova_hal_rtc_set_datetime(&set);
    });
    // A valid file to damage. The lock flag and the year 2030 make a loss visible, as a rebuilt
    // block has neither.
    const std::vector<uint8_t> good = read_state();
    ASSERT_FALSE(good.empty());

    // Each entry breaks one thing: the length, a bit in the data, the format version or the end of
    // the file. The flipped bit leaves a file of the right size and version, so its contents have
    // to be checked as well.
    const std::vector<std::pair<const char*, std::function<void(std::vector<uint8_t>&)>>> damage = {
        {"truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }},
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }},
        {"flipped bit", [](std::vector<uint8_t>& b) { b[12] ^= 0x04; }},
        {"format version", [](std::vector<uint8_t>& b) { b[4] = 9; }},
        {"trailing bytes", [](std::vector<uint8_t>& b) { b.push_back(0); }},
    };
    for(const auto& [name, corrupt] : damage) {
        // Starts from the good bytes each time, so that the kinds of damage do not add up.
        std::vector<uint8_t> bytes = good;
        corrupt(bytes);
        write_state(bytes);
        reboot();
        EXPECT_EQ(reg(RovaHalRtcRegisterHeader), 0x000010F1U) << name;
        EXPECT_EQ(reg(RovaHalRtcRegisterSystem), 0U) << name;
        // The calendar is lost with the registers and restarts from the host.
        EXPECT_EQ(now_datetime().year, 2024) << name;
        // The block was rewritten whole and loads again.
        EXPECT_EQ(read_state().size(), good.size()) << name;
        EXPECT_EQ(file_mode(HOST_RTC_FILE_NAME), 0600U) << name;
        // Puts the flag and the date back, so that the next round again has something to lose.
        fw([&] {
            rova_hal_rtc_set_flag(RovaHalRtcFlagLock);
            rova_hal_rtc_set_datetime(&set);
        });
    }
}

TEST_F(RtcTest, FileIsReplacedWithOwnerOnlyMode) {
    reboot();
    // Widens the mode first. Writing into the same file would keep 0644, so the 0600 after the
    // next register write shows that a new file took its place, and the missing .tmp shows that
    // nothing was left beside it.
    ASSERT_EQ(chmod(path(HOST_RTC_FILE_NAME).c_str(), 0644), 0);
    fw([] { rova_hal_rtc_set_pin_fails(3); });
    EXPECT_EQ(file_mode(HOST_RTC_FILE_NAME), 0600U);
    EXPECT_FALSE(std::filesystem::exists(path(HOST_RTC_FILE_NAME) + ".tmp"));
}

TEST_F(RtcTest, FieldsChangeOnlyTheirBits) {
    struct FieldCase {
        const char* name;
        // The mask is not shifted: boot_mode, with shift 16 and mask 0xF, takes up bits 16 to 19.
        uint32_t shift;
        uint32_t mask;
        uint32_t value; // the highest value the field's type names
        std::function<void(uint32_t)> set;
        std::function<uint32_t()> get;
    };
    // The fields share the system register. The flags, which start at bit 8, are not in this
    // table; FlagsSurviveReboot checks them.
    const FieldCase fields[] = {
        {"log_level", 0, 0xF, RovaLogLevelTrace, [](uint32_t v) { rova_hal_rtc_set_log_level(uint8_t(v)); },
         [] { return uint32_t(rova_hal_rtc_get_log_level()); }},
        {"boot_mode", 16, 0xF, RovaHalRtcBootModePostUpdate,
         [](uint32_t v) { rova_hal_rtc_set_boot_mode(RovaHalRtcBootMode(v)); },
         [] { return uint32_t(rova_hal_rtc_get_boot_mode()); }},
        {"heap_track_mode", 20, 0x3, RovaHalRtcHeapTrackModeAll,
         [](uint32_t v) { rova_hal_rtc_set_heap_track_mode(RovaHalRtcHeapTrackMode(v)); },
         [] { return uint32_t(rova_hal_rtc_get_heap_track_mode()); }},
        {"locale_units", 22, 0x1, RovaHalRtcLocaleUnitsImperial,
         [](uint32_t v) { rova_hal_rtc_set_locale_units(RovaHalRtcLocaleUnits(v)); },
         [] { return uint32_t(rova_hal_rtc_get_locale_units()); }},
        {"locale_timeformat", 23, 0x1, RovaHalRtcLocaleTimeFormat12h,
         [](uint32_t v) { rova_hal_rtc_set_locale_timeformat(RovaHalRtcLocaleTimeFormat(v)); },
         [] { return uint32_t(rova_hal_rtc_get_locale_timeformat()); }},
        {"locale_dateformat", 24, 0x3, RovaHalRtcLocaleDateFormatYMD,
         [](uint32_t v) { rova_hal_rtc_set_locale_dateformat(RovaHalRtcLocaleDateFormat(v)); },
         [] { return uint32_t(rova_hal_rtc_get_locale_dateformat()); }},
        {"log_device", 26, 0x3, RovaHalRtcLogDeviceNone,
         [](uint32_t v) { rova_hal_rtc_set_log_device(RovaHalRtcLogDevice(v)); },
         [] { return uint32_t(rova_hal_rtc_get_log_device()); }},
        {"log_baud_rate", 28, 0x7, RovaHalRtcLogBaudRate1843200,
         [](uint32_t v) { rova_hal_rtc_set_log_baud_rate(RovaHalRtcLogBaudRate(v)); },
         [] { return uint32_t(rova_hal_rtc_get_log_baud_rate()); }},
    };
    reboot();
    for(const FieldCase& f : fields) {
        // A background of zeros shows bits that a setter sets outside its field, and one of ones
        // shows bits that it clears there.
        for(const uint32_t background : {0x00000000U, 0xFFFFFFFFU}) {
            for(const uint32_t value : {0U, f.value}) {
                fw([&] {
                    rova_hal_rtc_set_register(RovaHalRtcRegisterSystem, background);
                    f.set(value);
                    // Writing boot mode 0 over 0xFFFFFFFF, for example, has to give 0xFFF0FFFF.
                    const uint32_t expected = (background & ~(f.mask << f.shift)) | (value << f.shift);
                    EXPECT_EQ(rova_hal_rtc_get_register(RovaHalRtcRegisterSystem), expected)
                        << f.name << " " << value << " over " << std::hex << background;
                    EXPECT_EQ(f.get(), value) << f.name;
                });
            }
        }
    }
    // The log's own level is not something the fixture resets, so it is put back here for the
    // tests that follow.
    fw([] { rova_hal_rtc_set_log_level(RovaLogLevelDefault); });
}

TEST_F(RtcTest, BootModeUpdateLeavesOtherFields) {
    reboot();
    fw([] {
        rova_hal_rtc_set_log_level(RovaLogLevelDebug);
        rova_hal_rtc_set_flag(RovaHalRtcFlagLock);
        rova_hal_rtc_set_locale_dateformat(RovaHalRtcLocaleDateFormatYMD);
        rova_hal_rtc_set_log_baud_rate(RovaHalRtcLogBaudRate115200);
        // Taken after several other fields were given values, so that a setter that disturbs them
        // shows up.
        const uint32_t before = rova_hal_rtc_get_register(RovaHalRtcRegisterSystem);
        rova_hal_rtc_set_boot_mode(RovaHalRtcBootModeUpdate);
        const uint32_t after = rova_hal_rtc_get_register(RovaHalRtcRegisterSystem);
        EXPECT_EQ((after >> 16) & 0xF, 3U);
        // With bits 16 to 19 masked out, the two register values have to be the same.
        EXPECT_EQ(after & ~(0xFU << 16), before & ~(0xFU << 16));
        rova_hal_rtc_set_log_level(RovaLogLevelDefault);
    });
    // The baud rate setter reaches the log output at once; rova_hal_rtc_init() was not called in
    // this test.
    EXPECT_EQ(log_output_.baud, 115200U);
}

TEST_F(RtcTest, FlagsSurviveReboot) {
    reboot();
    fw([] {
        rova_hal_rtc_set_flag(RovaHalRtcFlagLock);
        rova_hal_rtc_set_flag(RovaHalRtcFlagStealthMode);
        rova_hal_rtc_reset_flag(RovaHalRtcFlagStealthMode);
    });
    reboot();
    fw([] {
        EXPECT_TRUE(rova_hal_rtc_is_flag_set(RovaHalRtcFlagLock));
        EXPECT_FALSE(rova_hal_rtc_is_flag_set(RovaHalRtcFlagStealthMode));
        // Any bit of the argument counts.
        EXPECT_TRUE(rova_hal_rtc_is_flag_set(RovaHalRtcFlag(RovaHalRtcFlagLock | RovaHalRtcFlagDebug)));
        // The whole register is compared, so this also shows that the flag set and reset again
        // left no bit behind.
        EXPECT_EQ(rova_hal_rtc_get_register(RovaHalRtcRegisterSystem), uint32_t(RovaHalRtcFlagLock) << 8);
    });
}

TEST_F(RtcTest, StoredLogLevelIsApplied) {
    reboot();
    fw([] { rova_hal_rtc_set_log_level(RovaLogLevelWarn); });
    reboot();
    fw([] {
        // A level other than the stored one, so that the Warn below can come from nowhere but the
        // register.
        rova_log_set_level(RovaLogLevelTrace);
        rova_hal_rtc_init();
        EXPECT_EQ(rova_log_get_level(), RovaLogLevelWarn);
        // A level the log does not know falls back to the default.
        rova_hal_rtc_set_register(RovaHalRtcRegisterSystem, 0xE);
        rova_hal_rtc_init();
        EXPECT_EQ(rova_log_get_level(), RovaLogLevelInfo);
        // Takes the unknown level out of the register again.
        rova_hal_rtc_set_register(RovaHalRtcRegisterSystem, 0);
    });
}

// The codes are stored in the backup domain and read by other firmware
// versions, so each one must keep its own rate.
TEST_F(RtcTest, EachStoredBaudCodeSetsTheLogToItsRate) {
    struct BaudCase {
        uint32_t code;
        uint32_t baud;
    };
    const BaudCase cases[] = {
        {0, 230400}, {1, 9600}, {2, 38400}, {3, 57600}, {4, 115200}, {5, 460800}, {6, 921600}, {7, 1843200},
    };
    reboot();
    for(const BaudCase& c : cases) {
        SCOPED_TRACE(c.code);
        // Back to a baud of 0, so that the value left by the previous case cannot pass for this
        // one.
        log_output_ = {};
        fw([&] {
            EXPECT_EQ(rova_hal_rtc_log_baud_rate_to_baud(RovaHalRtcLogBaudRate(c.code)), c.baud);
            rova_hal_rtc_set_log_baud_rate(RovaHalRtcLogBaudRate(c.code));
        });
        EXPECT_EQ(log_output_.baud, c.baud);
        // The code sits at the top of the register: code 4 gives 0x40000000, and the shift by 28
        // gives 4 again. Bit 31 is part of the result and has to stay 0.
        EXPECT_EQ(reg(RovaHalRtcRegisterSystem) >> 28, c.code);
        // A start reads the stored code back into the same rate.
        reboot();
        log_output_ = {};
        fw([] { rova_hal_rtc_init(); });
        EXPECT_EQ(log_output_.baud, c.baud);
    }
}

TEST_F(RtcTest, ResetRegistersClearsEverythingButTheHeader) {
    reboot();
    fw([] {
        // Starts at 1 to leave out the header, which the reset has to keep valid.
        for(uint32_t r = 1; r < RovaHalRtcRegisterMAX; r++) {
            rova_hal_rtc_set_register(RovaHalRtcRegister(r), 0xA5A5A5A5U);
        }
        // Set after the loop, because the loop also overwrites the fault data register, and a text
        // is shown only while that register holds its mark.
        rova_hal_rtc_set_fault_text("stale");
        rova_hal_rtc_reset_registers();
        EXPECT_EQ(rova_hal_rtc_get_register(RovaHalRtcRegisterHeader), 0x000010F1U);
        for(uint32_t r = 1; r < RovaHalRtcRegisterMAX; r++) {
            EXPECT_EQ(rova_hal_rtc_get_register(RovaHalRtcRegister(r)), 0U) << r;
        }
        EXPECT_EQ(rova_hal_rtc_get_fault_text(), nullptr);
    });
    // Registers beyond the ones the firmware names are cleared in the file too.
    const std::vector<uint8_t> bytes = read_state();
    ASSERT_GE(bytes.size(), 88U);
    // Bytes 12 to 87 are 76 bytes, or 19 registers of four bytes, that follow the header in the
    // file.
    for(size_t i = 12; i < 88; i++) EXPECT_EQ(bytes[i], 0) << i;
}

TEST_F(RtcTest, RegistersSurviveReboot) {
    reboot();
    fw([] {
        rova_hal_rtc_set_pin_fails(4);
        rova_hal_rtc_set_pin_value(0x1234);
        rova_hal_rtc_set_update_folder_fs_index(7);
        rova_hal_rtc_set_heap_track_mode(RovaHalRtcHeapTrackModeTree);
    });
    reboot();
    fw([] {
        EXPECT_EQ(rova_hal_rtc_get_pin_fails(), 4U);
        EXPECT_EQ(rova_hal_rtc_get_pin_value(), 0x1234U);
        EXPECT_EQ(rova_hal_rtc_get_update_folder_fs_index(), 7U);
        // Read once through its getter and once as a raw register, to show that both reach the
        // same place.
        EXPECT_EQ(rova_hal_rtc_get_register(RovaHalRtcRegisterUpdateFolderFSIndex), 7U);
        EXPECT_EQ(rova_hal_rtc_get_heap_track_mode(), RovaHalRtcHeapTrackModeTree);
    });
}

TEST_F(RtcTest, FaultTextAcrossRestart) {
    reboot();
    fw([] {
        EXPECT_EQ(rova_hal_rtc_get_fault_text(), nullptr);
        rova_hal_rtc_set_fault_text("Out of memory");
        EXPECT_NE(rova_hal_rtc_get_fault_data(), 0U);
    });
    // The text has a file of its own, as a register has room for just a reference to it.
    EXPECT_EQ(file_mode(HOST_RTC_FAULT_FILE_NAME), 0600U);
    reboot();
    fw([] {
        ASSERT_NE(rova_hal_rtc_get_fault_text(), nullptr);
        EXPECT_STREQ(rova_hal_rtc_get_fault_text(), "Out of memory");
        // The desktop clears the reference once it has shown the message.
        rova_hal_rtc_set_fault_data(0);
        EXPECT_EQ(rova_hal_rtc_get_fault_text(), nullptr);
    });
    // Clearing the reference removes the file too, so the restart below cannot bring the text
    // back.
    EXPECT_FALSE(std::filesystem::exists(path(HOST_RTC_FAULT_FILE_NAME)));
    reboot();
    fw([] { EXPECT_EQ(rova_hal_rtc_get_fault_text(), nullptr); });
}

TEST_F(RtcTest, FaultTextEdgeCases) {
    reboot();
    fw([] {
        // A reference that is not the text's mark does not show an old text.
        rova_hal_rtc_set_fault_text("first");
        rova_hal_rtc_set_fault_data(0x08001234U);
        EXPECT_EQ(rova_hal_rtc_get_fault_text(), nullptr);

        // 40 characters over the limit: the text has to be cut to exactly the maximum, not
        // refused.
        const std::string long_text(ROVA_HAL_RTC_FAULT_TEXT_MAX + 40, 'x');
        rova_hal_rtc_set_fault_text(long_text.c_str());
        ASSERT_NE(rova_hal_rtc_get_fault_text(), nullptr);
        EXPECT_EQ(strlen(rova_hal_rtc_get_fault_text()), ROVA_HAL_RTC_FAULT_TEXT_MAX);

        // Null clears both the text and its reference.
        rova_hal_rtc_set_fault_text(nullptr);
        EXPECT_EQ(rova_hal_rtc_get_fault_data(), 0U);
        EXPECT_EQ(rova_hal_rtc_get_fault_text(), nullptr);
    });
}

TEST_F(RtcTest, CalendarReadsBackThenCounts) {
    reboot();
    const DateTime set = make(2024, 2, 28, 23, 59, 58, 3);
    fw([&] { rova_hal_rtc_set_datetime(&set); });
    EXPECT_EQ(text(now_datetime()), text(set));
    // Seconds are counted from the moment the calendar was set. One nanosecond short of a second
    // still reads 23:59:58, and the next nanosecond completes it.
    advance_ns(kNs - 1);
    EXPECT_EQ(text(now_datetime()), text(set));
    advance_ns(1);
    EXPECT_EQ(text(now_datetime()), text(make(2024, 2, 28, 23, 59, 59, 3)));
    // 2024 is a leap year, so 28 February is followed by the 29th, and one day later comes 1
    // March.
    advance_ns(kNs);
    EXPECT_EQ(text(now_datetime()), text(make(2024, 2, 29, 0, 0, 0, 4)));
    advance_ns(86400 * kNs);
    EXPECT_EQ(text(now_datetime()), text(make(2024, 3, 1, 0, 0, 0, 5)));
    uint32_t timestamp = 0;
    fw([&] { timestamp = rova_hal_rtc_get_timestamp(); });
    // 1 March 2024, 00:00:00 UTC, in seconds since 1970.
    EXPECT_EQ(timestamp, 1709251200U);
}

TEST_F(RtcTest, CalendarWrapsLikeTwoDigitYears) {
    reboot();
    // After 31 December 2099 the two-digit year starts again at 2000. The real 1 January 2000 was
    // a Saturday, 6, but the counter just steps from 4 to 5.
    const DateTime set = make(2099, 12, 31, 23, 59, 59, 4);
    fw([&] { rova_hal_rtc_set_datetime(&set); });
    advance_ns(kNs);
    // The weekday counter runs on its own, as in the hardware.
    EXPECT_EQ(text(now_datetime()), text(make(2000, 1, 1, 0, 0, 0, 5)));
}

TEST_F(RtcTest, CalendarKeepsCountingWhileOff) {
    reboot();
    const DateTime set = make(2025, 1, 31, 22, 0, 0, 5);
    fw([&] { rova_hal_rtc_set_datetime(&set); });
    // The state is dropped before the clocks change, so the three hours count as time switched
    // off.
    host_rtc_forget();
    // Off for three hours; the next run's running clock starts elsewhere.
    g_wall_ns += 3 * 3600 * kNs;
    // The running clock goes from 5 s to 77 s, and those 72 s must not show up: 22:00 plus three
    // hours of wall time is 01:00 on 1 February.
    g_running_ns = 77 * kNs;
    reboot();
    EXPECT_EQ(text(now_datetime()), text(make(2025, 2, 1, 1, 0, 0, 6)));

    // A host clock set backwards while off counts as no time.
    host_rtc_forget();
    // A whole day backwards. The calendar has to stay at 01:00 and go neither back nor ahead.
    g_wall_ns -= 24 * 3600 * kNs;
    reboot();
    EXPECT_EQ(text(now_datetime()), text(make(2025, 2, 1, 1, 0, 0, 6)));
}

TEST_F(RtcTest, UncheckedDateIsKeptButHasNoTimestamp) {
    reboot();
    const DateTime bogus = make(2024, 13, 40, 25, 61, 61, 0);
    // Starts at 1 so that the 0 checked below has to come from the call.
    uint32_t timestamp = 1;
    fw([&] { rova_hal_rtc_set_datetime(&bogus); });
    // Five seconds pass, yet the impossible date has to read back unchanged: it is not counted on.
    advance_ns(5 * kNs);
    fw([&] { timestamp = rova_hal_rtc_get_timestamp(); });
    EXPECT_EQ(text(now_datetime()), text(bogus));
    EXPECT_EQ(timestamp, 0U);
}

namespace {

// Atomic, since the alarm callback writes here while the test thread polls in wait_fired().
struct AlarmProbe {
    std::atomic<int> fired{0};
    std::atomic<bool> in_isr{false};
};

void alarm_probe(void* context) {
    auto* probe = static_cast<AlarmProbe*>(context);
    // Stored before the count goes up, so a test that has seen the new count also reads the right
    // in_isr.
    probe->in_isr = kport_in_isr();
    probe->fired++;
}

// Polls every 10 ms, up to 500 times, so it gives up after about five seconds. It returns true for
// more calls than asked for too; a test that needs an exact number checks it itself.
bool wait_fired(const AlarmProbe& probe, int count) {
    for(int i = 0; i < 500 && probe.fired.load() < count; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return probe.fired.load() >= count;
}

} // namespace

TEST_F(RtcTest, AlarmStoresTimeOfDayOnly) {
    reboot();
    const DateTime alarm = make(2031, 7, 4, 6, 45, 30, 2);
    fw([&] {
        rova_hal_rtc_set_alarm(&alarm, true);
        DateTime got{};
        // The return value tells whether the alarm is switched on. The time is filled in either
        // way, as the checks after switching it off show.
        EXPECT_TRUE(rova_hal_rtc_get_alarm(&got));
        EXPECT_EQ(got.hour, 6);
        EXPECT_EQ(got.minute, 45);
        EXPECT_EQ(got.second, 30);
        // Null keeps the time and only switches.
        rova_hal_rtc_set_alarm(nullptr, false);
        EXPECT_FALSE(rova_hal_rtc_get_alarm(&got));
        EXPECT_EQ(got.minute, 45);
    });
    reboot();
    fw([] {
        DateTime got{};
        // The restart keeps both the switched-off state and the time.
        EXPECT_FALSE(rova_hal_rtc_get_alarm(&got));
        EXPECT_EQ(got.second, 30);
    });
}

TEST_F(RtcTest, AlarmFiresInInterruptContext) {
    reboot();
    AlarmProbe probe;
    const DateTime set = make(2024, 5, 1, 11, 59, 50, 3);
    // The date lies years before the calendar's, and the alarm still has to go off, as the time of
    // day alone decides.
    const DateTime alarm = make(2000, 1, 1, 12, 0, 0, 1);
    fw([&] {
        rova_hal_rtc_init();
        rova_hal_rtc_set_datetime(&set);
        rova_hal_rtc_set_alarm(&alarm, true);
        rova_hal_rtc_set_alarm_callback(alarm_probe, &probe);
    });
    // From 11:59:50 to exactly 12:00:00.
    advance_ns(10 * kNs);
    ASSERT_TRUE(wait_fired(probe, 1));
    EXPECT_TRUE(probe.in_isr.load());
    // Daily: the next match is a day later.
    advance_ns(86400 * kNs);
    ASSERT_TRUE(wait_fired(probe, 2));
    // The callback points at `probe`, a local, so it is removed before the test returns. One left
    // in place would also make the next attempt to set a callback fail its check.
    fw([] { rova_hal_rtc_set_alarm_callback(nullptr, nullptr); });
    // wait_fired() accepts more than two calls; this check rules out an extra one.
    EXPECT_EQ(probe.fired.load(), 2);
}

TEST_F(RtcTest, PendingAlarmReachesANewCallback) {
    reboot();
    AlarmProbe probe;
    const DateTime set = make(2024, 5, 1, 6, 59, 59, 3);
    const DateTime alarm = make(2024, 5, 1, 7, 0, 0, 3);
    fw([&] {
        rova_hal_rtc_init();
        rova_hal_rtc_set_datetime(&set);
        rova_hal_rtc_set_alarm(&alarm, true);
    });
    // From 06:59:59 to 07:00:01, so the alarm time passes while no callback is set. The match has
    // to be remembered until one is.
    advance_ns(2 * kNs);
    fw([&] { rova_hal_rtc_set_alarm_callback(alarm_probe, &probe); });
    ASSERT_TRUE(wait_fired(probe, 1));
    fw([] { rova_hal_rtc_set_alarm_callback(nullptr, nullptr); });
}

TEST_F(RtcTest, AlarmDueWhileOffIsPendingAtStart) {
    reboot();
    AlarmProbe probe;
    const DateTime set = make(2024, 5, 1, 22, 0, 0, 3);
    // Earlier in the day than the 22:00 set above, so the next match is on the following morning.
    const DateTime alarm = make(2024, 5, 1, 7, 0, 0, 3);
    fw([&] {
        rova_hal_rtc_set_datetime(&set);
        rova_hal_rtc_set_alarm(&alarm, true);
    });
    host_rtc_forget();
    // The wall clock moves alone, since the simulator is off. 07:00 falls inside these ten hours,
    // so the start has to find the alarm as missed.
    g_wall_ns += 10 * 3600 * kNs; // off until 08:00 the next day
    reboot();
    fw([&] {
        rova_hal_rtc_init();
        rova_hal_rtc_set_alarm_callback(alarm_probe, &probe);
    });
    ASSERT_TRUE(wait_fired(probe, 1));
    fw([] { rova_hal_rtc_set_alarm_callback(nullptr, nullptr); });
}

TEST_F(RtcTest, MisuseIsAFailedCheck) {
    struct MisuseCase {
        const char* name;
        std::function<void()> body;
        const char* message;
    };
    const MisuseCase cases[] = {
        {"register out of range", [] { rova_hal_rtc_get_register(RovaHalRtcRegisterMAX); }, "Invalid RTC register"},
        {"unknown log level", [] { rova_hal_rtc_set_log_level(7); }, "Invalid log level"},
        {"null datetime", [] { rova_hal_rtc_get_datetime(nullptr); }, "rova_check failed"},
        {"second callback",
         [] {
             // The first call is allowed. The second fails even with the same function, as a
             // callback has to be removed before another is set.
             rova_hal_rtc_set_alarm_callback(alarm_probe, nullptr);
             rova_hal_rtc_set_alarm_callback(alarm_probe, nullptr);
         },
         "Alarm callback already set"},
        {"removing no callback", [] { rova_hal_rtc_set_alarm_callback(nullptr, nullptr); }, "Alarm callback not set"},
    };
    for(const MisuseCase& c : cases) {
        // A failed check ends the process, so each case runs in a child. Both the exit code for a
        // reset and the message are compared, so a child that ends for another reason does not
        // pass.
        EXPECT_EXIT(
            {
                forget_state_dir();
                reboot();
                fw(c.body);
            },
            ::testing::ExitedWithCode(HOST_RESET_EXIT_CODE), c.message)
            << c.name;
    }
}

TEST_F(RtcTest, CalendarAccessFromInterruptIsAFailedCheck) {
    EXPECT_EXIT(
        {
            forget_state_dir();
            reboot();
            kernel_test_isr([] {
                // A real object and not a null pointer: null would fail with the same message, and
                // the test could not tell the two apart.
                DateTime dt{};
                rova_hal_rtc_get_datetime(&dt);
            });
        },
        ::testing::ExitedWithCode(HOST_RESET_EXIT_CODE), "rova_check failed");
}
