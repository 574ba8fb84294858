#pragma once
// A ".ths" file in memory: "HSDS", version 1, the window and look-ahead bits,
// then one LZSS stream. Call inside a kernel body: the codec allocates from
// the firmware heap.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/heatshrink/heatshrink_encoder.h"

inline std::vector<uint8_t> ths_encode(const std::vector<uint8_t>& data, uint8_t window, uint8_t lookahead) {
    std::vector<uint8_t> out = {'H', 'S', 'D', 'S', 1, window, lookahead};
    HeatshrinkEncoder* encoder = heatshrink_encoder_alloc(window, lookahead);
    uint8_t buffer[4096];
    auto drain = [&] {
        for(;;) {
            size_t produced = 0;
            const HeatshrinkPollResult result = heatshrink_encoder_poll(encoder, buffer, sizeof(buffer), &produced);
            out.insert(out.end(), buffer, buffer + produced);
            if(result != HeatshrinkPollMore) return;
        }
    };
    for(size_t sunk = 0; sunk < data.size();) {
        sunk += heatshrink_encoder_sink(encoder, data.data() + sunk, data.size() - sunk);
        drain();
    }
    while(heatshrink_encoder_finish(encoder) == HeatshrinkFinishMore)
        drain();
    heatshrink_encoder_free(encoder);
    return out;
}
