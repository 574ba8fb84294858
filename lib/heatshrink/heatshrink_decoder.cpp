#include "lib/heatshrink/heatshrink_decoder.h"

#include <string.h>

#include "rova/core/check.h"
#include "rova/core/memmgr.h"

struct HeatshrinkDecoder {
    uint16_t input_capacity;
    uint16_t input_fill;
    uint16_t input_index;
    uint8_t window_bits;
    uint8_t lookahead_bits;
    uint16_t window_mask;
    uint16_t head; /* next window slot to write */
    uint16_t copy_count; /* bytes left of the current back-reference */
    uint16_t copy_distance;
    bool failed;
    /* Pending stream bits, left-aligned: the next bit is bit 63. */
    uint64_t bits;
    uint8_t bit_count;
    uint8_t* input;
    uint8_t* window;
};

namespace {

/* The longest item: tag, window index, count. */
constexpr unsigned kMaxItemBits = 1 + HEATSHRINK_MAX_WINDOW_BITS + HEATSHRINK_MAX_WINDOW_BITS - 1;
static_assert(kMaxItemBits + 8 <= 64);

void refill(HeatshrinkDecoder* d) {
    while(d->bit_count <= 56 && d->input_index < d->input_fill) {
        d->bits |= static_cast<uint64_t>(d->input[d->input_index++]) << (56 - d->bit_count);
        d->bit_count = static_cast<uint8_t>(d->bit_count + 8);
    }
    if(d->input_index == d->input_fill) d->input_index = d->input_fill = 0;
}

uint32_t take(HeatshrinkDecoder* d, unsigned count) {
    const uint32_t value = static_cast<uint32_t>(d->bits >> (64 - count));
    d->bits <<= count;
    d->bit_count = static_cast<uint8_t>(d->bit_count - count);
    return value;
}

unsigned backref_bits(const HeatshrinkDecoder* d) {
    return 1u + d->window_bits + d->lookahead_bits;
}

/* Whether the pending bits hold one whole item (refills first). */
bool item_ready(HeatshrinkDecoder* d) {
    refill(d);
    if(d->bit_count == 0) return false;
    const bool literal = d->bits >> 63;
    return d->bit_count >= (literal ? 9u : backref_bits(d));
}

/* The 64 stream bits from `bit` on, left-aligned; bits past the end read 0. */
inline uint64_t peek64(const uint8_t* in, size_t in_size, size_t bit) {
    const size_t at = bit >> 3;
    uint64_t word = 0;
    if(at + 8 <= in_size) {
        memcpy(&word, in + at, 8);
        word = __builtin_bswap64(word);
    } else {
        for(size_t i = 0; i < 8; i++) word = (word << 8) | (at + i < in_size ? in[at + i] : 0u);
    }
    return word << (bit & 7);
}

/* Copies `count` bytes between ranges that do not overlap. Most copies are
 * short: two fixed-size moves that may cross cost less than a memcpy call. */
inline void copy_apart(uint8_t* to, const uint8_t* from, size_t count) {
    if(count >= 8 && count <= 16) {
        uint64_t head, tail;
        memcpy(&head, from, 8);
        memcpy(&tail, from + count - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + count - 8, &tail, 8);
    } else if(count >= 4 && count < 8) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + count - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + count - 4, &tail, 4);
    } else if(count < 4) {
        for(size_t i = 0; i < count; i++) to[i] = from[i];
    } else {
        memcpy(to, from, count);
    }
}

void put(HeatshrinkDecoder* d, uint8_t byte) {
    d->window[d->head] = byte;
    d->head = static_cast<uint16_t>((d->head + 1) & d->window_mask);
}

} // namespace

extern "C" {

HeatshrinkDecoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2) {
    if(!heatshrink_config_is_valid(window_sz2, lookahead_sz2) || input_buffer_size == 0) return nullptr;
    const size_t window_size = size_t{1} << window_sz2;
    /* One block: the state, then the input buffer, then the window. */
    auto* block = static_cast<uint8_t*>(rova_malloc(sizeof(HeatshrinkDecoder) + input_buffer_size + window_size));
    auto* d = reinterpret_cast<HeatshrinkDecoder*>(block);
    d->input_capacity = input_buffer_size;
    d->window_bits = window_sz2;
    d->lookahead_bits = lookahead_sz2;
    d->window_mask = static_cast<uint16_t>(window_size - 1);
    d->input = block + sizeof(HeatshrinkDecoder);
    d->window = d->input + input_buffer_size;
    heatshrink_decoder_reset(d);
    return d;
}

void heatshrink_decoder_free(HeatshrinkDecoder* decoder) {
    rova_check(decoder);
    rova_free(decoder);
}

void heatshrink_decoder_reset(HeatshrinkDecoder* decoder) {
    rova_check(decoder);
    decoder->input_fill = decoder->input_index = 0;
    decoder->head = 0;
    decoder->copy_count = decoder->copy_distance = 0;
    decoder->failed = false;
    decoder->bits = 0;
    decoder->bit_count = 0;
    memset(decoder->window, 0, size_t{decoder->window_mask} + 1);
}

size_t heatshrink_decoder_sink(HeatshrinkDecoder* decoder, const uint8_t* data, size_t size) {
    rova_check(decoder && (data || !size));
    if(decoder->failed) return 0;
    if(decoder->input_index) {
        const size_t held = decoder->input_fill - decoder->input_index;
        memmove(decoder->input, decoder->input + decoder->input_index, held);
        decoder->input_fill = static_cast<uint16_t>(held);
        decoder->input_index = 0;
    }
    size_t room = decoder->input_capacity - decoder->input_fill;
    const size_t taken = size < room ? size : room;
    if(taken) memcpy(decoder->input + decoder->input_fill, data, taken);
    decoder->input_fill = static_cast<uint16_t>(decoder->input_fill + taken);
    return taken;
}

HeatshrinkPollResult
    heatshrink_decoder_poll(HeatshrinkDecoder* decoder, uint8_t* out, size_t size, size_t* produced) {
    rova_check(decoder && (out || !size) && produced);
    HeatshrinkDecoder* d = decoder;
    *produced = 0;
    if(d->failed) return HeatshrinkPollError;

    /* Bits that always hold a whole item, so the refill is needed only
     * when fewer are pending. */
    const unsigned whole_item = backref_bits(d) > 9 ? backref_bits(d) : 9;
    size_t n = 0;
    while(n < size) {
        if(d->copy_count) {
            size_t run = d->copy_count;
            if(run > size - n) run = size - n;
            /* Byte by byte: a copy may overlap the bytes it writes. */
            uint16_t from = static_cast<uint16_t>((d->head - d->copy_distance) & d->window_mask);
            for(size_t i = 0; i < run; i++) {
                const uint8_t byte = d->window[from];
                from = static_cast<uint16_t>((from + 1) & d->window_mask);
                put(d, byte);
                out[n++] = byte;
            }
            d->copy_count = static_cast<uint16_t>(d->copy_count - run);
            continue;
        }
        if(d->bit_count < whole_item && !item_ready(d)) break;
        if(take(d, 1)) {
            const uint8_t byte = static_cast<uint8_t>(take(d, 8));
            put(d, byte);
            out[n++] = byte;
        } else {
            d->copy_distance = static_cast<uint16_t>(take(d, d->window_bits) + 1);
            d->copy_count = static_cast<uint16_t>(take(d, d->lookahead_bits) + 1);
        }
    }
    *produced = n;
    return (d->copy_count || item_ready(d)) ? HeatshrinkPollMore : HeatshrinkPollEmpty;
}

HeatshrinkFinishResult heatshrink_decoder_finish(HeatshrinkDecoder* decoder) {
    rova_check(decoder);
    HeatshrinkDecoder* d = decoder;
    if(d->failed) return HeatshrinkFinishError;
    if(d->copy_count || item_ready(d)) return HeatshrinkFinishMore;
    /* What is left is less than an item; an encoder leaves only the zero
     * padding of its last byte. More than that is a cut or garbled stream. */
    if(d->bit_count >= 8 || d->bits) {
        d->failed = true;
        return HeatshrinkFinishError;
    }
    return HeatshrinkFinishDone;
}

HeatshrinkDecodeResult heatshrink_decode_buffer(
    const uint8_t* in,
    size_t in_size,
    uint8_t window_sz2,
    uint8_t lookahead_sz2,
    uint8_t* out,
    size_t out_size,
    size_t* produced) {
    rova_check((in || !in_size) && (out || !out_size) && produced);
    rova_check(heatshrink_config_is_valid(window_sz2, lookahead_sz2));
    *produced = 0;
    const unsigned index_shift = 64u - window_sz2;
    const unsigned count_shift = 64u - lookahead_sz2;
    const unsigned backref = 1u + window_sz2 + lookahead_sz2;
    const size_t total = in_size * 8;
    size_t bit = 0;
    size_t pos = 0;
    for(;;) {
        const size_t left = total - bit;
        if(left == 0) break;
        /* At most 7 alignment bits plus one item: within the 64 peeked. */
        const uint64_t word = peek64(in, in_size, bit);
        if(word >> 63) {
            if(left < 9) break;
            if(pos == out_size) return HeatshrinkDecodeOverflow;
            out[pos++] = static_cast<uint8_t>(word >> 55);
            bit += 9;
            continue;
        }
        if(left < backref) break;
        const size_t distance = static_cast<size_t>((word << 1) >> index_shift) + 1;
        const size_t count = static_cast<size_t>((word << (1 + window_sz2)) >> count_shift) + 1;
        bit += backref;
        if(count > out_size - pos) return HeatshrinkDecodeOverflow;
        uint8_t* to = out + pos;
        if(distance > pos) {
            /* Reaches before the first byte: that history is zeros. */
            /* Indexed from `out`: `to[i - distance]` would wrap an unsigned offset. */
            for(size_t i = 0; i < count; i++) to[i] = pos + i >= distance ? out[pos + i - distance] : 0;
        } else if(distance >= count) {
            copy_apart(to, to - distance, count);
        } else if(distance == 1) {
            memset(to, to[-1], count); /* a run of one byte */
        } else {
            /* Overlapping: each byte may be one this copy just wrote. */
            for(size_t i = 0; i < count; i++) to[i] = out[pos + i - distance];
        }
        pos += count;
    }
    *produced = pos;
    /* What is left is less than an item: only zero padding within a byte. */
    const size_t left = total - bit;
    if(left >= 8 || (left && peek64(in, in_size, bit) != 0)) return HeatshrinkDecodeCorrupt;
    return HeatshrinkDecodeOk;
}

} // extern "C"
