/**
 * Test support: an ElfApiInterface over a table of (name, address), what a
 * firmware API table is to a package, for tests and benchmarks of the loader.
 */
#pragma once

#include <cstddef>

#include "lib/nimbal_application/elf/elf_api_interface.h"

namespace test_util {

struct ElfExport {
    const char* name;
    const void* address;
};

// The interface comes first: the callback finds its table from it.
struct ElfNameResolver {
    ElfApiInterface api;
    const ElfExport* table;
    size_t count;
};

inline bool elf_name_resolve(const ElfApiInterface* api, uint32_t hash, ElfApiAddress* address) {
    const ElfNameResolver* self = reinterpret_cast<const ElfNameResolver*>(api);
    for(size_t i = 0; i < self->count; i++) {
        if(elf_symbolname_hash(self->table[i].name) == hash) {
            *address = reinterpret_cast<ElfApiAddress>(self->table[i].address);
            return true;
        }
    }
    return false;
}

// API 88.2 over `table`, which must outlive the resolver.
template <size_t N>
ElfNameResolver elf_name_resolver(const ElfExport (&table)[N]) {
    return {{88, 2, elf_name_resolve}, table, N};
}

} // namespace test_util
