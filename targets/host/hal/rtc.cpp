/**
 * The simulated RTC: backup registers, calendar and daily alarm kept in the
 * state folder so that they survive restarts of the simulator.
 *
 * Locking: firmware callers enter a critical section first (no task switch,
 * no interrupt), then take `g_lock`. The alarm thread takes only `g_lock` and
 * never holds it while it enters the firmware, so neither side can wait on
 * the other.
 */
#include "hal/rova_hal_rtc.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/record.h"
#include "lib/toolbox/crc32_calc.h"
#include "targets/host/kernel/kport_host.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/state_file.h"
#include "targets/host/hal/rtc_host.h"

#define TAG "RovaHalRtc"

namespace {

constexpr uint32_t kFileMagic = 0x4354524EU; // "NRTC"
constexpr uint32_t kFileFormatVersion = 1;

// Where each field of rtc.bin lies, for encode and decode alike. Words are
// little-endian; the CRC-32 covers everything before it.
namespace layout {
constexpr size_t kMagic = 0;
constexpr size_t kVersion = 4;
constexpr size_t kRegisters = 8;
// hour, minute, second, day, month, weekday, year (16 bits)
constexpr size_t kCalendar = kRegisters + 4 * ROVA_HAL_RTC_BACKUP_REGISTER_COUNT;
constexpr size_t kCalendarRefWall = kCalendar + 8; // 64 bits of Unix nanoseconds
constexpr size_t kAlarm = kCalendarRefWall + 8; // hour, minute, second
constexpr size_t kAlarmFlags = kAlarm + 3;
constexpr size_t kCrc = kAlarmFlags + 1 + 4; // 4 spare bytes before it
constexpr size_t kSize = kCrc + 4;
} // namespace layout
static_assert(layout::kSize == HOST_RTC_FILE_SIZE, "rtc.bin keeps its size: files written earlier stay readable");
static_assert(layout::kCalendar == 88 && layout::kAlarm == 104 && layout::kCrc == 112);

constexpr uint32_t kSecondsPerDay = 86400;
// 2000-01-01 00:00:00 and the hardware's 100-year cycle (25 leap years).
constexpr uint32_t kCenturyStart = 946684800U;
constexpr uint64_t kCenturySeconds = 36525ULL * kSecondsPerDay;
constexpr int64_t kNsPerSecond = 1000000000LL;

constexpr uint8_t kAlarmFlagEnabled = 1;
constexpr uint8_t kAlarmFlagPending = 2;

struct RtcState {
    bool loaded;
    uint32_t regs[ROVA_HAL_RTC_BACKUP_REGISTER_COUNT];

    // The calendar read `calendar` at `calendar_ref_ns` (running clock) and
    // has counted whole seconds since.
    DateTime calendar;
    int64_t calendar_ref_ns;

    DateTime alarm; // hour, minute, second
    bool alarm_enabled;
    bool alarm_pending;
    // Calendar seconds (since calendar_ref_ns) already checked against the alarm.
    int64_t alarm_checked;
    RovaHalRtcAlarmCallback alarm_callback;
    void* alarm_context;
    bool alarm_source_armed;

    char fault_text[ROVA_HAL_RTC_FAULT_TEXT_MAX + 1];
    bool fault_text_present;

    bool write_failure_reported;
    // What was wrong with rtc.bin at load, for the log once it is up.
    const char* damage;
    bool damage_kept;
};

RtcState g_state;
// Recursive: a failed check inside a locked region reaches the crash path,
// which records its fault text through the same lock.
std::recursive_mutex g_lock;

HostRtcLogOutputHandler g_log_output_handler = nullptr;
void* g_log_output_context = nullptr;

std::atomic<const HostRtcClock*> g_clock{nullptr};

// The alarm thread outlives static destruction, so its objects are never freed.
struct AlarmThread {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t wakeups = 0;
};
AlarmThread* g_alarm_thread = nullptr;
std::once_flag g_alarm_thread_once;

// ---- Time --------------------------------------------------------------------

int64_t clock_ns(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

int64_t running_now_ns() {
    const HostRtcClock* clock = g_clock.load();
    if(clock && clock->running_ns) return clock->running_ns();
    return clock_ns(CLOCK_BOOTTIME);
}

int64_t wall_now_ns() {
    const HostRtcClock* clock = g_clock.load();
    if(clock && clock->wall_ns) return clock->wall_ns();
    return clock_ns(CLOCK_REALTIME);
}

int64_t floor_div(int64_t value, int64_t divisor) {
    int64_t q = value / divisor;
    if((value % divisor != 0) && ((value < 0) != (divisor < 0))) q--;
    return q;
}

uint32_t seconds_of_day(const DateTime& dt) {
    return dt.hour * 3600U + dt.minute * 60U + dt.second;
}

// Counts `seconds` forward like the hardware: two-digit years wrap from 2099
// to 2000 and the weekday counter runs on its own. A calendar that holds an
// impossible value does not count (the hardware result would be undefined).
DateTime calendar_advance(const DateTime& from, int64_t seconds) {
    if(seconds <= 0 || !datetime_validate_datetime(&from)) return from;
    const uint64_t offset = datetime_datetime_to_timestamp(&from) - kCenturyStart;
    const uint64_t total = (offset + static_cast<uint64_t>(seconds)) % kCenturySeconds;
    DateTime result;
    datetime_timestamp_to_datetime(static_cast<uint32_t>(kCenturyStart + total), &result);
    const uint64_t days = (seconds_of_day(from) + static_cast<uint64_t>(seconds)) / kSecondsPerDay;
    result.weekday = static_cast<uint8_t>(((from.weekday - 1U + days) % 7U) + 1U);
    return result;
}

int64_t calendar_elapsed_locked(int64_t now_ns) {
    const int64_t elapsed = floor_div(now_ns - g_state.calendar_ref_ns, kNsPerSecond);
    return elapsed < 0 ? 0 : elapsed;
}

DateTime calendar_now_locked() {
    return calendar_advance(g_state.calendar, calendar_elapsed_locked(running_now_ns()));
}

// Moves the reference to the current second, keeping the phase of the divider.
void calendar_rebase_locked() {
    if(!datetime_validate_datetime(&g_state.calendar)) return;
    const int64_t elapsed = calendar_elapsed_locked(running_now_ns());
    if(elapsed <= 0) return;
    g_state.calendar = calendar_advance(g_state.calendar, elapsed);
    g_state.calendar_ref_ns += elapsed * kNsPerSecond;
    g_state.alarm_checked -= elapsed;
}

DateTime host_local_time() {
    const time_t now = static_cast<time_t>(floor_div(wall_now_ns(), kNsPerSecond));
    struct tm tm;
    localtime_r(&now, &tm);
    DateTime dt;
    dt.hour = static_cast<uint8_t>(tm.tm_hour);
    dt.minute = static_cast<uint8_t>(tm.tm_min);
    // A leap second (60) is not a calendar value.
    dt.second = static_cast<uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    dt.day = static_cast<uint8_t>(tm.tm_mday);
    dt.month = static_cast<uint8_t>(tm.tm_mon + 1);
    dt.year = static_cast<uint16_t>(DATETIME_YEAR_MIN + (tm.tm_year + 1900) % 100);
    dt.weekday = static_cast<uint8_t>(tm.tm_wday == 0 ? 7 : tm.tm_wday);
    if(!datetime_validate_datetime(&dt)) {
        datetime_timestamp_to_datetime(kCenturyStart, &dt);
    }
    return dt;
}

// Whether the calendar passes the alarm's time of day while counting from
// second `from` (exclusive) to `to` (inclusive).
bool alarm_crossed_locked(int64_t from, int64_t to) {
    if(to <= from || !datetime_validate_datetime(&g_state.calendar)) return false;
    const int64_t base = seconds_of_day(g_state.calendar);
    const int64_t target = seconds_of_day(g_state.alarm);
    int64_t first = (target - base - from - 1) % kSecondsPerDay;
    if(first < 0) first += kSecondsPerDay;
    return from + 1 + first <= to;
}

// Calendar second at which the alarm matches next, after `from`.
int64_t alarm_next_locked(int64_t from) {
    const int64_t base = seconds_of_day(g_state.calendar);
    const int64_t target = seconds_of_day(g_state.alarm);
    int64_t first = (target - base - from - 1) % kSecondsPerDay;
    if(first < 0) first += kSecondsPerDay;
    return from + 1 + first;
}

// ---- Files -----------------------------------------------------------------

uint32_t file_crc(const uint8_t* data) {
    return crc32_calc_buffer(0, data, layout::kCrc);
}

// The fault register's mark for a text: never 0, so it reads as pending.
uint32_t fault_text_mark(const char* text) {
    const uint32_t hash = rova_record_hash(text);
    return hash == 0 ? 1 : hash;
}

void put_u32(uint8_t* out, uint32_t value) {
    for(int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_u32(const uint8_t* in) {
    uint32_t value = 0;
    for(int i = 0; i < 4; i++) value |= static_cast<uint32_t>(in[i]) << (8 * i);
    return value;
}

void put_u64(uint8_t* out, uint64_t value) {
    put_u32(out, static_cast<uint32_t>(value));
    put_u32(out + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t get_u64(const uint8_t* in) {
    return get_u32(in) | (static_cast<uint64_t>(get_u32(in + 4)) << 32);
}

void report_write_failure(const char* what) {
    // Once per run: a read-only state folder should not flood the console.
    if(g_state.write_failure_reported) return;
    g_state.write_failure_reported = true;
    fprintf(stderr, "rtc: cannot write %s: %s\n", what, strerror(errno));
}



void persist_locked() {
    // The file holds the latest calendar value, so that a host clock set back
    // later cannot take away seconds already counted.
    calendar_rebase_locked();
    HostRtcImage image{};
    memcpy(image.regs, g_state.regs, sizeof(image.regs));
    image.calendar = g_state.calendar;
    // Where the calendar reference lies in Unix time, for the next start.
    image.calendar_ref_wall_ns = wall_now_ns() - (running_now_ns() - g_state.calendar_ref_ns);
    image.alarm = g_state.alarm;
    image.alarm_enabled = g_state.alarm_enabled;
    image.alarm_pending = g_state.alarm_pending;
    uint8_t data[HOST_RTC_FILE_SIZE];
    host_rtc_image_encode(&image, data);

    char path[HOST_PATH_SIZE];
    if(!host_state_path(path, sizeof(path), HOST_RTC_FILE_NAME)) return;
    if(!host_state_write_atomic(path, data, sizeof(data))) report_write_failure(path);
}

void fault_text_drop_locked() {
    g_state.fault_text_present = false;
    g_state.fault_text[0] = '\0';
    char path[HOST_PATH_SIZE];
    if(host_state_path(path, sizeof(path), HOST_RTC_FAULT_FILE_NAME)) unlink(path);
}

void seed_blank_locked() {
    memset(g_state.regs, 0, sizeof(g_state.regs));
    g_state.calendar = host_local_time();
    g_state.calendar_ref_ns = running_now_ns();
    g_state.alarm = DateTime{};
    g_state.alarm_enabled = false;
    g_state.alarm_pending = false;
}

// A missing, short, damaged or unknown file is a lost battery domain: blank
// registers (the header check then resets them) and a calendar from the host.
// A file that is there but unusable is kept beside as ".damaged".
bool load_file_locked() {
    char path[HOST_PATH_SIZE];
    uint8_t data[HOST_RTC_FILE_SIZE + 1];
    if(!host_state_path(path, sizeof(path), HOST_RTC_FILE_NAME)) return false;
    const ssize_t got = host_state_read(path, data, sizeof(data));
    HostRtcImage image;
    const char* damage = got < 0 ? (errno == ENOENT ? nullptr : "cannot be read") :
                                   host_rtc_image_decode(data, static_cast<size_t>(got), &image);
    if(got < 0 || damage) {
        if(damage) {
            g_state.damage = damage;
            g_state.damage_kept = host_state_keep_damaged(path);
        }
        return false;
    }

    memcpy(g_state.regs, image.regs, sizeof(g_state.regs));
    g_state.calendar = image.calendar;
    g_state.alarm = image.alarm;
    g_state.alarm_enabled = image.alarm_enabled;
    g_state.alarm_pending = image.alarm_pending;

    // The crystal kept running while the simulator was off; a host clock set
    // backwards counts as no time at all.
    int64_t off_ns = wall_now_ns() - image.calendar_ref_wall_ns;
    if(off_ns < 0) off_ns = 0;
    g_state.calendar_ref_ns = running_now_ns() - off_ns;

    // An alarm that came due meanwhile waits for its handler, as on the device.
    const int64_t elapsed = calendar_elapsed_locked(running_now_ns());
    if(g_state.alarm_enabled && alarm_crossed_locked(0, elapsed)) g_state.alarm_pending = true;
    g_state.alarm_checked = elapsed;
    return true;
}

void load_fault_text_locked() {
    g_state.fault_text_present = false;
    g_state.fault_text[0] = '\0';
    char path[HOST_PATH_SIZE];
    if(!host_state_path(path, sizeof(path), HOST_RTC_FAULT_FILE_NAME)) return;
    const ssize_t got =
        host_state_read(path, reinterpret_cast<uint8_t*>(g_state.fault_text), ROVA_HAL_RTC_FAULT_TEXT_MAX);
    if(got < 0) return;
    g_state.fault_text[got] = '\0';
    g_state.fault_text_present = true;
}

bool header_valid(uint32_t header) {
    return (header & 0xFFFFU) == ROVA_HAL_RTC_HEADER_MAGIC &&
           ((header >> 16) & 0xFFU) == ROVA_HAL_RTC_HEADER_VERSION;
}

void registers_reset_locked() {
    memset(g_state.regs, 0, sizeof(g_state.regs));
    g_state.regs[RovaHalRtcRegisterHeader] = ROVA_HAL_RTC_HEADER_MAGIC | (ROVA_HAL_RTC_HEADER_VERSION << 16);
    fault_text_drop_locked();
}

// The backup domain as it stands after the clock start and the header check.
void ensure_loaded_locked() {
    if(g_state.loaded) return;
    g_state.loaded = true;
    g_state.alarm_checked = 0;
    g_state.alarm_callback = nullptr;
    g_state.alarm_context = nullptr;
    g_state.alarm_source_armed = false;
    g_state.write_failure_reported = false;

    if(!load_file_locked()) seed_blank_locked();
    load_fault_text_locked();
    if(!header_valid(g_state.regs[RovaHalRtcRegisterHeader])) registers_reset_locked();
    persist_locked();
}

// ---- Alarm thread ------------------------------------------------------------

void alarm_wake() {
    if(!g_alarm_thread) return;
    {
        std::lock_guard<std::mutex> guard(g_alarm_thread->mutex);
        g_alarm_thread->wakeups++;
    }
    g_alarm_thread->cv.notify_all();
}

void alarm_isr(void* context) {
    ROVA_UNUSED(context);
    RovaHalRtcAlarmCallback callback = nullptr;
    void* callback_context = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        if(!g_state.alarm_pending || !g_state.alarm_callback) return;
        g_state.alarm_pending = false;
        callback = g_state.alarm_callback;
        callback_context = g_state.alarm_context;
        persist_locked();
    }
    callback(callback_context);
}

void alarm_thread_body() {
    AlarmThread* self = g_alarm_thread;
    for(;;) {
        bool deliver = false;
        int64_t wait_ns = -1;
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            seen = self->wakeups;
        }
        {
            std::lock_guard<std::recursive_mutex> guard(g_lock);
            if(g_state.loaded && g_state.alarm_enabled) {
                const int64_t now_ns = running_now_ns();
                const int64_t elapsed = calendar_elapsed_locked(now_ns);
                if(alarm_crossed_locked(g_state.alarm_checked, elapsed)) {
                    g_state.alarm_pending = true;
                    persist_locked();
                }
                g_state.alarm_checked = elapsed;
                if(datetime_validate_datetime(&g_state.calendar)) {
                    const int64_t next = alarm_next_locked(elapsed);
                    wait_ns = g_state.calendar_ref_ns + next * kNsPerSecond - now_ns;
                    if(wait_ns < 0) wait_ns = 0;
                }
            }
            deliver = g_state.loaded && g_state.alarm_pending && g_state.alarm_callback;
        }
        if(deliver) kport_isr_run(alarm_isr, nullptr, HOST_RTC_ALARM_EXCEPTION_NUMBER);

        std::unique_lock<std::mutex> lock(self->mutex);
        auto changed = [&] { return self->wakeups != seen; };
        if(wait_ns < 0) {
            self->cv.wait(lock, changed);
        } else {
            // A little late rather than early: the match is checked on wake-up.
            self->cv.wait_for(lock, std::chrono::nanoseconds(wait_ns + 1000000), changed);
        }
    }
}

void alarm_thread_ensure() {
    std::call_once(g_alarm_thread_once, [] {
        g_alarm_thread = new AlarmThread();
        std::thread(alarm_thread_body).detach();
    });
}

// Tells virtual time that the alarm may still raise an interrupt. Called in a
// critical section after a change of the alarm or its callback.
void alarm_source_update() {
    bool armed;
    bool was_armed;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        armed = g_state.alarm_enabled && g_state.alarm_callback;
        was_armed = g_state.alarm_source_armed;
        g_state.alarm_source_armed = armed;
    }
    if(armed && !was_armed) kport_isr_source_add();
    if(!armed && was_armed) kport_isr_source_remove();
}

// ---- Register helpers --------------------------------------------------------

uint32_t register_read(size_t index) {
    RovaCriticalGuard critical;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    ensure_loaded_locked();
    return g_state.regs[index];
}

void register_write(size_t index, uint32_t value) {
    RovaCriticalGuard critical;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    ensure_loaded_locked();
    g_state.regs[index] = value;
    if(index == RovaHalRtcRegisterFaultData && value == 0) fault_text_drop_locked();
    persist_locked();
}

uint32_t system_field_get(uint32_t shift, uint32_t mask) {
    return (register_read(RovaHalRtcRegisterSystem) >> shift) & mask;
}

// One critical section around read, change and write, so two threads that
// change different fields cannot undo each other's change.
void system_field_set(uint32_t shift, uint32_t mask, uint32_t value) {
    RovaCriticalGuard critical;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    ensure_loaded_locked();
    uint32_t reg = g_state.regs[RovaHalRtcRegisterSystem];
    reg &= ~(mask << shift);
    reg |= (value & mask) << shift;
    g_state.regs[RovaHalRtcRegisterSystem] = reg;
    persist_locked();
}

// Returns the flags before the change.
uint32_t system_flags_update(uint32_t set_bits, uint32_t clear_bits) {
    RovaCriticalGuard critical;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    ensure_loaded_locked();
    uint32_t reg = g_state.regs[RovaHalRtcRegisterSystem];
    const uint32_t before = (reg >> ROVA_HAL_RTC_SYSTEM_FLAGS_SHIFT) & ROVA_HAL_RTC_SYSTEM_FLAGS_MASK;
    const uint32_t after = (before | set_bits) & ~clear_bits & ROVA_HAL_RTC_SYSTEM_FLAGS_MASK;
    reg &= ~(ROVA_HAL_RTC_SYSTEM_FLAGS_MASK << ROVA_HAL_RTC_SYSTEM_FLAGS_SHIFT);
    reg |= after << ROVA_HAL_RTC_SYSTEM_FLAGS_SHIFT;
    g_state.regs[RovaHalRtcRegisterSystem] = reg;
    persist_locked();
    return before;
}

void debug_access_apply(bool enabled) {
    // The simulator has no debug port to open or close; the flag itself is
    // what debug-only features look at.
    ROVA_UNUSED(enabled);
}

void log_output_apply() {
    const RovaHalRtcLogDevice device = rova_hal_rtc_get_log_device();
    const uint32_t baud = rova_hal_rtc_log_baud_rate_to_baud(rova_hal_rtc_get_log_baud_rate());
    if(g_log_output_handler) g_log_output_handler(device, baud, g_log_output_context);
}

} // namespace

// ---- Start-up ------------------------------------------------------------------

extern "C" void rova_hal_rtc_init_early(void) {
    bool debug;
    {
        RovaCriticalGuard critical;
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        ensure_loaded_locked();
        debug = ((g_state.regs[RovaHalRtcRegisterSystem] >> ROVA_HAL_RTC_SYSTEM_FLAGS_SHIFT) & RovaHalRtcFlagDebug) != 0;
    }
    debug_access_apply(debug);
}

extern "C" void rova_hal_rtc_deinit_early(void) {
}

extern "C" void rova_hal_rtc_init(void) {
    uint8_t level = rova_hal_rtc_get_log_level();
    // A level the log does not know (a stray register write) must not stop
    // every start with a failed check.
    if(level > RovaLogLevelTrace) level = RovaLogLevelDefault;
    rova_log_set_level(static_cast<RovaLogLevel>(level));
    log_output_apply();
    const char* damage;
    bool damage_kept;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        damage = g_state.damage;
        damage_kept = g_state.damage_kept;
        g_state.damage = nullptr;
    }
    // Logged outside the lock: the log takes kernel locks, and interrupts take
    // this one inside a critical section.
    if(damage) {
        ROVA_LOG_E(TAG, "%s %s: %s, defaults written", HOST_RTC_FILE_NAME, damage,
                   damage_kept ? "kept as " HOST_RTC_FILE_NAME ".damaged" : "could not be kept");
    }
    ROVA_LOG_I(TAG, "Init OK");
    alarm_thread_ensure();
    // Deliver an alarm that came due while the simulator was off, once a handler is in.
    alarm_wake();
}

extern "C" void rova_hal_rtc_prepare_for_shutdown(void) {
    // The simulated alarm pin has no wake-up line to drive.
}

// ---- Whole registers --------------------------------------------------------------

extern "C" uint32_t rova_hal_rtc_get_register(RovaHalRtcRegister reg) {
    rova_check(static_cast<uint32_t>(reg) < RovaHalRtcRegisterMAX, "Invalid RTC register");
    return register_read(reg);
}

extern "C" void rova_hal_rtc_set_register(RovaHalRtcRegister reg, uint32_t value) {
    rova_check(static_cast<uint32_t>(reg) < RovaHalRtcRegisterMAX, "Invalid RTC register");
    register_write(reg, value);
}

extern "C" void rova_hal_rtc_reset_registers(void) {
    RovaCriticalGuard critical;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    ensure_loaded_locked();
    registers_reset_locked();
    persist_locked();
}

// ---- System register fields ---------------------------------------------------------

extern "C" void rova_hal_rtc_set_log_level(uint8_t level) {
    rova_check(level <= RovaLogLevelTrace, "Invalid log level");
    system_field_set(ROVA_HAL_RTC_SYSTEM_LOG_LEVEL_SHIFT, ROVA_HAL_RTC_SYSTEM_LOG_LEVEL_MASK, level);
    rova_log_set_level(static_cast<RovaLogLevel>(level));
}

extern "C" uint8_t rova_hal_rtc_get_log_level(void) {
    return static_cast<uint8_t>(
        system_field_get(ROVA_HAL_RTC_SYSTEM_LOG_LEVEL_SHIFT, ROVA_HAL_RTC_SYSTEM_LOG_LEVEL_MASK));
}

extern "C" void rova_hal_rtc_set_log_device(RovaHalRtcLogDevice device) {
    system_field_set(ROVA_HAL_RTC_SYSTEM_LOG_DEVICE_SHIFT, ROVA_HAL_RTC_SYSTEM_LOG_DEVICE_MASK, device);
    log_output_apply();
}

extern "C" RovaHalRtcLogDevice rova_hal_rtc_get_log_device(void) {
    return static_cast<RovaHalRtcLogDevice>(
        system_field_get(ROVA_HAL_RTC_SYSTEM_LOG_DEVICE_SHIFT, ROVA_HAL_RTC_SYSTEM_LOG_DEVICE_MASK));
}

extern "C" void rova_hal_rtc_set_log_baud_rate(RovaHalRtcLogBaudRate baud_rate) {
    system_field_set(ROVA_HAL_RTC_SYSTEM_LOG_BAUD_RATE_SHIFT, ROVA_HAL_RTC_SYSTEM_LOG_BAUD_RATE_MASK, baud_rate);
    log_output_apply();
}

extern "C" RovaHalRtcLogBaudRate rova_hal_rtc_get_log_baud_rate(void) {
    return static_cast<RovaHalRtcLogBaudRate>(
        system_field_get(ROVA_HAL_RTC_SYSTEM_LOG_BAUD_RATE_SHIFT, ROVA_HAL_RTC_SYSTEM_LOG_BAUD_RATE_MASK));
}

extern "C" uint32_t rova_hal_rtc_log_baud_rate_to_baud(RovaHalRtcLogBaudRate baud_rate) {
    static constexpr uint32_t kBauds[8] = {230400, 9600, 38400, 57600, 115200, 460800, 921600, 1843200};
    return kBauds[static_cast<uint32_t>(baud_rate) & ROVA_HAL_RTC_SYSTEM_LOG_BAUD_RATE_MASK];
}

extern "C" void rova_hal_rtc_set_flag(RovaHalRtcFlag flag) {
    system_flags_update(static_cast<uint32_t>(flag), 0);
    if(flag & RovaHalRtcFlagDebug) debug_access_apply(true);
}

extern "C" void rova_hal_rtc_reset_flag(RovaHalRtcFlag flag) {
    system_flags_update(0, static_cast<uint32_t>(flag));
    if(flag & RovaHalRtcFlagDebug) debug_access_apply(false);
}

extern "C" bool rova_hal_rtc_is_flag_set(RovaHalRtcFlag flag) {
    return (system_field_get(ROVA_HAL_RTC_SYSTEM_FLAGS_SHIFT, ROVA_HAL_RTC_SYSTEM_FLAGS_MASK) &
            static_cast<uint32_t>(flag)) != 0;
}

extern "C" void rova_hal_rtc_set_boot_mode(RovaHalRtcBootMode mode) {
    system_field_set(ROVA_HAL_RTC_SYSTEM_BOOT_MODE_SHIFT, ROVA_HAL_RTC_SYSTEM_BOOT_MODE_MASK, mode);
}

extern "C" RovaHalRtcBootMode rova_hal_rtc_get_boot_mode(void) {
    return static_cast<RovaHalRtcBootMode>(
        system_field_get(ROVA_HAL_RTC_SYSTEM_BOOT_MODE_SHIFT, ROVA_HAL_RTC_SYSTEM_BOOT_MODE_MASK));
}

extern "C" void rova_hal_rtc_set_heap_track_mode(RovaHalRtcHeapTrackMode mode) {
    system_field_set(ROVA_HAL_RTC_SYSTEM_HEAP_TRACK_MODE_SHIFT, ROVA_HAL_RTC_SYSTEM_HEAP_TRACK_MODE_MASK, mode);
}

extern "C" RovaHalRtcHeapTrackMode rova_hal_rtc_get_heap_track_mode(void) {
    return static_cast<RovaHalRtcHeapTrackMode>(
        system_field_get(ROVA_HAL_RTC_SYSTEM_HEAP_TRACK_MODE_SHIFT, ROVA_HAL_RTC_SYSTEM_HEAP_TRACK_MODE_MASK));
}

extern "C" void rova_hal_rtc_set_locale_units(RovaHalRtcLocaleUnits value) {
    system_field_set(ROVA_HAL_RTC_SYSTEM_LOCALE_UNITS_SHIFT, ROVA_HAL_RTC_SYSTEM_LOCALE_UNITS_MASK, value);
}

extern "C" RovaHalRtcLocaleUnits rova_hal_rtc_get_locale_units(void) {
    return static_cast<RovaHalRtcLocaleUnits>(
        system_field_get(ROVA_HAL_RTC_SYSTEM_LOCALE_UNITS_SHIFT, ROVA_HAL_RTC_SYSTEM_LOCALE_UNITS_MASK));
}

extern "C" void rova_hal_rtc_set_locale_timeformat(RovaHalRtcLocaleTimeFormat value) {
    system_field_set(
        ROVA_HAL_RTC_SYSTEM_LOCALE_TIMEFORMAT_SHIFT, ROVA_HAL_RTC_SYSTEM_LOCALE_TIMEFORMAT_MASK, value);
}

extern "C" RovaHalRtcLocaleTimeFormat rova_hal_rtc_get_locale_timeformat(void) {
    return static_cast<RovaHalRtcLocaleTimeFormat>(
        system_field_get(ROVA_HAL_RTC_SYSTEM_LOCALE_TIMEFORMAT_SHIFT, ROVA_HAL_RTC_SYSTEM_LOCALE_TIMEFORMAT_MASK));
}

extern "C" void rova_hal_rtc_set_locale_dateformat(RovaHalRtcLocaleDateFormat value) {
    system_field_set(
        ROVA_HAL_RTC_SYSTEM_LOCALE_DATEFORMAT_SHIFT, ROVA_HAL_RTC_SYSTEM_LOCALE_DATEFORMAT_MASK, value);
}

extern "C" RovaHalRtcLocaleDateFormat rova_hal_rtc_get_locale_dateformat(void) {
    return static_cast<RovaHalRtcLocaleDateFormat>(
        system_field_get(ROVA_HAL_RTC_SYSTEM_LOCALE_DATEFORMAT_SHIFT, ROVA_HAL_RTC_SYSTEM_LOCALE_DATEFORMAT_MASK));
}

// ---- Other registers ---------------------------------------------------------------

extern "C" void rova_hal_rtc_set_fault_data(uint32_t value) {
    register_write(RovaHalRtcRegisterFaultData, value);
}

extern "C" uint32_t rova_hal_rtc_get_fault_data(void) {
    return register_read(RovaHalRtcRegisterFaultData);
}

extern "C" void rova_hal_rtc_set_fault_text(const char* text) {
    RovaCriticalGuard critical;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    ensure_loaded_locked();
    if(!text) {
        g_state.regs[RovaHalRtcRegisterFaultData] = 0;
        fault_text_drop_locked();
        persist_locked();
        return;
    }
    size_t length = strnlen(text, ROVA_HAL_RTC_FAULT_TEXT_MAX);
    memcpy(g_state.fault_text, text, length);
    g_state.fault_text[length] = '\0';
    g_state.fault_text_present = true;
    // The text first: a register that marks a text always finds it.
    char path[HOST_PATH_SIZE];
    if(host_state_path(path, sizeof(path), HOST_RTC_FAULT_FILE_NAME) &&
       !host_state_write_atomic(path, reinterpret_cast<const uint8_t*>(g_state.fault_text), length)) {
        report_write_failure(path);
    }
    g_state.regs[RovaHalRtcRegisterFaultData] = fault_text_mark(g_state.fault_text);
    persist_locked();
}

extern "C" const char* rova_hal_rtc_get_fault_text(void) {
    RovaCriticalGuard critical;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    ensure_loaded_locked();
    const uint32_t reg = g_state.regs[RovaHalRtcRegisterFaultData];
    if(reg == 0 || !g_state.fault_text_present) return nullptr;
    // A text left from an older fault does not belong to the pending one.
    if(reg != fault_text_mark(g_state.fault_text)) return nullptr;
    return g_state.fault_text;
}

extern "C" void rova_hal_rtc_set_pin_fails(uint32_t value) {
    register_write(RovaHalRtcRegisterPinFails, value);
}

extern "C" uint32_t rova_hal_rtc_get_pin_fails(void) {
    return register_read(RovaHalRtcRegisterPinFails);
}

extern "C" void rova_hal_rtc_set_pin_value(uint32_t value) {
    register_write(RovaHalRtcRegisterPinValue, value);
}

extern "C" uint32_t rova_hal_rtc_get_pin_value(void) {
    return register_read(RovaHalRtcRegisterPinValue);
}

extern "C" void rova_hal_rtc_set_update_folder_fs_index(uint32_t index) {
    register_write(RovaHalRtcRegisterUpdateFolderFSIndex, index);
}

extern "C" uint32_t rova_hal_rtc_get_update_folder_fs_index(void) {
    return register_read(RovaHalRtcRegisterUpdateFolderFSIndex);
}

// ---- Calendar ----------------------------------------------------------------------

extern "C" void rova_hal_rtc_set_datetime(const DateTime* datetime) {
    rova_check(!rova_kernel_is_irq_or_masked());
    rova_check(datetime);
    {
        RovaCriticalGuard critical;
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        ensure_loaded_locked();
        g_state.calendar = *datetime;
        // Writing the calendar restarts the second divider: the next second
        // comes one full second from now.
        g_state.calendar_ref_ns = running_now_ns();
        g_state.alarm_checked = 0;
        persist_locked();
    }
    rova_hal_rtc_sync_shadow();
    alarm_wake();
}

extern "C" void rova_hal_rtc_get_datetime(DateTime* datetime) {
    rova_check(!rova_kernel_is_irq_or_masked());
    rova_check(datetime);
    RovaCriticalGuard critical;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    ensure_loaded_locked();
    *datetime = calendar_now_locked();
}

extern "C" void rova_hal_rtc_sync_shadow(void) {
    // The simulated calendar has no shadow registers: a write reads back at once.
}

extern "C" uint32_t rova_hal_rtc_get_timestamp(void) {
    DateTime datetime;
    rova_hal_rtc_get_datetime(&datetime);
    // An impossible stored date (written unchecked) has no timestamp.
    if(!datetime_validate_datetime(&datetime)) return 0;
    return datetime_datetime_to_timestamp(&datetime);
}

// ---- Alarm -----------------------------------------------------------------------

extern "C" void rova_hal_rtc_set_alarm(const DateTime* datetime, bool enabled) {
    rova_check(!rova_kernel_is_irq_or_masked());
    alarm_thread_ensure();
    {
        RovaCriticalGuard critical;
        {
            std::lock_guard<std::recursive_mutex> guard(g_lock);
            ensure_loaded_locked();
            if(datetime) {
                g_state.alarm = DateTime{};
                g_state.alarm.hour = datetime->hour % 24;
                g_state.alarm.minute = datetime->minute % 60;
                g_state.alarm.second = datetime->second % 60;
            }
            g_state.alarm_enabled = enabled;
            // A disabled alarm does not ring later for an old match.
            if(!enabled) g_state.alarm_pending = false;
            g_state.alarm_checked = calendar_elapsed_locked(running_now_ns());
            persist_locked();
        }
        alarm_source_update();
    }
    alarm_wake();
}

extern "C" bool rova_hal_rtc_get_alarm(DateTime* datetime) {
    rova_check(datetime);
    RovaCriticalGuard critical;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    ensure_loaded_locked();
    datetime->hour = g_state.alarm.hour;
    datetime->minute = g_state.alarm.minute;
    datetime->second = g_state.alarm.second;
    return g_state.alarm_enabled;
}

extern "C" void rova_hal_rtc_set_alarm_callback(RovaHalRtcAlarmCallback callback, void* context) {
    alarm_thread_ensure();
    bool misuse;
    {
        RovaCriticalGuard critical;
        {
            std::lock_guard<std::recursive_mutex> guard(g_lock);
            ensure_loaded_locked();
            misuse = callback ? (g_state.alarm_callback != nullptr) : (g_state.alarm_callback == nullptr);
            if(!misuse) {
                g_state.alarm_callback = callback;
                g_state.alarm_context = callback ? context : nullptr;
            }
        }
        if(!misuse) alarm_source_update();
    }
    rova_check(!misuse, callback ? "Alarm callback already set" : "Alarm callback not set");
    // A pending alarm reaches the new handler right away.
    alarm_wake();
}

// ---- Host controls ---------------------------------------------------------------

extern "C" void host_rtc_set_clock(const HostRtcClock* clock) {
    g_clock.store(clock);
    alarm_wake();
}

extern "C" void host_rtc_clock_changed(void) {
    alarm_wake();
}

extern "C" void host_rtc_forget(void) {
    bool was_armed;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        was_armed = g_state.alarm_source_armed;
        g_state = RtcState{};
    }
    if(was_armed) kport_isr_source_remove();
    alarm_wake();
}

extern "C" void host_rtc_set_log_output_handler(HostRtcLogOutputHandler handler, void* context) {
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    g_log_output_context = context;
    g_log_output_handler = handler;
}

extern "C" void host_rtc_image_encode(const HostRtcImage* image, uint8_t out[HOST_RTC_FILE_SIZE]) {
    using namespace layout;
    memset(out, 0, HOST_RTC_FILE_SIZE);
    put_u32(out + kMagic, kFileMagic);
    put_u32(out + kVersion, kFileFormatVersion);
    for(size_t i = 0; i < ROVA_HAL_RTC_BACKUP_REGISTER_COUNT; i++) put_u32(out + kRegisters + 4 * i, image->regs[i]);
    const DateTime& cal = image->calendar;
    const uint8_t calendar[8] = {cal.hour, cal.minute, cal.second, cal.day, cal.month, cal.weekday,
                                 static_cast<uint8_t>(cal.year), static_cast<uint8_t>(cal.year >> 8)};
    memcpy(out + kCalendar, calendar, sizeof(calendar));
    put_u64(out + kCalendarRefWall, static_cast<uint64_t>(image->calendar_ref_wall_ns));
    out[kAlarm + 0] = image->alarm.hour;
    out[kAlarm + 1] = image->alarm.minute;
    out[kAlarm + 2] = image->alarm.second;
    out[kAlarmFlags] = static_cast<uint8_t>(
        (image->alarm_enabled ? kAlarmFlagEnabled : 0) | (image->alarm_pending ? kAlarmFlagPending : 0));
    put_u32(out + kCrc, file_crc(out));
}

extern "C" const char* host_rtc_image_decode(const uint8_t* data, size_t size, HostRtcImage* image) {
    using namespace layout;
    if(size != kSize) return "has the wrong size";
    if(get_u32(data + kMagic) != kFileMagic) return "has no RTC magic";
    if(get_u32(data + kVersion) != kFileFormatVersion) return "has an unknown format version";
    if(get_u32(data + kCrc) != file_crc(data)) return "fails its checksum";
    for(size_t i = 0; i < ROVA_HAL_RTC_BACKUP_REGISTER_COUNT; i++) image->regs[i] = get_u32(data + kRegisters + 4 * i);
    const uint8_t* cal = data + kCalendar;
    image->calendar.hour = cal[0];
    image->calendar.minute = cal[1];
    image->calendar.second = cal[2];
    image->calendar.day = cal[3];
    image->calendar.month = cal[4];
    image->calendar.weekday = cal[5];
    image->calendar.year = static_cast<uint16_t>(cal[6] | (cal[7] << 8));
    image->calendar_ref_wall_ns = static_cast<int64_t>(get_u64(data + kCalendarRefWall));
    image->alarm = DateTime{};
    image->alarm.hour = data[kAlarm + 0] % 24;
    image->alarm.minute = data[kAlarm + 1] % 60;
    image->alarm.second = data[kAlarm + 2] % 60;
    image->alarm_enabled = (data[kAlarmFlags] & kAlarmFlagEnabled) != 0;
    image->alarm_pending = (data[kAlarmFlags] & kAlarmFlagPending) != 0;
    return nullptr;
}
