/**
 * Hardware abstraction: board bring-up in two steps.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Before the scheduler: cycle counter, clocks, pins, tick, LED, early RTC, version data. */
void rova_hal_init_early(void);
/* In InitSrv: the rest of the board, in dependency order. */
void rova_hal_init(void);

#ifdef __cplusplus
}
#endif
