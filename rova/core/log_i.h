/**
 * Log internals shared with the crash path.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* From now on every output goes straight to the handlers: no mutex, no heap.
 * The crash path calls it once with interrupts disabled; it is never undone. */
void rova_log_enter_crash_mode(void);

#ifdef __cplusplus
}
#endif
