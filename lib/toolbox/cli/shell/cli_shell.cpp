/*
 * Runs an interactive command line over a pipe, in a thread of its own. After building its parts
 * the thread lives in an event loop, where each received byte passes through the key decoder to
 * cli_shell_dispatch_key, which offers the key to the completions and then to the line editor.
 * cli_shell_execute_command splits a line, looks its command up and runs it in this thread or in a
 * new one that takes over the pipe. Storage events reach the loop as event flags and refresh the
 * external commands. A shell is allocated, given its prompt, started, joined and freed, in that
 * order.
 */
#include "lib/toolbox/cli/shell/cli_shell.h"

#include <string.h>

#include "lib/toolbox/cli/shell/cli_shell_completions.h"
#include "lib/toolbox/cli/shell/cli_shell_i.h"
#include "lib/toolbox/cli/shell/cli_shell_line.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/record.h"

#include "applications/services/storage/storage.h"

#define TAG "CliShell"

namespace {

constexpr uint32_t kStartupSteps = 10;
constexpr uint32_t kStartupStepMs = 10;
constexpr uint32_t kEscapeTimeoutMs = 10;

const CliShellLoaderHooks* g_loader_hooks = nullptr;

const CliShellLoaderHooks* loader_hooks() {
    return __atomic_load_n(&g_loader_hooks, __ATOMIC_ACQUIRE);
}

CliShellLine* shell_line(CliShell* shell) {
    return static_cast<CliShellLine*>(shell->components[CLI_SHELL_COMPONENT_LINE]);
}

CliShellCompletions* shell_completions(CliShell* shell) {
    return static_cast<CliShellCompletions*>(shell->components[CLI_SHELL_COMPONENT_COMPLETIONS]);
}

void print_red(const char* text) {
    rova_printf(CLI_ANSI_FG_RED "%s" CLI_ANSI_RESET, text);
}

// ---- Built-in commands ---------------------------------------------------------

void cli_shell_help_command(PipeSide*, RovaString*, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    rova_printf("Available commands:\r\n" CLI_ANSI_FG_GREEN);

    // The iterator hands out the registry's own names and entries, so the lock is held until the
    // last one is printed.
    cli_registry_lock(shell->registry);
    CliCommandDictIterator it;
    cli_command_dict_it_init(cli_registry_get_commands(shell->registry), &it);
    const RovaString* name = nullptr;
    const CliRegistryCommand* command = nullptr;
    for(size_t i = 0; cli_command_dict_it_next(&it, &name, &command); i++) {
        rova_printf("%-30s", rova_string_get_cstr(name));
        if(i % 3 == 2) rova_printf("\r\n");
    }
    if(shell->ext_config) {
        rova_printf(
            CLI_ANSI_RESET
            "\r\nIf you added a new external command and can't see it above, run `reload_ext_cmds`");
    }
    rova_printf(CLI_ANSI_RESET "\r\nFind out more: " CLI_SHELL_DOCS_LINK);
    cli_registry_unlock(shell->registry);
}

void cli_shell_exit_command(PipeSide*, RovaString*, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    cli_shell_line_set_about_to_exit(shell_line(shell));
    rova_event_loop_stop(shell->event_loop);
}

void cli_shell_reload_ext_cmds_command(PipeSide*, RovaString*, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    // The registry is shared, so a shell without plug-in settings can also find this command; it
    // then rescans nothing and still answers "OK!".
    if(shell->ext_config) cli_registry_reload_external_commands(shell->registry, shell->ext_config);
    rova_printf("OK!");
}

// The registry holds one entry per name for every shell; these act on the
// shell that runs them, whichever shell registered them last.
bool is_shell_builtin(CliCommandExecuteCallback callback) {
    // Compared by callback and not by name, so a command that a service registers under the name
    // "help" keeps its own context.
    return callback == cli_shell_help_command || callback == cli_shell_exit_command ||
           callback == cli_shell_reload_ext_cmds_command;
}

void register_builtins(CliShell* shell) {
    // Parallel-safe lets these run without the application lock. The shell thread is needed
    // because the exit command acts on the shell's line editor and on the event loop that is
    // running it.
    constexpr CliCommandFlag shell_flags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
    cli_registry_add_command(shell->registry, "help", shell_flags, cli_shell_help_command, shell);
    cli_registry_add_command(shell->registry, "?", shell_flags, cli_shell_help_command, shell);
    cli_registry_add_command(shell->registry, "exit", shell_flags, cli_shell_exit_command, shell);
    if(shell->ext_config) {
        cli_registry_add_command(
            shell->registry, "reload_ext_cmds", CliCommandFlagUseShellThread, cli_shell_reload_ext_cmds_command, shell);
    }
}



// ---- Pipe and keys -------------------------------------------------------------

void on_data_arrived(PipeSide*, void* context);
void on_pipe_broken(PipeSide*, void* context);

// Runs at start-up and again after each command that had a thread of its own, so it must restore
// everything that uninstall_pipe takes away.
void install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, on_data_arrived, static_cast<RovaEventLoopEvent>(0));
    pipe_set_broken_callback(shell->pipe, on_pipe_broken, static_cast<RovaEventLoopEvent>(0));
}

void uninstall_pipe(CliShell* shell) {
    pipe_detach_from_event_loop(shell->pipe);
    rova_thread_set_stdin_callback(nullptr, nullptr);
    rova_thread_set_stdout_callback(nullptr, nullptr);
}

void on_data_arrived(PipeSide*, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    // Restarted on each arrival, so the time counts from the latest byte and the timer fires only
    // when the input pauses for 10 ms.
    rova_event_loop_timer_start(shell->ansi_parsing_timer, kEscapeTimeoutMs);
    char c = 0;
    if(rova_thread_stdin_read(&c, 1, 0) != 1) return;
    cli_shell_dispatch_key(shell, cli_ansi_parser_feed(shell->ansi_parser, c));
}

void on_pipe_broken(PipeSide* pipe, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    // Input already received is handled first.
    if(pipe_bytes_available(pipe) == 0) rova_event_loop_stop(shell->event_loop);
}

void on_escape_timeout(void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    // The timer also fires after ordinary keys. The decoder is then in its initial state and
    // answers "not done", which the dispatcher ignores.
    cli_shell_dispatch_key(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
}

// ---- Storage events ----------------------------------------------------------

// Runs in the storage thread: only hands the event over.
void on_storage_event(const void* message, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    const StorageEvent* event = static_cast<const StorageEvent*>(message);
    if(event->type == StorageEventTypeCardMount) {
        rova_event_flag_set(shell->storage.event_flag, CliShellStorageEventMount);
    } else if(event->type == StorageEventTypeCardUnmount) {
        rova_event_flag_set(shell->storage.event_flag, CliShellStorageEventUnmount);
    }
}

// Runs in the shell's event loop, so a folder scan takes up the shell's time and does not hold up
// the storage thread that reported the event.
void on_storage_flag(void* object, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    const uint32_t both = CliShellStorageEventMount | CliShellStorageEventUnmount;
    const uint32_t events = rova_event_flag_clear(static_cast<RovaEventFlag*>(object), both) & both;
    if(events & CliShellStorageEventUnmount) {
        cli_registry_remove_external_commands(shell->registry);
    } else if((events & CliShellStorageEventMount) && shell->ext_config) {
        cli_registry_reload_external_commands(shell->registry, shell->ext_config);
    }
}

void storage_subscribe(CliShell* shell) {
    rova_event_loop_subscribe_event_flag(
        shell->event_loop, shell->storage.event_flag, RovaEventLoopEventIn, on_storage_flag, shell);
    Storage* storage = static_cast<Storage*>(rova_record_open(RECORD_STORAGE));
    // A non-null value also records that the subscription was made; storage_unsubscribe relies on
    // it.
    shell->storage.storage = storage;
    shell->storage.subscription = rova_pubsub_subscribe(storage_get_pubsub(storage), on_storage_event, shell);
}

// Runs once the loop does: while the card is still being mounted (up to ten
// seconds for a failing one) the storage record does not exist yet and the
// service answers nothing, and the welcome text must not wait for that.
void storage_start(void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    storage_subscribe(shell);
    // Subscribing comes first, so a card mounted during this scan is still noticed and leads to
    // another one.
    if(shell->ext_config) cli_registry_reload_external_commands(shell->registry, shell->ext_config);
}

void storage_unsubscribe(CliShell* shell) {
    // The loop may have stopped before it subscribed.
    if(!shell->storage.storage) return;
    Storage* storage = static_cast<Storage*>(shell->storage.storage);
    rova_pubsub_unsubscribe(storage_get_pubsub(storage), shell->storage.subscription);
    rova_record_close(RECORD_STORAGE);
    shell->storage.subscription = nullptr;
    shell->storage.storage = nullptr;
    rova_event_loop_unsubscribe(shell->event_loop, shell->storage.event_flag);
}

// ---- The shell thread ------------------------------------------------------------

bool pipe_broke_during_startup(CliShell* shell) {
    // Waits 10 times 10 ms, 100 ms in all, but stops at the first step that finds the pipe broken.
    for(uint32_t step = 0; step < kStartupSteps; step++) {
        rova_delay_ms(kStartupStepMs);
        if(pipe_state(shell->pipe) == PipeStateBroken) return true;
    }
    return false;
}

int32_t cli_shell_thread(void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    // Nothing has been allocated or registered by this thread yet, so leaving here needs no
    // teardown.
    if(pipe_broke_during_startup(shell)) return 0;

    register_builtins(shell);

    CliShellLine* line = cli_shell_line_alloc(shell);
    // Stored before the loop runs, because shell_line and the key dispatch find the editor through
    // this array. The completions are built on the editor, so they come second.
    shell->components[CLI_SHELL_COMPONENT_LINE] = line;
    shell->components[CLI_SHELL_COMPONENT_COMPLETIONS] = cli_shell_completions_alloc(shell->registry, shell, line);
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = rova_event_loop_alloc();
    shell->ansi_parsing_timer =
        rova_event_loop_timer_alloc(shell->event_loop, on_escape_timeout, RovaEventLoopTimerTypeOnce, shell);
    shell->storage.event_flag = rova_event_flag_alloc();

    install_pipe(shell);

    ROVA_LOG_D(TAG, "Started");
    shell->motd(shell->callback_context);
    cli_shell_line_prompt(line);
    rova_event_loop_pend_callback(shell->event_loop, storage_start, shell);
    rova_event_loop_run(shell->event_loop);

    ROVA_LOG_D(TAG, "Stopped");
    // The storage callback goes first, because it runs in another thread and sets the flag that is
    // freed next. The completions are freed before the line editor they were given, and the pipe
    // and the timer are taken off the event loop before the loop itself is freed.
    storage_unsubscribe(shell);
    rova_event_flag_free(shell->storage.event_flag);
    shell->storage.event_flag = nullptr;
    cli_shell_completions_free(shell_completions(shell));
    cli_shell_line_free(line);
    shell->components[CLI_SHELL_COMPONENT_COMPLETIONS] = nullptr;
    shell->components[CLI_SHELL_COMPONENT_LINE] = nullptr;
    uninstall_pipe(shell);
    rova_event_loop_timer_free(shell->ansi_parsing_timer);
    rova_event_loop_free(shell->event_loop);
    cli_ansi_parser_free(shell->ansi_parser);
    shell->ansi_parsing_timer = nullptr;
    shell->event_loop = nullptr;
    shell->ansi_parser = nullptr;
    return 0;
}

// ---- Command execution -------------------------------------------------------------

int32_t cli_command_thread(void* context) {
    CliCommandThreadData* data = static_cast<CliCommandThreadData*>(context);
    if(!(data->command->flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(data->pipe);
    data->command->execute_callback(data->pipe, data->args, data->command->context);
    rova_thread_stdout_flush();
    return 0;
}

// A plug-in's stack size is taken as a request: never 0, always whole words.
size_t command_stack_size(size_t requested) {
    // The default is chosen before rounding, which would leave 0 as 0. A request of 1025 bytes
    // becomes 1028, and 1024 stays 1024.
    if(requested == 0) return CLI_BUILTIN_COMMAND_STACK_SIZE;
    return (requested + 3U) & ~size_t{3};
}

// The application loader borrowed for one command line, and its lock while held.
class LoaderBorrow {
public:
    // Takes the hooks once, so that open, lock, unlock and close all go to the same table even if
    // the hooks are replaced while the command runs.
    LoaderBorrow()
        : hooks_(loader_hooks())
        , loader_(hooks_ ? hooks_->open() : nullptr) {
    }
    ~LoaderBorrow() {
        if(locked_) hooks_->unlock(loader_);
        if(hooks_) hooks_->close(loader_);
    }
    LoaderBorrow(const LoaderBorrow&) = delete;
    LoaderBorrow& operator=(const LoaderBorrow&) = delete;
    // Without hooks no application can be open, so every command may run.
    bool lock() {
        if(!hooks_) return true;
        locked_ = hooks_->lock(loader_);
        return locked_;
    }

private:
    const CliShellLoaderHooks* hooks_;
    void* loader_;
    bool locked_ = false;
};

// A plug-in loaded for one command line, unloaded with its scope.
class ExternalCommand {
public:
    ExternalCommand() = default;
    ~ExternalCommand() {
        if(command_) cli_external_command_unload(command_);
    }
    ExternalCommand(const ExternalCommand&) = delete;
    ExternalCommand& operator=(const ExternalCommand&) = delete;
    void load(const CliCommandExternalConfig* config, const char* name, const char** error) {
        command_ = cli_external_command_load(config, name, error);
    }
    bool loaded() const {
        return command_ != nullptr;
    }
    const CliCommandDescriptor* descriptor() const {
        return cli_external_command_get_descriptor(command_);
    }

private:
    CliExternalCommand* command_ = nullptr;
};

void run_in_own_thread(CliShell* shell, const CliRegistryCommand* command, const char* name, RovaString* args) {
    // Only one thread may read the pipe: the command's, until it ends.
    uninstall_pipe(shell);

    // The new thread reads this local and the command and arguments it points to, so the function
    // must not return before the join.
    CliCommandThreadData data = {command, shell->pipe, args};
    RovaThread* thread = rova_thread_alloc_ex(
        name, static_cast<uint32_t>(command_stack_size(command->stack_depth)), cli_command_thread, &data);
    rova_thread_start(thread);
    rova_thread_join(thread);
    rova_thread_free(thread);

    install_pipe(shell);
}

} // namespace

void cli_shell_execute_command(CliShell* shell, const RovaString* command_line) {
    rova_check(shell);
    rova_check(command_line);

    // Only the two parts are copied: the name for the lookup, the arguments
    // because the command may consume them.
    RovaStringOwner name;
    RovaStringOwner args;
    // For "log debug 5" the space is at 3: the name is "log" and the arguments are the 11 - 3 - 1
    // = 7 characters "debug 5". Without a space the arguments stay empty, as they do for "log "
    // with nothing after it. A line that begins with a space gives an empty name.
    const size_t space = rova_string_search_char(command_line, ' ', 0);
    if(space == ROVA_STRING_NOT_FOUND) {
        rova_string_set(name.get(), command_line);
    } else {
        rova_string_set_n(name.get(), command_line, 0, space);
        rova_string_set_n(args.get(), command_line, space + 1, rova_string_size(command_line) - space - 1);
    }

    // Declared before `external` and so destroyed after it: a plug-in is unloaded while the
    // application lock is still held. Each early return below gives both back as well.
    LoaderBorrow loader;
    CliRegistryCommand command = {};
    // Fills a local copy, so the changes made to it below do not reach the entry that all shells
    // share.
    if(!cli_registry_get_command(shell->registry, name.get(), &command)) {
        rova_printf(
            CLI_ANSI_FG_RED "could not find command `%s`, try `help`" CLI_ANSI_RESET, name.cstr());
        return;
    }

    ExternalCommand external;
    if(command.flags & CliCommandFlagExternal) {
        // Remains the reason when the shared registry holds external entries but this shell has no
        // settings to load them with.
        const char* error = "no plug-ins are configured for this shell";
        if(shell->ext_config) external.load(shell->ext_config, name.cstr(), &error);
        if(!external.loaded()) {
            print_red("failed to load external command");
            rova_printf(": %s", error);
            return;
        }
        const CliCommandDescriptor* descriptor = external.descriptor();
        command.execute_callback = descriptor->execute_callback;
        command.stack_depth = descriptor->stack_depth;
        // The registry entry of a plug-in has no flag but CliCommandFlagExternal, so whether it is
        // parallel-safe is known only now. The test for the application lock therefore has to
        // follow the load.
        command.flags = descriptor->flags | CliCommandFlagExternal;
    }

    // A parallel-safe command does not touch the lock. For the others it is held until this
    // function returns, which covers the whole run of a command in its own thread.
    if(!(command.flags & CliCommandFlagParallelSafe) && !loader.lock()) {
        print_red("this command cannot be run while an application is open");
        return;
    }

    // The stored context is the shell that registered the command last, which may have ended
    // since, so the current shell takes its place.
    if(is_shell_builtin(command.execute_callback)) command.context = shell;

    if(command.flags & CliCommandFlagUseShellThread) {
        command.execute_callback(shell->pipe, args.get(), command.context);
    } else {
        run_in_own_thread(shell, &command, name.cstr(), args.get());
    }
}

void cli_shell_dispatch_key(CliShell* shell, CliAnsiParserResult result) {
    rova_check(shell);
    // A received NUL byte has the same value as CliKeyUnrecognized and is dropped here as well.
    if(!result.is_done || result.result.key == CliKeyUnrecognized) return;
    // Entry i is used with shell->components[i], so the order here must follow the component
    // indexes. The completions come first and can keep a key from the line editor by returning
    // true.
    const CliShellKeyComboSet* sets[CLI_SHELL_COMPONENT_COUNT] = {
        &cli_shell_completions_key_combo_set,
        &cli_shell_line_key_combo_set,
    };
    for(size_t i = 0; i < CLI_SHELL_COMPONENT_COUNT; i++) {
        if(cli_shell_key_combo_set_dispatch(sets[i], result.result, shell->components[i])) return;
    }
}

bool cli_shell_key_combo_set_dispatch(const CliShellKeyComboSet* set, CliKeyCombo combo, void* context) {
    rova_check(set);
    for(size_t i = 0; i < set->count; i++) {
        const CliShellKeyComboRecord& record = set->records[i];
        if(record.combo.modifiers == combo.modifiers && record.combo.key == combo.key) {
            // An action that returns false declines the key: later records with the same
            // combination, and then the fallback, still get their turn.
            if(record.action(combo, context)) return true;
        }
    }
    return set->fallback && set->fallback(combo, context);
}

// ---- Public API ----------------------------------------------------------------------

CliShell* cli_shell_alloc(
    CliShellMotd motd,
    void* context,
    PipeSide* pipe,
    CliRegistry* registry,
    const CliCommandExternalConfig* ext_config) {
    rova_check(motd);
    rova_check(pipe);
    rova_check(registry);

    CliShell* shell = static_cast<CliShell*>(rova_calloc(1, sizeof(CliShell)));
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registry = registry;
    // Kept as a pointer, like the pipe and the registry, so all three must outlive the shell's use
    // of them. Null is allowed and means that this shell loads no plug-ins.
    shell->ext_config = ext_config;
    shell->thread = rova_thread_alloc_ex(CLI_SHELL_THREAD_NAME, CLI_SHELL_STACK_SIZE, cli_shell_thread, shell);
    return shell;
}

void cli_shell_free(CliShell* shell) {
    rova_check(shell);
    // Call this after cli_shell_join, since the thread uses the shell's memory until it ends. The
    // pipe, the registry and the plug-in settings stay with the caller.
    rova_thread_free(shell->thread);
    rova_free(shell);
}

void cli_shell_start(CliShell* shell) {
    rova_check(shell);
    rova_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    rova_check(shell);
    rova_thread_join(shell->thread);
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    rova_check(shell);
    rova_check(rova_thread_get_state(shell->thread) == RovaThreadStateStopped, "Shell is running");
    // The text is not copied, so it must stay valid for as long as the shell may show it.
    shell->prompt = prompt;
}

const char* cli_shell_get_prompt(CliShell* shell) {
    rova_check(shell);
    return shell->prompt;
}

void cli_shell_set_loader_hooks(const CliShellLoaderHooks* hooks) {
    rova_check(!hooks || (hooks->open && hooks->lock && hooks->unlock && hooks->close));
    // Pairs with the acquire load in loader_hooks, so a shell that sees the new pointer also sees
    // its callbacks filled in. The struct must stay valid while a command line may still use it.
    // With null, every command may run.
    __atomic_store_n(&g_loader_hooks, hooks, __ATOMIC_RELEASE);
}
