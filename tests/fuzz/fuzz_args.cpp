// Argument readers and strict number parsing of command lines. Byte 0 picks
// the base and the reader; the rest is the argument text.
#include <inttypes.h>
#include <string.h>

#include <memory>
#include <string>

#include "lib/toolbox/args.h"
#include "lib/toolbox/strint.h"
#include "rova/core/string.h"
#include "tests/fuzz/fuzz_require.h"

namespace {

constexpr uint8_t kBases[] = {0, 2, 8, 10, 16, 36};

// A value that parsed once parses again from its own decimal text.
void check_round_trip(int64_t value) {
    char text[32];
    snprintf(text, sizeof(text), "%" PRId64, value);
    int64_t again = 0;
    FUZZ_REQUIRE(strint_to_int64(text, nullptr, &again, 10) == StrintParseNoError && again == value);
}

void check_strint(const char* text, uint8_t base) {
    char* end = nullptr;
    uint64_t u64 = 0;
    int64_t i64 = 0;
    const StrintParseError eu64 = strint_to_uint64(text, &end, &u64, base);
    if(eu64 == StrintParseNoError) FUZZ_REQUIRE(end > text && end <= text + strlen(text));
    const StrintParseError ei64 = strint_to_int64(text, &end, &i64, base);
    if(ei64 == StrintParseNoError) check_round_trip(i64);

    // The narrow forms agree with the wide ones wherever the value fits.
    uint32_t u32 = 0;
    if(strint_to_uint32(text, nullptr, &u32, base) == StrintParseNoError) {
        FUZZ_REQUIRE(eu64 == StrintParseNoError && u64 == u32);
    } else if(eu64 == StrintParseNoError) {
        FUZZ_REQUIRE(u64 > UINT32_MAX);
    }
    int32_t i32 = 0;
    if(strint_to_int32(text, nullptr, &i32, base) == StrintParseNoError) {
        FUZZ_REQUIRE(ei64 == StrintParseNoError && i64 == i32);
    } else if(ei64 == StrintParseNoError) {
        FUZZ_REQUIRE(i64 > INT32_MAX || i64 < INT32_MIN);
    }
    uint16_t u16 = 0;
    if(strint_to_uint16(text, nullptr, &u16, base) == StrintParseNoError) FUZZ_REQUIRE(u32 == u16);
    int16_t i16 = 0;
    if(strint_to_int16(text, nullptr, &i16, base) == StrintParseNoError) FUZZ_REQUIRE(i32 == i16);
}

bool is_blank(char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

void check_args(const char* text, uint8_t selector) {
    RovaString* args = rova_string_alloc_set_str(text);
    RovaString* word = rova_string_alloc();
    const size_t before = rova_string_size(args);
    FUZZ_REQUIRE(args_get_first_word_length(args) <= args_length(args));

    switch(selector % 5) {
    case 0:
        if(args_read_string_and_trim(args, word)) {
            FUZZ_REQUIRE(rova_string_search_char(word, ' ', 0) == ROVA_STRING_NOT_FOUND);
            FUZZ_REQUIRE(rova_string_size(word) + rova_string_size(args) <= before);
        }
        break;
    case 1:
        if(args_read_probably_quoted_string_and_trim(args, word)) {
            FUZZ_REQUIRE(rova_string_size(word) + rova_string_size(args) <= before);
        }
        break;
    case 2: {
        int value = 0;
        if(args_read_int_and_trim(args, &value)) FUZZ_REQUIRE(rova_string_size(args) < before);
        break;
    }
    case 3: {
        // Exactly as many bytes as asked for: a write past them is caught.
        const size_t count = 1 + selector / 5 % 16;
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[count]);
        (void)args_read_hex_bytes(args, bytes.get(), count);
        FUZZ_REQUIRE(rova_string_size(args) == before);
        break;
    }
    default: {
        uint32_t ms = 0;
        static const char* const units[] = {nullptr, "ms", "s", "m", "h", "x"};
        (void)args_read_duration(args, &ms, units[selector / 5 % 6]);
        float f = 0;
        (void)args_read_float_and_trim(args, &f);
        break;
    }
    }
    // Whatever was read, the rest is trimmed at both ends.
    if(rova_string_size(args) != before && !rova_string_empty(args)) {
        FUZZ_REQUIRE(!is_blank(rova_string_get_char(args, 0)));
        FUZZ_REQUIRE(!is_blank(rova_string_get_char(args, rova_string_size(args) - 1)));
    }
    rova_string_free(word);
    rova_string_free(args);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1 || size > 4096) return 0;
    // The text ends at its first NUL, as a C string from the shell does.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    memcpy(exact.get(), text.c_str(), text.size() + 1);
    const uint8_t selector = data[0];
    check_strint(exact.get(), kBases[selector % sizeof(kBases)]);
    check_args(exact.get(), selector / sizeof(kBases));
    return 0;
}
