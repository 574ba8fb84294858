/**
 * The ELF reader and image behind NimbalApplication. Internal to the package
 * loader, its tests, fuzz target and benchmark.
 *
 * Every check of the file happens while the section table is read, so a
 * malformed object fails its preload (InvalidFile) and mapping only meets
 * unknown symbols, unsupported relocations and out-of-range targets.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/nimbal_application/nimbal_application.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ELFFile ELFFile;
typedef struct File File;

/* Where the bytes of an object come from: the card, or memory (fuzzing, benchmarks). */
typedef struct {
    /* Bytes copied from `offset`; fewer means the source ends there. */
    size_t (*read)(void* context, uint64_t offset, void* buffer, size_t size);
    void* context;
    uint64_t size;
} ElfSource;

ELFFile* elf_file_alloc(Storage* storage, const ElfApiInterface* api_interface);
void elf_file_free(ELFFile* elf);

/* Opens the package read-only and checks its ELF header. */
bool elf_file_open(ELFFile* elf, const char* path);
/* The same over `source`, which must outlive the loading. */
bool elf_file_open_source(ELFFile* elf, const ElfSource* source);

/* The ARM backend's verification mode: the image is laid out from `base`
 * (target addresses, never executed) and ARM objects are accepted on any
 * host. Call before the section table is loaded. */
void elf_file_set_image_base(ELFFile* elf, uint32_t base);

/* Reads the first 85 bytes of ".napmeta" (also works before the section table). */
bool elf_file_load_manifest(ELFFile* elf, NimbalApplicationManifest* manifest);

/* Reads and checks every section header, relocation table and the symbol
 * table, lays the image out and copies the section data into it. */
NimbalApplicationPreloadStatus elf_file_load_section_table(ELFFile* elf);

/* The open package file (null for other sources) and a named section's place in it. */
File* elf_file_get_file(ELFFile* elf);
bool elf_file_get_section_place(ELFFile* elf, const char* name, uint64_t* offset, uint64_t* size);

/* Relocates every loaded section and finishes the image; closes the file. */
NimbalApplicationLoadStatus elf_file_load_sections(ELFFile* elf);

/* Absolute entry address; valid after a successful load. */
uintptr_t elf_file_get_entry_point(ELFFile* elf);

bool elf_file_is_init_complete(ELFFile* elf);
/* Pre-initialisers then initialisers; once until the finalisers ran. */
void elf_file_call_init(ELFFile* elf);
/* Finalisers in reverse order. */
void elf_file_call_fini(ELFFile* elf);

/* Fills `info` with the entry, the debug link and one entry per loaded
 * section; elf_file_clear_debug_info releases it. */
void elf_file_init_debug_info(ELFFile* elf, ELFDebugInfo* info);
void elf_file_clear_debug_info(ELFDebugInfo* info);

/* Inspection: a loaded section's bytes and target address, by name. */
const uint8_t* elf_file_get_section_data(ELFFile* elf, const char* name, size_t* size, uintptr_t* address);
/* Inspection: the trampolines or call stubs built so far (the target each
 * reaches and where it lies), and the image extent. */
size_t elf_file_get_stub_count(ELFFile* elf);
bool elf_file_get_stub(ELFFile* elf, size_t index, uintptr_t* target, uintptr_t* address);
void elf_file_get_image(ELFFile* elf, const uint8_t** data, size_t* size, uintptr_t* address);

#ifdef __cplusplus
}
#endif
