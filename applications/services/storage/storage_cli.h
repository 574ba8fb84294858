/**
 * The storage service's commands ("storage", "factory_reset"), registered
 * with the command line at start.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void storage_on_system_start(void);

#ifdef __cplusplus
}
#endif
