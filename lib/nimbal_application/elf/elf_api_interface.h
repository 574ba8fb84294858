/**
 * The resolver a package loader asks for firmware addresses: a package names
 * each firmware symbol it uses by the djb2 hash of its name.
 *
 * The address is pointer-wide: 32 bits on the device, 64 on the host, whose
 * firmware lives far above 4 GiB. The ARM backend refuses an address that
 * does not fit its 32-bit places.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An absolute address in the running firmware (function or data object). */
typedef uintptr_t ElfApiAddress;

typedef struct ElfApiInterface ElfApiInterface;

/* True and `*address` set when `hash` names a symbol this resolver knows. */
typedef bool (*ElfApiResolverCallback)(const ElfApiInterface* interface, uint32_t hash, ElfApiAddress* address);

struct ElfApiInterface {
    uint16_t api_version_major;
    uint16_t api_version_minor;
    ElfApiResolverCallback resolver_callback;
};

/* djb2 over the name's bytes: h = h * 33 + c from 5381, modulo 2^32. The
 * package build tool stores the same hash in fast relocation records. */
uint32_t elf_symbolname_hash(const char* name);

#ifdef __cplusplus
}
#endif
