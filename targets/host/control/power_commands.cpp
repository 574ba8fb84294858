// Control commands that set the simulated battery and charger while the
// firmware runs, so tests can plug USB, drain the cell or break the gauge.
#include "targets/host/control/power_commands.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "targets/host/control/control.h"
#include "targets/host/hal/power_host.h"

namespace {

// Shown both by help and in the usage errors below, so a new setting has to be added here as well
// as in power_command.
constexpr const char* kUsage =
    "power [usb on|off | charge PERCENT | drain RATE | charge-rate RATE | health PERCENT | gauge ok|fail | "
    "temperature C | otg-fault on|off]";

// The whole text must be a number, so "5%" is refused. strtod also accepts "nan" and "inf", which
// the isfinite test keeps out; NaN would otherwise slip through range checks, as its comparisons
// are false.
bool parse_number(const std::string& text, double* out) {
    if(text.empty()) return false;
    char* end = nullptr;
    const double value = strtod(text.c_str(), &end);
    if(*end != '\0' || !std::isfinite(value)) return false;
    *out = value;
    return true;
}

// Matches exactly, including case. With neither word it returns false and leaves the output
// untouched.
bool parse_switch(const std::string& text, const char* on, const char* off, bool* out) {
    if(text == on) {
        *out = true;
        return true;
    }
    if(text == off) {
        *out = false;
        return true;
    }
    return false;
}

std::string state_reply() {
    char text[192];
    host_power_state_text(text, sizeof(text));
    return std::string("ok ") + text;
}

// Splits the request at white space: "usb on" fills what and value. The third word is read only to
// detect surplus text, and a bare "power" changes nothing and reports the state.
std::string power_command(const std::string& args, const host_control::Origin&) {
    std::istringstream in(args);
    std::string what, value, extra;
    in >> what >> value >> extra;
    if(what.empty()) return state_reply();
    if(value.empty() || !extra.empty()) return std::string("error: usage: ") + kUsage;

    bool flag = false;
    double number = 0;
    if(what == "usb") {
        if(!parse_switch(value, "on", "off", &flag)) return "error: usb takes on or off";
        host_power_set_usb(flag);
    } else if(what == "gauge") {
        if(!parse_switch(value, "ok", "fail", &flag)) return "error: gauge takes ok or fail";
        host_power_set_gauge_ok(flag);
    } else if(what == "charge") {
        if(!parse_number(value, &number) || number < 0 || number > 100)
            return "error: charge takes a percentage from 0 to 100";
        host_power_set_charge(number);
    } else if(what == "drain") {
        // The setter judges the range itself and returns false to refuse. It is not called when
        // parsing fails, because || stops at the first true test.
        if(!parse_number(value, &number) || !host_power_set_drain(number))
            return "error: drain takes a rate of at least 0 (percent per minute)";
    } else if(what == "charge-rate") {
        if(!parse_number(value, &number) || !host_power_set_charge_rate(number))
            return "error: charge-rate takes a rate of at least 0 (percent per minute)";
    } else if(what == "health") {
        // The floor comparison refuses 87.5, so the cast to unsigned below loses nothing.
        if(!parse_number(value, &number) || number < 0 || number > 100 || number != std::floor(number))
            return "error: health takes a whole percentage from 0 to 100";
        host_power_set_health(static_cast<unsigned>(number));
    } else if(what == "otg-fault") {
        if(!parse_switch(value, "on", "off", &flag)) return "error: otg-fault takes on or off";
        host_power_set_otg_fault(flag);
    } else if(what == "temperature") {
        if(!parse_number(value, &number) || number < -40 || number > 125)
            return "error: temperature takes degrees from -40 to 125";
        host_power_set_temperature(number);
    } else {
        return std::string("error: usage: ") + kUsage;
    }
    // Read after the setter has run, so a successful change is answered with the resulting state.
    return state_reply();
}

} // namespace

void host_control_register_power_commands() {
    host_control::add_command("power", kUsage, power_command);
}
