/*
 * Computes a running CRC-32 four bits at a time, with two lookups per byte in a 16-entry table
 * built at compile time.
 */
#include "lib/toolbox/crc32_calc.h"

#include "rova/core/check.h"

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320U;

/* Four bits a step: 64 bytes of table suit the flash budget better than 1 KiB. */
struct NibbleTable {
    uint32_t entries[16];
};

constexpr NibbleTable make_table() {
    NibbleTable table{};
    for(uint32_t n = 0; n < 16; n++) {
        uint32_t crc = n;
        for(int bit = 0; bit < 4; bit++)
            crc = (crc & 1U) ? (crc >> 1) ^ kPolynomial : crc >> 1;
        table.entries[n] = crc;
    }
    return table;
}

constexpr NibbleTable kTable = make_table();
static_assert(kTable.entries[1] == 0x1DB71064U && kTable.entries[15] == 0xBDBDF21CU);

} // namespace

extern "C" {

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    rova_check(buffer || size == 0);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    // Undoes the final inversion of the previous call, so a result can be passed back in; a start
    // value of 0 becomes 0xFFFFFFFF.
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        const uint8_t byte = bytes[i];
        // The low nibble goes first because this form shifts bits out at the low end.
        crc = kTable.entries[(crc ^ byte) & 0x0FU] ^ (crc >> 4);
        crc = kTable.entries[(crc ^ (byte >> 4)) & 0x0FU] ^ (crc >> 4);
    }
    return ~crc;
}

} // extern "C"
