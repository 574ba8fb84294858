/*
 * libFuzzer target for the compression layer (NIMBAL_FUZZ=ON, clang).
 * The codec and compress.cpp are built into this binary with coverage; the
 * firmware heap and log are replaced by the host's so that the address
 * sanitizer sees every block's true bounds.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "tests/fuzz/compress_fuzz_one.h"

extern "C" {

void* rova_malloc(size_t size) {
    void* block = calloc(1, size);
    if(!block) abort();
    return block;
}

void rova_free(void* ptr) {
    free(ptr);
}

void __rova_crash_implementation(const char* message) {
    fprintf(stderr, "crash: %s\n", message > ROVA_CHECK_MESSAGE_CHECK ? message : "rova_check failed");
    abort();
}

void rova_log_print_format(RovaLogLevel level, const char* tag, const char* format, ...) {
    (void)level;
    (void)tag;
    (void)format;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    compress_fuzz::run_one(data, size);
    return 0;
}

} // extern "C"
