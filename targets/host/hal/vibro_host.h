#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the simulated motor runs (tests). */
bool host_vibro_is_on(void);

#ifdef __cplusplus
}
#endif
