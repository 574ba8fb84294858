#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Host modules that act inside the firmware once a service is up: called
 * from rova_hal_debug_service_hook, in the service's own thread, with its
 * name. At most four; register before the firmware starts. */
typedef void (*HostServiceListener)(const char* service_thread_name);
void host_debug_add_service_listener(HostServiceListener listener);

#ifdef __cplusplus
}
#endif
