// Commands that touch the board: vibration, LED, pins and the I2C scan.
#include "applications/services/cli/cli_main_commands.h"

#include <string.h>

#include "hal/rova_hal_gpio.h"
#include "hal/rova_hal_i2c.h"
#include "hal/rova_hal_light.h"
#include "hal/rova_hal_resources.h"
#include "hal/rova_hal_rtc.h"
#include "applications/services/notification/notification_app.h"
#include "rova/core/kernel.h"
#include "rova/core/record.h"
#include "lib/toolbox/args.h"
#include "lib/toolbox/strint.h"
#include "rova/core/thread.h"

namespace {

// Owns a work string for the length of a command.
class Word {
public:
    // Allocates on construction and frees on destruction, so the early returns in the commands
    // below need no cleanup.
    Word()
        : string_(rova_string_alloc()) {
    }
    ~Word() {
        rova_string_free(string_);
    }
    // A copy would hold the same pointer and free it twice, so copying is disabled.
    Word(const Word&) = delete;
    Word& operator=(const Word&) = delete;
    RovaString* get() const {
        return string_;
    }
    bool is(const char* text) const {
        return rova_string_equal_str(string_, text);
    }
    const char* c_str() const {
        return rova_string_get_cstr(string_);
    }

private:
    RovaString* string_;
};

// ---- vibration and LED ------------------------------------------------------------
// Both go through the notification service, which owns the outputs.

class NotificationRecord {
public:
    // Opens the record for the life of the object and closes it in the destructor, which keeps
    // opens and closes paired on every path.
    NotificationRecord()
        : app_(static_cast<NotificationApp*>(rova_record_open(RECORD_NOTIFICATION))) {
    }
    ~NotificationRecord() {
        rova_record_close(RECORD_NOTIFICATION);
    }
    // A copy would close the record a second time for a single open.
    NotificationRecord(const NotificationRecord&) = delete;
    NotificationRecord& operator=(const NotificationRecord&) = delete;
    NotificationApp* get() const {
        return app_;
    }

private:
    NotificationApp* app_;
};

// Reads a setting held in the service's own object, with the kernel lock held just for that read.
// The value may change afterwards, so it answers for this moment only.
bool vibro_enabled_in_settings(NotificationApp* app) {
    const int32_t lock = rova_kernel_lock();
    const bool on = app->settings.vibro_on;
    rova_kernel_restore_lock(lock);
    return on;
}

// ---- gpio ----------------------------------------------------------------------

void gpio_print_usage() {
    rova_printf("Usage:\r\n");
    rova_printf("gpio <cmd> <args>\r\n");
    rova_printf("Cmd list:\r\n");
    rova_printf("\tmode <pin_name> <0|1>\t - Set gpio mode: 0 - input, 1 - output\r\n");
    rova_printf("\tset <pin_name> <0|1>\t - Set gpio value\r\n");
    rova_printf("\tread <pin_name>\t - Read gpio value\r\n");
}

// Debug pins count as usable only while the debug flag is set; the flag is read on each call, so a
// change takes effect at once.
bool gpio_pin_usable(const GpioPinRecord& record) {
    return !record.debug || rova_hal_rtc_is_flag_set(RovaHalRtcFlagDebug);
}

// The first row of that name, if usable now; else the list of usable pins.
const GpioPinRecord* gpio_find_pin(const RovaString* name) {
    for(size_t i = 0; i < gpio_pins_count; i++) {
        if(rova_string_equal_str(name, gpio_pins[i].name)) {
            // A debug pin named while debug mode is off falls through to the same message as an
            // unknown name, and the list printed there leaves it out.
            if(gpio_pin_usable(gpio_pins[i])) return &gpio_pins[i];
            break;
        }
    }
    rova_printf("Wrong pin name. Available pins: ");
    for(size_t i = 0; i < gpio_pins_count; i++) {
        if(gpio_pin_usable(gpio_pins[i])) rova_printf("%s ", gpio_pins[i].name);
    }
    return nullptr;
}

// A "0" or "1" word; false for anything else.
bool gpio_read_bit(RovaString* args, bool* value) {
    Word word;
    if(!args_read_string_and_trim(args, word.get())) return false;
    if(word.is("0")) {
        *value = false;
    } else if(word.is("1")) {
        *value = true;
    } else {
        // The word must match exactly, so "01" and "on" are refused and *value keeps what the
        // caller gave it.
        return false;
    }
    return true;
}

// Debug pins ask first; one byte answers, only "y" or "Y" goes on.
bool gpio_confirm(const char* question) {
    rova_printf("%s\r\n", question);
    // The question must be visible before the read below blocks for an answer.
    rova_thread_stdout_flush();
    // End of input is neither letter, so it counts as a refusal.
    const int answer = rova_getchar();
    if(answer == 'y' || answer == 'Y') return true;
    rova_printf("Cancelled.\r\n");
    return false;
}

// Checks the name, then the value, and asks for confirmation last, so a mistyped command never
// reaches the question.
void gpio_mode(RovaString* args) {
    Word name;
    if(!args_read_string_and_trim(args, name.get())) {
        cli_print_usage("gpio mode", "<pin_name> <0|1>", rova_string_get_cstr(args));
        return;
    }
    const GpioPinRecord* record = gpio_find_pin(name.get());
    if(!record) return;
    bool output = false;
    if(!gpio_read_bit(args, &output)) {
        rova_printf("Invalid mode. Enter 0 for input or 1 for output");
        return;
    }
    if(record->debug &&
       !gpio_confirm("Changing this pin mode may damage hardware. Are you sure you want to continue? (y/n)?")) {
        return;
    }
    if(output) {
        // The level is set low before the pin becomes an output, so it does not first drive a high
        // level left from an earlier write.
        rova_hal_gpio_write(record->pin, false);
        rova_hal_gpio_init_simple(record->pin, GpioModeOutputPushPull);
        rova_printf("Pin %s is now an output (low)", record->name);
    } else {
        rova_hal_gpio_init_simple(record->pin, GpioModeInput);
        rova_printf("Pin %s is now an input", record->name);
    }
}

// Changes the level but not the mode: a pin must first be made an output with "gpio mode".
void gpio_set(RovaString* args) {
    Word name;
    if(!args_read_string_and_trim(args, name.get())) {
        cli_print_usage("gpio set", "<pin_name> <0|1>", rova_string_get_cstr(args));
        return;
    }
    const GpioPinRecord* record = gpio_find_pin(name.get());
    if(!record) return;
    bool value = false;
    if(!gpio_read_bit(args, &value)) {
        rova_printf("Value is invalid. Enter 1 for high or 0 for low");
        return;
    }
    // Tested before the confirmation, so nobody is asked about a write that would be refused.
    if(!rova_hal_gpio_mode_is_output(rova_hal_gpio_get_mode(record->pin))) {
        rova_printf("Err: pin %s is not set as an output.", record->name);
        return;
    }
    if(record->debug &&
       !gpio_confirm("Setting this pin may damage hardware. Are you sure you want to continue? (y/n)?")) {
        return;
    }
    rova_hal_gpio_write(record->pin, value);
    rova_printf("Pin %s => %u", record->name, value ? 1U : 0U);
}

// Reading alters nothing, so debug pins need no confirmation here, though they still need debug
// mode to be found.
void gpio_read(RovaString* args) {
    Word name;
    if(!args_read_string_and_trim(args, name.get())) {
        cli_print_usage("gpio read", "<pin_name>", rova_string_get_cstr(args));
        return;
    }
    const GpioPinRecord* record = gpio_find_pin(name.get());
    if(!record) return;
    // Pins in a mode that is not an input are refused, so the value printed is not an output's own
    // level.
    if(!rova_hal_gpio_mode_is_input(rova_hal_gpio_get_mode(record->pin))) {
        rova_printf("Err: pin %s is not set as an input.", record->name);
        return;
    }
    rova_printf("Pin %s <= %u", record->name, rova_hal_gpio_read(record->pin) ? 1U : 0U);
}

} // namespace

extern "C" {

// Compares the whole argument text, so anything beyond a bare "0" or "1" prints the usage.
void cli_command_vibro(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)context;
    if(rova_string_equal_str(args, "0")) {
        // Switching off skips the stealth and settings checks, so a running vibration can be
        // stopped whatever they say.
        NotificationRecord notification;
        notification_message_block(notification.get(), &sequence_reset_vibro);
    } else if(rova_string_equal_str(args, "1")) {
        // Opened ahead of the checks because the vibration setting is read from the service's
        // object.
        NotificationRecord notification;
        if(rova_hal_rtc_is_flag_set(RovaHalRtcFlagStealthMode)) {
            rova_printf("Nimbal is in stealth mode. Unmute the device to control vibration.");
        } else if(vibro_enabled_in_settings(notification.get())) {
            notification_message_block(notification.get(), &sequence_set_vibro_on);
        } else {
            rova_printf("Vibro is disabled in settings. Enable it to control vibration.");
        }
    } else {
        cli_print_usage("vibro", "<1|0>", rova_string_get_cstr(args));
    }
}

// Parses the channel and the number by hand, gathers the outcome in `valid` and gives one usage
// message for any fault.
void cli_command_led(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)context;
    const char* text = rova_string_get_cstr(args);
    const size_t space = rova_string_search_char(args, ' ', 0);
    bool valid = space != ROVA_STRING_NOT_FOUND;
    Light light = LightRed;
    uint32_t value = 0;
    if(valid) {
        Word channel;
        // Splits at the first space: "bl 255" has it at index 2, giving "bl" and "255". Further
        // spaces before the number are trimmed below.
        rova_string_set_strn(channel.get(), text, space);
        if(channel.is("r")) {
            light = LightRed;
        } else if(channel.is("g")) {
            light = LightGreen;
        } else if(channel.is("b")) {
            light = LightBlue;
        } else if(channel.is("bl")) {
            light = LightBacklight;
        } else {
            valid = false;
        }
        Word number;
        rova_string_set_str(number.get(), text + space + 1);
        rova_string_trim(number.get(), " \r\n\t");
        char* end = nullptr;
        // The order is deliberate: `value` and `end` are looked at only once the parse has
        // succeeded. The end test refuses "12abc" and the last one refuses 256.
        valid = valid && !rova_string_empty(number.get()) &&
                strint_to_uint32(number.c_str(), &end, &value, 0) == StrintParseNoError && *end == '\0' &&
                value <= 255;
    }
    if(!valid) {
        cli_print_usage("led", "<r|g|b|bl> <0-255>", text);
        return;
    }
    NotificationMessage message = {};
    // Only four channels survive validation, so the final arm can stand for the backlight without
    // a test.
    message.type = light == LightRed     ? NotificationMessageTypeLedRed :
                   light == LightGreen   ? NotificationMessageTypeLedGreen :
                   light == LightBlue    ? NotificationMessageTypeLedBlue :
                                           NotificationMessageTypeLedDisplayBacklight;
    // Loses nothing, as the value was limited to 255 above.
    message.data.led.value = static_cast<uint8_t>(value);
    // A sequence is a list of message pointers closed by a null. Both it and the message are
    // locals here, which is why the blocking call is used to send them.
    const NotificationSequence sequence = {&message, nullptr};
    NotificationRecord notification;
    notification_internal_message_block(notification.get(), &sequence);
}

// Takes the subcommand off args so that the handlers find the pin name first.
void cli_command_gpio(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)context;
    Word command;
    if(!args_read_string_and_trim(args, command.get())) {
        gpio_print_usage();
    } else if(command.is("mode")) {
        gpio_mode(args);
    } else if(command.is("set")) {
        gpio_set(args);
    } else if(command.is("read")) {
        gpio_read(args);
    } else {
        gpio_print_usage();
    }
}

void cli_command_i2c(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    // The bus is held for the whole scan and released after the last row; no path leaves in
    // between.
    rova_hal_i2c_acquire(&rova_hal_i2c_handle_external);
    rova_printf("Scanning external i2c on PC0(SCL)/PC1(SDA)\r\nClock: 100khz, 7bit address\r\n\r\n");
    rova_printf("  | 0 1 2 3 4 5 6 7 8 9 A B C D E F\r\n");
    rova_printf("--+--------------------------------\r\n");
    // Eight rows of sixteen cover the 128 seven-bit addresses, 0x00 to 0x7F. Row 3, column C is
    // address 0x3C.
    for(uint8_t row = 0; row < 8; row++) {
        rova_printf("%x | ", row);
        for(uint8_t column = 0; column < 16; column++) {
            const uint8_t address = static_cast<uint8_t>(row * 16 + column);
            // The address is passed shifted left by one, leaving the lowest bit for the read/write
            // flag as on the wire: 0x3C goes in as 0x78. The largest, 0x7F, becomes 0xFE and still
            // fits a byte.
            const bool ready =
                rova_hal_i2c_is_device_ready(&rova_hal_i2c_handle_external, static_cast<uint8_t>(address << 1), 2);
            rova_printf("%c ", ready ? '#' : '-');
        }
        rova_printf("\r\n");
    }
    rova_hal_i2c_release(&rova_hal_i2c_handle_external);
}

} // extern "C"
