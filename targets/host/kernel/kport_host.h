/**
 * Host side of the kernel port: what the host program, the simulated board
 * and tests use. Firmware code never includes this.
 */
#pragma once

#include "rova/port/kport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    /* Virtual time: the tick advances only when every task is blocked, and
     * then jumps to the next timeout. Real time otherwise. */
    bool virtual_time;
    /* Tick count at scheduler start (tests use it to cross the 32-bit wrap). */
    uint32_t start_tick;
    /* Virtual time only: every task is blocked without a timeout and no
     * interrupt source is armed. Null: report on stderr once and keep waiting. */
    void (*all_blocked)(void);
    /* Called first on the runner thread, the one host thread that runs every
     * task (fault handler stacks). */
    void (*host_thread_start)(void);
} KPortHostConfig;

/* Before kport_init. */
void kport_host_setup(const KPortHostConfig* config);

/* The one entry by which host threads that model hardware enter the firmware.
 * Serialised with other interrupts and excluded by critical sections. */
void kport_isr_run(KPortIsrCallback callback, void* context, uint32_t exception_number);

/* Test harness: release kport_start() (the tasks stay parked). */
void kport_shutdown(void);

/* Busy-waits on the cycle counter; in virtual time advances the clock. */
void kport_busy_wait_us(uint32_t us);
/* Virtual time: advance the clock from outside the kernel (tests). */
void kport_virtual_advance(uint32_t ticks);
bool kport_virtual_time(void);
/* Interrupt lines that the runner takes itself, as a device's CPU takes its
 * interrupts: a host thread pends the line, and the handler runs as that
 * interrupt on the runner at the running task's next kernel call, when a
 * critical section or masked interrupts end, or at once when the CPU idles.
 * A line pended again before its handler ran runs it once, so the handler
 * reads what is pending from its device. Lines are registered before the
 * first pend and never removed. */
#define KPORT_HOST_IRQ_LINES 8
int kport_irq_line_register(KPortIsrCallback handler, void* context, uint32_t exception_number);
void kport_irq_line_pend(int line);
/* Host I/O threads tell virtual time that they may still raise interrupts. */
void kport_isr_source_add(void);
void kport_isr_source_remove(void);

/* Every task sorted by name, a line each: "NAME STATE[ waits on KIND[ OBJECT]
 * [ held by NAME]]". Writes at most `size` bytes, terminated, into `out` and
 * returns the whole length (as snprintf). Callable from any host thread,
 * also while the tasks are stuck. */
size_t kport_host_task_list(char* out, size_t size);

#ifdef __cplusplus
}
#endif
