/**
 * Compiled-in application tables: services, system and settings applications,
 * the file browser, external packages and the on-system-start hooks.
 */
#pragma once

#include "rova/nimbal.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const NimbalInternalApplication NIMBAL_SERVICES[];
extern const size_t NIMBAL_SERVICES_COUNT;

extern const NimbalInternalApplication NIMBAL_APPS[];
extern const size_t NIMBAL_APPS_COUNT;

extern const NimbalInternalApplication NIMBAL_SYSTEM_APPS[];
extern const size_t NIMBAL_SYSTEM_APPS_COUNT;

extern const NimbalInternalApplication NIMBAL_DEBUG_APPS[];
extern const size_t NIMBAL_DEBUG_APPS_COUNT;

extern const NimbalInternalApplication NIMBAL_SETTINGS_APPS[];
extern const size_t NIMBAL_SETTINGS_APPS_COUNT;

extern const NimbalInternalApplication NIMBAL_ARCHIVE;

extern const NimbalExternalApplication NIMBAL_EXTERNAL_APPS[];
extern const size_t NIMBAL_EXTERNAL_APPS_COUNT;

extern const NimbalInternalOnStartHook NIMBAL_ON_SYSTEM_START[];
extern const size_t NIMBAL_ON_SYSTEM_START_COUNT;

extern const char NIMBAL_AUTORUN_APP_NAME[];

/* All of the above but the services, for nimbal_set_application_tables. */
extern const NimbalApplicationTables NIMBAL_APPLICATION_TABLES;

#ifdef __cplusplus
}
#endif
