/**
 * The simulated power switch: how a reset and a halt end the host process.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit status of the simulator after a halt (the device switched itself off). */
#define HOST_HALT_EXIT_CODE 0

/* Arguments of the restarted simulator: `argv` without the one-shot flags
 * "--boot-hold X" and "--inject-fault X" (also in their "--flag=X" form), as a
 * real reset releases held buttons and an injected fault must not loop.
 * Writes at most `capacity` - 1 pointers and a terminating null into `out`;
 * returns the count written before the null. */
size_t host_power_reset_arguments(int argc, char* const* argv, char** out, size_t capacity);

#ifdef __cplusplus
}
#endif
