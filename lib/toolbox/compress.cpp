/*
 * Packs and unpacks LZSS data through the heatshrink encoder and decoder. Blocks carry their own
 * header or a raw marker and are decoded from memory in one call, while bare streams are pulled
 * through callbacks piece by piece. Streaming code follows one cycle: sink some input, then poll
 * until the codec is empty, because the codec may accept only part of what it is offered. A
 * Compress object keeps its codecs between calls and resets them before reuse. A
 * CompressStreamDecoder also keeps unread input and a count of delivered bytes, so reads, forward
 * seeks and rewinds share one position.
 */
#include "lib/toolbox/compress.h"

#include <string.h>

#include "lib/heatshrink/heatshrink_decoder.h"
#include "lib/heatshrink/heatshrink_encoder.h"
#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"

#define TAG "Compress"

// The code below indexes header bytes by hand and skips COMPRESS_HEADER_SIZE bytes to reach the
// stream, so the struct and the constant must agree.
static_assert(sizeof(CompressHeader) == COMPRESS_HEADER_SIZE);

// The first two values are powers of two: a window of 2^8 = 256 bytes and a look-ahead of 2^4 = 16
// bytes. Data decodes correctly only with the widths it was encoded with.
extern "C" const CompressConfigHeatshrink compress_config_heatshrink_default = {
    .window_sz2 = 8,
    .lookahead_sz2 = 4,
    .input_buffer_sz = 256,
};

namespace {

// A block header holds no widths, so image data has to be encoded with exactly these two; changing
// them makes existing compressed images undecodable.
constexpr uint8_t kIconWindowBits = 8;
constexpr uint8_t kIconLookaheadBits = 4;
// Largest stream length that the two size bytes of the header can express.
constexpr size_t kMaxCompressedSize = UINT16_MAX;

// The range tests come before the casts on purpose: a width of 264 would otherwise be cut to 8 and
// pass. A zero input buffer is refused because the streaming loops could then never take in data.
bool config_is_valid(const CompressConfigHeatshrink* config) {
    return config->window_sz2 <= UINT8_MAX && config->lookahead_sz2 <= UINT8_MAX && config->input_buffer_sz > 0 &&
           heatshrink_config_is_valid(static_cast<uint8_t>(config->window_sz2), static_cast<uint8_t>(config->lookahead_sz2));
}

HeatshrinkDecoder* decoder_for(const CompressConfigHeatshrink* config) {
    return heatshrink_decoder_alloc(
        config->input_buffer_sz, static_cast<uint8_t>(config->window_sz2), static_cast<uint8_t>(config->lookahead_sz2));
}

// Joins the bytes by hand, low byte first, so neither the alignment of the block nor the byte
// order of the CPU matters: bytes 0x34, 0x12 give 0x1234. At least four bytes must be readable.
uint16_t header_size_field(const uint8_t* block) {
    return static_cast<uint16_t>(block[2] | (block[3] << 8));
}

// Keeps a full output buffer apart from bad data, so that the log can tell a caller's sizing
// problem from a damaged stream.
enum class DecodeStatus {
    Ok,
    Overflow,
    Corrupt,
};

/* Decodes one whole stream held in memory straight into `out`. */
DecodeStatus decode_to_buffer(
    uint8_t window_bits,
    uint8_t lookahead_bits,
    const uint8_t* in,
    size_t in_size,
    uint8_t* out,
    size_t out_size,
    size_t* out_length) {
    *out_length = 0;
    size_t produced = 0;
    switch(heatshrink_decode_buffer(in, in_size, window_bits, lookahead_bits, out, out_size, &produced)) {
    // The length is passed on only for a complete decode; on the other paths it stays 0, though
    // the output buffer may already hold some bytes.
    case HeatshrinkDecodeOk:
        *out_length = produced;
        return DecodeStatus::Ok;
    case HeatshrinkDecodeOverflow:
        return DecodeStatus::Overflow;
    // Every result other than success or overflow counts as corrupt.
    default:
        return DecodeStatus::Corrupt;
    }
}

void log_decode_failure(DecodeStatus status, size_t out_size) {
    if(status == DecodeStatus::Overflow) {
        ROVA_LOG_E(TAG, "Decoded data exceeds the %zu-byte buffer", out_size);
    } else {
        ROVA_LOG_E(TAG, "Corrupt compressed stream");
    }
}

/* The declared stream length of a compressed block against the bytes there. */
bool compressed_block_fits(const uint8_t* block, size_t block_size) {
    // Has to come first: the size bytes are read below, and the subtraction from block_size would
    // wrap around for a block shorter than the header.
    if(block_size < COMPRESS_HEADER_SIZE) {
        ROVA_LOG_E(TAG, "Compressed block of %zu bytes has no header", block_size);
        return false;
    }
    const size_t declared = header_size_field(block);
    // A 10-byte block may declare at most 6 stream bytes. Declaring fewer is accepted, and the
    // bytes after the declared stream are ignored.
    if(declared > block_size - COMPRESS_HEADER_SIZE) {
        ROVA_LOG_E(
            TAG, "Compressed block declares %zu bytes, only %zu present", declared, block_size - COMPRESS_HEADER_SIZE);
        return false;
    }
    return true;
}

} // namespace

struct CompressIcon {
    uint8_t* buffer;
    size_t buffer_size;
};

// Both codecs start as null and are created on first use, so an instance that only encodes never
// allocates a decoder. The configuration is held by pointer and read again on later calls: the
// widths when a codec is created, the buffer size on each streamed decode.
struct Compress {
    const CompressConfigHeatshrink* config;
    HeatshrinkEncoder* encoder;
    HeatshrinkDecoder* decoder;
};

// Holds compressed input between reads. Despite its name, decode_buffer_position is the number of
// bytes waiting at the front of decode_buffer, not a read offset; stream_position counts decoded
// bytes handed out. The configuration is needed only during allocation, since its values are
// copied or passed on there.
struct CompressStreamDecoder {
    HeatshrinkDecoder* decoder;
    size_t stream_position;
    size_t decode_buffer_size;
    size_t decode_buffer_position;
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
    bool source_ended;
};

extern "C" {

/* ---- Icon decoder ---- */

CompressIcon* compress_icon_alloc(size_t decode_buf_size) {
    auto* instance = static_cast<CompressIcon*>(rova_malloc(sizeof(CompressIcon)));
    instance->buffer_size = decode_buf_size + 4;
    instance->buffer = static_cast<uint8_t*>(rova_malloc(instance->buffer_size));
    return instance;
}

void compress_icon_free(CompressIcon* instance) {
    rova_check(instance);
    rova_free(instance->buffer);
    rova_free(instance);
}

// Shared tail of both icon decoders. The caller must have settled that stream_size bytes are
// readable, as nothing here can compare that size with the blob.
static bool icon_decode_stream(
    CompressIcon* instance,
    const uint8_t* stream,
    size_t stream_size,
    uint8_t** output,
    size_t* output_size) {
    size_t length = 0;
    const DecodeStatus status =
        decode_to_buffer(kIconWindowBits, kIconLookaheadBits, stream, stream_size, instance->buffer, instance->buffer_size, &length);
    if(status != DecodeStatus::Ok) {
        log_decode_failure(status, instance->buffer_size);
        *output = nullptr;
        if(output_size) *output_size = 0;
        return false;
    }
    *output = instance->buffer;
    if(output_size) *output_size = length;
    return true;
}

// Takes the stream length from the header as it stands, since there is no blob size to hold it
// against. The raw form returns a pointer into the blob itself, so that result lives as long as
// the blob and must not be written to.
bool compress_icon_decode(CompressIcon* instance, const uint8_t* icon_data, uint8_t** output) {
    rova_check(instance && icon_data && output);
    if(icon_data[0] == 0) {
        *output = const_cast<uint8_t*>(icon_data + 1);
        return true;
    }
    return icon_decode_stream(
        instance, icon_data + COMPRESS_HEADER_SIZE, header_size_field(icon_data), output, nullptr);
}

bool compress_icon_decode_sized(
    CompressIcon* instance,
    const uint8_t* icon_data,
    size_t icon_data_size,
    uint8_t** output,
    size_t* output_size) {
    rova_check(instance && icon_data && output);
    *output = nullptr;
    if(output_size) *output_size = 0;
    if(icon_data_size == 0) {
        ROVA_LOG_E(TAG, "Empty image data");
        return false;
    }
    // The marker byte alone selects the raw form, so this branch needs just one byte; a blob of
    // only {0} yields length 0. The full header is checked afterwards, for the compressed form.
    if(icon_data[0] == 0) {
        *output = const_cast<uint8_t*>(icon_data + 1);
        if(output_size) *output_size = icon_data_size - 1;
        return true;
    }
    if(!compressed_block_fits(icon_data, icon_data_size)) return false;
    return icon_decode_stream(
        instance, icon_data + COMPRESS_HEADER_SIZE, header_size_field(icon_data), output, output_size);
}

/* ---- Block compression ---- */

Compress* compress_alloc(CompressType type, const void* config) {
    rova_check(type == CompressTypeHeatshrink);
    rova_check(config);
    const auto* heatshrink_config = static_cast<const CompressConfigHeatshrink*>(config);
    rova_check(config_is_valid(heatshrink_config), "compress: invalid configuration");
    auto* compress = static_cast<Compress*>(rova_malloc(sizeof(Compress)));
    // Stores the caller's pointer without copying what it points to.
    compress->config = heatshrink_config;
    compress->encoder = nullptr;
    compress->decoder = nullptr;
    return compress;
}

void compress_free(Compress* compress) {
    rova_check(compress);
    if(compress->encoder) heatshrink_encoder_free(compress->encoder);
    if(compress->decoder) heatshrink_decoder_free(compress->decoder);
    rova_free(compress);
}

// Creates the decoder for streamed decoding once and hands back the same one afterwards. It may
// still hold state from an earlier run, so the caller resets it.
static HeatshrinkDecoder* compress_decoder(Compress* compress) {
    if(!compress->decoder) {
        compress->decoder = decoder_for(compress->config);
        rova_check(compress->decoder);
    }
    return compress->decoder;
}

// Tries the compressed form first and falls back to the raw form if that runs out of room or the
// encoder fails. Both are written to data_out, which must not overlap data_in. Empty input is a
// failed check, not an empty block.
bool compress_encode(
    Compress* compress,
    uint8_t* data_in,
    size_t data_in_size,
    uint8_t* data_out,
    size_t data_out_size,
    size_t* data_res_size) {
    rova_check(compress && data_out && data_res_size);
    rova_check(data_in && data_in_size);
    if(!compress->encoder) {
        compress->encoder = heatshrink_encoder_alloc(
            static_cast<uint8_t>(compress->config->window_sz2), static_cast<uint8_t>(compress->config->lookahead_sz2));
        rova_check(compress->encoder);
    }
    HeatshrinkEncoder* encoder = compress->encoder;
    heatshrink_encoder_reset(encoder);

    /* The compressed form is kept only when shorter than the raw form and its
     * size fits the 16-bit header field; stop writing once past that. */
    size_t limit = data_out_size;
    // The raw form takes data_in_size + 1 bytes, so capping the block at data_in_size guarantees a
    // gain. For 100 input bytes and a 200-byte output the limit is 100, which leaves 96 for the
    // stream after the header.
    if(limit > data_in_size) limit = data_in_size;
    if(limit > COMPRESS_HEADER_SIZE + kMaxCompressedSize) limit = COMPRESS_HEADER_SIZE + kMaxCompressedSize;
    // Inputs of up to 4 bytes go straight to the raw form. This test also keeps limit - offset
    // from wrapping below zero.
    bool ok = limit > COMPRESS_HEADER_SIZE;
    size_t offset = COMPRESS_HEADER_SIZE;

    /* Polls until the encoder has nothing ready; false when out of room. */
    auto drain = [&]() -> bool {
        for(;;) {
            size_t produced = 0;
            const HeatshrinkPollResult result =
                heatshrink_encoder_poll(encoder, data_out + offset, limit - offset, &produced);
            offset += produced;
            if(result == HeatshrinkPollEmpty) return true;
            // Reaching the limit with output possibly still pending abandons the compressed form;
            // this is not yet a failure of the whole call.
            if(result == HeatshrinkPollError || offset == limit) return false;
        }
    };

    size_t sunk = 0;
    while(ok && sunk < data_in_size) {
        // The encoder may take only part of the input, so sunk advances by what it accepted, and
        // draining makes room for the rest.
        sunk += heatshrink_encoder_sink(encoder, data_in + sunk, data_in_size - sunk);
        ok = drain();
    }
    while(ok) {
        const HeatshrinkFinishResult finish = heatshrink_encoder_finish(encoder);
        if(finish == HeatshrinkFinishDone) break;
        // Finishing can release further output, so finish and drain alternate until the encoder
        // reports done; any result other than "more" ends the attempt.
        ok = finish == HeatshrinkFinishMore && drain();
    }

    if(ok) {
        const size_t stream_size = offset - COMPRESS_HEADER_SIZE;
        // The header is filled in last because the stream length is known only now. A stream of
        // 300 bytes (0x012C) stores 0x2C, then 0x01.
        data_out[0] = 1;
        data_out[1] = 0;
        data_out[2] = static_cast<uint8_t>(stream_size);
        data_out[3] = static_cast<uint8_t>(stream_size >> 8);
        *data_res_size = offset;
        return true;
    }
    // Strictly less, because the marker takes one byte: 100 bytes of data need an output of at
    // least 101. The copy overwrites whatever the abandoned attempt left behind.
    if(data_in_size < data_out_size) {
        data_out[0] = 0;
        memcpy(data_out + 1, data_in, data_in_size);
        *data_res_size = data_in_size + 1;
        return true;
    }
    *data_res_size = 0;
    return false;
}

bool compress_decode(
    Compress* compress,
    uint8_t* data_in,
    size_t data_in_size,
    uint8_t* data_out,
    size_t data_out_size,
    size_t* data_res_size) {
    rova_check(compress && data_in && data_out && data_res_size);
    *data_res_size = 0;
    if(data_in_size == 0) {
        ROVA_LOG_E(TAG, "Empty block");
        return false;
    }
    // Only a zero marker means raw; any other value is handled as compressed. A block of just {0}
    // succeeds with length 0.
    if(data_in[0] == 0) {
        const size_t length = data_in_size - 1;
        if(length > data_out_size) {
            ROVA_LOG_E(TAG, "Decoded data exceeds the %zu-byte buffer", data_out_size);
            return false;
        }
        memcpy(data_out, data_in + 1, length);
        *data_res_size = length;
        return true;
    }
    if(!compressed_block_fits(data_in, data_in_size)) return false;
    size_t length = 0;
    // Decodes in one call using only the widths from the configuration, so it neither uses nor
    // disturbs the decoder kept for streaming.
    const DecodeStatus status = decode_to_buffer(static_cast<uint8_t>(compress->config->window_sz2),
        static_cast<uint8_t>(compress->config->lookahead_sz2), data_in + COMPRESS_HEADER_SIZE,
        header_size_field(data_in), data_out, data_out_size, &length);
    if(status != DecodeStatus::Ok) {
        log_decode_failure(status, data_out_size);
        return false;
    }
    *data_res_size = length;
    return true;
}

// Pumps the source through the decoder in pieces of input_buffer_sz bytes. Output is written as it
// appears, so after a failure the sink may already have received part of the data.
bool compress_decode_streamed(
    Compress* compress,
    CompressIoCallback read_cb,
    void* read_context,
    CompressIoCallback write_cb,
    void* write_context) {
    rova_check(compress && read_cb && write_cb);
    HeatshrinkDecoder* decoder = compress_decoder(compress);
    // Drops what an earlier run, perhaps one that failed midway, left in the reused decoder.
    heatshrink_decoder_reset(decoder);
    const size_t work_size = compress->config->input_buffer_sz;
    auto* in = static_cast<uint8_t*>(rova_malloc(work_size));
    auto* out = static_cast<uint8_t*>(rova_malloc(work_size));

    auto drain = [&]() -> bool {
        for(;;) {
            size_t produced = 0;
            const HeatshrinkPollResult result = heatshrink_decoder_poll(decoder, out, work_size, &produced);
            if(result == HeatshrinkPollError) return false;
            // A short write counts as a failure, since the unwritten rest would be lost at the
            // next poll. Nothing is written when a poll yields no bytes, so the callback never
            // sees a size of 0.
            if(produced && write_cb(write_context, out, produced) != static_cast<int32_t>(produced)) {
                ROVA_LOG_E(TAG, "Decoded data not written");
                return false;
            }
            if(result == HeatshrinkPollEmpty) return true;
        }
    };

    bool ok = true;
    while(ok) {
        const int32_t got = read_cb(read_context, in, work_size);
        if(got == 0) break;
        // The negative test comes first, as a negative count cast to size_t would become huge. A
        // count above the buffer size is refused because the loop below would read past the
        // buffer.
        if(got < 0 || static_cast<size_t>(got) > work_size) {
            ROVA_LOG_E(TAG, "Compressed data not read");
            ok = false;
            break;
        }
        // One read may need several rounds: the decoder takes what it has room for, and draining
        // its output frees it to take more.
        for(size_t pos = 0; ok && pos < static_cast<size_t>(got);) {
            pos += heatshrink_decoder_sink(decoder, in + pos, static_cast<size_t>(got) - pos);
            ok = drain();
        }
    }
    // The end of the source is not yet success: the decoder may hold output, and only its finish
    // result tells a complete stream from a damaged one.
    while(ok) {
        const HeatshrinkFinishResult finish = heatshrink_decoder_finish(decoder);
        if(finish == HeatshrinkFinishDone) break;
        if(finish == HeatshrinkFinishError) {
            ROVA_LOG_E(TAG, "Corrupt compressed stream");
            ok = false;
            break;
        }
        ok = drain();
    }
    // Errors leave the loops through the ok flag instead of returning, so both buffers are
    // released on every path that gets here.
    rova_free(in);
    rova_free(out);
    return ok;
}

/* ---- Stream decoder ---- */

CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type,
    const void* config,
    CompressIoCallback read_cb,
    void* read_context) {
    rova_check(type == CompressTypeHeatshrink);
    rova_check(config && read_cb);
    const auto* heatshrink_config = static_cast<const CompressConfigHeatshrink*>(config);
    // Answers null instead of failing a check as compress_alloc does, so the caller can turn down
    // a bad configuration and carry on.
    if(!config_is_valid(heatshrink_config)) {
        ROVA_LOG_E(
            TAG,
            "Unsupported stream: window %u, look-ahead %u",
            heatshrink_config->window_sz2,
            heatshrink_config->lookahead_sz2);
        return nullptr;
    }
    auto* instance = static_cast<CompressStreamDecoder*>(rova_malloc(sizeof(CompressStreamDecoder)));
    instance->decoder = decoder_for(heatshrink_config);
    instance->stream_position = 0;
    instance->decode_buffer_size = heatshrink_config->input_buffer_sz;
    instance->decode_buffer_position = 0;
    instance->decode_buffer = static_cast<uint8_t*>(rova_malloc(instance->decode_buffer_size));
    instance->read_cb = read_cb;
    instance->read_context = read_context;
    instance->source_ended = false;
    return instance;
}

void compress_stream_decoder_free(CompressStreamDecoder* instance) {
    rova_check(instance);
    heatshrink_decoder_free(instance->decoder);
    rova_free(instance->decode_buffer);
    rova_free(instance);
}

// Polls straight into the caller's buffer and fetches input only when the decoder runs dry. On
// failure, the bytes before the failing point have been delivered and counted, so a retry
// continues after them. A request for 0 bytes succeeds, even with a null pointer.
bool compress_stream_decoder_read(CompressStreamDecoder* instance, uint8_t* data_out, size_t data_out_size) {
    rova_check(instance && (data_out || !data_out_size));
    size_t delivered = 0;
    bool ok = true;
    while(delivered < data_out_size) {
        size_t produced = 0;
        const HeatshrinkPollResult result =
            heatshrink_decoder_poll(instance->decoder, data_out + delivered, data_out_size - delivered, &produced);
        delivered += produced;
        if(result == HeatshrinkPollError) {
            ok = false;
            break;
        }
        // Checked before feeding, so a request that is already met does not touch the source.
        if(delivered == data_out_size) break;

        /* The decoder is empty: feed it. */
        const size_t room = instance->decode_buffer_size - instance->decode_buffer_position;
        if(!instance->source_ended && room) {
            const int32_t got =
                instance->read_cb(instance->read_context, instance->decode_buffer + instance->decode_buffer_position, room);
            if(got < 0 || static_cast<size_t>(got) > room) {
                ROVA_LOG_E(TAG, "Compressed data not read");
                ok = false;
                break;
            }
            // Remembered so that the callback is not called again after reporting the end, while
            // the bytes still held go on being decoded.
            if(got == 0) instance->source_ended = true;
            instance->decode_buffer_position += static_cast<size_t>(got);
        }
        if(instance->decode_buffer_position) {
            const size_t taken =
                heatshrink_decoder_sink(instance->decoder, instance->decode_buffer, instance->decode_buffer_position);
            instance->decode_buffer_position -= taken;
            // Moves the leftover to the front, where the next sink starts. The ranges can overlap,
            // hence memmove: with 256 bytes held and 100 taken, 156 move down.
            memmove(instance->decode_buffer, instance->decode_buffer + taken, instance->decode_buffer_position);
        } else if(instance->source_ended) {
            ok = false; /* end of data before the request was met */
            break;
        }
    }
    /* Whatever was delivered has left the decoder: keep the position true. */
    instance->stream_position += delivered;
    return ok;
}

// LZSS output depends on earlier output, so skipping means decoding and discarding. From 0 to 300
// with a 256-byte input buffer, the pieces are 128, 128 and 44. If a read fails, the position
// stays where decoding stopped; seeking to the current position does nothing and succeeds.
bool compress_stream_decoder_seek(CompressStreamDecoder* instance, size_t position) {
    rova_check(instance);
    rova_check(position >= instance->stream_position, "compress: backward seek");
    uint8_t scratch[128];
    while(instance->stream_position < position) {
        size_t piece = position - instance->stream_position;
        if(piece > sizeof(scratch)) piece = sizeof(scratch);
        if(piece > instance->decode_buffer_size) piece = instance->decode_buffer_size;
        if(!compress_stream_decoder_read(instance, scratch, piece)) return false;
    }
    return true;
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* instance) {
    rova_check(instance);
    return instance->stream_position;
}

// Clears decoder state and waiting input together, as bytes fetched from the old place would
// otherwise be decoded ahead of the restarted stream. It does not touch the source itself.
bool compress_stream_decoder_rewind(CompressStreamDecoder* instance) {
    rova_check(instance);
    heatshrink_decoder_reset(instance->decoder);
    instance->stream_position = 0;
    instance->decode_buffer_position = 0;
    /* The caller restarts the source: its end is no longer reached. */
    instance->source_ended = false;
    return true;
}

} // extern "C"
