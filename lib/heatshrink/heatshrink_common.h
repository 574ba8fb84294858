/**
 * LZSS stream shared by the encoder and the decoder.
 *
 * The stream is a sequence of items packed most significant bit first:
 * - a 1 bit and then 8 bits: one literal byte;
 * - a 0 bit, then window_sz2 bits of (distance - 1), then lookahead_sz2 bits
 *   of (count - 1): copy `count` bytes starting `distance` bytes back.
 * The history before the first byte counts as zeros. The last byte is padded
 * with zero bits.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HEATSHRINK_MIN_WINDOW_BITS 4
#define HEATSHRINK_MAX_WINDOW_BITS 15
#define HEATSHRINK_MIN_LOOKAHEAD_BITS 3

typedef enum {
    HeatshrinkPollEmpty, /* nothing more until more input is given (or finish) */
    HeatshrinkPollMore, /* the output is full and more is ready */
    HeatshrinkPollError, /* the stream failed earlier; reset to use again */
} HeatshrinkPollResult;

typedef enum {
    HeatshrinkFinishDone, /* everything was delivered */
    HeatshrinkFinishMore, /* poll, then finish again */
    HeatshrinkFinishError, /* the stream ended inside an item or with stray bits */
} HeatshrinkFinishResult;

/* True for a window of 2^4..2^15 and a look-ahead of 2^3 up to half the window. */
bool heatshrink_config_is_valid(uint8_t window_sz2, uint8_t lookahead_sz2);

#ifdef __cplusplus
}
#endif
