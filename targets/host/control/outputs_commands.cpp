// Control commands that read the board's outputs model: the current state
// and the time-stamped changes, so tests can check sequences from outside.
#include "targets/host/control/outputs_commands.h"

#include <cstdlib>
#include <string>

#include "targets/host/control/control.h"
#include "targets/host/hal/outputs_host.h"

namespace {

std::string outputs_command(const std::string& args, const host_control::Origin&) {
    if(!args.empty()) return "error: outputs takes no arguments";
    return "ok " + host_outputs_state_text(host_outputs_state());
}

// "ok NEXT TICK:NAME=VALUE ..." where NEXT is the SINCE of the next call.
std::string outputs_log_command(const std::string& args, const host_control::Origin&) {
    uint64_t since = 0;
    if(!args.empty()) {
        char* end = nullptr;
        since = strtoull(args.c_str(), &end, 10);
        if(end == args.c_str() || *end != '\0') return "error: outputs-log SINCE must be a number";
    }
    uint64_t next = 0;
    const auto changes = host_outputs_log(since, &next);
    std::string reply = "ok " + std::to_string(next);
    for(const HostOutputChange& change : changes) {
        reply += " " + std::to_string(change.tick) + ":" + host_output_name(change.output) + "=" +
                 std::to_string(change.value);
    }
    return reply;
}

} // namespace

void host_control_register_outputs_commands() {
    host_control::add_command("outputs", "outputs", outputs_command);
    host_control::add_command("outputs-log", "outputs-log [SINCE]", outputs_log_command);
}
