// The "loader" command and the loader's start hook, which also lends the
// loader's lock to the shell.
#include <inttypes.h>

#include "applications/services/loader/loader.h"
#include "applications/services/notification/notification.h"
#include "applications/services/notification/notification_messages.h"
#include "lib/toolbox/args.h"
#include "lib/toolbox/cli/cli_registry.h"
#include "lib/toolbox/cli/shell/cli_shell.h"
#include "lib/toolbox/strint.h"
#include "rova/core/record.h"
#include "rova/nimbal.h"

namespace {

// Printed when the command word is missing or unknown; a known command with bad arguments gets a
// one-line message of its own instead.
void print_usage() {
    rova_printf("Usage:\r\n");
    rova_printf("loader <cmd> <args>\r\n");
    rova_printf("Cmd list:\r\n");
    rova_printf("\tlist\t - List available applications\r\n");
    rova_printf("\topen <Application Name:string>\t - Open application by name\r\n");
    rova_printf("\tinfo\t - Show loader state\r\n");
    rova_printf("\tclose\t - Close the current application\r\n");
    rova_printf("\tsignal <signal:number> [arg:hex]\t - Send a signal with an optional argument\r\n");
}

void print_names(const char* title, const NimbalInternalApplication* apps, size_t count) {
    rova_printf("%s:\r\n", title);
    for(size_t i = 0; i < count; i++) rova_printf("\t%s\r\n", apps[i].name);
}

// Reads the built-in tables directly and leaves the external packages out, so it needs no loader
// handle and gives the same list whether or not an application runs.
void loader_list() {
    const NimbalApplicationTables* apps = nimbal_get_application_tables();
    print_names("Apps", apps->apps, apps->apps_count);
    print_names("Settings", apps->settings_apps, apps->settings_apps_count);
}

// The argument text after the name: a leading quoted part keeps its spaces,
// the rest of the line follows it after one space. False on an open quote.
bool read_app_args(RovaString* rest, RovaString* app_args) {
    if(rova_string_empty(rest) || rova_string_get_char(rest, 0) != '"') {
        rova_string_set(app_args, rest);
        return true;
    }
    // For "a b" c the quoted part lands in app_args as a b, c stays in rest, and the two are
    // joined below as a b c. When this read fails, loader_open stops before it starts anything.
    if(!args_read_probably_quoted_string_and_trim(rest, app_args)) return false;
    if(!rova_string_empty(rest)) {
        rova_string_cat_str(app_args, " ");
        rova_string_cat(app_args, rest);
    }
    return true;
}

// The name is cut off the front of args first, so that what remains is the application's own
// argument text. A name with spaces has to be quoted, or its second word would count as the start
// of the arguments.
void loader_open(Loader* loader, RovaString* args) {
    RovaStringOwner name;
    if(!args_read_probably_quoted_string_and_trim(args, name.get())) {
        rova_printf("No application provided\r\n");
        return;
    }
    RovaStringOwner app_args;
    if(!read_app_args(args, app_args.get())) {
        rova_printf("Invalid application arguments\r\n");
        return;
    }
    RovaStringOwner error;
    // An empty text becomes null, which stands for no arguments. The pointer leads into app_args,
    // so that string must stay unchanged until loader_start returns.
    const char* start_args = rova_string_empty(app_args.get()) ? nullptr : app_args.cstr();
    if(loader_start(loader, name.cstr(), start_args, error.get()) != LoaderStatusOk) {
        rova_printf("%s\r\n", error.cstr());
        return;
    }
    // The temporary hold lives until the end of this statement, which keeps the notification
    // record open during the whole call and closes it right after.
    notification_message(RovaRecordHold<NotificationApp>(RECORD_NOTIFICATION).get(), &sequence_display_backlight_on);
}

void loader_info(Loader* loader) {
    RovaStringOwner name;
    if(loader_get_application_name(loader, name.get())) {
        rova_printf("Application \"%s\" is running\r\n", name.cstr());
    } else {
        rova_printf("No application is running\r\n");
    }
}

void loader_close(Loader* loader) {
    RovaStringOwner name;
    // The name is fetched before the signal goes out, since afterwards the application may already
    // be gone and could no longer be asked for.
    if(!loader_get_application_name(loader, name.get())) {
        rova_printf("No application is running\r\n");
    } else if(loader_signal(loader, RovaSignalExit, nullptr)) {
        rova_printf("Application \"%s\" was closed\r\n", name.cstr());
    } else {
        rova_printf("Application \"%s\" has to be closed manually\r\n", name.cstr());
    }
}

// A decimal signal number, then an optional hexadecimal argument; nothing
// else may follow.
bool parse_signal(const RovaString* args, uint32_t* signal, uintptr_t* arg) {
    char* end = nullptr;
    // The parser leaves end on the first character it did not take. With "12 1F" the signal is 12
    // and end stops at the space; past the spaces, base 16 turns 1F into 31.
    if(strint_to_uint32(rova_string_get_cstr(args), &end, signal, 10) != StrintParseNoError) return false;
    while(*end == ' ') end++;
    *arg = 0;
    if(!*end) return true;
    uint64_t value = 0;
    // Where pointers have 32 bits, a value such as 100000000 hex would lose its top bit in the
    // cast below and arrive as 0, so it is refused here.
    if(strint_to_uint64(end, &end, &value, 16) != StrintParseNoError || value > UINTPTR_MAX) return false;
    while(*end == ' ') end++;
    *arg = static_cast<uintptr_t>(value);
    return *end == '\0';
}

void loader_send_signal(Loader* loader, const RovaString* args) {
    uint32_t signal = 0;
    uintptr_t arg = 0;
    // Syntax is checked before the loader's state, so a malformed line is reported as such even
    // while nothing runs.
    if(!parse_signal(args, &signal, &arg)) {
        rova_printf("Signal must be a decimal number\r\n");
        return;
    }
    if(!loader_is_locked(loader)) {
        rova_printf("No application is running\r\n");
        return;
    }
    const bool handled = loader_signal(loader, signal, reinterpret_cast<void*>(arg));
    rova_printf("Signal %lu with argument 0x%" PRIxPTR " was %s\r\n", static_cast<unsigned long>(signal), arg,
                handled ? "handled" : "ignored");
}

void loader_cli(PipeSide* pipe, RovaString* args, void* context) {
    (void)pipe;
    (void)context;
    RovaStringOwner cmd;
    // Takes the first word off args and leaves the rest for loader_open and loader_send_signal;
    // the other commands ignore it.
    if(!args_read_string_and_trim(args, cmd.get())) {
        print_usage();
        return;
    }
    RovaRecordHold<Loader> loader(RECORD_LOADER);
    if(rova_string_equal_str(cmd.get(), "list")) {
        loader_list();
    } else if(rova_string_equal_str(cmd.get(), "open")) {
        loader_open(loader.get(), args);
    } else if(rova_string_equal_str(cmd.get(), "info")) {
        loader_info(loader.get());
    } else if(rova_string_equal_str(cmd.get(), "close")) {
        loader_close(loader.get());
    } else if(rova_string_equal_str(cmd.get(), "signal")) {
        loader_send_signal(loader.get(), args);
    } else {
        print_usage();
    }
}

// The shell's lock for commands that must not run beside an application.
const CliShellLoaderHooks kShellHooks = {
    []() -> void* { return rova_record_open(RECORD_LOADER); },
    [](void* loader) { return loader_lock(static_cast<Loader*>(loader)); },
    [](void* loader) { loader_unlock(static_cast<Loader*>(loader)); },
    [](void* loader) {
        (void)loader;
        // Records are closed by name, so the pointer is not needed; this pairs with the open in
        // the first hook.
        rova_record_close(RECORD_LOADER);
    },
};

} // namespace

extern "C" void loader_on_system_start(void) {
    CliRegistry* registry = static_cast<CliRegistry*>(rova_record_open(RECORD_CLI));
    cli_registry_add_command(registry, "loader", CliCommandFlagParallelSafe, loader_cli, nullptr);
    rova_record_close(RECORD_CLI);
    // The shell receives only the address of the table. kShellHooks has static storage, so that
    // address stays valid after this function returns.
    cli_shell_set_loader_hooks(&kShellHooks);
}
