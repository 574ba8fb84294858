// "input": watch the input events, or inject one.
#include "applications/services/cli/cli_main_commands.h"

#include "applications/services/input/input.h"
#include "lib/toolbox/args.h"
#include "rova/core/message_queue.h"
#include "rova/core/pubsub.h"
#include "rova/core/record.h"
#include "rova/core/thread.h"

namespace {

constexpr uint32_t kDumpQueueSize = 8;
constexpr uint32_t kDumpWaitMs = 100;

void input_print_usage() {
    rova_printf("Usage:\r\n");
    rova_printf("input <cmd> <args>\r\n");
    rova_printf("Cmd list:\r\n");
    rova_printf("\tdump\t\t\t - dump input events\r\n");
    rova_printf("\tsend <key> <type>\t - send input event\r\n");
}

void input_print_send_usage() {
    rova_printf("Invalid arguments. Usage:\r\n");
    rova_printf("\tinput send <key> <type>\r\n");
    rova_printf("\t\t <key>\t - one of 'up', 'down', 'left', 'right', 'back', 'ok'\r\n");
    rova_printf("\t\t <type>\t - one of 'press', 'release', 'short', 'long'\r\n");
}

// Runs in the publisher's thread, the input thread among them: never waits.
// A terminal that stops reading loses events instead of stalling the buttons.
void input_dump_callback(const void* message, void* context) {
    rova_message_queue_put(static_cast<RovaMessageQueue*>(context), message, 0);
}

void input_dump(PipeSide* pipe, RovaPubSub* events) {
    RovaMessageQueue* queue = rova_message_queue_alloc(kDumpQueueSize, sizeof(InputEvent));
    RovaPubSubSubscription* subscription = rova_pubsub_subscribe(events, input_dump_callback, queue);
    rova_printf("Press CTRL+C to stop\r\n");
    rova_thread_stdout_flush();
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        InputEvent event;
        if(rova_message_queue_get(queue, &event, kDumpWaitMs) == RovaStatusOk) {
            rova_printf("key: %s type: %s\r\n", input_get_key_name(event.key), input_get_type_name(event.type));
            rova_thread_stdout_flush();
        }
    }
    rova_pubsub_unsubscribe(events, subscription);
    rova_message_queue_free(queue);
}

struct Name {
    const char* text;
    uint8_t value;
};

constexpr Name kKeys[] = {
    {"up", InputKeyUp},
    {"down", InputKeyDown},
    {"left", InputKeyLeft},
    {"right", InputKeyRight},
    {"ok", InputKeyOk},
    {"back", InputKeyBack},
};

constexpr Name kTypes[] = {
    {"press", InputTypePress},
    {"release", InputTypeRelease},
    {"short", InputTypeShort},
    {"long", InputTypeLong},
};

template <size_t N>
bool find_name(const Name (&names)[N], const RovaString* text, uint8_t* value) {
    for(const Name& name : names) {
        if(rova_string_equal_str(text, name.text)) {
            *value = name.value;
            return true;
        }
    }
    return false;
}

void input_send(RovaString* args, RovaPubSub* events) {
    RovaString* key_word = rova_string_alloc();
    uint8_t key = 0;
    uint8_t type = 0;
    const bool valid = args_read_string_and_trim(args, key_word) && find_name(kKeys, key_word, &key) &&
                       find_name(kTypes, args, &type);
    rova_string_free(key_word);
    if(!valid) {
        input_print_send_usage();
        return;
    }
    InputEvent event = {};
    event.sequence_source = INPUT_SEQUENCE_SOURCE_SOFTWARE;
    event.sequence_counter = 0;
    event.key = static_cast<InputKey>(key);
    event.type = static_cast<InputType>(type);
    rova_pubsub_publish(events, &event);
}

} // namespace

extern "C" {

void cli_command_input(PipeSide* pipe, RovaString* args, void* context) {
    RovaPubSub* events = static_cast<RovaPubSub*>(context);
    if(!events) events = static_cast<RovaPubSub*>(rova_record_open(RECORD_INPUT_EVENTS));
    RovaString* command = rova_string_alloc();
    if(!args_read_string_and_trim(args, command)) {
        input_print_usage();
    } else if(rova_string_equal_str(command, "dump")) {
        input_dump(pipe, events);
    } else if(rova_string_equal_str(command, "send")) {
        input_send(args, events);
    } else {
        input_print_usage();
    }
    rova_string_free(command);
    if(!context) rova_record_close(RECORD_INPUT_EVENTS);
}

} // extern "C"
