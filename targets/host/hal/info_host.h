/**
 * Radio core and key enclave of the simulated board, as the device
 * information reports them. Tests may change the facts before a dump.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    bool alive;
    bool fus_mode; /* running its firmware-update service instead of the stack */
    uint8_t fus_major, fus_minor, fus_sub;
    uint8_t fus_sram2b, fus_sram2a; /* KB */
    uint8_t fus_flash; /* 4 KB units */
    uint8_t stack_type, stack_major, stack_minor, stack_sub, stack_branch, stack_release;
    uint8_t stack_sram2b, stack_sram2a, stack_sram1; /* KB */
    uint8_t stack_flash; /* 4 KB units */
} HostRadioInfo;

HostRadioInfo* host_radio_info(void);

#ifdef __cplusplus
}
#endif
