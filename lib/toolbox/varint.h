/**
 * Base-128 varints as protobuf writes them: 7 bits per byte, least
 * significant first, the top bit set on every byte but the last. The signed
 * forms zig-zag first (0, -1, 1, -2 ... become 0, 1, 2, 3 ...).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARINT_UINT32_MAX_LENGTH 5U

/* Writes 1 to 5 bytes; answers the count. */
size_t varint_uint32_pack(uint32_t value, uint8_t* output);
size_t varint_uint32_length(uint32_t value);
/* Answers the bytes used; bits beyond 32 are dropped. Input that ends inside
 * a value answers 0 and leaves `value` alone. */
size_t varint_uint32_unpack(uint32_t* value, const uint8_t* input, size_t input_size);

size_t varint_int32_pack(int32_t value, uint8_t* output);
size_t varint_int32_length(int32_t value);
size_t varint_int32_unpack(int32_t* value, const uint8_t* input, size_t input_size);

#ifdef __cplusplus
}
#endif
