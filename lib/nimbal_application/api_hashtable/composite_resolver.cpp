// A resolver that asks a list of resolvers, newest first.
#include "lib/nimbal_application/api_hashtable/composite_resolver.h"

#include <stddef.h>

#include "rova/core/check.h"
#include "rova/core/memmgr.h"

struct CompositeApiResolver {
    // First member: the interface handed to the loader is the resolver itself.
    ElfApiInterface api_interface;
    // Oldest first in memory; searched from the back.
    const ElfApiInterface** interfaces;
    size_t count;
};

namespace {

// Each member gets itself as the interface argument, not the composite, because a callback casts
// that pointer back to its own larger struct. The first member that knows the hash ends the
// search.
bool composite_resolve(const ElfApiInterface* interface, uint32_t hash, ElfApiAddress* address) {
    const auto* resolver = reinterpret_cast<const CompositeApiResolver*>(interface);
    // The index is unsigned, so the loop counts from count down to 1 and reads i - 1. With three
    // members it visits 2, 1, 0, and an empty resolver falls straight through to false.
    for(size_t i = resolver->count; i > 0; i--) {
        const ElfApiInterface* member = resolver->interfaces[i - 1];
        if(member->resolver_callback(member, hash, address)) return true;
    }
    return false;
}

} // namespace

extern "C" {

CompositeApiResolver* composite_api_resolver_alloc(void) {
    auto* resolver = static_cast<CompositeApiResolver*>(rova_malloc(sizeof(CompositeApiResolver)));
    resolver->api_interface = {.api_version_major = 0, .api_version_minor = 0, .resolver_callback = composite_resolve};
    resolver->interfaces = nullptr;
    resolver->count = 0;
    return resolver;
}

void composite_api_resolver_free(CompositeApiResolver* resolver) {
    rova_check(resolver);
    // Just the pointer array goes; the interfaces in it belong to the callers.
    rova_free(resolver->interfaces);
    rova_free(resolver);
}

void composite_api_resolver_add(CompositeApiResolver* resolver, const ElfApiInterface* interface) {
    rova_check(resolver);
    rova_check(interface);
    if(resolver->count == 0) {
        resolver->api_interface.api_version_major = interface->api_version_major;
        resolver->api_interface.api_version_minor = interface->api_version_minor;
    }
    // Growing may move the array, but the pointer handed out by composite_api_resolver_get stays
    // valid, since the resolver itself does not move.
    resolver->interfaces = static_cast<const ElfApiInterface**>(
        rova_realloc(resolver->interfaces, (resolver->count + 1) * sizeof(*resolver->interfaces)));
    resolver->interfaces[resolver->count++] = interface;
}

const ElfApiInterface* composite_api_resolver_get(CompositeApiResolver* resolver) {
    rova_check(resolver);
    return &resolver->api_interface;
}

} // extern "C"
