// The package loader on damaged objects: byte 0 picks the backend (the ARM
// one at a fixed base, else this host's), the rest is the object. Whatever
// the bytes, preloading and mapping end in a status; nothing is ever run.
#include <cstring>
#include <vector>

#include "lib/nimbal_application/elf/elf_file_i.h"
#include "tests/fuzz/fuzz_kernel.h"

namespace {

// A few names resolve, so both the found and the missing paths run.
bool resolve(const ElfApiInterface*, uint32_t hash, ElfApiAddress* address) {
    static const uint32_t known[] = {
        elf_symbolname_hash("fw_add"), elf_symbolname_hash("fw_counter"), elf_symbolname_hash("fw_notify"),
        elf_symbolname_hash("fw_near"), elf_symbolname_hash("fw_far"), elf_symbolname_hash("fw_value")};
    for(uint32_t k : known) {
        if(k == hash) {
            // Far from any image, so stubs and trampolines are built.
            *address = (hash & 1) ? 0x08001001U : static_cast<ElfApiAddress>(0x7000'0000'1000ULL);
            return true;
        }
    }
    return false;
}

const ElfApiInterface kApi = {88, 2, resolve};

size_t memory_read(void* context, uint64_t offset, void* buffer, size_t size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    if(offset >= bytes->size()) return 0;
    const size_t n = size < bytes->size() - offset ? size : static_cast<size_t>(bytes->size() - offset);
    memcpy(buffer, bytes->data() + offset, n);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1 || size > 64 * 1024) return 0;
    const bool arm = data[0] & 1;
    std::vector<uint8_t> object(data + 1, data + size);
    fuzz::in_task([&] {
        ELFFile* elf = elf_file_alloc(nullptr, &kApi);
        if(arm) elf_file_set_image_base(elf, 0x20010000);
        const ElfSource source = {memory_read, &object, object.size()};
        if(elf_file_open_source(elf, &source)) {
            NimbalApplicationManifest manifest;
            elf_file_load_manifest(elf, &manifest);
            const NimbalApplicationPreloadStatus preload = elf_file_load_section_table(elf);
            FUZZ_REQUIRE(preload <= NimbalApplicationPreloadStatusTargetMismatch);
            if(preload == NimbalApplicationPreloadStatusSuccess) {
                const NimbalApplicationLoadStatus load = elf_file_load_sections(elf);
                FUZZ_REQUIRE(load <= NimbalApplicationLoadStatusMissingImports);
                FUZZ_REQUIRE((load == NimbalApplicationLoadStatusSuccess) == (elf_file_get_entry_point(elf) != 0));
            }
        }
        elf_file_free(elf);
    });
    return 0;
}
