/**
 * Streaming LZSS decoder with a bounded footprint: the window, a small
 * input buffer and a few counters, allocated once.
 *
 * Use: sink compressed bytes, poll decoded bytes until the poll answers
 * Empty, repeat; at the end of the data call finish (and poll while it
 * answers More). Any bit sequence decodes; the only malformed stream is one
 * that stops inside an item, which finish reports as an error.
 */
#pragma once

#include "lib/heatshrink/heatshrink_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HeatshrinkDecoder HeatshrinkDecoder;

/* NULL when the sizes are out of range or the input buffer size is 0. */
HeatshrinkDecoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2);
void heatshrink_decoder_free(HeatshrinkDecoder* decoder);

/* Back to the start of a stream: empty input, zeroed window, error cleared. */
void heatshrink_decoder_reset(HeatshrinkDecoder* decoder);

/* Takes as much of `data` as the input buffer holds; answers the count
 * (0 when the buffer is full: poll first). */
size_t heatshrink_decoder_sink(HeatshrinkDecoder* decoder, const uint8_t* data, size_t size);

/* Decodes into `out` (up to `size` bytes), stores the count in `*produced`.
 * More means the output was filled and at least one more byte is ready. */
HeatshrinkPollResult
    heatshrink_decoder_poll(HeatshrinkDecoder* decoder, uint8_t* out, size_t size, size_t* produced);

/* No more input will come. More: output is still pending, poll it. */
HeatshrinkFinishResult heatshrink_decoder_finish(HeatshrinkDecoder* decoder);

typedef enum {
    HeatshrinkDecodeOk, /* the whole stream fitted; `*produced` bytes */
    HeatshrinkDecodeOverflow, /* the stream holds more than `out_size` bytes */
    HeatshrinkDecodeCorrupt, /* the stream ends inside an item or with stray bits */
} HeatshrinkDecodeResult;

/* Decodes a whole stream held in memory straight into `out`, with the output
 * as the window: the same result as sink/poll/finish, without the copies.
 * The parameters must be valid (heatshrink_config_is_valid). */
HeatshrinkDecodeResult heatshrink_decode_buffer(
    const uint8_t* in,
    size_t in_size,
    uint8_t window_sz2,
    uint8_t lookahead_sz2,
    uint8_t* out,
    size_t out_size,
    size_t* produced);

#ifdef __cplusplus
}
#endif
