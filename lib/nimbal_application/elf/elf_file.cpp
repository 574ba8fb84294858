/**
 * The package ELF reader, image and relocation driver. The two processor
 * backends (elf_reloc_arm.cpp, elf_reloc_x86_64.cpp) only patch places; all
 * reading, checking, symbol resolution and memory layout live here.
 */
#include "lib/nimbal_application/elf/elf_file_i.h"

#include <cinttypes>
#include <cstring>
#include <initializer_list>

#include "applications/services/storage/storage.h"
#include "hal/rova_hal_memory.h"
#include "lib/nimbal_application/elf/elf_backend_i.h"
#include "lib/nimbal_application/elf/elf_format_i.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/thread.h"

#define TAG "Elf"
/* Names from a package are printed at most this long ("%.64s"): a log line must not need the heap. */

using elf::Reloc;
using elf::Section;
using elf::Symbol;

namespace {

/* Headroom the heap keeps after a package is loaded. */
constexpr size_t kHeapMargin = 1024;
/* Relocations between two yields, so the rest of the system keeps running. */
constexpr uint32_t kRelocationsPerYield = 30;
/* Limits against absurd counts in a damaged file. */
constexpr uint32_t kMaxSections = 1024;
constexpr uint64_t kMaxAlignment = 4096;
constexpr size_t kMaxDebugLink = 1024;

#if defined(__x86_64__)
constexpr uint16_t kNativeMachine = elf::kMachineX86_64;
#elif defined(__arm__)
constexpr uint16_t kNativeMachine = elf::kMachineArm;
#else
// With 0 here no accepted machine counts as native, since open_checked lets through just ARM and
// x86-64. Such a host can still lay out an ARM package at a fixed base.
constexpr uint16_t kNativeMachine = 0;
#endif

// Records which allocator made the image, because elf_file_free must use the matching release
// function; None means there is nothing to release.
enum class ImageKind : uint8_t { None, Heap, Code };

// The loader's own state for one section, held in an array parallel to the section headers. `data`
// is where the bytes are in this process and `address` is where the package believes they are; the
// two differ when a fixed image base is set. Until lay_out_image has its block, `address` holds an
// offset into the image instead.
struct LoadedSection {
    bool loaded;
    uint8_t* data;
    uintptr_t address;
    uint32_t rel_table; // section index of its REL/RELA table, 0 when none
    uint8_t* fast;      // its fast relocation data
    size_t fast_size;
};

bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// True when a + b wraps 64 bits or passes the limit; ending exactly at the limit is allowed. For a
// file of 100 bytes, offset 90 with size 10 is fine and size 11 is not.
bool add_overflows(uint64_t a, uint64_t b, uint64_t limit) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) || sum > limit;
}

// The alignment must be a power of two for the mask to work, which check_sections ensures for
// section headers. For 13 and 8: 13 + 7 is 20, and clearing the low three bits gives 16.
// Alignments 0 and 1 leave the value as it is.
uint64_t align_up(uint64_t value, uint64_t alignment) {
    return alignment > 1 ? (value + alignment - 1) & ~(alignment - 1) : value;
}

/* Reads of a package file through one window: headers, tables and
 * relocation entries are small and close together, and every storage call
 * is a round trip to the storage thread. */
constexpr size_t kWindowSize = 4096;

// Holds the file bytes from `start` to `start + length`. `position` mirrors the file's own
// position so that consecutive reads need no seek; anything else that moves the file while the
// window is in use would make it wrong.
struct FileWindow {
    File* file;
    uint64_t position; // where the file's own position is
    uint64_t start;    // file offset of window[0]
    size_t length;     // valid bytes in the window
    uint8_t data[kWindowSize];
};

size_t file_read_at(FileWindow* w, uint64_t offset, void* buffer, size_t size) {
    // The storage seek takes a 32-bit offset, so a larger one is answered as nothing read instead
    // of being cut to a wrong place.
    if(offset > UINT32_MAX) return 0;
    if(offset != w->position) {
        if(!storage_file_seek(w->file, static_cast<uint32_t>(offset), true)) return 0;
        w->position = offset;
    }
    const size_t n = storage_file_read(w->file, buffer, size);
    // Advances by what was actually read, so a short read near the end of the file leaves the
    // mirror correct.
    w->position += n;
    return n;
}

size_t file_source_read(void* context, uint64_t offset, void* buffer, size_t size) {
    FileWindow* w = static_cast<FileWindow*>(context);
    // A request lying wholly inside the window is a plain copy. After a 16-byte read at 100 has
    // filled the window up to 4196, a read at 116 comes from memory. A request that straddles the
    // window's end does not use the part already there; the window is refilled from the request's
    // own offset.
    if(offset >= w->start && offset + size <= w->start + w->length) {
        memcpy(buffer, w->data + (offset - w->start), size);
        return size;
    }
    // A request as large as the window goes straight to the caller's buffer, which saves a copy
    // and leaves the window's content in place.
    if(size >= kWindowSize) return file_read_at(w, offset, buffer, size);
    w->start = offset;
    w->length = file_read_at(w, offset, w->data, kWindowSize);
    // Near the end of the file fewer bytes than asked for may come back; source_read_exact treats
    // that as a failure.
    const size_t n = size < w->length ? size : w->length;
    memcpy(buffer, w->data, n);
    return n;
}

/* Zeroed heap memory sized by the file: null, never a crash, when the heap
 * cannot give it and keep its margin. */
void* checked_calloc(size_t count, size_t size) {
    size_t total = 0;
    // The second test keeps the sum with the margin below from wrapping around to a small number.
    if(__builtin_mul_overflow(count, size, &total) || total > SIZE_MAX - kHeapMargin) return nullptr;
    // A request for nothing still gets a block, so callers can read null as a shortage of memory.
    if(!total) total = 1;
    if(memmgr_heap_get_max_free_block() < total + kHeapMargin) return nullptr;
    return rova_calloc(1, total);
}

/* Heap memory released when the owner goes out of scope unless kept. */
struct HeapBuffer {
    uint8_t* data = nullptr;
    explicit HeapBuffer(uint64_t size) {
        const size_t free = memmgr_heap_get_max_free_block();
        // The size is compared with the free block before the subtraction, which would otherwise
        // wrap, and before the cast to size_t, which could cut a 64-bit size on a 32-bit build. A
        // size of 0 leaves `data` null. Callers must test `data` before using it.
        if(size && size < free && free - size >= kHeapMargin) data = static_cast<uint8_t*>(rova_malloc(static_cast<size_t>(size)));
    }
    ~HeapBuffer() {
        if(data) rova_free(data);
    }
    uint8_t* release() {
        uint8_t* out = data;
        data = nullptr;
        return out;
    }
    // A copy would release the same block a second time, so copying is ruled out and ownership
    // moves only through release.
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
};

} // namespace

// State of one package from opening to release. The order of use is open, load the section table,
// load the sections, call init, call fini, free. The struct comes zeroed from rova_calloc without
// running constructors, so new fields must be meaningful as all zero bits or be set in
// elf_file_alloc. When a step fails, what it had allocated may stay here until elf_file_free
// collects it.
struct ELFFile {
    Storage* storage;
    const ElfApiInterface* api_interface;
    File* file;
    FileWindow* window;
    ElfSource source;
    bool is_open;

    const elf::Layout* layout;
    elf::Header header;
    const ElfBackend* backend;

    Section* sections;
    uint32_t section_count;
    char* section_names;
    size_t section_names_size;
    LoadedSection* loaded;
    // Set when elf_file_load_section_table begins its work, not when it succeeds, so that step
    // runs once per object.
    bool table_loaded;

    // Section 0 is the ELF null section, so 0 can stand for "no symbol table".
    uint32_t symtab_index;
    uint8_t* symbols;
    uint32_t symbol_count;
    char* symbol_names;
    size_t symbol_names_size;

    // Section indexes of the initialiser arrays, -1 when the package has none.
    int32_t preinit_array;
    int32_t init_array;
    int32_t fini_array;
    bool init_array_called;
    bool fini_array_called;

    uint8_t* debug_link;
    uint32_t debug_link_size;

    // When set, addresses are computed for `base` while the bytes stay in an ordinary heap block;
    // such an image can be inspected but elf_file_call_init refuses to run it.
    bool fixed_base;
    uint32_t base;
    ImageKind image_kind;
    uint8_t* image;
    size_t image_size;
    size_t image_used;
    // Length of the leading part that holds code and stubs, which is the range made executable
    // after relocation.
    size_t code_size;
    size_t extras_offset; // trampolines or stubs
    size_t extras_size;
    size_t got_offset;
    size_t got_size;

    /* Alive while mapping only. */
    uintptr_t* reloc_cache;
    uint8_t* reloc_state; // 0 unknown, 1 resolved, 2 failed
    uintptr_t* got_slots; // per symbol: its GOT entry's address, 0 when none yet
    size_t got_used;
    // Kept after loading, unlike the tables above, so that the stubs can still be listed through
    // elf_file_get_stub.
    ElfStub* stubs;       // target -> stub, in creation order
    size_t stub_count;
    size_t stub_capacity;

    uintptr_t entry;
    bool mapped;
};

namespace {

// Does no check of its own: the index must be below section_count, and check_sections has already
// compared each name offset with the size of the name table.
const char* section_name(const ELFFile* elf, uint32_t index) {
    return elf->section_names + elf->sections[index].name;
}

// All reads of package content while loading pass through here. A read of nothing succeeds without
// asking the source, a range beyond the source is refused up front, and a short read counts as a
// failure.
bool source_read_exact(ELFFile* elf, uint64_t offset, void* buffer, size_t size) {
    if(!size) return true;
    if(add_overflows(offset, size, elf->source.size)) return false;
    return elf->source.read(elf->source.context, offset, buffer, size) == size;
}

/* A whole section's bytes into a new heap block. */
bool read_section_copy(ELFFile* elf, const Section& section, uint8_t** out, size_t extra, bool* no_memory) {
    // The range is checked before allocating, so a damaged size is reported as a bad file and not
    // as a lack of memory.
    if(add_overflows(section.offset, section.size, elf->source.size)) return false;
    HeapBuffer buffer(section.size + extra);
    // `*no_memory` is written on this path alone; callers start it at false and use it to choose
    // between the two failure statuses.
    if(!buffer.data) {
        *no_memory = true;
        return false;
    }
    if(!source_read_exact(elf, section.offset, buffer.data, section.size)) {
        ROVA_LOG_E(TAG, "    seek/read fail");
        return false;
    }
    if(extra) memset(buffer.data + section.size, 0, extra);
    *out = buffer.release();
    return true;
}

// Starts at 1 because section 0 is the null section. When names repeat, the first one wins.
int32_t find_section(const ELFFile* elf, const char* name) {
    for(uint32_t i = 1; i < elf->section_count; i++) {
        if(strcmp(section_name(elf, i), name) == 0) return static_cast<int32_t>(i);
    }
    return -1;
}

bool check_header(const uint8_t* ident, uint64_t file_size) {
    if(memcmp(ident, "\x7F" "ELF", 4) != 0) return false;
    const uint8_t elf_class = ident[4];
    if(elf_class != elf::kClass32 && elf_class != elf::kClass64) return false;
    if(ident[5] != elf::kDataLsb || ident[6] != elf::kVersionCurrent) return false;
    const elf::Layout& layout = elf_class == elf::kClass32 ? elf::kLayout32 : elf::kLayout64;
    return file_size >= layout.header_size;
}

bool check_sections(ELFFile* elf) {
    const uint64_t file_size = elf->source.size;
    // Section 0's name is read too: symbols without a name borrow their section's.
    if(elf->sections[0].name >= elf->section_names_size) return false;
    for(uint32_t i = 1; i < elf->section_count; i++) {
        const Section& s = elf->sections[i];
        if(s.name >= elf->section_names_size) return false;
        // A NOBITS section, such as .bss, takes no bytes in the file, so its offset and size say
        // nothing about the file's length.
        if(s.type != elf::kShtNobits && s.type != elf::kShtNull && add_overflows(s.offset, s.size, file_size)) return false;
        // A power of two shares no bits with the number below it: 8 & 7 is 0, while 12 & 11 is 8
        // and is refused. An alignment of 0 passes and is treated as 1 during layout.
        if(s.addralign > kMaxAlignment || (s.addralign & (s.addralign - 1))) return false;
        if((s.flags & elf::kShfAlloc) && s.size > SIZE_MAX / 4) return false;
    }
    return true;
}

bool open_checked(ELFFile* elf) {
    uint8_t raw[64] = {};
    // A 32-bit header is shorter than this buffer, so a small file is read as far as it goes;
    // check_header then makes sure that the header of its class fits in the file.
    const size_t wanted = elf->source.size < sizeof(raw) ? static_cast<size_t>(elf->source.size) : sizeof(raw);
    if(wanted < 16 || !source_read_exact(elf, 0, raw, wanted) || !check_header(raw, elf->source.size)) return false;
    elf->header = elf::decode_header(raw);
    elf->layout = raw[4] == elf::kClass32 ? &elf::kLayout32 : &elf::kLayout64;
    const elf::Header& h = elf->header;
    // Packages are relocatable objects: they have sections and relocations but no program
    // segments, so placing them in memory is left to this loader.
    if(h.type != elf::kTypeRel) return false;
    // Machine and class must agree, because the class selects the layout used to decode and the
    // machine selects the backend that patches.
    const bool machine_fits = (h.machine == elf::kMachineArm && h.elf_class == elf::kClass32) ||
                              (h.machine == elf::kMachineX86_64 && h.elf_class == elf::kClass64);
    if(!machine_fits) return false;
    // The entry size must equal the layout's, since the headers are decoded at that stride. The
    // section count is bounded before the table is allocated, and the name table's index must lie
    // within it.
    if(h.shentsize != elf->layout->section_size || h.shnum == 0 || h.shnum > kMaxSections || h.shstrndx >= h.shnum) {
        return false;
    }
    const size_t table_size = static_cast<size_t>(h.shnum) * h.shentsize;
    if(add_overflows(h.shoff, table_size, elf->source.size)) return false;

    HeapBuffer table(table_size);
    if(!table.data || !source_read_exact(elf, h.shoff, table.data, table_size)) return false;
    elf->sections = static_cast<Section*>(checked_calloc(h.shnum, sizeof(Section)));
    if(!elf->sections) return false;
    // Set only once the array exists, so that loops over section_count have something to walk.
    elf->section_count = h.shnum;
    for(uint32_t i = 0; i < h.shnum; i++) {
        elf->sections[i] = elf::decode_section(*elf->layout, table.data + static_cast<size_t>(i) * h.shentsize);
    }

    const Section& names = elf->sections[h.shstrndx];
    if(names.type != elf::kShtStrtab || !names.size) return false;
    bool no_memory = false;
    uint8_t* copy = nullptr;
    // One NUL past the end keeps every name read inside the copy.
    if(!read_section_copy(elf, names, &copy, 1, &no_memory)) return false;
    elf->section_names = reinterpret_cast<char*>(copy);
    elf->section_names_size = names.size;
    return check_sections(elf);
}

/* ---- Section table --------------------------------------------------------- */

NimbalApplicationPreloadStatus fail_invalid(const char* what, const char* name) {
    ROVA_LOG_E(TAG, "%s '%.64s'", what, name);
    return NimbalApplicationPreloadStatusInvalidFile;
}

// In a relocation section `info` names the section to patch and `link` the symbol table. The
// checks here let relocate_table divide the size by the entry size and use the target index
// without repeating them.
NimbalApplicationPreloadStatus take_relocation_table(ELFFile* elf, uint32_t index) {
    const Section& table = elf->sections[index];
    const char* name = section_name(elf, index);
    if(table.info >= elf->section_count) return fail_invalid("Relocation target out of range in", name);
    // Relocations of sections that are not loaded (debug information of a -g build) are not needed.
    if(!(elf->sections[table.info].flags & elf::kShfAlloc)) return NimbalApplicationPreloadStatusSuccess;
    const size_t entry_size = table.type == elf::kShtRela ? elf->layout->rela_size : elf->layout->rel_size;
    if(table.entsize != entry_size || table.size % entry_size) return fail_invalid("Bad relocation entries in", name);
    if(table.link >= elf->section_count || elf->sections[table.link].type != elf::kShtSymtab) {
        return fail_invalid("Relocation table without symbols:", name);
    }
    // One slot per section holds its table, with 0 meaning none, so a second table for the same
    // section cannot be recorded.
    if(elf->loaded[table.info].rel_table) return fail_invalid("Second relocation table", name);
    elf->loaded[table.info].rel_table = index;
    return NimbalApplicationPreloadStatusSuccess;
}

NimbalApplicationPreloadStatus take_fast_table(ELFFile* elf, uint32_t index) {
    const char* name = section_name(elf, index);
    // What follows the prefix is the target's name: ".fast.rel.text" patches ".text". The target
    // must be a loadable section without fast data so far.
    const int32_t target = find_section(elf, name + strlen(".fast.rel"));
    if(target < 0 || !(elf->sections[target].flags & elf::kShfAlloc) || elf->loaded[target].fast) {
        return fail_invalid("Fast relocations without a target:", name);
    }
    bool no_memory = false;
    uint8_t* data = nullptr;
    if(!read_section_copy(elf, elf->sections[index], &data, 0, &no_memory)) {
        if(no_memory) {
            ROVA_LOG_E(TAG, "Not enough memory");
            return NimbalApplicationPreloadStatusNotEnoughMemory;
        }
        return fail_invalid("Error loading section", name);
    }
    elf->loaded[target].fast = data;
    elf->loaded[target].fast_size = elf->sections[index].size;
    return NimbalApplicationPreloadStatusSuccess;
}

NimbalApplicationPreloadStatus classify_sections(ELFFile* elf, bool* have_fast) {
    for(uint32_t i = 1; i < elf->section_count; i++) {
        const Section& s = elf->sections[i];
        const char* name = section_name(elf, i);
        // These are the ARM unwinding tables and their relocations. They are skipped before the
        // flag test below, because some of them are marked loadable and would otherwise take room
        // in the image.
        if(starts_with(name, ".ARM.") || starts_with(name, ".rel.ARM.") || starts_with(name, ".fast.rel.ARM.")) continue;
        NimbalApplicationPreloadStatus status = NimbalApplicationPreloadStatusSuccess;
        // The order of the branches matters: a loadable section goes into the image whatever its
        // type or name, and the later cases deal with sections that only describe others.
        if(s.flags & elf::kShfAlloc) {
            elf->loaded[i].loaded = true;
            if(s.type == elf::kShtPreinitArray) elf->preinit_array = static_cast<int32_t>(i);
            if(s.type == elf::kShtInitArray) elf->init_array = static_cast<int32_t>(i);
            if(s.type == elf::kShtFiniArray) elf->fini_array = static_cast<int32_t>(i);
        } else if(s.type == elf::kShtRel || s.type == elf::kShtRela) {
            status = take_relocation_table(elf, i);
        } else if(s.flags & elf::kShfInfoLink) {
            ROVA_LOG_E(TAG, "Unknown link info section '%.64s'", name);
            status = NimbalApplicationPreloadStatusInvalidFile;
        } else if(starts_with(name, ".fast.rel")) {
            status = take_fast_table(elf, i);
            *have_fast = true;
        } else if(s.type == elf::kShtSymtab) {
            // Relocation entries carry bare symbol indexes, which are unambiguous only with a
            // single table.
            if(elf->symtab_index) return fail_invalid("Second symbol table", name);
            elf->symtab_index = i;
        } else if(strcmp(name, ".gnu_debuglink") == 0 && s.size <= kMaxDebugLink && !elf->debug_link) {
            bool no_memory = false;
            uint8_t* data = nullptr;
            if(read_section_copy(elf, s, &data, 0, &no_memory)) {
                elf->debug_link = data;
                elf->debug_link_size = static_cast<uint32_t>(s.size);
            }
        }
        if(status != NimbalApplicationPreloadStatusSuccess) return status;
    }
    for(int32_t array : {elf->preinit_array, elf->init_array, elf->fini_array}) {
        if(array >= 0 && elf->sections[array].size % sizeof(uintptr_t)) {
            return fail_invalid("Bad initialiser array", section_name(elf, static_cast<uint32_t>(array)));
        }
    }
    return NimbalApplicationPreloadStatusSuccess;
}

// The symbols stay in their file encoding and are decoded one at a time when needed, which takes
// one raw copy and no second array of decoded entries. Name offsets and section indexes are
// checked here once, so later lookups go without.
NimbalApplicationPreloadStatus load_symbols(ELFFile* elf) {
    const Section& symtab = elf->sections[elf->symtab_index];
    const size_t symbol_size = elf->layout->symbol_size;
    if(symtab.entsize != symbol_size || symtab.size % symbol_size || symtab.link >= elf->section_count ||
       elf->sections[symtab.link].type != elf::kShtStrtab) {
        return fail_invalid("Bad symbol table", section_name(elf, elf->symtab_index));
    }
    bool no_memory = false;
    uint8_t* names = nullptr;
    if(!read_section_copy(elf, symtab, &elf->symbols, 0, &no_memory) ||
       !read_section_copy(elf, elf->sections[symtab.link], &names, 1, &no_memory)) {
        if(no_memory) {
            ROVA_LOG_E(TAG, "Not enough memory");
            return NimbalApplicationPreloadStatusNotEnoughMemory;
        }
        return fail_invalid("Error loading section", ".symtab");
    }
    elf->symbol_names = reinterpret_cast<char*>(names);
    elf->symbol_names_size = elf->sections[symtab.link].size;
    elf->symbol_count = static_cast<uint32_t>(symtab.size / symbol_size);
    for(uint32_t i = 1; i < elf->symbol_count; i++) {
        const Symbol sym = elf::decode_symbol(*elf->layout, elf->symbols + static_cast<size_t>(i) * symbol_size);
        // A common symbol passes here although resolve_symbol has no address for it, so it matters
        // only if a relocation uses it. Index 0, an undefined symbol, is covered by the first
        // comparison.
        const bool index_ok = sym.shndx < elf->section_count || sym.shndx == elf::kShnAbs || sym.shndx == elf::kShnCommon;
        if(sym.name >= elf->symbol_names_size || !index_ok) return fail_invalid("Bad symbol in", ".symtab");
    }
    return NimbalApplicationPreloadStatusSuccess;
}

/* Every entry of every relocation table names a symbol of the table and a
 * place inside its section; counts the branches that may need a trampoline
 * or stub. */
bool check_relocations(ELFFile* elf, uint32_t* branch_count) {
    // Runs before the image exists for two reasons: the branch count determines how much stub room
    // to reserve, and apply_one has no bounds test, so each place has to be proved inside its
    // section beforehand.
    for(uint32_t i = 1; i < elf->section_count; i++) {
        const uint32_t table_index = elf->loaded[i].rel_table;
        if(!table_index) continue;
        const Section& table = elf->sections[table_index];
        const bool rela = table.type == elf::kShtRela;
        const size_t entry_size = rela ? elf->layout->rela_size : elf->layout->rel_size;
        const uint64_t count = table.size / entry_size;
        uint8_t entry[24];
        for(uint64_t n = 0; n < count; n++) {
            if(!source_read_exact(elf, table.offset + n * entry_size, entry, entry_size)) return false;
            const Reloc r = elf::decode_reloc(*elf->layout, entry, rela);
            // Symbol 0 is accepted even when there is no symbol table; resolve_symbol treats it as
            // absolute 0.
            if(r.symbol >= elf->symbol_count && r.symbol != 0) return false;
            const size_t width = elf->backend->place_width(r.type);
            // For a section of 100 bytes and a place of 4, offset 96 passes and 97 does not. An
            // unknown type has width 0 here and is reported when the backend is asked to apply it.
            if(add_overflows(r.offset, width, elf->sections[i].size)) return false;
            if(elf->backend->is_branch(r.type)) (*branch_count)++;
        }
    }
    return true;
}

/* ".fast.rel" data: version, then records of type, key, value, count and 24-bit offsets. */
bool check_fast_relocations(ELFFile* elf, uint32_t* branch_count) {
    for(uint32_t i = 1; i < elf->section_count; i++) {
        const LoadedSection& target = elf->loaded[i];
        if(!target.fast) continue;
        const uint8_t* p = target.fast;
        const uint8_t* end = p + target.fast_size;
        // The header is one version byte and a 32-bit record count. Each length is compared with
        // the bytes left before the pointer moves, which is what lets relocate_fast walk the same
        // data without checks.
        if(end - p < 5) return false;
        if(p[0] != 1) continue; // refused with its own message while mapping
        const uint32_t records = elf::le32(p + 1);
        p += 5;
        for(uint32_t r = 0; r < records; r++) {
            if(end - p < 5) return false;
            const uint8_t type = p[0];
            // The top bit of the type byte marks a local record, whose key is a section index
            // followed by a 32-bit offset in that section. Otherwise the key is the hash of an
            // imported name.
            const bool local = type & 0x80;
            p += 5;
            if(local) {
                if(end - p < 4 || elf::le32(p - 4) >= elf->section_count) return false;
                p += 4;
            }
            if(end - p < 4) return false;
            const uint32_t offsets = elf::le32(p);
            p += 4;
            // Multiplied in 64 bits: a count of 0x60000000 times 3 would wrap to 0x20000000 in 32
            // bits and could pass the comparison.
            if(static_cast<uint64_t>(end - p) < static_cast<uint64_t>(offsets) * 3) return false;
            const size_t width = elf->backend->place_width(type & 0x7F);
            for(uint32_t k = 0; k < offsets; k++, p += 3) {
                // Offsets are three bytes, lowest first: 34 12 00 means 0x1234. A fast record can
                // thus reach the first 16 MiB of a section.
                const uint32_t offset = p[0] | (p[1] << 8) | (p[2] << 16);
                if(add_overflows(offset, width, elf->sections[i].size)) return false;
            }
            if(elf->backend->is_branch(type & 0x7F)) *branch_count += offsets;
        }
    }
    return true;
}

// Gives the upper bound for backends with one stub per symbol: an undefined symbol resolves to one
// address, and elf_backend_stub makes one stub per address.
uint32_t count_undefined_symbols(ELFFile* elf) {
    uint32_t count = 0;
    for(uint32_t i = 1; i < elf->symbol_count; i++) {
        const Symbol sym = elf::decode_symbol(*elf->layout, elf->symbols + static_cast<size_t>(i) * elf->layout->symbol_size);
        if(sym.shndx == elf::kShnUndef) count++;
    }
    return count;
}

/* Places every loaded section in one image: code first, then the backend's
 * trampolines or stubs, then (from a page boundary when the image runs
 * here) data and the GOT. One block keeps PC-relative references between
 * sections in range wherever the heap lies. */
NimbalApplicationPreloadStatus lay_out_image(ELFFile* elf, uint32_t branch_count) {
    const bool runs_here = !elf->fixed_base;
    const bool code_memory = runs_here && elf->backend->needs_code_memory;
    // A page size of 1 turns the page rounding below into nothing when the image does not live in
    // code memory.
    const size_t page = code_memory ? rova_hal_memory_exec_page_size() : 1;
    uint64_t offsets_end = 0;
    uint64_t max_align = sizeof(uintptr_t);
    // Called once for code and once for the rest, so the executable sections end up together.
    // Sections of 10 bytes and of 6 bytes with alignment 4 land at 0 and 12 and end at 18; the
    // stub area then starts at 32.
    auto place = [&](bool code) {
        for(uint32_t i = 1; i < elf->section_count; i++) {
            const Section& s = elf->sections[i];
            if(!elf->loaded[i].loaded || ((s.flags & elf::kShfExecinstr) != 0) != code) continue;
            const uint64_t alignment = s.addralign ? s.addralign : 1;
            if(alignment > max_align) max_align = alignment;
            offsets_end = align_up(offsets_end, alignment);
            elf->loaded[i].address = static_cast<uintptr_t>(offsets_end); // offset until the image exists
            offsets_end += s.size;
        }
    };
    place(true);
    offsets_end = align_up(offsets_end, 16);
    elf->extras_offset = offsets_end;
    const uint32_t stub_count = elf->backend->stubs_per_symbol ? count_undefined_symbols(elf) : branch_count;
    elf->stub_capacity = stub_count;
    elf->extras_size = static_cast<size_t>(stub_count) * elf->backend->stub_size;
    offsets_end += elf->extras_size;
    // In code memory the executable part is rounded up to whole pages, because protection works by
    // the page and data sharing the last one would be protected too. With 4096-byte pages, code
    // and stubs ending at 48 put the first data at 4096.
    elf->code_size = code_memory ? align_up(offsets_end, page) : offsets_end;
    offsets_end = elf->code_size;
    place(false);
    offsets_end = align_up(offsets_end, 16);
    elf->got_offset = offsets_end;
    // One 8-byte entry per symbol is the most that can be needed, since elf_backend_got_entry
    // makes one entry per symbol.
    elf->got_size = elf->backend->uses_got ? static_cast<size_t>(elf->symbol_count) * sizeof(uint64_t) : 0;
    offsets_end += elf->got_size;
    const uint64_t total = offsets_end ? offsets_end : 1;
    if(total > SIZE_MAX / 2) return NimbalApplicationPreloadStatusInvalidFile;

    elf->image_size = static_cast<size_t>(total);
    {
        // The check and the allocation must see the same heap.
        const int32_t lock = rova_kernel_lock();
        // Alignment and page size are added because an aligned block can cost more heap than its
        // own length; the margin stays free for the rest of the system.
        const bool fits = memmgr_heap_get_max_free_block() >= elf->image_size + max_align + kHeapMargin + page;
        if(fits) {
            if(code_memory) {
                elf->image = static_cast<uint8_t*>(rova_hal_memory_exec_alloc(elf->image_size));
                elf->image_kind = ImageKind::Code;
            } else {
                elf->image = static_cast<uint8_t*>(aligned_malloc(elf->image_size, static_cast<size_t>(max_align)));
                elf->image_kind = ImageKind::Heap;
            }
        }
        rova_kernel_restore_lock(lock);
    }
    if(!elf->image) {
        // The kind may already have been set for an allocation that failed; resetting it keeps
        // elf_file_free from releasing a null image.
        elf->image_kind = ImageKind::None;
        ROVA_LOG_E(TAG, "Not enough memory to load section data");
        ROVA_LOG_E(TAG, "Not enough memory");
        return NimbalApplicationPreloadStatusNotEnoughMemory;
    }
    // This is what clears .bss: load_section_data skips NOBITS sections and relies on the zeros
    // written here.
    memset(elf->image, 0, elf->image_size);
    if(elf->stub_capacity) {
        elf->stubs = static_cast<ElfStub*>(checked_calloc(elf->stub_capacity, sizeof(ElfStub)));
        if(!elf->stubs) {
            ROVA_LOG_E(TAG, "Not enough memory");
            return NimbalApplicationPreloadStatusNotEnoughMemory;
        }
    }
    const uintptr_t image_address = elf->fixed_base ? elf->base : reinterpret_cast<uintptr_t>(elf->image);
    // Section offsets are aligned relative to the image start, so the base has to be a multiple of
    // the largest alignment. A base of 0x1008 with a 16-byte section is refused.
    if(elf->fixed_base && elf->base % max_align) return fail_invalid("Image base not aligned for", "image");
    for(uint32_t i = 1; i < elf->section_count; i++) {
        LoadedSection& l = elf->loaded[i];
        if(!l.loaded) continue;
        // Order matters: `address` is still an offset on this line and becomes an absolute address
        // on the next.
        l.data = elf->image + l.address;
        l.address += image_address;
    }
    return NimbalApplicationPreloadStatusSuccess;
}

NimbalApplicationPreloadStatus load_section_data(ELFFile* elf) {
    for(uint32_t i = 1; i < elf->section_count; i++) {
        const LoadedSection& l = elf->loaded[i];
        const Section& s = elf->sections[i];
        if(!l.loaded || s.type == elf::kShtNobits) continue;
        if(!source_read_exact(elf, s.offset, l.data, static_cast<size_t>(s.size))) {
            ROVA_LOG_E(TAG, "    seek/read fail");
            ROVA_LOG_E(TAG, "Error loading section '%.64s'", section_name(elf, i));
            return NimbalApplicationPreloadStatusInvalidFile;
        }
    }
    return NimbalApplicationPreloadStatusSuccess;
}

/* ---- Symbols and relocation ------------------------------------------------ */

Symbol symbol_at(const ELFFile* elf, uint32_t index) {
    return elf::decode_symbol(*elf->layout, elf->symbols + static_cast<size_t>(index) * elf->layout->symbol_size);
}

const char* symbol_name(const ELFFile* elf, const Symbol& sym) {
    // Section symbols usually have no name of their own, so log messages show the section's name
    // for them.
    if(sym.name == 0 && sym.shndx != elf::kShnUndef && sym.shndx < elf->section_count) return section_name(elf, sym.shndx);
    return elf->symbol_names + sym.name;
}

const char* symbol_name_at(const ELFFile* elf, uint32_t index) {
    return index && index < elf->symbol_count ? symbol_name(elf, symbol_at(elf, index)) : "";
}

/* The symbol's address, or false (logged once per symbol) when unknown. */
bool resolve_symbol(ELFFile* elf, uint32_t index, uintptr_t* address) {
    // The answer is remembered per symbol, so a function called from a hundred places costs one
    // resolver lookup, and a failure is logged once.
    if(elf->reloc_state[index] == 1) {
        *address = elf->reloc_cache[index];
        return true;
    }
    if(elf->reloc_state[index] == 2) return false;
    // Handled before symbol_at, which would read entry 0 of a table that may not exist.
    if(index == 0) {
        // The null symbol: an absolute 0 (the table may even be absent).
        *address = 0;
        return true;
    }
    const Symbol sym = symbol_at(elf, index);
    bool known = false;
    uintptr_t value = 0;
    if(sym.shndx == elf::kShnUndef) {
        const char* name = elf->symbol_names + sym.name;
        ElfApiAddress found = 0;
        // A nameless import counts as unknown without asking the resolver, since the hash of an
        // empty name says nothing about what is wanted.
        known = *name && elf->api_interface->resolver_callback(elf->api_interface, elf_symbolname_hash(name), &found);
        value = found;
    } else if(sym.shndx == elf::kShnAbs) {
        known = true;
        value = static_cast<uintptr_t>(sym.value);
    } else if(sym.shndx < elf->section_count && elf->loaded[sym.shndx].loaded) {
        known = true;
        value = elf->loaded[sym.shndx].address + static_cast<uintptr_t>(sym.value);
    }
    // The backend has the last word: an address its places cannot hold is treated like a missing
    // symbol.
    if(known && !elf->backend->address_fits(value)) known = false;
    if(!known) ROVA_LOG_E(TAG, "  No symbol address of %.64s", symbol_name(elf, sym));
    elf->reloc_state[index] = known ? 1 : 2;
    elf->reloc_cache[index] = value;
    *address = value;
    return known;
}

// Passes both views of the place: the bytes to change in this process and the address they will
// have for the package, from which PC-relative values are computed. The caller must have checked
// the offset.
ElfRelocResult apply_one(ELFFile* elf, LoadedSection& section, uint64_t offset, uint32_t type, uintptr_t target,
                         uint32_t symbol, int64_t addend, bool has_addend) {
    ElfPlace place = {section.data + offset, section.address + static_cast<uintptr_t>(offset)};
    ElfRelocInput input = {type, target, symbol, addend, has_addend};
    return elf->backend->apply(elf, &place, &input);
}

/* Tracks the worst outcome of a section's relocations. */
struct Outcome {
    bool missing = false;
    bool broken = false;
    void add(ElfRelocResult result) {
        if(result == ElfRelocResultUnsupported || result == ElfRelocResultOutOfRange) broken = true;
        if(result == ElfRelocResultNoMemory) broken = true;
    }
    bool ok() const {
        return !missing && !broken;
    }
};

void relocate_table(ELFFile* elf, uint32_t index, Outcome* outcome) {
    LoadedSection& section = elf->loaded[index];
    const Section& table = elf->sections[section.rel_table];
    const bool rela = table.type == elf::kShtRela;
    const size_t entry_size = rela ? elf->layout->rela_size : elf->layout->rel_size;
    const uint64_t count = table.size / entry_size;
    // The table was read and checked while preloading; read it again in blocks.
    uint8_t block[24 * 64];
    const uint64_t per_block = sizeof(block) / entry_size;
    for(uint64_t first = 0; first < count; first += per_block) {
        const uint64_t n = count - first < per_block ? count - first : per_block;
        if(!source_read_exact(elf, table.offset + first * entry_size, block, static_cast<size_t>(n * entry_size))) {
            ROVA_LOG_E(TAG, "  reloc read fail");
            outcome->broken = true;
            return;
        }
        for(uint64_t k = 0; k < n; k++) {
            // Counts across blocks, so the yield comes after entries 29, 59, 89 and so on,
            // wherever a block ends.
            if((first + k) % kRelocationsPerYield == kRelocationsPerYield - 1) rova_thread_yield();
            const Reloc r = elf::decode_reloc(*elf->layout, block + k * entry_size, rela);
            uintptr_t target = 0;
            if(!resolve_symbol(elf, r.symbol, &target)) {
                outcome->missing = true;
                // The loop goes on after an unresolved symbol so that one attempt logs all names
                // the firmware lacks.
                continue;
            }
            const ElfRelocResult result = apply_one(elf, section, r.offset, r.type, target, r.symbol, r.addend, rela);
            if(result == ElfRelocResultUnsupported) ROVA_LOG_E(TAG, "  Undefined relocation %" PRIu32, r.type);
            if(result == ElfRelocResultOutOfRange) {
                ROVA_LOG_E(TAG, "  Relocation %" PRIu32 " out of range for %.64s", r.type, symbol_name_at(elf, r.symbol));
            }
            outcome->add(result);
        }
    }
}

/* The package's own name for a hash, for the log. */
const char* name_for_hash(const ELFFile* elf, uint32_t hash) {
    // Hashes the names one after another, which is slow but used just for a failure message.
    // Without a symbol table there is nothing to search and the caller logs the bare hash.
    for(uint32_t i = 1; i < elf->symbol_count; i++) {
        const Symbol sym = symbol_at(elf, i);
        const char* name = elf->symbol_names + sym.name;
        if(*name && elf_symbolname_hash(name) == hash) return name;
    }
    return nullptr;
}

// Walks the records without length checks, relying on check_fast_relocations having walked the
// same bytes. A record resolves its target once and then patches each of its offsets. The data is
// released at the end; when the version is refused, it stays for elf_file_free.
void relocate_fast(ELFFile* elf, uint32_t index, Outcome* outcome) {
    LoadedSection& section = elf->loaded[index];
    const uint8_t* p = section.fast;
    if(p[0] != 1) {
        ROVA_LOG_E(TAG, "Unsupported fast relocation version %d", p[0]);
        outcome->broken = true;
        return;
    }
    const uint32_t records = elf::le32(p + 1);
    p += 5;
    for(uint32_t r = 0; r < records; r++) {
        const uint8_t type = p[0] & 0x7F;
        const bool local = p[0] & 0x80;
        const uint32_t key = elf::le32(p + 1);
        p += 5;
        uintptr_t target = 0;
        bool known = true;
        if(local) {
            const uint32_t value = elf::le32(p);
            p += 4;
            target = elf->loaded[key].loaded ? elf->loaded[key].address + value : 0;
        } else {
            ElfApiAddress found = 0;
            known = elf->api_interface->resolver_callback(elf->api_interface, key, &found) &&
                    elf->backend->address_fits(found);
            target = found;
        }
        const uint32_t offsets = elf::le32(p);
        p += 4;
        if(!known) {
            const char* name = name_for_hash(elf, key);
            if(name) {
                ROVA_LOG_E(TAG, "Failed to resolve address for symbol %.64s (hash %lX)", name, static_cast<unsigned long>(key));
            } else {
                ROVA_LOG_E(TAG, "Failed to resolve address for hash %lX (string not found)", static_cast<unsigned long>(key));
            }
            outcome->missing = true;
            // The offsets of a failed record still have to be stepped over, or the next record
            // would be read from the middle of them.
            p += static_cast<size_t>(offsets) * 3;
            continue;
        }
        for(uint32_t k = 0; k < offsets; k++, p += 3) {
            const uint32_t offset = p[0] | (p[1] << 8) | (p[2] << 16);
            // Fast records carry no symbol index and no addend, so index 0 is passed and the
            // backend takes the addend from the place itself.
            const ElfRelocResult result = apply_one(elf, section, offset, type, target, 0, 0, false);
            // An unknown type in a fast record is skipped; only a failed trampoline or range counts.
            if(result != ElfRelocResultUnsupported) outcome->add(result);
        }
    }
    rova_free(section.fast);
    section.fast = nullptr;
    section.fast_size = 0;
}

// Frees what is needed just while relocating. The pointers are cleared because elf_file_free calls
// this again. Symbol names are gone afterwards, while section names remain for the debug
// information.
void drop_loading_state(ELFFile* elf) {
    rova_free(elf->reloc_cache);
    rova_free(elf->reloc_state);
    rova_free(elf->got_slots);
    elf->reloc_cache = nullptr;
    elf->reloc_state = nullptr;
    elf->got_slots = nullptr;
    rova_free(elf->symbols);
    rova_free(elf->symbol_names);
    elf->symbols = nullptr;
    elf->symbol_names = nullptr;
    elf->symbol_count = 0;
}

void close_source(ELFFile* elf) {
    rova_free(elf->window);
    elf->window = nullptr;
    // Only a file opened by elf_file_open is closed here; a source given to elf_file_open_source
    // has no file and remains its owner's business.
    if(elf->file) {
        storage_file_close(elf->file);
        storage_file_free(elf->file);
        elf->file = nullptr;
    }
    elf->is_open = false;
}

using InitFunction = void (*)(void);

// Calls the entries first to last, or last to first with `reverse`: three entries then run as 2,
// 1, 0, undoing construction in the opposite order. An index of -1 means the package has no such
// array.
void call_array(ELFFile* elf, int32_t index, bool reverse) {
    if(index < 0) return;
    const LoadedSection& l = elf->loaded[index];
    const size_t count = static_cast<size_t>(elf->sections[index].size / sizeof(uintptr_t));
    for(size_t n = 0; n < count; n++) {
        uintptr_t function = 0;
        memcpy(&function, l.data + (reverse ? count - 1 - n : n) * sizeof(uintptr_t), sizeof(function));
        // 0 and -1 are the tool chains' empty entries.
        if(function == 0 || function == UINTPTR_MAX) continue;
        reinterpret_cast<InitFunction>(function)();
    }
}

} // namespace

/* ---- Backend services ------------------------------------------------------ */

extern "C" {

bool elf_backend_stub(ELFFile* elf, uintptr_t target, const uint8_t* code, size_t code_size, size_t address_at,
                      uintptr_t* stub_address) {
    for(size_t i = 0; i < elf->stub_count; i++) {
        // Calls to the same target share a stub. The search is linear over the stubs made so far.
        if(elf->stubs[i].target == target) {
            *stub_address = elf->stubs[i].address;
            return true;
        }
    }
    const size_t stub_size = elf->backend->stub_size;
    // The table and the area in the image were sized together by lay_out_image, so this one test
    // guards both.
    if(elf->stub_count >= elf->stub_capacity) return false;
    // Stubs lie side by side in creation order: with the area at 32 and 8-byte stubs, the third
    // one starts at 48.
    const size_t offset = elf->extras_offset + elf->stub_count * stub_size;
    uint8_t* data = elf->image + offset;
    memcpy(data, code, code_size);
    const uint8_t* target_bytes = reinterpret_cast<const uint8_t*>(&target);
    // Copies the first address_size bytes of the target, which on a little-endian host are its low
    // bytes, so a backend with narrower addresses than the host's still gets the right value.
    memcpy(data + address_at, target_bytes, elf->backend->address_size);
    const uintptr_t image_address = elf->fixed_base ? elf->base : reinterpret_cast<uintptr_t>(elf->image);
    ElfStub& stub = elf->stubs[elf->stub_count++];
    stub.target = target;
    stub.address = image_address + offset;
    *stub_address = stub.address;
    return true;
}

bool elf_backend_got_entry(ELFFile* elf, uint32_t symbol, uintptr_t value, uintptr_t* entry_address) {
    if(symbol >= elf->symbol_count || !elf->got_size) return false;
    const uintptr_t image_address = elf->fixed_base ? elf->base : reinterpret_cast<uintptr_t>(elf->image);
    // Entries are handed out in order of first use, not by symbol index; the slot array remembers
    // where each symbol's entry went, and 0 means it has none yet.
    if(!elf->got_slots[symbol]) {
        const size_t offset = elf->got_offset + elf->got_used * sizeof(uint64_t);
        if(offset + sizeof(uint64_t) > elf->got_offset + elf->got_size) return false;
        const uint64_t wide = value;
        memcpy(elf->image + offset, &wide, sizeof(wide));
        elf->got_slots[symbol] = image_address + offset;
        elf->got_used++;
    }
    *entry_address = elf->got_slots[symbol];
    return true;
}

uintptr_t elf_backend_got_base(ELFFile* elf) {
    const uintptr_t image_address = elf->fixed_base ? elf->base : reinterpret_cast<uintptr_t>(elf->image);
    return image_address + elf->got_offset;
}

/* ---- Public steps ---------------------------------------------------------- */

ELFFile* elf_file_alloc(Storage* storage, const ElfApiInterface* api_interface) {
    ELFFile* elf = static_cast<ELFFile*>(rova_calloc(1, sizeof(ELFFile)));
    elf->storage = storage;
    elf->api_interface = api_interface;
    // The zeroed struct would otherwise name section 0 as the array, so "none" has to be set
    // explicitly.
    elf->preinit_array = -1;
    elf->init_array = -1;
    elf->fini_array = -1;
    return elf;
}

void elf_file_set_image_base(ELFFile* elf, uint32_t base) {
    // The base decides which machines are accepted and how the image is laid out, so it must be
    // set before the section table is loaded.
    rova_check(!elf->table_loaded);
    elf->fixed_base = true;
    elf->base = base;
}

bool elf_file_open(ELFFile* elf, const char* path) {
    rova_check(!elf->is_open && !elf->file && elf->storage);
    elf->file = storage_file_alloc(elf->storage);
    if(!storage_file_open(elf->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        close_source(elf);
        return false;
    }
    elf->window = static_cast<FileWindow*>(rova_calloc(1, sizeof(FileWindow)));
    elf->window->file = elf->file;
    const ElfSource source = {file_source_read, elf->window, storage_file_size(elf->file)};
    elf->source = source;
    elf->is_open = true;
    // A rejected file stays open here with its window and section headers; elf_file_free releases
    // them.
    if(!open_checked(elf)) {
        ROVA_LOG_E(TAG, "Not a valid package object: %s", path);
        return false;
    }
    return true;
}

bool elf_file_open_source(ELFFile* elf, const ElfSource* source) {
    rova_check(!elf->is_open && source && source->read);
    // The struct is copied but its context is not, so what the context points to must stay usable
    // until elf_file_load_sections has finished reading.
    elf->source = *source;
    elf->is_open = true;
    return open_checked(elf);
}

bool elf_file_load_manifest(ELFFile* elf, NimbalApplicationManifest* manifest) {
    if(!elf->sections) return false;
    const int32_t index = find_section(elf, ".napmeta");
    if(index < 0) return false;
    const Section& section = elf->sections[index];
    // A longer section is accepted and its first MANIFEST_SIZE bytes are read. This works right
    // after opening, so a manifest can be inspected without allocating an image.
    if(section.size < MANIFEST_SIZE || section.type == elf::kShtNobits) return false;
    uint8_t raw[MANIFEST_SIZE];
    if(!source_read_exact(elf, section.offset, raw, sizeof(raw))) return false;
    nimbal_application_manifest_decode(raw, manifest);
    return true;
}

NimbalApplicationPreloadStatus elf_file_load_section_table(ELFFile* elf) {
    rova_check(!elf->table_loaded);
    if(!elf->sections) return NimbalApplicationPreloadStatusInvalidFile;
    elf->table_loaded = true;
    const uint16_t machine = elf->header.machine;
    // Code for another processor is accepted in one case: ARM at a fixed base, where the image is
    // built but not run here.
    if(machine != kNativeMachine && !(machine == elf::kMachineArm && elf->fixed_base)) {
        ROVA_LOG_E(TAG, "Package built for another processor (machine %u)", machine);
        return NimbalApplicationPreloadStatusInvalidFile;
    }
    elf->backend = machine == elf::kMachineArm ? &elf_backend_arm : &elf_backend_x86_64;
    elf->loaded = static_cast<LoadedSection*>(checked_calloc(elf->section_count, sizeof(LoadedSection)));
    if(!elf->loaded) {
        ROVA_LOG_E(TAG, "Not enough memory");
        return NimbalApplicationPreloadStatusNotEnoughMemory;
    }

    bool have_fast = false;
    NimbalApplicationPreloadStatus status = classify_sections(elf, &have_fast);
    if(status != NimbalApplicationPreloadStatusSuccess) return status;
    // With neither a symbol table nor fast relocations there is no way to link the package to the
    // firmware.
    if(!elf->symtab_index && !have_fast) {
        ROVA_LOG_E(TAG, "No valid sections found");
        return NimbalApplicationPreloadStatusInvalidFile;
    }
    if(elf->symtab_index) {
        status = load_symbols(elf);
        if(status != NimbalApplicationPreloadStatusSuccess) return status;
    }
    uint32_t branches = 0;
    // Must precede lay_out_image, which needs the final branch count to size the stub area.
    if(!check_relocations(elf, &branches) || !check_fast_relocations(elf, &branches)) {
        ROVA_LOG_E(TAG, "Error loading section");
        return NimbalApplicationPreloadStatusInvalidFile;
    }
    const int32_t text = find_section(elf, ".text");
    // The header's entry is an offset into .text, so it must be below that section's size.
    if(text >= 0 && elf->loaded[text].loaded && elf->header.entry >= elf->sections[text].size &&
       elf->sections[text].size) {
        return fail_invalid("Entry point outside", ".text");
    }
    status = lay_out_image(elf, branches);
    if(status != NimbalApplicationPreloadStatusSuccess) return status;
    return load_section_data(elf);
}

File* elf_file_get_file(ELFFile* elf) {
    return elf->file;
}

// Answers with a place in the file, not in the image, so it works for sections that are not loaded
// and before any image exists.
bool elf_file_get_section_place(ELFFile* elf, const char* name, uint64_t* offset, uint64_t* size) {
    if(!elf->sections) return false;
    const int32_t index = find_section(elf, name);
    if(index < 0 || elf->sections[index].type == elf::kShtNobits) return false;
    *offset = elf->sections[index].offset;
    *size = elf->sections[index].size;
    return true;
}

NimbalApplicationLoadStatus elf_file_load_sections(ELFFile* elf) {
    rova_check(elf->is_open && elf->table_loaded && elf->image, "Package file is not open");
    // At least one element, so that the null symbol has a state entry even in a package without a
    // symbol table.
    const uint32_t symbols = elf->symbol_count ? elf->symbol_count : 1;
    elf->reloc_cache = static_cast<uintptr_t*>(checked_calloc(symbols, sizeof(uintptr_t)));
    elf->reloc_state = static_cast<uint8_t*>(checked_calloc(symbols, 1));
    elf->got_slots = static_cast<uintptr_t*>(checked_calloc(symbols, sizeof(uintptr_t)));
    if(!elf->reloc_cache || !elf->reloc_state || !elf->got_slots) {
        ROVA_LOG_E(TAG, "Not enough memory");
        drop_loading_state(elf);
        close_source(elf);
        return NimbalApplicationLoadStatusUnspecifiedError;
    }

    Outcome total;
    for(uint32_t i = 1; i < elf->section_count; i++) {
        LoadedSection& l = elf->loaded[i];
        if(!l.loaded || (!l.fast && !l.rel_table)) continue;
        Outcome outcome;
        // When a section has both kinds, only the fast data is applied. Applying both would patch
        // each place twice, and a stored addend is already overwritten after the first time.
        if(l.fast) {
            relocate_fast(elf, i, &outcome);
        } else {
            relocate_table(elf, i, &outcome);
        }
        if(!outcome.ok()) ROVA_LOG_E(TAG, "Error relocating section '%.64s'", section_name(elf, i));
        total.missing |= outcome.missing;
        total.broken |= outcome.broken;
    }

    NimbalApplicationLoadStatus status = NimbalApplicationLoadStatusSuccess;
    // A broken relocation outranks missing names, because a newer firmware would not cure it.
    if(total.broken) {
        status = NimbalApplicationLoadStatusUnspecifiedError;
    } else if(total.missing) {
        status = NimbalApplicationLoadStatusMissingImports;
    } else {
        const int32_t text = find_section(elf, ".text");
        if(text < 0 || !elf->loaded[text].loaded) {
            ROVA_LOG_E(TAG, "No .text section found");
            status = NimbalApplicationLoadStatusUnspecifiedError;
        } else {
            elf->entry = elf->loaded[text].address + static_cast<uintptr_t>(elf->header.entry);
        }
    }
    // Protection comes after relocation, since patching writes into the code pages.
    if(status == NimbalApplicationLoadStatusSuccess && elf->image_kind == ImageKind::Code &&
       !rova_hal_memory_exec_protect(elf->image, elf->code_size)) {
        ROVA_LOG_E(TAG, "Code memory refused");
        status = NimbalApplicationLoadStatusUnspecifiedError;
    }

    // Runs on success and on failure alike, so a second call is stopped by the check at the top of
    // this function.
    drop_loading_state(elf);
    size_t total_size = 0;
    for(uint32_t i = 1; i < elf->section_count; i++) {
        if(elf->loaded[i].loaded) total_size += static_cast<size_t>(elf->sections[i].size);
    }
    ROVA_LOG_I(TAG, "Total size of loaded sections: %zu", total_size);
    close_source(elf);
    elf->mapped = status == NimbalApplicationLoadStatusSuccess;
    return status;
}

uintptr_t elf_file_get_entry_point(ELFFile* elf) {
    return elf->entry;
}

bool elf_file_is_init_complete(ELFFile* elf) {
    // True from the start of elf_file_call_init until the fini functions have returned.
    return elf->init_array_called;
}

void elf_file_call_init(ELFFile* elf) {
    // A fixed-base image holds addresses meant for another place, so calling its functions here is
    // ruled out.
    rova_check(elf->mapped && !elf->fixed_base, "Package is not mapped to run");
    rova_check(!elf->init_array_called, "Init array already called");
    elf->init_array_called = true;
    elf->fini_array_called = false;
    call_array(elf, elf->preinit_array, false);
    call_array(elf, elf->init_array, false);
}

void elf_file_call_fini(ELFFile* elf) {
    // Clearing the init flag below also permits another elf_file_call_init on the same image.
    rova_check(elf->init_array_called);
    call_array(elf, elf->fini_array, true);
    elf->fini_array_called = true;
    elf->init_array_called = false;
}

// The names and the debug link point into the ELFFile and are valid until it is freed; the entry
// array alone belongs to `info` and is released by elf_file_clear_debug_info. If that array cannot
// be allocated, the count is 0 and the rest is still filled in.
void elf_file_init_debug_info(ELFFile* elf, ELFDebugInfo* info) {
    info->entry = elf->entry;
    info->debug_link_info.debug_link = elf->debug_link;
    info->debug_link_info.debug_link_size = elf->debug_link_size;
    uint32_t count = 0;
    for(uint32_t i = 1; i < elf->section_count; i++) {
        if(elf->loaded[i].loaded && elf->sections[i].size) count++;
    }
    info->mmap_entries = count ? static_cast<ELFMemoryMapEntry*>(checked_calloc(count, sizeof(ELFMemoryMapEntry))) : nullptr;
    info->mmap_entry_count = info->mmap_entries ? count : 0;
    uint32_t n = 0;
    for(uint32_t i = 1; i < elf->section_count && n < info->mmap_entry_count; i++) {
        if(!elf->loaded[i].loaded || !elf->sections[i].size) continue;
        info->mmap_entries[n].name = section_name(elf, i);
        info->mmap_entries[n].address = elf->loaded[i].address;
        n++;
    }
}

void elf_file_clear_debug_info(ELFDebugInfo* info) {
    rova_free(info->mmap_entries);
    memset(info, 0, sizeof(*info));
}

void elf_file_free(ELFFile* elf) {
    if(!elf) return;
    // Must happen before the image is released, because the fini functions are code inside it.
    if(elf->init_array_called && !elf->fini_array_called) {
        ROVA_LOG_W(TAG, "Init array was called, but fini array wasn't");
        elf_file_call_fini(elf);
    }
    drop_loading_state(elf);
    if(elf->loaded) {
        for(uint32_t i = 0; i < elf->section_count; i++) rova_free(elf->loaded[i].fast);
        rova_free(elf->loaded);
    }
    if(elf->image_kind == ImageKind::Code) rova_hal_memory_exec_free(elf->image, elf->image_size);
    if(elf->image_kind == ImageKind::Heap) aligned_free(elf->image);
    rova_free(elf->stubs);
    rova_free(elf->debug_link);
    rova_free(elf->sections);
    rova_free(elf->section_names);
    close_source(elf);
    rova_free(elf);
}

const uint8_t* elf_file_get_section_data(ELFFile* elf, const char* name, size_t* size, uintptr_t* address) {
    if(!elf->loaded) return nullptr;
    const int32_t index = find_section(elf, name);
    // The returned bytes belong to the image and last until elf_file_free; the address is the one
    // the package uses and differs from the pointer at a fixed base.
    if(index < 0 || !elf->loaded[index].loaded) return nullptr;
    *size = static_cast<size_t>(elf->sections[index].size);
    *address = elf->loaded[index].address;
    return elf->loaded[index].data;
}

size_t elf_file_get_stub_count(ELFFile* elf) {
    return elf->stub_count;
}

bool elf_file_get_stub(ELFFile* elf, size_t index, uintptr_t* target, uintptr_t* address) {
    if(index >= elf->stub_count) return false;
    *target = elf->stubs[index].target;
    *address = elf->stubs[index].address;
    return true;
}

void elf_file_get_image(ELFFile* elf, const uint8_t** data, size_t* size, uintptr_t* address) {
    *data = elf->image;
    *size = elf->image_size;
    *address = elf->fixed_base ? elf->base : reinterpret_cast<uintptr_t>(elf->image);
}

} // extern "C"
