/**
 * Device information as key/value pairs, for the command line and for hosts.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one key/value pair; `last` marks the final one. */
typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

/* Version of the application programming interface of the firmware API table. */
#define ROVA_HAL_INFO_API_MAJOR 88U
#define ROVA_HAL_INFO_API_MINOR 2U

void rova_hal_info_get_api_version(uint16_t* major, uint16_t* minor);

/* Emits every pair through `out`, in a fixed order; `last` is true for the
 * final pair only. Key parts are joined with
 * `sep`: '.' gives the property format, '_' the legacy one (whose first keys
 * and a few names differ). Threads only: allocates work strings. */
void rova_hal_info_get(PropertyValueCallback out, char sep, void* context);

#ifdef __cplusplus
}
#endif
