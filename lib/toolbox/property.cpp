/*
 * Builds one key and one value from a single variable argument list and hands both to the
 * context's callback as C strings.
 */
#include "lib/toolbox/property.h"

#include <stdarg.h>

#include "rova/core/check.h"

extern "C" {

void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned nparts, ...) {
    rova_check(ctx);
    rova_check(ctx->key);
    rova_check(ctx->value);
    rova_check(ctx->out);

    va_list args;
    va_start(args, nparts);

    rova_string_reset(ctx->key);
    for(unsigned i = 0; i < nparts; i++) {
        const char* part = va_arg(args, const char*);
        rova_check(part);
        if(i > 0) rova_string_push_back(ctx->key, ctx->sep);
        rova_string_cat_str(ctx->key, part);
    }

    // The key loop has consumed exactly nparts arguments, so args now stands at the first value
    // argument. A wrong nparts would shift key text into the value.
    if(fmt) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        rova_string_vprintf(ctx->value, fmt, args);
#pragma GCC diagnostic pop
    } else {
        const char* value = va_arg(args, const char*);
        rova_check(value);
        rova_string_set_str(ctx->value, value);
    }
    va_end(args);

    ctx->out(rova_string_get_cstr(ctx->key), rova_string_get_cstr(ctx->value), ctx->last, ctx->context);
}

} // extern "C"
