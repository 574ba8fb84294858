/*
 * Converts 32-bit integers to and from base-128 varints, the signed functions mapping through
 * zig-zag and then reusing the unsigned ones. Packing takes no buffer size, so the caller provides
 * room for the longest form, while unpacking stops at the given input size.
 */
#include "lib/toolbox/varint.h"

#include "rova/core/check.h"

namespace {

// Doubling frees bit 0 for the sign, and a negative value is then inverted: -2 doubles to
// 0xFFFFFFFC and becomes 3. The shift is done unsigned so that no signed value overflows.
constexpr uint32_t zigzag_encode(int32_t value) {
    return (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(-static_cast<int32_t>(value < 0));
}

constexpr int32_t zigzag_decode(uint32_t value) {
    return static_cast<int32_t>((value >> 1) ^ (0U - (value & 1U)));
}

static_assert(zigzag_encode(0) == 0 && zigzag_encode(-1) == 1 && zigzag_encode(1) == 2);
static_assert(zigzag_encode(INT32_MAX) == 0xFFFFFFFEU && zigzag_encode(INT32_MIN) == 0xFFFFFFFFU);
static_assert(zigzag_decode(0xFFFFFFFFU) == INT32_MIN && zigzag_decode(1) == -1);

} // namespace

extern "C" {

size_t varint_uint32_pack(uint32_t value, uint8_t* output) {
    rova_check(output);
    size_t i = 0;
    while(value >= 0x80) {
        // The cast keeps the low 8 bits, so 300 goes out as 0xAC, 0x02.
        output[i++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    output[i++] = static_cast<uint8_t>(value);
    return i;
}

size_t varint_uint32_length(uint32_t value) {
    size_t length = 1;
    while(value >= 0x80) {
        value >>= 7;
        length++;
    }
    return length;
}

size_t varint_uint32_unpack(uint32_t* value, const uint8_t* input, size_t input_size) {
    rova_check(value);
    rova_check(input || input_size == 0);
    uint32_t result = 0;
    for(size_t i = 0; i < input_size; i++) {
        const unsigned shift = static_cast<unsigned>(i) * 7;
        // A shift of 32 or more is undefined, so bytes from the sixth on are consumed without
        // adding bits.
        if(shift < 32) result |= static_cast<uint32_t>(input[i] & 0x7F) << shift;
        if((input[i] & 0x80) == 0) {
            *value = result;
            return i + 1;
        }
    }
    /* Answering past the input would walk callers off the buffer. */
    return 0;
}

size_t varint_int32_pack(int32_t value, uint8_t* output) {
    return varint_uint32_pack(zigzag_encode(value), output);
}

size_t varint_int32_length(int32_t value) {
    return varint_uint32_length(zigzag_encode(value));
}

size_t varint_int32_unpack(int32_t* value, const uint8_t* input, size_t input_size) {
    rova_check(value);
    uint32_t raw = 0;
    const size_t used = varint_uint32_unpack(&raw, input, input_size);
    if(used > 0) *value = zigzag_decode(raw);
    return used;
}

} // extern "C"
