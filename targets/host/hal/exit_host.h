#pragma once
/* One way out of the simulator: SIGINT, SIGTERM, SIGHUP and SIGQUIT and a
 * normal exit all give the terminal back and remove the serial link. */
#ifdef __cplusplus
extern "C" {
#endif

/* Must be async-signal-safe: it may run in a signal handler. */
typedef void (*HostExitHook)(void);

/* Installs the stop handlers (explicitly: a job started in the background
 * inherits SIGINT ignored) and the exit hook. */
void host_exit_install(void);

/* The screen's way of giving the terminal back; runs first on the way out. */
void host_exit_set_terminal_hook(HostExitHook hook);

/* Removes `link` on the way out while it still points to `target` (a later
 * simulator on the same state folder may have replaced it). */
void host_exit_remove_link(const char* link, const char* target);

/* Runs the clean-up once; async-signal-safe. */
void host_exit_cleanup(void);

#ifdef __cplusplus
}
#endif
