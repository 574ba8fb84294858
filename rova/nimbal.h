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

typedef struct {
    const char* name;
    const Icon* icon;
    const char* path;
} NimbalExternalApplication;

typedef void (*NimbalInternalOnStartHook)(void);

/* The application tables the loader reads (counts beside their tables). */
typedef struct {
    const NimbalInternalApplication* apps;
    size_t apps_count;
    const NimbalInternalApplication* system_apps;
    size_t system_apps_count;
    const NimbalInternalApplication* debug_apps;
    size_t debug_apps_count;
    const NimbalInternalApplication* settings_apps;
    size_t settings_apps_count;
    const NimbalExternalApplication* external_apps;
    size_t external_apps_count;
    const NimbalInternalOnStartHook* on_system_start;
    size_t on_system_start_count;
    const char* autorun_app_name;
} NimbalApplicationTables;

/* The program sets them before the services start; not copied. */
void nimbal_set_application_tables(const NimbalApplicationTables* tables);
/* Empty tables until set; never null. */
const NimbalApplicationTables* nimbal_get_application_tables(void);

/* The services nimbal_init starts; the program sets them before the reset entry runs. */
void nimbal_set_services(const NimbalInternalApplication* services, size_t count);

/* Prints the firmware version and starts the services of the service table. */
void nimbal_init(void);

#ifdef __cplusplus
}
#endif
