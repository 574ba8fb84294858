#include "lib/heatshrink/heatshrink_encoder.h"

#include <string.h>

#include "rova/core/check.h"
#include "rova/core/memmgr.h"

/*
 * The buffer holds 2W bytes: up to W bytes of history before `scan` and the
 * input not yet encoded. At reset the history is W zero bytes, which the
 * stream format defines as the window's start, so leading zeros compress too.
 * Match candidates come from per-byte chains: `head[b]` is the latest
 * position holding byte b, `link[p]` the distance from p to the previous one.
 */
struct HeatshrinkEncoder {
    uint8_t window_bits;
    uint8_t lookahead_bits;
    uint32_t window_size;
    uint32_t lookahead_size;
    uint32_t fill; /* bytes in buffer */
    uint32_t scan; /* next byte to encode */
    bool finishing;
    uint64_t bits; /* output bits not yet written, left-aligned */
    uint8_t bit_count;
    int32_t head[256];
    uint16_t* link;
    uint8_t* buffer;
};

namespace {

/* Bounds the work per byte for large windows; a window of 2^8 never reaches it. */
constexpr unsigned kMaxChainSteps = 512;

void emit(HeatshrinkEncoder* e, uint32_t value, unsigned count) {
    e->bits |= static_cast<uint64_t>(value) << (64 - e->bit_count - count);
    e->bit_count = static_cast<uint8_t>(e->bit_count + count);
}

void link_position(HeatshrinkEncoder* e, uint32_t position) {
    const uint8_t byte = e->buffer[position];
    const int32_t previous = e->head[byte];
    const uint32_t distance = previous < 0 ? 0 : position - static_cast<uint32_t>(previous);
    e->link[position] = static_cast<uint16_t>(distance <= e->window_size ? distance : 0);
    e->head[byte] = static_cast<int32_t>(position);
}

/* Drops all but W bytes of history to make room for new input. */
void shift(HeatshrinkEncoder* e) {
    const uint32_t delta = e->scan - e->window_size;
    const uint32_t kept = e->fill - delta;
    memmove(e->buffer, e->buffer + delta, kept);
    memmove(e->link, e->link + delta, kept * sizeof(e->link[0]));
    for(int32_t& position : e->head)
        position = position >= static_cast<int32_t>(delta) ? position - static_cast<int32_t>(delta) : -1;
    e->fill = kept;
    e->scan = e->window_size;
}

/* Bits of one back-reference against literals: worth it only when shorter. */
bool backref_pays(const HeatshrinkEncoder* e, uint32_t length) {
    return length * 9u > 1u + e->window_bits + e->lookahead_bits;
}

void encode_item(HeatshrinkEncoder* e) {
    const uint8_t* data = e->buffer;
    const uint32_t scan = e->scan;
    uint32_t max_length = e->fill - scan;
    if(max_length > e->lookahead_size) max_length = e->lookahead_size;

    uint32_t best_length = 0;
    uint32_t best_distance = 0;
    int32_t candidate = e->head[data[scan]];
    for(unsigned steps = 0; candidate >= 0 && steps < kMaxChainSteps; steps++) {
        const uint32_t c = static_cast<uint32_t>(candidate);
        const uint32_t distance = scan - c;
        if(distance > e->window_size) break;
        if(data[c + best_length] == data[scan + best_length] || best_length == 0) {
            uint32_t length = 1;
            while(length < max_length && data[c + length] == data[scan + length])
                length++;
            if(length > best_length) {
                best_length = length;
                best_distance = distance;
                if(length == max_length) break;
            }
        }
        const uint16_t step = e->link[c];
        if(!step) break;
        candidate = static_cast<int32_t>(c - step);
    }

    if(best_length && backref_pays(e, best_length)) {
        emit(e, 0, 1);
        emit(e, best_distance - 1, e->window_bits);
        emit(e, best_length - 1, e->lookahead_bits);
    } else {
        best_length = 1;
        emit(e, 1, 1);
        emit(e, data[scan], 8);
    }
    for(uint32_t i = 0; i < best_length; i++)
        link_position(e, scan + i);
    e->scan = scan + best_length;
}

} // namespace

extern "C" {

HeatshrinkEncoder* heatshrink_encoder_alloc(uint8_t window_sz2, uint8_t lookahead_sz2) {
    if(!heatshrink_config_is_valid(window_sz2, lookahead_sz2)) return nullptr;
    const size_t window_size = size_t{1} << window_sz2;
    auto* block = static_cast<uint8_t*>(
        rova_malloc(sizeof(HeatshrinkEncoder) + 2 * window_size * sizeof(uint16_t) + 2 * window_size));
    auto* e = reinterpret_cast<HeatshrinkEncoder*>(block);
    e->window_bits = window_sz2;
    e->lookahead_bits = lookahead_sz2;
    e->window_size = static_cast<uint32_t>(window_size);
    e->lookahead_size = 1u << lookahead_sz2;
    e->link = reinterpret_cast<uint16_t*>(block + sizeof(HeatshrinkEncoder));
    e->buffer = block + sizeof(HeatshrinkEncoder) + 2 * window_size * sizeof(uint16_t);
    heatshrink_encoder_reset(e);
    return e;
}

void heatshrink_encoder_free(HeatshrinkEncoder* encoder) {
    rova_check(encoder);
    rova_free(encoder);
}

void heatshrink_encoder_reset(HeatshrinkEncoder* encoder) {
    rova_check(encoder);
    HeatshrinkEncoder* e = encoder;
    e->finishing = false;
    e->bits = 0;
    e->bit_count = 0;
    for(int32_t& position : e->head)
        position = -1;
    memset(e->buffer, 0, e->window_size);
    for(uint32_t i = 0; i < e->window_size; i++)
        link_position(e, i);
    e->fill = e->scan = e->window_size;
}

size_t heatshrink_encoder_sink(HeatshrinkEncoder* encoder, const uint8_t* data, size_t size) {
    rova_check(encoder && (data || !size));
    rova_check(!encoder->finishing, "heatshrink: sink after finish");
    const size_t room = 2 * encoder->window_size - encoder->fill;
    const size_t taken = size < room ? size : room;
    if(taken) memcpy(encoder->buffer + encoder->fill, data, taken);
    encoder->fill += static_cast<uint32_t>(taken);
    return taken;
}

HeatshrinkPollResult
    heatshrink_encoder_poll(HeatshrinkEncoder* encoder, uint8_t* out, size_t size, size_t* produced) {
    rova_check(encoder && (out || !size) && produced);
    HeatshrinkEncoder* e = encoder;
    size_t n = 0;
    for(;;) {
        while(e->bit_count >= 8) {
            if(n == size) {
                *produced = n;
                return HeatshrinkPollMore;
            }
            out[n++] = static_cast<uint8_t>(e->bits >> 56);
            e->bits <<= 8;
            e->bit_count = static_cast<uint8_t>(e->bit_count - 8);
        }
        const uint32_t pending = e->fill - e->scan;
        /* Until the end, keep a full look-ahead so matches are not cut short. */
        if(e->finishing ? pending == 0 : pending < e->lookahead_size) {
            if(!e->finishing && e->fill == 2 * e->window_size) {
                shift(e);
                continue;
            }
            if(e->finishing && e->bit_count) {
                e->bit_count = 8; /* the unused low bits are already zero */
                continue;
            }
            *produced = n;
            return HeatshrinkPollEmpty;
        }
        encode_item(e);
    }
}

HeatshrinkFinishResult heatshrink_encoder_finish(HeatshrinkEncoder* encoder) {
    rova_check(encoder);
    encoder->finishing = true;
    return (encoder->fill > encoder->scan || encoder->bit_count) ? HeatshrinkFinishMore : HeatshrinkFinishDone;
}

} // extern "C"
