/*
 * A set of 24 event bits that threads wait on and that threads or interrupts change; an answer
 * with RovaFlagError set is a status, not bits.
 */
#pragma once

#include "rova/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ROVA_EVENT_FLAG_MASK 0x00FFFFFFU

typedef struct RovaEventFlag RovaEventFlag;

RovaEventFlag* rova_event_flag_alloc(void);
void rova_event_flag_free(RovaEventFlag* instance);
uint32_t rova_event_flag_set(RovaEventFlag* instance, uint32_t flags);
uint32_t rova_event_flag_clear(RovaEventFlag* instance, uint32_t flags);
uint32_t rova_event_flag_get(RovaEventFlag* instance);
uint32_t rova_event_flag_wait(RovaEventFlag* instance, uint32_t flags, uint32_t options, uint32_t timeout);

#ifdef __cplusplus
}
#endif
