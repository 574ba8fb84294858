/**
 * Resolvers over sorted tables of (name hash, address): the firmware API table
 * and any other table a package may link against.
 *
 * A name is known by its djb2 hash (elf_symbolname_hash); the package build
 * tool stores the same hash. Tables are constant, sorted by hash, and their
 * hashes are unique (the generated firmware table proves it at compile time).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/nimbal_application/elf/elf_api_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t hash;
    ElfApiAddress address; /* a function (Thumb bit set on the device) or a data object */
} sym_entry;

/* An ElfApiInterface whose callback is elf_resolve_from_hashtable, over the
 * entries [table_cbegin, table_cend). */
typedef struct {
    ElfApiInterface api_interface;
    const sym_entry* table_cbegin;
    const sym_entry* table_cend;
} HashtableApiInterface;

/* `interface` is a HashtableApiInterface. True with `*address` set when the
 * table has `hash`; both pointers must be given. */
bool elf_resolve_from_hashtable(const ElfApiInterface* interface, uint32_t hash, ElfApiAddress* address);

#ifdef __cplusplus
}

#include <string_view>

// elf_symbolname_hash at compile time, for generated tables.
constexpr uint32_t elf_symbolname_hash_of(std::string_view name) {
    uint32_t h = 5381;
    for(char c : name) h = h * 33U + static_cast<uint8_t>(c);
    return h;
}

// True when the names' hashes strictly increase: sorted and unique.
template <size_t N>
constexpr bool api_hashtable_names_strictly_sorted(const char* const (&names)[N]) {
    for(size_t i = 1; i < N; i++) {
        if(elf_symbolname_hash_of(names[i - 1]) >= elf_symbolname_hash_of(names[i])) return false;
    }
    return true;
}
#endif
