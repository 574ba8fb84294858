/*
 * C interface of a byte stream with a fixed capacity chosen at alloc. Send and receive take a
 * timeout and return the number of bytes moved, so callers must handle short counts. The trigger
 * level can be read and changed later, and free ends the life of the pointer.
 */
#pragma once

#include "rova/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RovaStreamBuffer RovaStreamBuffer;

RovaStreamBuffer* rova_stream_buffer_alloc(size_t size, size_t trigger_level);
void rova_stream_buffer_free(RovaStreamBuffer* stream_buffer);
bool rova_stream_set_trigger_level(RovaStreamBuffer* stream_buffer, size_t trigger_level);
size_t rova_stream_get_trigger_level(RovaStreamBuffer* stream_buffer);
size_t rova_stream_buffer_send(RovaStreamBuffer* stream_buffer, const void* data, size_t length, uint32_t timeout);
size_t rova_stream_buffer_receive(RovaStreamBuffer* stream_buffer, void* data, size_t length, uint32_t timeout);
size_t rova_stream_buffer_bytes_available(RovaStreamBuffer* stream_buffer);
size_t rova_stream_buffer_spaces_available(RovaStreamBuffer* stream_buffer);
bool rova_stream_buffer_is_full(RovaStreamBuffer* stream_buffer);
bool rova_stream_buffer_is_empty(RovaStreamBuffer* stream_buffer);
RovaStatus rova_stream_buffer_reset(RovaStreamBuffer* stream_buffer);

#ifdef __cplusplus
}
#endif
