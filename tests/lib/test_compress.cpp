/*
 * Round-trips data through the heatshrink encoder and decoder, then tests the block, stream and
 * icon calls built on them. Seeded generators make the input; hs_encode and hs_decode drive the
 * raw codec with alternating sink and poll calls, and block_of produces blocks with the default
 * configuration. Reader and Writer stand behind the callbacks of the streamed calls, cutting data
 * into pieces or failing on demand. Several tests place 0xEE guard bytes behind the output room,
 * so a write past the end shows. The last tests replay a corpus with mutations and hand encoded
 * streams to a separate decoder run under node.
 */
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lib/heatshrink/heatshrink_decoder.h"
#include "lib/heatshrink/heatshrink_encoder.h"
#include "lib/toolbox/compress.h"
#include "tests/fuzz/compress_fuzz_one.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- sample data ----

using test_util::random_bytes;

// The generator is seeded afresh with 7 on each call, so a shorter text is a prefix of a longer
// one. The loop may overshoot by up to seven bytes, and the resize cuts the last word to the exact
// size.
Bytes text_bytes(size_t size) {
    static const char* words[] = {"canvas ", "storage ", "the ", "archive ", "icon ", "frame ", "of ", "\r\n"};
    std::mt19937 rng(7);
    Bytes out;
    while(out.size() < size) {
        const char* w = words[rng() % 8];
        out.insert(out.end(), w, w + strlen(w));
    }
    out.resize(size);
    return out;
}

// The period must be 1 to 36, the number of characters in the literal: zero would divide by zero,
// and 37 would already reach the terminating NUL.
Bytes repeat_bytes(size_t size, size_t period) {
    Bytes out(size);
    for(size_t i = 0; i < size; i++)
        out[i] = static_cast<uint8_t>("0123456789abcdefghijklmnopqrstuvwxyz"[i % period]);
    return out;
}

// A 1-bit picture: mostly blank with a few shapes, as icons are.
Bytes bitmap_bytes(size_t size) {
    Bytes out(size, 0);
    // Rows are 16 bytes and one row in five is drawn, starting with row 2. Byte 32 is 0x3C, byte
    // 33 is 0x3C ^ 0x01 = 0x3D, and byte 112 in row 7 is 0x3C ^ 0x10 = 0x2C.
    for(size_t i = 0; i < size; i++)
        if((i / 16) % 5 == 2) out[i] = static_cast<uint8_t>(0x3C ^ (i & 0x11));
    return out;
}

// The name labels failures and also becomes a file name in the peer test, so it must be unique and
// free of characters special to a path.
struct Sample {
    const char* name;
    Bytes data;
};

std::vector<Sample> samples() {
    return {
        {"one_byte", {0x42}},
        {"two_zeros", {0, 0}},
        {"zeros_4k", Bytes(4096, 0)},
        {"ones_3000", Bytes(3000, 0xFF)},
        {"period_3", repeat_bytes(5000, 3)},
        {"period_17", repeat_bytes(5000, 17)},
        {"period_300", repeat_bytes(9000, 36)},
        {"text_10k", text_bytes(10000)},
        {"bitmap_1k", bitmap_bytes(1024)},
        {"random_100", random_bytes(100, 1)},
        {"random_20k", random_bytes(20000, 2)},
    };
}

// ---- raw codec helpers ----

Bytes hs_encode(const Bytes& in, uint8_t window, uint8_t lookahead, size_t sink_piece = 1 << 20, size_t poll_piece = 4096) {
    HeatshrinkEncoder* e = heatshrink_encoder_alloc(window, lookahead);
    EXPECT_NE(e, nullptr);
    Bytes out;
    std::vector<uint8_t> chunk(poll_piece);
    // Polls until the encoder stops reporting More, collecting whatever each call produced.
    // Anything but Empty at the end fails the test, since the encoder should then be ready for
    // more input.
    auto drain = [&] {
        HeatshrinkPollResult r;
        do {
            size_t n = 0;
            r = heatshrink_encoder_poll(e, chunk.data(), chunk.size(), &n);
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
        } while(r == HeatshrinkPollMore);
        EXPECT_EQ(r, HeatshrinkPollEmpty);
    };
    // Sink may take fewer bytes than offered, so the position advances by its return value.
    // Draining after each sink makes room for the next; without it the encoder could stop
    // accepting input and the loop would not end.
    for(size_t pos = 0; pos < in.size();) {
        size_t piece = std::min(sink_piece, in.size() - pos);
        pos += heatshrink_encoder_sink(e, in.data() + pos, piece);
        drain();
    }
    // Finish marks the end of input and reports More while output is still waiting, so it has to
    // be called again after each drain until the last bits are out.
    while(heatshrink_encoder_finish(e) == HeatshrinkFinishMore)
        drain();
    heatshrink_encoder_free(e);
    return out;
}

// Decodes a whole stream; false when the decoder reports a malformed end.
bool hs_decode(const Bytes& in, Bytes* out, uint8_t window, uint8_t lookahead, uint16_t input_buffer = 64, size_t poll_piece = 4096) {
    HeatshrinkDecoder* d = heatshrink_decoder_alloc(input_buffer, window, lookahead);
    EXPECT_NE(d, nullptr);
    out->clear();
    std::vector<uint8_t> chunk(poll_piece);
    // Unlike the encoder's drain, this one does not check the final poll result; a bad stream is
    // judged by what finish returns below.
    auto drain = [&] {
        HeatshrinkPollResult r;
        do {
            size_t n = 0;
            r = heatshrink_decoder_poll(d, chunk.data(), chunk.size(), &n);
            out->insert(out->end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
        } while(r == HeatshrinkPollMore);
    };
    for(size_t pos = 0; pos < in.size();) {
        // The decoder is offered everything that is left and takes what its input buffer can hold,
        // so input_buffer sets the piece size here.
        pos += heatshrink_decoder_sink(d, in.data() + pos, in.size() - pos);
        drain();
    }
    HeatshrinkFinishResult f;
    // Finish alternates with draining as in hs_encode. The last result is kept because it tells a
    // clean end from a malformed one, and bytes decoded before a bad end stay in out.
    while((f = heatshrink_decoder_finish(d)) == HeatshrinkFinishMore)
        drain();
    heatshrink_decoder_free(d);
    return f == HeatshrinkFinishDone;
}

// ---- owned handles ----

struct CompressHandle {
    explicit CompressHandle(const CompressConfigHeatshrink* config = &compress_config_heatshrink_default)
        : c(compress_alloc(CompressTypeHeatshrink, config)) {
    }
    ~CompressHandle() {
        compress_free(c);
    }
    // The handle owns c and frees it once; a copy would free the same pointer a second time.
    CompressHandle(const CompressHandle&) = delete;
    CompressHandle& operator=(const CompressHandle&) = delete;
    Compress* c;
};

// A capacity of 0 selects data.size() + 1, which is enough for the raw form: one flag byte, then
// the data unchanged. The result is trimmed to the size the encoder reports.
Bytes block_of(const Bytes& data, size_t capacity = 0) {
    CompressHandle h;
    Bytes out(capacity ? capacity : data.size() + 1);
    size_t size = 0;
    Bytes in = data;
    EXPECT_TRUE(compress_encode(h.c, in.data(), in.size(), out.data(), out.size(), &size));
    out.resize(size);
    return out;
}

// The peer's published example: "this is a test" at window 8, look-ahead 4.
const Bytes kPeerExample = {0xba, 0x5a, 0x2d, 0x37, 0x39, 0x00, 0x08, 0xac, 0x32, 0x0b, 0xa5, 0x96, 0xe7, 0x74};

// ---- the codec ----

TEST(Heatshrink, KnownVectorsPinTheBitLayout) {
    // Distance and count are stored less one, highest bit first. In A0 80 08 the copy has eight
    // zero bits for distance 1 and 0010 for count 3. That makes 9 + 13 = 22 bits, and two zero
    // bits fill the third byte. In 00 78 the count bits are 1111, giving 16.
    struct Case {
        const char* name;
        Bytes stream;
        Bytes expected;
    } cases[] = {
        {"peer example", kPeerExample, Bytes{'t', 'h', 'i', 's', ' ', 'i', 's', ' ', 'a', ' ', 't', 'e', 's', 't'}},
        // 1|0x41, then 0|distance 1|count 3: "AAAA", zero padding.
        {"literal and overlapping copy", {0xA0, 0x80, 0x08}, Bytes(4, 'A')},
        // A copy before any output reads the window's initial zeros.
        {"copy from the zero window", {0x00, 0x78}, Bytes(16, 0)},
        {"empty stream", {}, {}},
    };
    for(const auto& c : cases) {
        Bytes out;
        EXPECT_TRUE(hs_decode(c.stream, &out, 8, 4)) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(Heatshrink, RoundTripsAcrossParametersAndPieceSizes) {
    // The sink piece applies to encoding and the input buffer to decoding, while the poll piece is
    // used for both. Small values force the codec to stop and resume in the middle of an item.
    struct Params {
        uint8_t window, lookahead;
        size_t sink_piece, poll_piece;
        uint16_t input_buffer;
    } params[] = {
        {8, 4, 1 << 20, 4096, 256},
        {8, 4, 1, 1, 1}, // every call at its smallest
        {4, 3, 7, 3, 5},
        {10, 5, 100, 13, 32},
        {11, 4, 333, 64, 64},
        {12, 8, 4096, 4096, 200},
    };
    for(const auto& p : params) {
        for(const auto& s : samples()) {
            // One-byte pieces cost at least one sink and one poll per input byte, so this row
            // leaves out the samples above 5000 bytes, such as text_10k.
            if(p.sink_piece == 1 && s.data.size() > 5000) continue;
            const Bytes stream = hs_encode(s.data, p.window, p.lookahead, p.sink_piece, p.poll_piece);
            Bytes back;
            ASSERT_TRUE(hs_decode(stream, &back, p.window, p.lookahead, p.input_buffer, p.poll_piece))
                << s.name << " w" << int(p.window);
            ASSERT_EQ(back, s.data) << s.name << " w" << int(p.window) << " l" << int(p.lookahead);
        }
    }
}

TEST(Heatshrink, CompressesWhatRepeats) {
    // The zero case has almost no slack: 4096 / 16 = 256 copies of 13 bits make 416 bytes, and the
    // limit is 0.102 * 4096 = 417.8. One leading literal would bring it to 418 bytes and fail, so
    // the encoder must copy from the window's initial zeros at once.
    struct Case {
        Bytes data;
        double max_ratio;
    } cases[] = {
        {Bytes(4096, 0), 0.102}, // one 13-bit copy per 16 bytes
        {repeat_bytes(5000, 17), 0.11},
        {text_bytes(10000), 0.5},
        {bitmap_bytes(1024), 0.6},
    };
    for(const auto& c : cases) {
        const Bytes stream = hs_encode(c.data, 8, 4);
        EXPECT_LT(double(stream.size()), c.max_ratio * double(c.data.size()));
    }
    // Incompressible data costs at most one tag bit per byte.
    const Bytes noise = random_bytes(8000, 3);
    // A literal takes nine bits, so 8000 of them fill exactly 9000 bytes; the limit is 9001.
    EXPECT_LE(hs_encode(noise, 8, 4).size(), noise.size() * 9 / 8 + 1);
}

TEST(Heatshrink, MalformedEndsAreErrors) {
    const Bytes text = text_bytes(3000);
    const Bytes stream = hs_encode(text, 8, 4);
    Bytes out;
    // A0 alone holds the tag and seven of the literal's eight bits. The extra zero byte leaves ten
    // bits after the copy, too few for another 13-bit copy and too many for padding, which is at
    // most seven bits. So zero bits at the end are not enough for a stream to be well formed.
    struct Case {
        const char* name;
        Bytes stream;
    } cases[] = {
        {"one stray bit in the padding", {0xA0, 0x80, 0x09}},
        {"a literal cut short", {0xA0}},
        {"a whole extra byte", {0xA0, 0x80, 0x08, 0x00}},
    };
    for(const auto& c : cases)
        EXPECT_FALSE(hs_decode(c.stream, &out, 8, 4)) << c.name;
}

// The in-memory decoder (output as window) against the streaming one: any bit
// sequence decodes, so random streams reach every item kind, the zero history
// before the first byte, overlapping copies and every kind of end.
TEST(Heatshrink, BufferDecodeMatchesTheStreamingDecoder) {
    std::mt19937 rng(7);
    const struct {
        uint8_t window, lookahead;
    } params[] = {{4, 3}, {8, 4}, {11, 6}, {15, 14}};
    // At 15/14 a copy takes 30 bits and can produce 16384 bytes, so a stream of 63 bytes may
    // expand to 16 * 16384 = 262144 bytes. That is why the room below is taken from the streaming
    // result.
    for(const auto& p : params) {
        for(int round = 0; round < 300; round++) {
            Bytes stream(rng() % 64);
            // Runs of zero bits give back-references, runs of ones literals.
            const uint8_t bias = static_cast<uint8_t>(rng() % 3);
            // ANDing two random values leaves a bit set one time in four, ORing them three times
            // in four. A zero tag bit starts a copy and a one starts a literal, which gives three
            // different mixes.
            for(auto& b : stream)
                b = static_cast<uint8_t>(bias == 0 ? rng() : bias == 1 ? rng() & rng() : rng() | rng());
            Bytes want;
            const bool whole = hs_decode(stream, &want, p.window, p.lookahead);
            // Exact room, some to spare, and one byte short. For an empty result the third value
            // is 0, the exact room again, so it goes through the normal comparison and not the
            // overflow one.
            for(size_t room : {want.size(), want.size() + 3, want.size() ? want.size() - 1 : 0}) {
                Bytes got(room + 1, 0xEE);
                size_t produced = 0;
                const HeatshrinkDecodeResult result =
                    heatshrink_decode_buffer(stream.data(), stream.size(), p.window, p.lookahead, got.data(), room, &produced);
                SCOPED_TRACE(testing::Message() << "window " << int(p.window) << " round " << round << " room " << room);
                EXPECT_EQ(got[room], 0xEE) << "wrote past the room";
                // Overflow is expected here even if the stream also has a malformed end: running
                // out of room comes first.
                if(room < want.size()) {
                    EXPECT_EQ(result, HeatshrinkDecodeOverflow);
                    continue;
                }
                // A corrupt stream is compared by its result code alone; the bytes and the
                // produced count are checked for whole streams.
                ASSERT_EQ(result, whole ? HeatshrinkDecodeOk : HeatshrinkDecodeCorrupt);
                if(whole) {
                    got.resize(produced);
                    EXPECT_EQ(got, want);
                }
            }
        }
    }
}

TEST(Heatshrink, PollReportsMoreOnlyWhenMoreIsReady) {
    HeatshrinkDecoder* d = heatshrink_decoder_alloc(16, 8, 4);
    const Bytes stream = {0xA0, 0x80, 0x08}; // four bytes out
    ASSERT_EQ(heatshrink_decoder_sink(d, stream.data(), stream.size()), stream.size());
    uint8_t out[4];
    size_t n = 0;
    // Three of the four bytes fit, so the decoder reports More. The next call fills its one-byte
    // buffer exactly and must still say Empty: a full buffer alone does not mean that more is
    // waiting, and the two padding bits left over do not count as output.
    EXPECT_EQ(heatshrink_decoder_poll(d, out, 3, &n), HeatshrinkPollMore);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(heatshrink_decoder_poll(d, out, 1, &n), HeatshrinkPollEmpty);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(heatshrink_decoder_finish(d), HeatshrinkFinishDone);
    heatshrink_decoder_free(d);
}

TEST(Heatshrink, InvalidParametersGiveNoCodec) {
    // These values lie just outside the limits: 4/3 and 15/14 are accepted in the tests above,
    // while window 3 or 16 is refused. The look-ahead must stay below the window, so 8/8 fails,
    // and an input buffer of zero bytes is refused too.
    EXPECT_EQ(heatshrink_decoder_alloc(64, 3, 2), nullptr);
    EXPECT_EQ(heatshrink_decoder_alloc(64, 16, 4), nullptr);
    EXPECT_EQ(heatshrink_decoder_alloc(64, 8, 8), nullptr);
    EXPECT_EQ(heatshrink_decoder_alloc(0, 8, 4), nullptr);
    EXPECT_EQ(heatshrink_encoder_alloc(8, 2), nullptr);
}

// ---- blocks ----

TEST(Compress, BlocksRoundTripInBothForms) {
    CompressHandle h;
    for(const auto& s : samples()) {
        Bytes in = s.data;
        // One byte more than the input always has to be enough, because the raw form needs no
        // more. For two zeros the raw block is 3 bytes, while a compressed one would need a 4-byte
        // header and at least 2 stream bytes, so raw is used.
        Bytes block(in.size() + 1);
        size_t block_size = 0;
        ASSERT_TRUE(compress_encode(h.c, in.data(), in.size(), block.data(), block.size(), &block_size)) << s.name;
        ASSERT_LE(block_size, in.size() + 1) << s.name;
        // A nonzero first byte marks the compressed form: then a zero byte, the stream length with
        // its low byte first, and the stream from offset 4. The raw form has no length field, so
        // its payload is the rest of the block.
        if(block[0]) {
            EXPECT_EQ(block[1], 0) << s.name;
            EXPECT_EQ(size_t(block[2] | block[3] << 8), block_size - 4) << s.name;
        } else {
            EXPECT_EQ(block_size, in.size() + 1) << s.name;
        }
        Bytes back(in.size());
        size_t back_size = 0;
        ASSERT_TRUE(compress_decode(h.c, block.data(), block_size, back.data(), back.size(), &back_size)) << s.name;
        back.resize(back_size);
        EXPECT_EQ(back, s.data) << s.name;
    }
}

TEST(Compress, EncodeFallsBackToRawOrFails) {
    CompressHandle h;
    Bytes noise = random_bytes(100, 5);
    Bytes out(101, 0xEE);
    // The size starts at 77 so that the checks prove the call wrote it, including the zero it must
    // store on failure.
    size_t size = 77;
    ASSERT_TRUE(compress_encode(h.c, noise.data(), 100, out.data(), 101, &size));
    EXPECT_EQ(size, 101u);
    EXPECT_EQ(out[0], 0);
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), out.begin() + 1));

    size = 77;
    EXPECT_FALSE(compress_encode(h.c, noise.data(), 100, out.data(), 100, &size));
    EXPECT_EQ(size, 0u);

    // Compressible data, a buffer too small for the compressed form: raw, and
    // not one byte written past the buffer.
    Bytes text = text_bytes(600);
    const size_t compressed = block_of(text).size();
    // The raw form of this text takes 601 bytes. With a compressed size under 400, none of the
    // capacities below can hold it, so the call may succeed only at the exact compressed size.
    ASSERT_LT(compressed, 400u);
    for(size_t capacity : {size_t(0), size_t(3), size_t(4), size_t(5), compressed - 1, compressed}) {
        Bytes guarded(capacity + 16, 0xEE);
        size = 77;
        const bool ok = compress_encode(h.c, text.data(), text.size(), guarded.data(), capacity, &size);
        EXPECT_EQ(ok, capacity == compressed) << capacity;
        EXPECT_EQ(size, ok ? compressed : 0u) << capacity;
        for(size_t i = capacity; i < guarded.size(); i++)
            ASSERT_EQ(guarded[i], 0xEE) << "write past the buffer at " << i << " capacity " << capacity;
    }
}

// At window 8 and look-ahead 4 a run of three costs a literal and a copy, 9 + 13 = 22 bits instead
// of 24. The 30000 runs come to about 82500 bytes, which is smaller than the input but does not
// fit the two length bytes of the header.
TEST(Compress, CompressedSizeBeyondTheHeaderFieldGoesRaw) {
    // Compresses by about a tenth, but its stream would be longer than 65535 bytes.
    std::mt19937 rng(9);
    Bytes data;
    while(data.size() < 90000) {
        const uint8_t b = static_cast<uint8_t>(rng());
        data.insert(data.end(), 3, b);
    }
    CompressHandle h;
    Bytes out(data.size() + 1);
    size_t size = 0;
    ASSERT_TRUE(compress_encode(h.c, data.data(), data.size(), out.data(), out.size(), &size));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(size, data.size() + 1);
}

TEST(Compress, DecodeRawForm) {
    CompressHandle h;
    Bytes block = {0, 1, 2, 3, 4, 5};
    Bytes out(5);
    size_t size = 0;
    ASSERT_TRUE(compress_decode(h.c, block.data(), block.size(), out.data(), 5, &size));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5}));
    size = 9;
    // Five payload bytes do not fit in four, and the call must refuse them whole: the size becomes
    // 0, not 4.
    EXPECT_FALSE(compress_decode(h.c, block.data(), block.size(), out.data(), 4, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(compress_decode(h.c, block.data(), 0, out.data(), 4, &size));
}

TEST(Compress, DecodeRefusesBadBlocksWithoutOverrun) {
    const Bytes text = text_bytes(2000);
    const Bytes good = block_of(text);
    // The cases below edit bytes 2 and 3 as the stream length, which has meaning only in the
    // compressed form.
    ASSERT_EQ(good[0], 1);
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    // The cut case rewrites the length to match the halved block, so the header agrees with the
    // bytes given and the damage shows only while decoding. The missing-byte case is the reverse:
    // the stream is intact but the given size is one less than the header needs.
    struct Case {
        const char* name;
        Bytes block;
        size_t given_size; // 0: the block's own size
        size_t out_size;
    } cases[] = {
        {"declared size beyond the data", with([](Bytes& b) { b[2] = 0xFF, b[3] = 0xFF; }), 0, 4000},
        {"one byte missing", good, good.size() - 1, 4000},
        {"only a header fragment", good, 3, 4000},
        {"output one byte short", good, 0, text.size() - 1},
        {"no output room", good, 0, 0},
        {"stream cut in the middle", with([](Bytes& b) { b.resize(b.size() / 2); b[2] = uint8_t(b.size() - 4); b[3] = uint8_t((b.size() - 4) >> 8); }), 0, 4000},
    };
    CompressHandle h;
    for(const auto& c : cases) {
        const size_t given = c.given_size ? c.given_size : c.block.size();
        // The block sits in a heap block of exactly the given size.
        auto in = compress_fuzz::exact_copy(c.block.data(), given);
        Bytes out(c.out_size + 32, 0xEE);
        size_t size = 99;
        EXPECT_FALSE(compress_decode(h.c, in.get(), given, out.data(), c.out_size, &size)) << c.name;
        EXPECT_EQ(size, 0u) << c.name;
        for(size_t i = c.out_size; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xEE) << c.name << ": write past the buffer at " << i;
    }
    // Trailing bytes after the declared stream are not part of it.
    Bytes longer = good;
    longer.insert(longer.end(), {9, 9, 9});
    Bytes out(text.size());
    size_t size = 0;
    EXPECT_TRUE(compress_decode(h.c, longer.data(), longer.size(), out.data(), out.size(), &size));
    EXPECT_EQ(out, text);
}

// ---- streamed decoding ----

struct Reader {
    // The data is borrowed, so the buffer must outlive the reader and any decoder that still calls
    // reader_cb with it.
    const Bytes* data;
    size_t position = 0;
    size_t piece = 1000;
    int calls = 0;
    // Counted from zero: 3 makes the fourth call fail. With -1 no call fails, as the counter
    // starts at 0 and goes up.
    int32_t fail_at_call = -1;
};

// Hands out the smallest of the requested size, the piece limit and what is left, so a short read
// is normal and 0 means the end of the data. The counter also advances on the failing call, so a
// later call would read on from the same position.
int32_t reader_cb(void* context, uint8_t* buffer, size_t size) {
    auto* r = static_cast<Reader*>(context);
    if(r->calls++ == r->fail_at_call) return -1;
    size_t n = std::min({size, r->piece, r->data->size() - r->position});
    memcpy(buffer, r->data->data() + r->position, n);
    r->position += n;
    return static_cast<int32_t>(n);
}

struct Writer {
    Bytes data;
    size_t limit = SIZE_MAX;
};

int32_t writer_cb(void* context, uint8_t* buffer, size_t size) {
    auto* w = static_cast<Writer*>(context);
    // The stored data never grows past the limit, so the subtraction cannot wrap. Once the limit
    // is reached, the short count returned is what tells the caller that the write failed.
    size_t n = std::min(size, w->limit - w->data.size());
    w->data.insert(w->data.end(), buffer, buffer + n);
    return static_cast<int32_t>(n);
}

TEST(CompressStreamed, DecodesAndReportsFailures) {
    const Bytes text = text_bytes(20000);
    const Bytes stream = hs_encode(text, 8, 4);
    CompressConfigHeatshrink config = {8, 4, 100};
    CompressHandle h(&config);

    // In the read error case three calls deliver 150 bytes before the fourth returns -1. In the
    // writer case 5000 of the 20000 bytes are accepted. Both must turn into a false result
    // although part of the text was already written.
    struct Case {
        const char* name;
        size_t piece;
        int32_t fail_at_call;
        size_t write_limit;
        bool ok;
    } cases[] = {
        {"whole reads", 1000, -1, SIZE_MAX, true},
        {"one byte reads", 1, -1, SIZE_MAX, true},
        {"read error", 50, 3, SIZE_MAX, false},
        {"writer full", 1000, -1, 5000, false},
    };
    for(const auto& c : cases) {
        Reader r{&stream, 0, c.piece, 0, c.fail_at_call};
        Writer w;
        w.limit = c.write_limit;
        EXPECT_EQ(compress_decode_streamed(h.c, reader_cb, &r, writer_cb, &w), c.ok) << c.name;
        if(c.ok) {
            EXPECT_EQ(w.data, text) << c.name;
        }
    }
    // A cut stream is an error, not a short success.
    Bytes cut(stream.begin(), stream.begin() + 11);
    // Up to seven zero bits at the end pass as padding. Setting the last bit keeps leftover bits
    // of the cut item from being taken for that.
    cut.back() |= 1;
    Reader r{&cut};
    Writer w;
    EXPECT_FALSE(compress_decode_streamed(h.c, reader_cb, &r, writer_cb, &w));
}

// Owns the decoder, which may be null when the configuration is refused, hence the test before
// freeing. The reader is kept by pointer and has to be declared before this object, so that it is
// destroyed after it.
struct StreamDecoder {
    StreamDecoder(const CompressConfigHeatshrink* config, Reader* reader)
        : d(compress_stream_decoder_alloc(CompressTypeHeatshrink, config, reader_cb, reader)) {
    }
    ~StreamDecoder() {
        if(d) compress_stream_decoder_free(d);
    }
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;
    CompressStreamDecoder* d;
};

TEST(CompressStreamDecoder, ReadsSeeksAndRewinds) {
    const Bytes text = text_bytes(30000);
    const Bytes stream = hs_encode(text, 8, 4);
    CompressConfigHeatshrink config = {8, 4, 512};
    Reader reader{&stream, 0, 300};
    StreamDecoder s(&config, &reader);
    ASSERT_NE(s.d, nullptr);

    // Reads of varying sizes give the text in order.
    Bytes got;
    size_t request = 1;
    while(got.size() + request <= 12000) {
        Bytes piece(request);
        ASSERT_TRUE(compress_stream_decoder_read(s.d, piece.data(), request));
        got.insert(got.end(), piece.begin(), piece.end());
        // The request sizes run 1, 9, 49, 249, 549 and so on, staying within 1 to 700, so reads
        // end at uneven places in the decoded data. The loop stops before a read would pass 12000.
        request = (request * 5 + 3) % 700 + 1;
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), text.begin()));
    EXPECT_EQ(compress_stream_decoder_tell(s.d), got.size());

    // Seeking to the current position reads nothing.
    const int calls = reader.calls;
    EXPECT_TRUE(compress_stream_decoder_seek(s.d, got.size()));
    EXPECT_EQ(reader.calls, calls);

    ASSERT_TRUE(compress_stream_decoder_seek(s.d, 25000));
    EXPECT_EQ(compress_stream_decoder_tell(s.d), 25000u);
    // 25000 + 5000 is exactly the length of the text, so this read must succeed in full and the
    // next single byte must fail.
    Bytes tail(5000);
    ASSERT_TRUE(compress_stream_decoder_read(s.d, tail.data(), tail.size()));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), text.begin() + 25000));

    // Past the end: false, and the end of the source is remembered...
    uint8_t one;
    EXPECT_FALSE(compress_stream_decoder_read(s.d, &one, 1));
    EXPECT_FALSE(compress_stream_decoder_seek(s.d, 40000));

    // ...until a rewind, after which the source is read again from its start.
    reader.position = 0;
    ASSERT_TRUE(compress_stream_decoder_rewind(s.d));
    EXPECT_EQ(compress_stream_decoder_tell(s.d), 0u);
    Bytes head(100);
    ASSERT_TRUE(compress_stream_decoder_read(s.d, head.data(), head.size()));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), text.begin()));
}

TEST(CompressStreamDecoder, SourceErrorsAndBadHeadersFail) {
    const Bytes stream = hs_encode(text_bytes(5000), 8, 4);
    CompressConfigHeatshrink config = {8, 4, 64};
    // The third call fails after 128 bytes have been delivered. These hold at most 78 copies of 13
    // bits, or 1248 output bytes, so the 4000-byte read cannot be met before the error.
    Reader reader{&stream, 0, 64, 0, 2};
    StreamDecoder s(&config, &reader);
    Bytes out(4000);
    EXPECT_FALSE(compress_stream_decoder_read(s.d, out.data(), out.size()));

    // Window and look-ahead may come from a file header: refused, not fatal.
    for(CompressConfigHeatshrink bad : {CompressConfigHeatshrink{0, 4, 64}, CompressConfigHeatshrink{8, 8, 64}, CompressConfigHeatshrink{99, 4, 64}, CompressConfigHeatshrink{8, 4, 0}}) {
        // Each configuration breaks one rule: window 0, look-ahead equal to the window, window 99,
        // and a zero third field. The refusal is a null decoder, which the wrapper's destructor
        // accepts.
        Reader r{&stream};
        StreamDecoder none(&bad, &r);
        EXPECT_EQ(none.d, nullptr) << bad.window_sz2 << "/" << bad.lookahead_sz2;
    }
}

// ---- icons ----

TEST(CompressIcon, RawCompressedAndCorruptFrames) {
    CompressIcon* icon = compress_icon_alloc(1024);
    const Bytes bitmap = bitmap_bytes(1024);

    const Bytes raw = [&] {
        Bytes b = {0};
        b.insert(b.end(), bitmap.begin(), bitmap.end());
        return b;
    }();
    // This call takes no size, so for a raw frame it can only return a pointer behind the flag
    // byte. The pointer is good for as long as the caller keeps the frame.
    uint8_t* out = nullptr;
    ASSERT_TRUE(compress_icon_decode(icon, raw.data(), &out));
    EXPECT_EQ(out, raw.data() + 1); // straight from the asset, no copy

    const Bytes blob = block_of(bitmap);
    ASSERT_EQ(blob[0], 1);
    size_t out_size = 0;
    ASSERT_TRUE(compress_icon_decode_sized(icon, blob.data(), blob.size(), &out, &out_size));
    EXPECT_EQ(out_size, bitmap.size());
    EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), out));
    ASSERT_TRUE(compress_icon_decode(icon, blob.data(), &out));
    EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), out));

    // 1028 bytes fit (request + 4); 1029 do not.
    for(size_t size : {size_t(1028), size_t(1029)}) {
        const Bytes big = block_of(Bytes(size, 0x55));
        // A non-null marker that is never dereferenced; it shows that a failed decode sets the
        // pointer to null and does not leave the old value.
        out = reinterpret_cast<uint8_t*>(1);
        EXPECT_EQ(compress_icon_decode(icon, big.data(), &out), size == 1028) << size;
        EXPECT_EQ(out == nullptr, size == 1029);
    }

    // A blob from outside whose header claims more than there is.
    Bytes lying = blob;
    lying[2] = 0xFF;
    out = reinterpret_cast<uint8_t*>(1);
    EXPECT_FALSE(compress_icon_decode_sized(icon, lying.data(), lying.size(), &out, &out_size));
    EXPECT_EQ(out, nullptr);
    // Three bytes are less than the 4-byte header, and zero bytes lack even the flag; both must be
    // refused from the size given.
    EXPECT_FALSE(compress_icon_decode_sized(icon, blob.data(), 3, &out, &out_size));
    EXPECT_FALSE(compress_icon_decode_sized(icon, blob.data(), 0, &out, &out_size));
    compress_icon_free(icon);
}

// ---- failed checks ----

void encode_null_input() {
    // The length is 1 so that the null pointer, not an empty input, is what stops the call. The
    // next function does the reverse, with a good pointer and length 0.
    CompressHandle h;
    uint8_t out[8];
    size_t size;
    compress_encode(h.c, nullptr, 1, out, sizeof(out), &size);
}

void encode_empty_input() {
    CompressHandle h;
    uint8_t in[1] = {1};
    uint8_t out[8];
    size_t size;
    compress_encode(h.c, in, 0, out, sizeof(out), &size);
}

// Ten bytes are read first, so position 5 lies behind the decoder. Seeking works forward only;
// going back takes a rewind.
void seek_backwards() {
    Bytes stream = hs_encode(text_bytes(1000), 8, 4);
    Reader r{&stream};
    StreamDecoder s(&compress_config_heatshrink_default, &r);
    uint8_t buf[10];
    compress_stream_decoder_read(s.d, buf, sizeof(buf));
    compress_stream_decoder_seek(s.d, 5);
}

TEST(CompressDeathTest, ProgrammingErrorsAreFailedChecks) {
    // The empty pattern matches any message, so these lines check that the process dies and not
    // what it prints. The statement runs in a child process, which leaves the test itself running.
    EXPECT_DEATH(compress_alloc(CompressTypeHeatshrink, nullptr), "");
    EXPECT_DEATH(compress_alloc(static_cast<CompressType>(1), &compress_config_heatshrink_default), "");
    EXPECT_DEATH(encode_null_input(), "");
    EXPECT_DEATH(encode_empty_input(), "");
    EXPECT_DEATH(seek_backwards(), "");
}

// ---- fuzz corpus replay ----

std::vector<Bytes> corpus_files() {
    // A directory that cannot be opened gives an empty list, which the corpus test reports through
    // its minimum count. Skipping names with a leading dot also leaves out the "." and ".."
    // entries.
    std::vector<Bytes> files;
    DIR* dir = opendir(COMPRESS_CORPUS_DIR);
    if(!dir) return files;
    while(dirent* entry = readdir(dir)) {
        if(entry->d_name[0] == '.') continue;
        std::ifstream file(std::string(COMPRESS_CORPUS_DIR) + "/" + entry->d_name, std::ios::binary);
        files.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    closedir(dir);
    return files;
}

TEST(CompressFuzzCorpus, CommittedCorpusAndMutationsKeepInvariants) {
    const std::vector<Bytes> corpus = corpus_files();
    EXPECT_GE(corpus.size(), 10u) << "corpus missing at " COMPRESS_CORPUS_DIR;
    for(const auto& input : corpus)
        compress_fuzz::run_one(input.data(), input.size());

    // Seeded mutations of valid blocks and streams: bit flips, cuts, size fields.
    std::vector<Bytes> seeds;
    for(const auto& s : samples())
        if(s.data.size() <= 10000) seeds.push_back(block_of(s.data));
    seeds.push_back(kPeerExample);
    std::mt19937 rng(2024);
    for(int round = 0; round < 1500; round++) {
        // Three random bytes go in front of the seed, so a block's flag is at offset 3 and its
        // length bytes at offsets 5 and 6. The mutations below rely on these offsets and, apart
        // from the cut, change nothing before offset 3.
        Bytes input = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        const Bytes& seed = seeds[rng() % seeds.size()];
        input.insert(input.end(), seed.begin(), seed.end());
        switch(rng() % 4) {
        case 0:
            for(int flips = 1 + rng() % 4; flips; flips--)
                input[3 + rng() % (input.size() - 3)] ^= uint8_t(1 << (rng() % 8));
            break;
        case 1:
            // The new size is between 3, which drops the whole seed, and the current size, which
            // leaves the input as it was.
            input.resize(3 + rng() % (input.size() - 2));
            break;
        case 2:
            if(input.size() > 6) input[5 + rng() % 2] = uint8_t(rng());
            break;
        default:
            // The stride is drawn again after each change, 1 to 64 bytes, so the damage is spread
            // over the whole seed.
            for(size_t i = 3; i < input.size(); i += 1 + rng() % 64)
                input[i] = uint8_t(rng());
        }
        compress_fuzz::run_one(input.data(), input.size());
    }
}

// ---- independent peer ----

bool have_command(const char* name) {
    // The name is pasted into a shell command, so it should be a plain literal. The exit status is
    // 0 when the shell finds the command.
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(HeatshrinkPeer, PeerDecodesOurStreams) {
    NIMBAL_REQUIRE_PEER(have_command("node"), "nodejs");
    // The peer's copy in the build tree, its modules installed there by the
    // heatshrink_peer_install fixture (npm ci with the checked-in lockfile).
    const std::string peer = HEATSHRINK_PEER_DIR;
    NIMBAL_REQUIRE_PEER(access((peer + "/node_modules/heatshrink-ts").c_str(), F_OK) == 0,
                        "npm (and the registry, for npm ci of tests/lib/heatshrink_peer)");
    // mkdtemp replaces the X characters in place, so this has to be a writable array, and the path
    // is copied only after the call.
    char dir_template[] = "/tmp/nimbal_peer_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;

    struct Case {
        std::string name;
        Bytes data;
        Bytes stream;
    };
    std::vector<Case> cases;
    for(auto& s : samples())
        cases.push_back({s.name, s.data, {}});
    for(uint32_t seed = 10; seed < 20; seed++) // mixed content, random lengths
        cases.push_back({"mixed_" + std::to_string(seed), [&] {
                             std::mt19937 rng(seed);
                             Bytes out;
                             // The target is drawn anew at each check, so the length is at least
                             // 3000 and varies with the seed. The text parts all start with the
                             // same words, which gives the encoder matches between parts.
                             while(out.size() < 3000 + rng() % 3000) {
                                 const Bytes part = rng() % 2 ? text_bytes(rng() % 300) : random_bytes(rng() % 40, rng());
                                 out.insert(out.end(), part.begin(), part.end());
                             }
                             return out;
                         }(), {}});
    for(auto& c : cases) {
        c.stream = hs_encode(c.data, 8, 4);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before node starts.
        std::ofstream(dir + "/" + c.name + ".hs", std::ios::binary)
            .write(reinterpret_cast<const char*>(c.stream.data()), std::streamsize(c.stream.size()));
    }
    // The streams carry no header, so 8 and 4 must be the same values that were passed to
    // hs_encode above.
    const std::string run = "node '" + peer + "/decode.js' '" + dir + "' 8 4 >/dev/null";
    ASSERT_EQ(system(run.c_str()), 0) << run;
    for(const auto& c : cases) {
        // A missing output file reads as empty and so fails the comparison. Both files are removed
        // here because rmdir below works only on an empty directory.
        std::ifstream file(dir + "/" + c.name + ".out", std::ios::binary);
        const Bytes decoded{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        EXPECT_EQ(decoded, c.data) << c.name << ": the peer decodes our stream differently";
        remove((dir + "/" + c.name + ".hs").c_str());
        remove((dir + "/" + c.name + ".out").c_str());
    }
    rmdir(dir.c_str());
}

} // namespace
