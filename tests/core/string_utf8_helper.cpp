// Drives the UTF-8 side of RovaString for string_utf8_oracle.py:
//   push FIRST LAST   write the encoding of every code point FIRST..LAST (hex) to stdout
//   length            for each line of hex bytes on stdin, print the code point count or "none"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rova/core/string.h"

namespace {

int run_push(const char* first_text, const char* last_text) {
    const unsigned long first = strtoul(first_text, nullptr, 16);
    const unsigned long last = strtoul(last_text, nullptr, 16);
    // In batches: the whole range would not fit the firmware heap at once.
    RovaString* string = rova_string_alloc();
    bool complete = true;
    for(unsigned long value = first; value <= last; value++) {
        rova_string_utf8_push(string, static_cast<RovaStringUnicodeValue>(value));
        if(value == last || rova_string_size(string) >= 16384) {
            const size_t size = rova_string_size(string);
            complete = complete && fwrite(rova_string_get_cstr(string), 1, size, stdout) == size;
            rova_string_reset(string);
        }
    }
    rova_string_free(string);
    return complete ? 0 : 1;
}

int hex_digit(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int run_length() {
    RovaString* string = rova_string_alloc();
    char line[8192];
    while(fgets(line, sizeof(line), stdin)) {
        rova_string_reset(string);
        for(size_t i = 0; hex_digit(line[i]) >= 0 && hex_digit(line[i + 1]) >= 0; i += 2) {
            rova_string_push_back(string, static_cast<char>(hex_digit(line[i]) * 16 + hex_digit(line[i + 1])));
        }
        const size_t length = rova_string_utf8_length(string);
        if(length == ROVA_STRING_NOT_FOUND) {
            printf("none\n");
        } else {
            printf("%zu\n", length);
        }
    }
    rova_string_free(string);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if(argc == 4 && !strcmp(argv[1], "push")) return run_push(argv[2], argv[3]);
    if(argc == 2 && !strcmp(argv[1], "length")) return run_length();
    fprintf(stderr, "usage: %s push FIRST LAST | length\n", argv[0]);
    return 2;
}
