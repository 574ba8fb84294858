/**
 * A resolver made of other resolvers: the newest added is asked first, so a
 * table added later (a script module's) shadows names of the older ones.
 *
 * The composite takes the API version of the first interface added. It does
 * not own the interfaces; they must outlive it. One thread uses it at a time.
 */
#pragma once

#include "lib/nimbal_application/elf/elf_api_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CompositeApiResolver CompositeApiResolver;

/* Version 0.0 and no interfaces. */
CompositeApiResolver* composite_api_resolver_alloc(void);
void composite_api_resolver_free(CompositeApiResolver* resolver);

/* Puts `interface` in front of the others; both must be given. */
void composite_api_resolver_add(CompositeApiResolver* resolver, const ElfApiInterface* interface);

/* The composite as an interface, valid until the resolver is freed. */
const ElfApiInterface* composite_api_resolver_get(CompositeApiResolver* resolver);

#ifdef __cplusplus
}
#endif
