/* Invariants of the fuzz targets: a broken one aborts, and libFuzzer keeps the input. */
#pragma once

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_REQUIRE(condition)                                                               \
    do {                                                                                       \
        if(!(condition)) {                                                                     \
            fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                           \
        }                                                                                      \
    } while(0)
