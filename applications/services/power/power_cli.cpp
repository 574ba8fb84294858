/*
 * Splits the arguments of the "power" command and turns a subcommand into one call: a request to
 * the power service or, for 3v3, a direct call to the hardware layer. power_on_system_start
 * registers power_cli, which takes off the first word, compares it with the known names and reads
 * a switch value where one is needed. The power record is held just for the length of a request,
 * so no state survives between two commands.
 */
#include "applications/services/power/power_cli.h"

#include "applications/services/power/power.h"
#include "hal/rova_hal_power.h"
#include "hal/rova_hal_rtc.h"
#include "lib/toolbox/args.h"
#include "lib/toolbox/cli/cli_command.h"
#include "lib/toolbox/cli/cli_registry.h"
#include "rova/core/kernel.h"
#include "rova/core/record.h"
#include "rova/core/string.h"
#include "rova/core/thread.h"

namespace {

// Lets the goodbye text leave the serial port before the power goes.
constexpr uint32_t kOffTextDelayMs = 666;

// Holds the power record for a scope.
class PowerRecord {
public:
    PowerRecord()
        : power_(static_cast<Power*>(rova_record_open(RECORD_POWER))) {
    }
    ~PowerRecord() {
        rova_record_close(RECORD_POWER);
    }
    // A copy would close the record a second time, so the holder cannot be copied.
    PowerRecord(const PowerRecord&) = delete;
    PowerRecord& operator=(const PowerRecord&) = delete;
    Power* get() const {
        return power_;
    }

private:
    Power* power_;
};

void print_usage() {
    rova_printf("Usage:\r\n");
    rova_printf("power <cmd> <args>\r\n");
    rova_printf("Cmd list:\r\n");
    rova_printf("\toff\t - shutdown power\r\n");
    rova_printf("\treboot\t - reboot\r\n");
    rova_printf("\treboot2dfu\t - reboot to dfu bootloader\r\n");
    rova_printf("\t5v <0 or 1>\t - enable or disable 5v ext\r\n");
    if(rova_hal_rtc_is_flag_set(RovaHalRtcFlagDebug)) rova_printf("\t3v3 <0 or 1>\t - enable or disable 3v3 ext\r\n");
}

// "0" or "1" and nothing else.
bool read_switch(RovaString* args, bool* on) {
    if(rova_string_equal_str(args, "1")) {
        *on = true;
        return true;
    }
    if(rova_string_equal_str(args, "0")) {
        *on = false;
        return true;
    }
    // Here *on stays untouched: after "power 5v 1 x" the rest is "1 x", which equals neither
    // string, so the caller prints the usage.
    return false;
}

void power_cli(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)context;
    RovaString* cmd = rova_string_alloc();
    const bool has_cmd = args_read_string_and_trim(args, cmd);
    bool on = false;
    if(!has_cmd) {
        print_usage();
    } else if(rova_string_equal_str(cmd, "off")) {
        rova_printf("It's now safe to disconnect USB from your nimbal\r\n");
        // Buffered text has to go out first; otherwise the delay below could pass with the message
        // still waiting.
        rova_thread_stdout_flush();
        rova_delay_ms(kOffTextDelayMs);
        // The temporary PowerRecord lives until the end of the full statement, so the record stays
        // open during the call and closes right after it.
        power_off(PowerRecord().get());
    } else if(rova_string_equal_str(cmd, "reboot")) {
        power_reboot(PowerRecord().get(), PowerBootModeNormal);
    } else if(rova_string_equal_str(cmd, "reboot2dfu")) {
        power_reboot(PowerRecord().get(), PowerBootModeDfu);
    } else if(rova_string_equal_str(cmd, "5v")) {
        if(read_switch(args, &on)) {
            power_enable_otg(PowerRecord().get(), on);
        } else {
            cli_print_usage("power_otg", "<1|0>", rova_string_get_cstr(args));
        }
    } else if(rova_string_equal_str(cmd, "3v3") && rova_hal_rtc_is_flag_set(RovaHalRtcFlagDebug)) {
        if(!read_switch(args, &on)) {
            cli_print_usage("power_ext", "<1|0>", rova_string_get_cstr(args));
        } else if(on) {
            rova_hal_power_enable_external_3_3v();
        } else {
            rova_hal_power_disable_external_3_3v();
        }
    } else {
        // A 3v3 without the debug flag ends up here too, just like an unknown word.
        print_usage();
    }
    rova_string_free(cmd);
}

} // namespace

extern "C" void power_on_system_start(void) {
    CliRegistry* registry = static_cast<CliRegistry*>(rova_record_open(RECORD_CLI));
    cli_registry_add_command(registry, "power", CliCommandFlagParallelSafe, power_cli, nullptr);
    rova_record_close(RECORD_CLI);
}
