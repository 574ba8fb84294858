/*
 * Converts between hex text and bytes, building up from one nibble to a byte, a run of bytes and a
 * 64-bit number. The decoders answer false for a bad character, while a null pointer fails a
 * rova_check. Encoding goes digit by digit and can stop in the middle of a byte.
 */
#include "lib/toolbox/hex.h"

#include "rova/core/check.h"

extern "C" {

bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    rova_check(nibble);
    if(c >= '0' && c <= '9') {
        *nibble = static_cast<uint8_t>(c - '0');
    } else if(c >= 'A' && c <= 'F') {
        *nibble = static_cast<uint8_t>(c - 'A' + 10);
    } else if(c >= 'a' && c <= 'f') {
        *nibble = static_cast<uint8_t>(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

bool hex_char_to_uint8(char hi, char lo, uint8_t* value) {
    rova_check(value);
    uint8_t hi_nibble = 0;
    uint8_t lo_nibble = 0;
    // Both nibbles are decoded before the write, so a failure leaves `value` untouched.
    if(!hex_char_to_hex_nibble(hi, &hi_nibble) || !hex_char_to_hex_nibble(lo, &lo_nibble)) return false;
    *value = static_cast<uint8_t>((hi_nibble << 4) | lo_nibble);
    return true;
}

bool hex_chars_to_uint8_bounded(const char* value_str, uint8_t* value, size_t value_size) {
    rova_check(value_str);
    rova_check(value || value_size == 0);
    bool result = false;
    size_t written = 0;
    // The second character is read only once the first is known not to be NUL. An odd last
    // character is ignored: "A1B" writes 0xA1 and answers true.
    while(value_str[0] != '\0' && value_str[1] != '\0') {
        // Reached only with another complete pair waiting, so a text that exactly fills the buffer
        // succeeds.
        if(written == value_size) return false;
        result = hex_char_to_uint8(value_str[0], value_str[1], &value[written]);
        if(!result) break;
        written++;
        value_str += 2;
    }
    return result;
}

bool hex_chars_to_uint8(const char* value_str, uint8_t* value) {
    return hex_chars_to_uint8_bounded(value_str, value, SIZE_MAX);
}

bool hex_chars_to_uint64(const char* value_str, uint64_t* value) {
    rova_check(value_str);
    rova_check(value);
    uint8_t bytes[8];
    for(size_t i = 0; i < 16; i++) {
        /* Checked one by one so that a short text never reads past its NUL. */
        uint8_t nibble = 0;
        if(!hex_char_to_hex_nibble(value_str[i], &nibble)) return false;
    }
    if(value_str[16] != '\0') return false;
    if(!hex_chars_to_uint8_bounded(value_str, bytes, sizeof(bytes))) return false;
    // The first pair ends up in the top byte whatever the CPU's byte order: "0000000000000102"
    // gives 258.
    uint64_t result = 0;
    for(uint8_t byte : bytes)
        result = (result << 8) | byte;
    *value = result;
    return true;
}

void uint8_to_hex_chars(const uint8_t* src, uint8_t* target, int length) {
    static constexpr char digits[] = "0123456789ABCDEF";
    rova_check(length <= 0 || (src && target));
    for(int i = 0; i < length; i++) {
        // `length` counts digits, not bytes: 3 digits of {0xAB, 0xCD} give "ABC".
        const uint8_t byte = src[i / 2];
        const uint8_t nibble = (i % 2 == 0) ? static_cast<uint8_t>(byte >> 4) : static_cast<uint8_t>(byte & 0x0F);
        target[i] = static_cast<uint8_t>(digits[nibble]);
    }
}

} // extern "C"
