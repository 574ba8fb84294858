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

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    compress_fuzz::run_one(data, size);
    return 0;
}

} // extern "C"
