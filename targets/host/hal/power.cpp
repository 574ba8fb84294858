/*
 * Simulates the battery, its gauge and the supply switches in memory, and turns a firmware reset
 * or power-off into a restart or exit of the process. One mutex guards the shared battery. Each
 * call of reading() first moves the charge on by the ticks since the previous one, then returns a
 * copy from which voltage, current and capacity are computed. Setters that affect the charge go
 * through change(), which makes the next reading start a new interval. Host threads use
 * host_power_state(), which copies the state without touching the tick.
 */
#include "hal/rova_hal_power.h"

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "rova/core/check.h"
#include "rova/core/kernel.h"

#include "targets/host/hal/board.h"
#include "targets/host/hal/exit_host.h"
#include "targets/host/hal/power_host.h"
#include "targets/host/hal/serial_log.h"

namespace {

/* The restart path may run from a signal handler: no heap, fixed storage. */
constexpr size_t kRestartArgsMax = 256;
// Holds at most 255 arguments, since the last slot used must be the null that execv needs.
char* restart_args[kRestartArgsMax];

// Matches a flag alone, whose value is the next argument, or joined with '='. "--boot-mode" and
// "--boot-mode=x" match, but "--boot-modes" does not. The output is written only on a match.
bool is_one_shot_flag(const char* arg, bool* takes_value) {
    static const char* const kFlags[] = {"--boot-hold", "--boot-mode", "--inject-fault"};
    for(const char* flag : kFlags) {
        size_t length = strlen(flag);
        if(strncmp(arg, flag, length) != 0) continue;
        if(arg[length] == '\0') {
            *takes_value = true;
            return true;
        }
        if(arg[length] == '=') {
            *takes_value = false;
            return true;
        }
    }
    return false;
}


// The battery model. A 2100 mAh cell between 3.3 V (empty) and 4.2 V (full).
constexpr HostPowerState kDefaultBattery = {
    .usb_connected = true,
    .gauge_ok = true,
    .otg_enabled = false,
    .external_3_3v = true,
    .charge = 100.0,
    .drain_per_minute = 0.05,
    .charge_per_minute = 1.0,
    .temperature = 25.0,
    .health = 100,
    .design_capacity = 2100,
};
constexpr float kVbusConnected = 5.0f;
constexpr float kVoltageEmpty = 3.3f;
constexpr float kVoltageFull = 4.2f;
constexpr float kChargeVoltageLimit = 4.208f;
// Treats one kernel tick as one millisecond.
constexpr double kMinutesPerMs = 1.0 / 60000.0;
constexpr uint8_t kLowBatteryCountdownS = 90;

// The mutex guards all the other fields. last_tick has a meaning only while clock_valid is true.
struct Battery {
    std::mutex mutex;
    HostPowerState state = kDefaultBattery;
    bool otg_fault = false;
    bool clock_valid = false; // false: the next reading restarts the clock
    uint32_t last_tick = 0;
};
Battery battery;

// Atomic and kept apart from the battery, so the reset path can read it without taking the mutex.
std::atomic<void (*)(void)> reset_observer{nullptr};

// Moves the charge on to the firmware's current tick. Host threads never
// call this: the tick belongs to the firmware.
void advance_locked() {
    const uint32_t now = rova_get_tick();
    // The first reading after a change only sets the starting tick and leaves the charge alone.
    if(!battery.clock_valid) {
        battery.clock_valid = true;
        battery.last_tick = now;
        return;
    }
    // Unsigned subtraction stays right when the tick wraps once: from 0xFFFFFFF0 to 0x10 is 32
    // ticks.
    const double minutes = static_cast<double>(now - battery.last_tick) * kMinutesPerMs;
    battery.last_tick = now;
    HostPowerState& s = battery.state;
    // On battery at 0.05 percent per minute, 120000 ticks are 2 minutes and take off 0.1 percent.
    const double delta = s.usb_connected ? s.charge_per_minute * minutes : -s.drain_per_minute * minutes;
    s.charge = fmin(100.0, fmax(0.0, s.charge + delta));
}

// A reading as the chips would give it at this moment.
HostPowerState reading() {
    std::lock_guard<std::mutex> lock(battery.mutex);
    advance_locked();
    return battery.state;
}

// Runs the callback under the mutex, so the callback must not call anything that locks the battery
// again.
template <typename F>
void change(F&& apply) {
    std::lock_guard<std::mutex> lock(battery.mutex);
    apply(battery.state);
    // A setter ends the interval so far: it must not be replayed on the new state.
    battery.clock_valid = false;
}

// Rounds down, so 99.9 shows as 99 and anything below 1 percent shows as 0. The charge is kept
// within 0 to 100, which fits the cast.
uint8_t percent(const HostPowerState& s) {
    return static_cast<uint8_t>(floor(s.charge));
}
// Linear between the two limits: 50 percent gives 3.3 + 0.9 * 0.5 = 3.75 V.
float cell_voltage(const HostPowerState& s) {
    return kVoltageEmpty + (kVoltageFull - kVoltageEmpty) * static_cast<float>(s.charge / 100.0);
}
// Multiplies before dividing, because health / 100 alone would be 0 for anything below 100. At 90
// percent health, 2100 mAh becomes 1890.
uint32_t full_capacity(const HostPowerState& s) {
    return s.design_capacity * s.health / 100U;
}
uint32_t remaining_capacity(const HostPowerState& s) {
    return static_cast<uint32_t>(full_capacity(s) * s.charge / 100.0);
}
// Charge current: a constant-current phase, then nothing at full; the drain
// current follows the drain rate (percent of the full capacity per minute).
float battery_current(const HostPowerState& s) {
    // Percent per minute times 60 / 100 gives the share of the capacity per hour, hence 0.6; the
    // 1000 turns mA into A. A rate of 1.0 on 2100 mAh gives 1.26 A.
    if(s.usb_connected) return s.charge < 100.0 ? static_cast<float>(full_capacity(s) * s.charge_per_minute * 0.6 / 1000.0) : 0.0f;
    return -static_cast<float>(full_capacity(s) * s.drain_per_minute * 0.6 / 1000.0);
}
bool is_done(const HostPowerState& s) {
    return s.usb_connected && s.charge >= 100.0;
}
// A failed gauge never counts as exhausted, so losing the gauge does not ask for a shutdown.
bool is_exhausted(const HostPowerState& s) {
    return s.gauge_ok && percent(s) == 0;
}

// Gauge register bits the debug dump shows.
constexpr uint16_t kOpInitComp = 1U << 5;
constexpr uint16_t kOpSecSealed = 3U << 1;
constexpr uint16_t kBatDsg = 1U << 0;
constexpr uint16_t kBatSysDwn = 1U << 1;
constexpr uint16_t kBatBattPres = 1U << 3;
constexpr uint16_t kBatFc = 1U << 9;
constexpr uint16_t kBatFd = 1U << 15;

// Unplugged at 0.4 percent, the bits add up to 0x800B: present, discharging, shutdown and fully
// discharged.
uint16_t battery_status(const HostPowerState& s) {
    uint16_t status = kBatBattPres;
    if(!s.usb_connected) status |= kBatDsg;
    if(is_exhausted(s)) status |= kBatSysDwn | kBatFd;
    if(s.charge >= 100.0) status |= kBatFc;
    return status;
}

} // namespace

extern "C" {

// Copies pointers, not strings, so argv must outlive the result. {"sim", "--boot-mode", "x", "-v"}
// becomes {"sim", "-v"}. The returned count leaves out the closing null.
size_t host_power_reset_arguments(int argc, char* const* argv, char** out, size_t capacity) {
    if(capacity == 0) return 0;
    size_t count = 0;
    for(int i = 0; i < argc && argv && argv[i]; i++) {
        bool takes_value = false;
        // The program name at index 0 is kept whatever it looks like.
        if(i > 0 && is_one_shot_flag(argv[i], &takes_value)) {
            if(takes_value && i + 1 < argc) i++;
            continue;
        }
        // Keeps one slot for the null; arguments that no longer fit are dropped.
        if(count + 1 >= capacity) break;
        out[count++] = argv[i];
    }
    out[count] = nullptr;
    return count;
}

void host_power_set_reset_observer(void (*observer)(void)) {
    reset_observer.store(observer);
}

// Does not return. The observer runs first, and the log is flushed before the process is replaced
// or ended, as neither exec nor _exit runs exit handlers.
void rova_hal_power_reset(void) {
    if(void (*observer)(void) = reset_observer.load()) observer();
    host_serial_log_flush();

    const HostBoardConfig* config = host_board_config();
    // A restart needs at least the program name in argv; without it, the reset ends the process
    // instead.
    if(config->reset_action == HostResetExit || !config->argv || config->argc < 1) {
        host_exit_cleanup();
        _exit(HOST_RESET_EXIT_CODE);
    }

    /* exec keeps the signal mask: a reset from a fault handler would start
     * the new firmware with its fault signals blocked. */
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    host_power_reset_arguments(config->argc, config->argv, restart_args, kRestartArgsMax);
    /* Every descriptor the simulator opens is close-on-exec: the new process starts clean. */
    execv("/proc/self/exe", restart_args);
    // Reached only if execv fails, as it does not return on success.
    host_exit_cleanup();
    _exit(HOST_RESET_EXIT_CODE);
}

// All fields come from one reading, so they describe the same moment. Values are not zeroed when
// the gauge has failed; callers check state.gauge_ok.
HostPowerReading host_power_read(void) {
    const HostPowerState s = reading();
    HostPowerReading r = {};
    r.state = s;
    r.level = percent(s);
    r.charge_done = is_done(s);
    r.cell_voltage = cell_voltage(s);
    r.current = battery_current(s);
    r.charge_voltage_limit = kChargeVoltageLimit;
    r.vbus = s.usb_connected ? kVbusConnected : 0.0f;
    r.full_capacity = full_capacity(s);
    r.remaining_capacity = remaining_capacity(s);
    r.gauge_battery_status = battery_status(s);
    r.gauge_operation_status = kOpInitComp | kOpSecSealed;
    return r;
}

void host_power_reset_battery(void) {
    change([](HostPowerState& s) { s = kDefaultBattery; });
    // The fault flag lies outside HostPowerState, so it is cleared separately, after change() has
    // released the mutex.
    std::lock_guard<std::mutex> lock(battery.mutex);
    battery.otg_fault = false;
}

// Does not advance the charge: the value is the one left by the last reading or setter.
HostPowerState host_power_state(void) {
    std::lock_guard<std::mutex> lock(battery.mutex);
    return battery.state;
}

void host_power_state_text(char* out, size_t size) {
    const HostPowerState s = host_power_state();
    bool otg_fault = false;
    {
        std::lock_guard<std::mutex> lock(battery.mutex);
        otg_fault = battery.otg_fault;
    }
    snprintf(
        out,
        size,
        "usb=%s charge=%.2f drain=%g charge-rate=%g gauge=%s temperature=%.1f health=%u otg=%s otg-fault=%s",
        s.usb_connected ? "on" : "off",
        s.charge,
        s.drain_per_minute,
        s.charge_per_minute,
        s.gauge_ok ? "ok" : "fail",
        s.temperature,
        static_cast<unsigned>(s.health),
        s.otg_enabled ? "on" : "off",
        otg_fault ? "on" : "off");
}

// Unplugging does not bring OTG back; the firmware has to enable it again.
void host_power_set_usb(bool connected) {
    change([connected](HostPowerState& s) {
        s.usb_connected = connected;
        // The boost cannot run against a bus that is driven.
        if(connected) s.otg_enabled = false;
    });
}

void host_power_set_charge(double value) {
    // fmax ignores a NaN operand, so without this test a NaN would silently empty the battery.
    if(isnan(value)) return;
    change([value](HostPowerState& s) { s.charge = fmin(100.0, fmax(0.0, value)); });
}

bool host_power_set_drain(double per_minute) {
    // The negated comparison also rejects NaN. An infinite rate is refused because, multiplied by
    // an interval of zero, it would give NaN.
    if(!(per_minute >= 0.0) || isinf(per_minute)) return false;
    change([per_minute](HostPowerState& s) { s.drain_per_minute = per_minute; });
    return true;
}

bool host_power_set_charge_rate(double per_minute) {
    if(!(per_minute >= 0.0) || isinf(per_minute)) return false;
    change([per_minute](HostPowerState& s) { s.charge_per_minute = per_minute; });
    return true;
}

bool host_power_set_health(unsigned percent) {
    if(percent > 100) return false;
    change([percent](HostPowerState& s) { s.health = static_cast<uint8_t>(percent); });
    return true;
}

void host_power_set_gauge_ok(bool ok) {
    change([ok](HostPowerState& s) { s.gauge_ok = ok; });
}

void host_power_set_temperature(double celsius) {
    if(isnan(celsius)) return;
    change([celsius](HostPowerState& s) { s.temperature = celsius; });
}

// Raising the fault switches OTG off, but clearing it does not switch OTG on again. The charge
// interval goes on undisturbed.
void host_power_set_otg_fault(bool fault) {
    std::lock_guard<std::mutex> lock(battery.mutex);
    battery.otg_fault = fault;
    if(fault) battery.state.otg_enabled = false;
}

bool rova_hal_power_gauge_is_ok(void) {
    return reading().gauge_ok;
}
// Means that USB is present, so it stays true at 100 percent; is_charging_done tells the two
// apart.
bool rova_hal_power_is_charging(void) {
    return reading().usb_connected;
}
bool rova_hal_power_is_charging_done(void) {
    return is_done(reading());
}
bool rova_hal_power_is_shutdown_requested(void) {
    const HostPowerState s = reading();
    return is_exhausted(s) && !s.usb_connected;
}

uint8_t rova_hal_power_get_pct(void) {
    const HostPowerState s = reading();
    // A failed gauge shows 0 percent here, yet requests no shutdown, because is_exhausted also
    // needs a working gauge.
    return s.gauge_ok ? percent(s) : 0;
}
uint8_t rova_hal_power_get_bat_health_pct(void) {
    const HostPowerState s = reading();
    return s.gauge_ok ? s.health : 0;
}

// A failed gauge reads as zero, as the driver leaves a failed register read.
float rova_hal_power_get_battery_voltage(RovaHalPowerIC ic) {
    const HostPowerState s = reading();
    // Only the fuel gauge's answer drops to zero; the charger keeps reporting the cell voltage.
    if(ic == RovaHalPowerICFuelGauge && !s.gauge_ok) return 0.0f;
    return cell_voltage(s);
}
// The sign gives the direction. At -0.063 A of drain the gauge reports -0.063 and the charger 0.
float rova_hal_power_get_battery_current(RovaHalPowerIC ic) {
    const HostPowerState s = reading();
    if(ic == RovaHalPowerICFuelGauge && !s.gauge_ok) return 0.0f;
    const float current = battery_current(s);
    // The charger measures only the charge current.
    return ic == RovaHalPowerICCharger ? fmaxf(current, 0.0f) : current;
}
float rova_hal_power_get_battery_temperature(RovaHalPowerIC ic) {
    const HostPowerState s = reading();
    if(ic == RovaHalPowerICFuelGauge && !s.gauge_ok) return 0.0f;
    return static_cast<float>(s.temperature);
}
float rova_hal_power_get_battery_charge_voltage_limit(void) {
    return kChargeVoltageLimit;
}
float rova_hal_power_get_usb_voltage(void) {
    return reading().usb_connected ? kVbusConnected : 0.0f;
}
uint32_t rova_hal_power_get_battery_remaining_capacity(void) {
    const HostPowerState s = reading();
    return s.gauge_ok ? remaining_capacity(s) : 0;
}
uint32_t rova_hal_power_get_battery_full_capacity(void) {
    const HostPowerState s = reading();
    return s.gauge_ok ? full_capacity(s) : 0;
}
uint32_t rova_hal_power_get_battery_design_capacity(void) {
    const HostPowerState s = reading();
    return s.gauge_ok ? s.design_capacity : 0;
}

bool rova_hal_power_enable_otg(void) {
    std::lock_guard<std::mutex> lock(battery.mutex);
    // Together with host_power_set_usb, this keeps OTG and USB power from being on at once.
    if(battery.otg_fault || battery.state.usb_connected) return false;
    battery.state.otg_enabled = true;
    return true;
}
void rova_hal_power_disable_otg(void) {
    std::lock_guard<std::mutex> lock(battery.mutex);
    battery.state.otg_enabled = false;
}
bool rova_hal_power_is_otg_enabled(void) {
    std::lock_guard<std::mutex> lock(battery.mutex);
    return battery.state.otg_enabled;
}
bool rova_hal_power_check_otg_fault(void) {
    std::lock_guard<std::mutex> lock(battery.mutex);
    return battery.otg_fault;
}

void rova_hal_power_enable_external_3_3v(void) {
    std::lock_guard<std::mutex> lock(battery.mutex);
    battery.state.external_3_3v = true;
}
void rova_hal_power_disable_external_3_3v(void) {
    std::lock_guard<std::mutex> lock(battery.mutex);
    battery.state.external_3_3v = false;
}

uint8_t rova_hal_power_low_battery_countdown_s(void) {
    const uint8_t seconds = host_board_config()->power_off_countdown_s;
    // Zero in the board configuration selects the default of 90 seconds.
    return seconds ? seconds : kLowBatteryCountdownS;
}

// Returns to the caller while USB is connected, so code after the call can still run.
void rova_hal_power_off(void) {
    // USB keeps the device alive in ship mode, as on the board.
    if(reading().usb_connected) return;
    host_serial_log_flush();
    host_exit_cleanup();
    _exit(HOST_HALT_EXIT_CODE);
}

// The simulated board never sleeps; the count is kept so that tests see the
// requests pair up.
namespace {
std::atomic<uint32_t> insomnia_level{0};
}

void rova_hal_power_insomnia_enter(void) {
    insomnia_level.fetch_add(1);
}
void rova_hal_power_insomnia_exit(void) {
    // fetch_sub returns the count before the decrement, so an exit without a matching enter sees 0
    // and fails the check.
    rova_check(insomnia_level.fetch_sub(1) > 0);
}
uint32_t host_power_insomnia_level(void) {
    return insomnia_level.load();
}

} // extern "C"
