// The LZSS decoder against a reference decoder written here from the stream
// layout, bit by bit. Bytes 0-3 pick the window, look-ahead, input buffer,
// sink and poll sizes; the rest is the stream.
#include <string.h>

#include <vector>

#include "lib/heatshrink/heatshrink_decoder.h"
#include "tests/fuzz/fuzz_require.h"

namespace {

// Cursor over the stream, most significant bit of each byte first. Nothing here checks the end, so
// a caller must compare left() with the bits it wants before calling take().
struct Bits {
    const uint8_t* data;
    size_t size;
    size_t bit = 0;
    size_t left() const {
        return size * 8 - bit;
    }
    // Earlier bits end up higher in the result: on the byte 0xB4 (10110100), take(1) gives 1 and a
    // following take(3) gives 011, which is 3.
    unsigned take(unsigned count) {
        unsigned value = 0;
        for(unsigned i = 0; i < count; i++, bit++) value = value << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1U);
        return value;
    }
};

// Every complete item; the history before the first byte reads as zeros.
std::vector<uint8_t> reference(const uint8_t* data, size_t size, unsigned window, unsigned lookahead) {
    std::vector<uint8_t> out;
    Bits bits{data, size};
    while(bits.left() > 0) {
        const bool literal = (data[bits.bit / 8] >> (7 - bits.bit % 8)) & 1U;
        // A literal takes 1 + 8 bits, a back-reference 1 + window + lookahead, so 13 bits for
        // window 8 and look-ahead 4. A shorter tail is padding or a cut-off item and produces no
        // output.
        if(bits.left() < (literal ? 9U : 1U + window + lookahead)) break;
        bits.take(1);
        if(literal) {
            out.push_back(static_cast<uint8_t>(bits.take(8)));
            continue;
        }
        const size_t distance = bits.take(window) + 1U;
        const size_t count = bits.take(lookahead) + 1U;
        // Copying byte by byte lets a reference overlap its own output: distance 1 with count 5
        // repeats the last byte five times.
        for(size_t i = 0; i < count; i++) out.push_back(out.size() >= distance ? out[out.size() - distance] : 0);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 4 || size > 2048) return 0;
    const uint8_t window = static_cast<uint8_t>(HEATSHRINK_MIN_WINDOW_BITS + data[0] % 12);
    // Look-ahead kept to 2^8 so that the expansion of a short input stays small.
    const unsigned max_lookahead = window - 1U < 8U ? window - 1U : 8U;
    // The modulus keeps the look-ahead below the window; at window 4 it is 1, leaving only the
    // minimum.
    const uint8_t lookahead = static_cast<uint8_t>(HEATSHRINK_MIN_LOOKAHEAD_BITS + (data[0] >> 4) % (max_lookahead - 2U));
    const uint16_t input_buffer = static_cast<uint16_t>(1 + data[1]);
    const size_t sink_piece = 1 + data[2] % 61;
    const size_t poll_piece = 1 + data[3] % 97;
    const uint8_t* stream = data + 4;
    const size_t stream_size = size - 4;
    FUZZ_REQUIRE(heatshrink_config_is_valid(window, lookahead));

    HeatshrinkDecoder* decoder = heatshrink_decoder_alloc(input_buffer, window, lookahead);
    FUZZ_REQUIRE(decoder);
    std::vector<uint8_t> out;
    std::vector<uint8_t> piece(poll_piece);
    auto drain = [&] {
        HeatshrinkPollResult result;
        do {
            // No poll size reaches this value, so a poll that leaves the count unset fails the
            // check below.
            size_t produced = 12345;
            result = heatshrink_decoder_poll(decoder, piece.data(), piece.size(), &produced);
            FUZZ_REQUIRE(result != HeatshrinkPollError);
            FUZZ_REQUIRE(produced <= piece.size());
            out.insert(out.end(), piece.begin(), piece.begin() + produced);
        } while(result == HeatshrinkPollMore);
    };
    for(size_t at = 0; at < stream_size;) {
        const size_t n = stream_size - at < sink_piece ? stream_size - at : sink_piece;
        const size_t taken = heatshrink_decoder_sink(decoder, stream + at, n);
        FUZZ_REQUIRE(taken <= n);
        // The decoder may take less than was offered, so the position moves by what it took.
        // Draining after each sink makes room for the next one.
        at += taken;
        drain();
    }
    for(int rounds = 0;; rounds++) {
        const HeatshrinkFinishResult finish = heatshrink_decoder_finish(decoder);
        if(finish != HeatshrinkFinishMore) break;
        // Turns a decoder that never reports completion into a failure instead of a hang.
        FUZZ_REQUIRE(rounds < 1000000);
        drain();
    }
    FUZZ_REQUIRE(out == reference(stream, stream_size, window, lookahead));
    heatshrink_decoder_free(decoder);
    return 0;
}
