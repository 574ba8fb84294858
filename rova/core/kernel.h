/**
 * Kernel-wide controls: scheduler lock, ticks, delays, critical sections.
 */
#pragma once

#include "rova/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* State of one critical section, to be handed unchanged to the matching exit. isrm holds a saved
   mask only when from_isr is set, which also covers threads that entered with interrupts masked. */
typedef struct {
    uint32_t isrm;
    bool from_isr;
    bool kernel_running;
} __RovaCriticalInfo;

bool rova_kernel_is_irq_or_masked(void);
bool rova_kernel_is_running(void);
int32_t rova_kernel_lock(void);
int32_t rova_kernel_unlock(void);
/* Takes 1 to lock or 0 to run, and returns that value on success or -1 on failure. */
int32_t rova_kernel_restore_lock(int32_t lock);
uint32_t rova_kernel_get_tick_frequency(void);
uint32_t rova_get_tick(void);
uint32_t rova_ms_to_ticks(uint32_t milliseconds);
void rova_delay_tick(uint32_t ticks);
RovaStatus rova_delay_until_tick(uint32_t tick);
void rova_delay_ms(uint32_t milliseconds);
void rova_delay_us(uint32_t microseconds);

__RovaCriticalInfo __rova_critical_enter(void);
void __rova_critical_exit(__RovaCriticalInfo info);

#ifdef __cplusplus
}

/* Scoped critical section. */
class RovaCriticalGuard {
public:
    RovaCriticalGuard()
        : info_(__rova_critical_enter()) {
    }
    /* Nested guards are destroyed in reverse order, so each puts back the mask it found. */
    ~RovaCriticalGuard() {
        __rova_critical_exit(info_);
    }
    /* A copy would leave the same section twice. */
    RovaCriticalGuard(const RovaCriticalGuard&) = delete;
    RovaCriticalGuard& operator=(const RovaCriticalGuard&) = delete;

private:
    __RovaCriticalInfo info_;
};
#endif
