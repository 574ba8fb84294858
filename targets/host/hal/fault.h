/**
 * Processor faults of the simulated board: host signals become crashes.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Once, from the host program's main thread: signal handlers for SIGSEGV,
 * SIGBUS, SIGILL, SIGFPE and SIGABRT, the terminate and pure-virtual hooks,
 * and the alternate signal stack of the calling thread. */
void host_fault_install(void);

/* At the start of every host thread that runs firmware code (each task's
 * thread): an alternate signal stack, so that a stack overflow still reaches
 * the crash report. Idempotent; the stack is released when the thread ends. */
void host_fault_install_thread_stack(void);

/* Crash message of a SIGSEGV at `address`. */
const char* host_fault_segv_message(const void* address);

#ifdef __cplusplus
}
#endif
