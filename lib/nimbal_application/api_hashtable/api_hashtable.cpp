// Lookup in a sorted (hash, address) table.
#include "lib/nimbal_application/api_hashtable/api_hashtable.h"

#include <algorithm>

#include "rova/core/check.h"
#include "rova/core/log.h"

#define TAG "ApiHashtable"

extern "C" {

bool elf_resolve_from_hashtable(const ElfApiInterface* interface, uint32_t hash, ElfApiAddress* address) {
    rova_check(interface);
    rova_check(address);
    // The cast works because api_interface is the first member of HashtableApiInterface, so both
    // pointers name the same address.
    const auto* table = reinterpret_cast<const HashtableApiInterface*>(interface);
    const sym_entry* found = std::lower_bound(
        table->table_cbegin, table->table_cend, hash, [](const sym_entry& entry, uint32_t wanted) {
            return entry.hash < wanted;
        });
    // The binary search stops at the first entry whose hash is not below the wanted one. With
    // hashes 10, 20, 30, looking for 25 lands on 30 and fails the comparison, while 40 lands on
    // the end, which must be tested before the entry is read.
    if(found == table->table_cend || found->hash != hash) {
        ROVA_LOG_T(TAG, "Can't find symbol with hash %lx @ %p!", static_cast<unsigned long>(hash),
            static_cast<const void*>(table->table_cbegin));
        return false;
    }
    *address = found->address;
    return true;
}

} // extern "C"
