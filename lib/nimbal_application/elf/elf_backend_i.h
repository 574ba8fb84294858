/**
 * A processor backend of the package loader: how wide each relocation's
 * place is, and how to patch it. The loader (elf_file.cpp) owns reading,
 * checking, symbols and memory; a backend asks it for trampolines, stubs and
 * GOT entries, which live in the package image. Internal.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/nimbal_application/elf/elf_file_i.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t* data;     // the place in host memory
    uintptr_t address; // the place's target address (P)
} ElfPlace;

typedef struct {
    uint32_t type;
    uintptr_t target; // S
    uint32_t symbol;  // index, for GOT entries
    int64_t addend;   // A of a RELA entry
    bool has_addend;  // false: A is stored in the place
} ElfRelocInput;

typedef enum {
    ElfRelocResultOk,
    ElfRelocResultUnsupported,
    ElfRelocResultOutOfRange,
    ElfRelocResultNoMemory,
} ElfRelocResult;

typedef struct {
    uintptr_t target;
    uintptr_t address;
} ElfStub;

typedef struct {
    /* Bytes a relocation of `type` patches; 0 for a type the backend does not know. */
    size_t (*place_width)(uint32_t type);
    /* May need a trampoline or call stub. */
    bool (*is_branch)(uint32_t type);
    /* A symbol address this backend's places can hold. */
    bool (*address_fits)(uintptr_t address);
    ElfRelocResult (*apply)(ELFFile* elf, const ElfPlace* place, const ElfRelocInput* input);
    size_t stub_size;
    size_t address_size;
    bool stubs_per_symbol; // stubs bounded by undefined symbols (else by branch relocations)
    bool uses_got;
    bool needs_code_memory;
} ElfBackend;

extern const ElfBackend elf_backend_arm;
extern const ElfBackend elf_backend_x86_64;

/* The stub for `target` (made once per target from `code`, with the target
 * address written at `address_at`); false when the image has no room. */
bool elf_backend_stub(
    ELFFile* elf, uintptr_t target, const uint8_t* code, size_t code_size, size_t address_at, uintptr_t* stub_address);

/* The GOT entry holding `value` for symbol `symbol`, made once per symbol. */
bool elf_backend_got_entry(ELFFile* elf, uint32_t symbol, uintptr_t value, uintptr_t* entry_address);
uintptr_t elf_backend_got_base(ELFFile* elf);

#ifdef __cplusplus
}
#endif
