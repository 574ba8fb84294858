/**
 * Developer aids: fault injection into services, breakpoints, the image test
 * of crash messages and the final stop of a halted system.
 */
#pragma once

#include <stdbool.h>

#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every service calls this first thing in its thread. A developer build may
 * make the named service fail here on purpose to exercise the crash path. */
void rova_hal_debug_service_hook(const char* service_thread_name);

/* Stops at a breakpoint of an attached debugger. */
void rova_hal_debug_breakpoint(void);

/* True while a debugger is attached and in control of the processor. */
bool rova_hal_debug_is_gdb_session_active(void);

/* True when `address` lies in the constant data of the firmware image, so a
 * reference to it still means the same text after a restart. */
bool rova_hal_debug_is_image_address(const void* address);

/* The processor sleeps for good with interrupts disabled: the end of a halt. */
ROVA_NORETURN void rova_hal_debug_halt_forever(void);

#ifdef __cplusplus
}
#endif
