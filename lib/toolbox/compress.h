/**
 * Block and stream compression over the LZSS codec.
 *
 * A compressed block is {1, 0, size low, size high} and `size` bytes of LZSS
 * stream, or the raw form {0} and the data itself. Icons use the same form.
 * Compressed data may come from outside (files on the card): every decoder
 * here checks its bounds, and corrupt data is logged and answered as a
 * failure, never read or written past a buffer.
 */
#pragma once

#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CompressTypeHeatshrink = 0,
} CompressType;

typedef struct {
    uint16_t window_sz2;
    uint16_t lookahead_sz2;
    uint16_t input_buffer_sz;
} CompressConfigHeatshrink;

/* Window 8, look-ahead 4, input buffer 256. */
extern const CompressConfigHeatshrink compress_config_heatshrink_default;

/* The 4-byte head of a compressed block (little-endian size). */
typedef struct {
    uint8_t is_compressed;
    uint8_t reserved;
    uint16_t compressed_buff_size;
} __attribute__((packed)) CompressHeader;

#define COMPRESS_HEADER_SIZE 4

/* Moves up to `size` bytes; answers the count, 0 at the end of data, < 0 on error. */
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

/* ---- Icon decoder ---- */

typedef struct CompressIcon CompressIcon;

/* A decoder whose output buffer holds `decode_buf_size` + 4 bytes. */
CompressIcon* compress_icon_alloc(size_t decode_buf_size);
void compress_icon_free(CompressIcon* instance);

/* Sets `*output` to the raw bitmap of a frame blob: blob + 1 for the raw form,
 * else the decoder's buffer, valid until the next decode. Corrupt data or
 * output beyond the buffer: logged, `*output` = NULL, false. For trusted
 * blobs whose length is not known (built-in assets). */
bool compress_icon_decode(CompressIcon* instance, const uint8_t* icon_data, uint8_t** output);

/* The same for a blob of known length (anything from outside): the declared
 * compressed size must lie inside `icon_data_size`. `*output_size` (if not
 * NULL) gets the length of the bitmap. */
bool compress_icon_decode_sized(
    CompressIcon* instance,
    const uint8_t* icon_data,
    size_t icon_data_size,
    uint8_t** output,
    size_t* output_size);

/* ---- Block compression ---- */

typedef struct Compress Compress;

/* `config` (a CompressConfigHeatshrink) must outlive the instance. */
Compress* compress_alloc(CompressType type, const void* config);
void compress_free(Compress* compress);

/* Compresses `data_in` into a block in `data_out`; the raw form when that is
 * not smaller. False (and *data_res_size 0) when neither fits. */
bool compress_encode(
    Compress* compress,
    uint8_t* data_in,
    size_t data_in_size,
    uint8_t* data_out,
    size_t data_out_size,
    size_t* data_res_size);

/* Decodes a block of `data_in_size` bytes. False (and *data_res_size 0) for a
 * block that is cut short, corrupt, or decodes to more than `data_out_size`. */
bool compress_decode(
    Compress* compress,
    uint8_t* data_in,
    size_t data_in_size,
    uint8_t* data_out,
    size_t data_out_size,
    size_t* data_res_size);

/* Decodes a bare LZSS stream from `read_cb` into `write_cb`. */
bool compress_decode_streamed(
    Compress* compress,
    CompressIoCallback read_cb,
    void* read_context,
    CompressIoCallback write_cb,
    void* write_context);

/* ---- Stream decoder: read and seek forward in a bare LZSS stream ---- */

typedef struct CompressStreamDecoder CompressStreamDecoder;

/* NULL (logged) when the configuration's window or look-ahead is out of
 * range: they may come from a file header. */
CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type,
    const void* config,
    CompressIoCallback read_cb,
    void* read_context);
void compress_stream_decoder_free(CompressStreamDecoder* instance);

/* Exactly `data_out_size` decoded bytes, or false. */
bool compress_stream_decoder_read(CompressStreamDecoder* instance, uint8_t* data_out, size_t data_out_size);

/* Forward only: a position before the current one is a failed check. */
bool compress_stream_decoder_seek(CompressStreamDecoder* instance, size_t position);
size_t compress_stream_decoder_tell(CompressStreamDecoder* instance);

/* Back to position 0; the caller puts the source back to the stream's start. */
bool compress_stream_decoder_rewind(CompressStreamDecoder* instance);

#ifdef __cplusplus
}
#endif
