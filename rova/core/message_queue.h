/*
 * C interface to a bounded queue whose message count and message size are fixed at allocation. Put
 * and get transfer one message through the caller's pointer and return a status, and the type
 * stays opaque so callers depend on these functions alone.
 */
#pragma once

#include "rova/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RovaMessageQueue RovaMessageQueue;

RovaMessageQueue* rova_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void rova_message_queue_free(RovaMessageQueue* instance);
RovaStatus rova_message_queue_put(RovaMessageQueue* instance, const void* msg_ptr, uint32_t timeout);
RovaStatus rova_message_queue_get(RovaMessageQueue* instance, void* msg_ptr, uint32_t timeout);
uint32_t rova_message_queue_get_capacity(RovaMessageQueue* instance);
uint32_t rova_message_queue_get_message_size(RovaMessageQueue* instance);
uint32_t rova_message_queue_get_count(RovaMessageQueue* instance);
uint32_t rova_message_queue_get_space(RovaMessageQueue* instance);
RovaStatus rova_message_queue_reset(RovaMessageQueue* instance);

#ifdef __cplusplus
}
#endif
