/*
 * Hashes a symbol name with 32-bit djb2, reading bytes as unsigned so the signedness of char
 * cannot change the result.
 */
#include "lib/nimbal_application/elf/elf_api_interface.h"

namespace {

constexpr uint32_t djb2(const char* name) {
    uint32_t hash = 5381;
    for(; *name; name++) hash = hash * 33U + static_cast<uint8_t>(*name);
    return hash;
}

static_assert(djb2("") == 5381);
static_assert(djb2("a") == 177670);

} // namespace

extern "C" uint32_t elf_symbolname_hash(const char* name) {
    return djb2(name);
}
