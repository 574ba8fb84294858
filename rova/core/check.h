/**
 * Failed checks, crashes and halts. Programming errors are never returned:
 * they stop the system with a message and restart it.
 */
#pragma once

#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message references: constant text, or one of these small codes. */
#define ROVA_CHECK_MESSAGE_NONE ((const char*)0)
#define ROVA_CHECK_MESSAGE_ASSERT ((const char*)1)
#define ROVA_CHECK_MESSAGE_CHECK ((const char*)2)

ROVA_NORETURN void __rova_crash_implementation(const char* message);
ROVA_NORETURN void __rova_halt_implementation(const char* message);

#ifdef __cplusplus
}
#endif

/* The optional message when given, else the default (standard __VA_OPT__:
 * GNU comma elision does not apply to an empty argument in ISO mode). */
#define __ROVA_MESSAGE_OR(default_msg, ...) __ROVA_MESSAGE_FIRST(__VA_ARGS__ __VA_OPT__(, ) default_msg)
#define __ROVA_MESSAGE_FIRST(first, ...) first

/** Crash with an optional message (none: "Fatal Error"). */
#define rova_crash(...) __rova_crash_implementation(__ROVA_MESSAGE_OR(ROVA_CHECK_MESSAGE_NONE __VA_OPT__(, ) __VA_ARGS__))

/** Halt for good with an optional message (none: "System halt requested."). */
#define rova_halt(...) __rova_halt_implementation(__ROVA_MESSAGE_OR(ROVA_CHECK_MESSAGE_NONE __VA_OPT__(, ) __VA_ARGS__))

/** Crash when the condition is false; the optional message replaces "rova_check failed". */
#define rova_check(condition, ...)                                                           \
    do {                                                                                     \
        if(__builtin_expect(!(condition), 0)) {                                              \
            __rova_crash_implementation(__ROVA_MESSAGE_OR(ROVA_CHECK_MESSAGE_CHECK __VA_OPT__(, ) __VA_ARGS__)); \
        }                                                                                    \
    } while(0)

/** Debug-build assertion: not evaluated in this build. */
#define rova_assert(condition, ...) \
    do {                            \
        (void)sizeof(condition);    \
    } while(0)
