/*
 * Compiler attributes, small helper macros and the wait constants used across the core.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ROVA_NORETURN
#define ROVA_NORETURN __attribute__((noreturn))
#endif
#ifndef ROVA_PRINTF
#define ROVA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
#ifndef ROVA_WARN_UNUSED
#define ROVA_WARN_UNUSED __attribute__((warn_unused_result))
#endif
#ifndef ROVA_COUNT_OF
/* Works on true arrays only; a pointer would give the pointer's size divided by the element's. */
#define ROVA_COUNT_OF(x) (sizeof(x) / sizeof((x)[0]))
#endif
#ifndef ROVA_UNUSED
#define ROVA_UNUSED(x) ((void)(x))
#endif

#define RovaWaitForever 0xFFFFFFFFU

/* Options of 0 mean that any bit is enough and that the wait clears what it met. */
typedef enum {
    RovaFlagWaitAny = 0x00000000U,
    RovaFlagWaitAll = 0x00000001U,
    RovaFlagNoClear = 0x00000002U,
} RovaFlag;

#define RovaFlagError 0x80000000U

#ifdef __cplusplus
}
#endif
