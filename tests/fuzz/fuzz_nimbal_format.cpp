// Key-value text as it may come from a card: every reader over it, then an
// update that must read back. Byte 0 picks the key and the strict mode; the
// rest is the file.
#include <string.h>

#include <string>

#include "lib/nimbal_format/nimbal_format.h"
#include "tests/fuzz/fuzz_kernel.h"

namespace {

constexpr const char* kKeys[] = {"Filetype", "Version", "A", "B", "H", " A", "Name", "x"};

void read_every_kind(NimbalFormat* format, const char* key) {
    RovaString* text = rova_string_alloc();
    uint8_t hex[4];
    uint64_t hex64[2];
    uint32_t u32[4];
    int32_t i32[4];
    float f[4];
    bool b[4];
    uint32_t count = 0;
    nimbal_format_rewind(format);
    nimbal_format_read_string(format, key, text);
    nimbal_format_rewind(format);
    nimbal_format_read_hex(format, key, hex, 4);
    nimbal_format_rewind(format);
    nimbal_format_read_hex_uint64(format, key, hex64, 2);
    nimbal_format_rewind(format);
    nimbal_format_read_uint32(format, key, u32, 4);
    nimbal_format_rewind(format);
    nimbal_format_read_int32(format, key, i32, 4);
    nimbal_format_rewind(format);
    nimbal_format_read_float(format, key, f, 4);
    nimbal_format_rewind(format);
    nimbal_format_read_bool(format, key, b, 4);
    nimbal_format_rewind(format);
    if(nimbal_format_get_value_count(format, key, &count)) FUZZ_REQUIRE(count > 0);
    nimbal_format_read_header(format, text, u32);
    rova_string_free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1 || size > 8192) return 0;
    const char* key = kKeys[data[0] % (sizeof(kKeys) / sizeof(kKeys[0]))];
    const bool strict = data[0] & 0x80;
    NimbalFormat* format = nimbal_format_string_alloc();
    Stream* stream = nimbal_format_get_raw_stream(format);
    stream_write(stream, data + 1, size - 1);
    nimbal_format_set_strict_mode(format, strict);
    read_every_kind(format, key);

    // An update or insert of the key reads back from the start, whatever was around it.
    const uint32_t value = 0xC0FFEEU;
    nimbal_format_set_strict_mode(format, false);
    FUZZ_REQUIRE(nimbal_format_insert_or_update_uint32(format, key, &value, 1));
    uint32_t again = 0;
    nimbal_format_rewind(format);
    FUZZ_REQUIRE(nimbal_format_read_uint32(format, key, &again, 1) && again == value);
    FUZZ_REQUIRE(nimbal_format_delete_key(format, key));
    nimbal_format_free(format);
    return 0;
}
