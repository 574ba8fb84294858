/**
 * Key/value property output: keys are joined from parts, values formatted.
 */
#pragma once

#include <stdbool.h>

#include "hal/rova_hal_info.h"
#include "rova/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PropertyValueCallback comes from the device information HAL, its main user. */
typedef struct {
    RovaString* key; /* work area, owned by the caller */
    RovaString* value; /* work area, owned by the caller */
    PropertyValueCallback out;
    char sep; /* joins the key parts */
    bool last; /* passed through to `out` */
    void* context;
} PropertyValueContext;

/* The next `nparts` const char* arguments, joined with ctx->sep, form the
 * key. The value is `fmt` printed with the arguments after them, or, when
 * `fmt` is null, the next const char* argument. Then ctx->out is called. */
void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned nparts, ...);

#ifdef __cplusplus
}
#endif
