/*
 * Status codes for the core calls; the errors are negative, so as uint32_t they have the top bit
 * set.
 */
#pragma once

#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RovaStatusOk = 0,
    RovaStatusError = -1,
    RovaStatusErrorTimeout = -2,
    RovaStatusErrorResource = -3,
    RovaStatusErrorParameter = -4,
    RovaStatusErrorNoMemory = -5,
    RovaStatusErrorISR = -6,
    RovaStatusReserved = 0x7FFFFFFF,
} RovaStatus;

#ifdef __cplusplus
}
#endif
