/*
 * Reads single pixels out of a packed one-bit frame and turns whole frames into terminal text or a
 * PNG file. The text and PNG paths both go through host_frame_pixel(), so the bit layout is known
 * in one place. For a PNG, host_frame_write_png() owns the file and the row buffer, encode() does
 * the libpng work, and the result appears under its final name only once complete.
 */
#include "targets/host/screen/frame.h"

#include <png.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

// Upper half, lower half, full block (UTF-8).
constexpr const char kUpper[] = "\xE2\x96\x80";
constexpr const char kLower[] = "\xE2\x96\x84";
constexpr const char kFull[] = "\xE2\x96\x88";

// Splits 0xRRGGBB into bytes: 0xFF8000 gives 255, 128, 0.
void rgb_of(uint32_t rgb, png_byte* out) {
    out[0] = (png_byte)(rgb >> 16);
    out[1] = (png_byte)(rgb >> 8);
    out[2] = (png_byte)rgb;
}

// libpng reports errors by longjmp: keep everything with a destructor outside.
bool encode(FILE* file, const uint8_t* frame, unsigned scale, png_bytep row) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if(!png) return false;
    png_infop info = png_create_info_struct(png);
    if(!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Any libpng error below lands here a second time with a nonzero result. The file stays open
    // for the caller to close.
    if(setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, HOST_FRAME_WIDTH * scale, HOST_FRAME_HEIGHT * scale, 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_byte on[3], off[3];
    rgb_of(HOST_FRAME_RGB_ON, on);
    rgb_of(HOST_FRAME_RGB_OFF, off);
    for(unsigned y = 0; y < HOST_FRAME_HEIGHT; y++) {
        for(unsigned x = 0; x < HOST_FRAME_WIDTH; x++) {
            const png_byte* colour = host_frame_pixel(frame, x, y) ? on : off;
            // Three bytes per pixel, repeated scale times: at scale 4, x = 2 fills bytes 24 to 35.
            for(unsigned s = 0; s < scale; s++) memcpy(row + ((size_t)x * scale + s) * 3, colour, 3);
        }
        for(unsigned s = 0; s < scale; s++) png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

extern "C" {

bool host_frame_pixel(const uint8_t* frame, unsigned x, unsigned y) {
    if(x >= HOST_FRAME_WIDTH || y >= HOST_FRAME_HEIGHT) return false;
    // Each byte holds eight pixels of one column, the lowest bit on top: y = 10 is bit 2 in the
    // second band of bytes.
    return (frame[(y / 8) * HOST_FRAME_WIDTH + x] >> (y % 8)) & 1U;
}

bool host_frame_is_blank(const uint8_t* frame) {
    for(size_t i = 0; i < HOST_FRAME_SIZE; i++) {
        if(frame[i]) return false;
    }
    return true;
}

// Packs two pixel rows into one text row. Returns the length in bytes, up to three per column, and
// adds no terminator.
size_t host_frame_text_row(const uint8_t* frame, unsigned row, char out[HOST_FRAME_TEXT_ROW_MAX]) {
    size_t length = 0;
    for(unsigned x = 0; x < HOST_FRAME_WIDTH; x++) {
        const bool upper = host_frame_pixel(frame, x, row * 2);
        const bool lower = host_frame_pixel(frame, x, row * 2 + 1);
        if(!upper && !lower) {
            out[length++] = ' ';
            continue;
        }
        const char* block = upper && lower ? kFull : (upper ? kUpper : kLower);
        memcpy(out + length, block, 3);
        length += 3;
    }
    return length;
}

bool host_frame_write_png(const uint8_t* frame, unsigned scale, const char* path) {
    if(!frame || !path || scale == 0 || scale > 64) return false;
    char temp[4096];
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces the old picture in one step.
    if((size_t)snprintf(temp, sizeof(temp), "%s.%d.tmp", path, (int)getpid()) >= sizeof(temp)) return false;
    FILE* file = fopen(temp, "wbe");
    if(!file) return false;
    std::vector<png_byte> row((size_t)HOST_FRAME_WIDTH * scale * 3);
    bool ok = encode(file, frame, scale, row.data());
    // fclose comes first so the file is closed even after a failed encode; it also reports late
    // write errors.
    ok = (fclose(file) == 0) && ok;
    if(ok) ok = rename(temp, path) == 0;
    if(!ok) unlink(temp);
    return ok;
}

} // extern "C"
