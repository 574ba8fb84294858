/*
 * Parses text into 16, 32 and 64-bit integers through one routine that works on an unsigned 64-bit
 * magnitude and a separate sign. The typed entry points hand their type's maximum to a signed or
 * unsigned wrapper, which passes it on as limits and narrows the magnitude afterwards. Parsing
 * runs in a fixed order: whitespace, sign, prefix, digits. The caller's outputs are written only
 * after all of it succeeded.
 */
#include "lib/toolbox/strint.h"

#include "rova/core/check.h"

namespace {

constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* Value of an alphanumeric character, or 36 for anything else. */
constexpr uint8_t digit_value(char c) {
    // The fallback of 36 is no digit in any allowed base, so the digit loop also ends at the
    // terminating NUL.
    if(c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if(c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 10);
    if(c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 10);
    return 36;
}

StrintParseError parse(
    const char* str,
    char** end,
    uint64_t* magnitude,
    bool* negative,
    uint64_t positive_limit,
    uint64_t negative_limit,
    uint8_t base) {
    rova_check(str);
    rova_check(base == 0 || (base >= 2 && base <= 36), "strint: base must be 0 or 2-36");

    const char* p = str;
    while(is_space(*p))
        p++;

    bool minus = false;
    if(*p == '+' || *p == '-') {
        minus = (*p == '-');
        p++;
    }
    if(*p == '+' || *p == '-') return StrintParseSignError;
    // A zero limit marks an unsigned target, so even "-0" is refused.
    if(minus && negative_limit == 0) return StrintParseSignError;

    uint8_t inferred = 10;
    size_t prefix_length = 0;
    // p[1] is read only once p[0] is known to be '0', so the lookup stays within the string.
    if(p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        inferred = 16;
        prefix_length = 2;
    } else if(p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        inferred = 2;
        prefix_length = 2;
    } else if(p[0] == '0') {
        inferred = 8;
        prefix_length = 1;
    }

    bool lone_zero_allowed = false;
    if(base == 0) {
        base = inferred;
        // The skipped '0' of "0" or "09" may be the whole number, so an empty digit run has to
        // count as 0 there. "0x" without digits gets no such allowance.
        lone_zero_allowed = (inferred == 8);
        p += prefix_length;
    } else if(prefix_length == 2 && digit_value(p[1]) >= base) {
        /* The prefix letter is no digit of this base, so it cannot be part of the number. */
        p += prefix_length;
    }
    /* A leading '0' under an explicit base is an ordinary digit. */

    const uint64_t limit = minus ? negative_limit : positive_limit;
    uint64_t value = 0;
    const char* digits_start = p;
    for(;; p++) {
        const uint8_t digit = digit_value(*p);
        if(digit >= base) break;
        // Tests before multiplying, so `value` cannot wrap. For int16_t, 3276 followed by 7 passes
        // (32760 / 10 is 3276), while 3276 followed by 8 fails (32759 / 10 is 3275) unless a minus
        // raised the limit to 32768.
        if(value > (limit - digit) / base) return StrintParseOverflowError;
        value = value * base + digit;
    }

    if(p == digits_start) {
        if(!lone_zero_allowed) return StrintParseAbsentError;
        value = 0; /* "0" alone, or "0" followed by a non-octal character */
    }

    // Trailing text is no error: "12ab" in base 10 gives 12 with `end` at 'a', so a caller that
    // wants the whole string consumed must check `end`.
    if(end) *end = const_cast<char*>(p);
    *magnitude = value;
    *negative = minus;
    return StrintParseNoError;
}

template <typename T>
StrintParseError parse_unsigned(const char* str, char** end, T* out, uint8_t base, uint64_t limit) {
    uint64_t magnitude = 0;
    bool negative = false;
    const StrintParseError error = parse(str, end, &magnitude, &negative, limit, 0, base);
    if(error == StrintParseNoError && out) *out = static_cast<T>(magnitude);
    return error;
}

template <typename T>
StrintParseError parse_signed(const char* str, char** end, T* out, uint8_t base, uint64_t positive_limit) {
    uint64_t magnitude = 0;
    bool negative = false;
    // The negative side reaches one further, 32768 for int16_t. The sum is unsigned, so it holds
    // for INT64_MAX too.
    const StrintParseError error = parse(str, end, &magnitude, &negative, positive_limit, positive_limit + 1, base);
    if(error == StrintParseNoError && out) {
        /* Two's complement negation in the unsigned domain: -2^(n-1) has no positive counterpart. */
        const uint64_t bits = negative ? (~magnitude + 1) : magnitude;
        *out = static_cast<T>(bits);
    }
    return error;
}

} // namespace

extern "C" {

// The target type comes from `out` but the limit is passed separately; the two must match, or the
// narrowing cast would drop bits.
StrintParseError strint_to_uint64(const char* str, char** end, uint64_t* out, uint8_t base) {
    return parse_unsigned(str, end, out, base, UINT64_MAX);
}

StrintParseError strint_to_int64(const char* str, char** end, int64_t* out, uint8_t base) {
    return parse_signed(str, end, out, base, INT64_MAX);
}

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    return parse_unsigned(str, end, out, base, UINT32_MAX);
}

StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base) {
    return parse_signed(str, end, out, base, INT32_MAX);
}

StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base) {
    return parse_unsigned(str, end, out, base, UINT16_MAX);
}

StrintParseError strint_to_int16(const char* str, char** end, int16_t* out, uint8_t base) {
    return parse_signed(str, end, out, base, INT16_MAX);
}

} // extern "C"
