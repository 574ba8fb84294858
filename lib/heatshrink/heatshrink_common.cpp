/*
 * Decides which window and look-ahead sizes the encoder and decoder accept before they allocate or
 * decode.
 */
#include "lib/heatshrink/heatshrink_common.h"

extern "C" bool heatshrink_config_is_valid(uint8_t window_sz2, uint8_t lookahead_sz2) {
    return window_sz2 >= HEATSHRINK_MIN_WINDOW_BITS && window_sz2 <= HEATSHRINK_MAX_WINDOW_BITS &&
           lookahead_sz2 >= HEATSHRINK_MIN_LOOKAHEAD_BITS && lookahead_sz2 < window_sz2;
}
