/*
 * The firmware heap, crash path and log of fuzz targets that build library
 * code straight into the binary: the host heap instead of the firmware heap,
 * so that the address sanitizer sees every block's true bounds.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "rova/core/check.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"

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

} // extern "C"
