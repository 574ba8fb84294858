/**
 * Start-up glue: the service table the program hands over, started in order
 * once the board is up. The tables themselves belong to the program's
 * applications layer, above this one.
 */
#pragma once

#include <stddef.h>

#include "rova/core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Icon Icon;

typedef enum {
    NimbalInternalApplicationFlagDefault = 0,
    NimbalInternalApplicationFlagInsomniaSafe = (1 << 0),
} NimbalInternalApplicationFlag;

typedef struct {
    const RovaThreadCallback app;
    const char* name;
    const char* appid;
    const size_t stack_size;
    const Icon* icon;
    const NimbalInternalApplicationFlag flags;
} NimbalInternalApplication;

/* The services nimbal_init starts; the program sets them before the reset entry runs. */
void nimbal_set_services(const NimbalInternalApplication* services, size_t count);

/* Prints the firmware version and starts the services of the service table. */
void nimbal_init(void);

#ifdef __cplusplus
}
#endif
