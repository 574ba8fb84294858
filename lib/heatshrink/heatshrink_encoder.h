/**
 * Streaming LZSS encoder (greedy longest match over the window) with a
 * bounded footprint, allocated once.
 *
 * Use: sink input until it answers 0, poll output until the poll answers
 * Empty, repeat; after the last input call finish and poll while it answers
 * More.
 */
#pragma once

#include "lib/heatshrink/heatshrink_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HeatshrinkEncoder HeatshrinkEncoder;

/* NULL when the sizes are out of range. */
HeatshrinkEncoder* heatshrink_encoder_alloc(uint8_t window_sz2, uint8_t lookahead_sz2);
void heatshrink_encoder_free(HeatshrinkEncoder* encoder);

/* Back to the start of a new stream. */
void heatshrink_encoder_reset(HeatshrinkEncoder* encoder);

/* Takes as much input as fits; answers the count (0 when full: poll first).
 * Sinking after finish is a programming error. */
size_t heatshrink_encoder_sink(HeatshrinkEncoder* encoder, const uint8_t* data, size_t size);

/* Writes compressed bytes into `out` (up to `size`), count in `*produced`.
 * More means the output was filled and more is ready. */
HeatshrinkPollResult
    heatshrink_encoder_poll(HeatshrinkEncoder* encoder, uint8_t* out, size_t size, size_t* produced);

/* Marks the end of input. More: poll out the rest, then finish again. */
HeatshrinkFinishResult heatshrink_encoder_finish(HeatshrinkEncoder* encoder);

#ifdef __cplusplus
}
#endif
