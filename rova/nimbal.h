#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the firmware version and starts the services of the service table. */
void nimbal_init(void);

#ifdef __cplusplus
}
#endif
