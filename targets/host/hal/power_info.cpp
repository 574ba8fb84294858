// The power information and debug dumps of the simulated gauge and charger.
#include "hal/rova_hal_power.h"

#include <math.h>

#include "lib/toolbox/property_writer.h"
#include "rova/core/check.h"
#include "rova/core/string.h"
#include "targets/host/hal/power_host.h"

namespace {

// Rounds to the nearest whole thousandth instead of cutting off, and keeps the sign: 3.7006 V
// gives 3701, -0.25 A gives -250.
int millis(float value) {
    return static_cast<int>(lroundf(value * 1000.0f));
}

} // namespace

extern "C" {

// All values come from one host_power_read() snapshot, so they describe the same moment. While the
// gauge does not answer, the battery and capacity values read 0, but the charge state and voltage
// limit are still reported.
void rova_hal_power_info_get(PropertyValueCallback out, char sep, void* context) {
    rova_check(out);
    const HostPowerReading r = host_power_read();
    const HostPowerState& s = r.state;
    const uint8_t level = s.gauge_ok ? r.level : 0;
    // USB is tested first, so a full battery off USB is "discharging". With a silent gauge the
    // level is 0, and charge_done alone decides between "charged" and "charging".
    const char* state = !s.usb_connected ? "discharging" : (level >= 100 || r.charge_done) ? "charged" : "charging";
    PropertyWriter p(out, sep, context);
    // The separator also selects the names of the version keys; the version itself is 2.1 either
    // way.
    if(sep == '_') {
        p.out({"power", "info", "major"}, nullptr, "2");
        p.out({"power", "info", "minor"}, nullptr, "1");
    } else {
        p.out({"format", "major"}, nullptr, "2");
        p.out({"format", "minor"}, nullptr, "1");
    }
    p.out({"charge", "level"}, "%u", static_cast<unsigned>(level));
    p.out({"charge", "state"}, nullptr, state);
    p.out({"charge", "voltage", "limit"}, "%u", static_cast<unsigned>(millis(r.charge_voltage_limit)));
    p.out({"battery", "voltage"}, "%u", static_cast<unsigned>(s.gauge_ok ? millis(r.cell_voltage) : 0));
    p.out({"battery", "current"}, "%d", s.gauge_ok ? millis(r.current) : 0);
    p.out({"battery", "temp"}, "%d", s.gauge_ok ? static_cast<int>(lround(s.temperature)) : 0);
    p.out({"battery", "health"}, "%u", static_cast<unsigned>(s.gauge_ok ? s.health : 0));
    p.out({"capacity", "remain"}, "%lu", static_cast<unsigned long>(s.gauge_ok ? r.remaining_capacity : 0));
    p.out({"capacity", "full"}, "%lu", static_cast<unsigned long>(s.gauge_ok ? r.full_capacity : 0));
    p.last({"capacity", "design"}, "%lu", static_cast<unsigned long>(s.gauge_ok ? s.design_capacity : 0));
}

// Writes the charger's values first and the gauge's after them; a silent gauge ends the dump after
// the charger part. Each path makes exactly one p.last() call, as its final output.
void rova_hal_power_debug_get(PropertyValueCallback out, void* context) {
    rova_check(out);
    const HostPowerReading r = host_power_read();
    const HostPowerState& s = r.state;
    PropertyWriter p(out, '.', context);
    p.out({"format", "major"}, nullptr, "1");
    p.out({"format", "minor"}, nullptr, "0");
    p.out({"charger", "vbus"}, "%d", millis(r.vbus));
    p.out({"charger", "vsys"}, "%d", millis(s.usb_connected ? r.vbus : r.cell_voltage));
    p.out({"charger", "vbat"}, "%d", millis(r.cell_voltage));
    p.out({"charger", "vreg"}, "%d", millis(r.charge_voltage_limit));
    // A draining battery shows 0 here, while the gauge current below keeps its sign.
    p.out({"charger", "current"}, "%d", millis(fmaxf(r.current, 0.0f)));
    // The NTC reading in percent of the supply, about 60 at 25 °C.
    const unsigned long ntc = static_cast<unsigned long>(fmax(0.0, 60.0 - (s.temperature - 25.0) * 0.8));
    if(!s.gauge_ok) {
        p.last({"charger", "ntc"}, "%lu", ntc);
        return;
    }
    p.out({"charger", "ntc"}, "%lu", ntc);
    const uint16_t op = r.gauge_operation_status;
    const uint16_t bat = r.gauge_battery_status;
    struct Bit {
        const char* name;
        bool battery_status; // else operation status
        uint16_t mask;
    };
    // Table order is output order. A mask must be nonzero, as __builtin_ctz(0) is undefined, and
    // its bits adjacent, so that the shifted field reads as a plain number.
    static constexpr Bit kBits[] = {
        {"calmd", false, 1U << 0},    {"sec", false, 3U << 1},      {"edv2", false, 1U << 3},
        {"vdq", false, 1U << 4},      {"initcomp", false, 1U << 5}, {"smth", false, 1U << 6},
        {"btpint", false, 1U << 7},   {"cfgupdate", false, 1U << 10}, {"chginh", true, 1U << 8},
        {"fc", true, 1U << 9},        {"otd", true, 1U << 10},      {"otc", true, 1U << 11},
        {"sleep", true, 1U << 12},    {"ocvfail", true, 1U << 13},  {"ocvcomp", true, 1U << 14},
        {"fd", true, 1U << 15},       {"dsg", true, 1U << 0},       {"sysdwn", true, 1U << 1},
        {"tda", true, 1U << 2},       {"battpres", true, 1U << 3},  {"authgd", true, 1U << 4},
        {"ocvgd", true, 1U << 5},     {"tca", true, 1U << 6},       {"rsvd", true, 1U << 7},
    };
    for(const Bit& bit : kBits) {
        const uint16_t reg = bit.battery_status ? bat : op;
        // The lowest set bit of the mask is the shift: "sec" has mask 6, so shift 1, and a
        // register value of 4 prints 2. One-bit fields print 0 or 1.
        const unsigned shift = static_cast<unsigned>(__builtin_ctz(bit.mask));
        p.out({"gauge", bit.name}, "%d", static_cast<int>((reg & bit.mask) >> shift));
    }
    p.out({"gauge", "capacity", "full"}, "%d", static_cast<int>(r.full_capacity));
    p.out({"gauge", "capacity", "design"}, "%d", static_cast<int>(s.design_capacity));
    p.out({"gauge", "capacity", "remain"}, "%d", static_cast<int>(r.remaining_capacity));
    p.out({"gauge", "state", "charge"}, "%d", static_cast<int>(r.level));
    p.out({"gauge", "state", "health"}, "%d", static_cast<int>(s.health));
    p.out({"gauge", "voltage"}, "%d", millis(r.cell_voltage));
    p.out({"gauge", "current"}, "%d", millis(r.current));
    // The gauge reports tenths of a kelvin.
    const int raw = static_cast<int>(lround(s.temperature * 10.0 + 2731.0));
    // The division drops the tenths: 25.6 °C becomes raw 2987 and prints 25, where the info dump
    // rounds to 26.
    p.last({"gauge", "temperature"}, "%d", (raw - 2731) / 10);
}

} // extern "C"
