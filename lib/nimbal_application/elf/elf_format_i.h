/**
 * The parts of the ELF object format the package loader reads, for both
 * classes, decoded byte by byte into one class-neutral form. Internal.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace elf {

constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kDataLsb = 1;
constexpr uint8_t kVersionCurrent = 1;
constexpr uint16_t kTypeRel = 1;
constexpr uint16_t kMachineArm = 40;
constexpr uint16_t kMachineX86_64 = 62;

constexpr uint32_t kShtNull = 0;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtStrtab = 3;
constexpr uint32_t kShtRela = 4;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShtRel = 9;
constexpr uint32_t kShtInitArray = 14;
constexpr uint32_t kShtFiniArray = 15;
constexpr uint32_t kShtPreinitArray = 16;

constexpr uint64_t kShfWrite = 0x1;
constexpr uint64_t kShfAlloc = 0x2;
constexpr uint64_t kShfExecinstr = 0x4;
constexpr uint64_t kShfInfoLink = 0x40;

// Symbols with index 0 are undefined, and indexes from kShnLoReserve up are not section numbers.
// kShnAbs and kShnCommon lie in that range, so test for them before using an index on the section
// table.
constexpr uint16_t kShnUndef = 0;
constexpr uint16_t kShnLoReserve = 0xFF00;
constexpr uint16_t kShnAbs = 0xFFF1;
constexpr uint16_t kShnCommon = 0xFFF2;

// File offsets and addresses are widened to 64 bits whatever the class. The fields are raw values
// from the file: decoding checks none of them.
struct Header {
    uint8_t elf_class;
    uint16_t type;
    uint16_t machine;
    uint64_t entry;
    uint64_t shoff;
    uint16_t shentsize;
    uint16_t shnum;
    uint16_t shstrndx;
};

struct Section {
    uint32_t name;
    uint32_t type;
    uint64_t flags;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
    uint32_t info;
    uint64_t addralign;
    uint64_t entsize;
};

// The symbol's size in the file is not decoded, so nothing using this form can tell how many bytes
// a symbol covers.
struct Symbol {
    uint32_t name;
    uint8_t info;
    uint16_t shndx;
    uint64_t value;
};

// For REL tables addend stays 0 here, and the backend has to read the real one from the bytes it
// patches.
struct Reloc {
    uint64_t offset;
    uint32_t type;
    uint32_t symbol;
    int64_t addend; // RELA only; REL keeps it in the place
};

/* Sizes of one class's records. */
struct Layout {
    uint8_t elf_class;
    size_t header_size;
    size_t section_size;
    size_t symbol_size;
    size_t rel_size;
    size_t rela_size;
};

// RELA records are REL records plus one addend word: 8 + 4 = 12 bytes for 32-bit, 16 + 8 = 24 for
// 64-bit.
constexpr Layout kLayout32 = {kClass32, 52, 40, 16, 8, 12};
constexpr Layout kLayout64 = {kClass64, 64, 64, 24, 16, 24};

// Assembling the value from single bytes lets p be unaligned and gives the same result on a host
// of either byte order.
inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

/* `p` holds a whole header of the layout named by p[4]. */
inline Header decode_header(const uint8_t* p) {
    Header h{};
    h.elf_class = p[4];
    h.type = le16(p + 16);
    h.machine = le16(p + 18);
    // Any class other than kClass32 is read as 64-bit, up to byte 63, so the class byte must be
    // checked before its fields are relied on.
    if(h.elf_class == kClass32) {
        h.entry = le32(p + 24);
        h.shoff = le32(p + 32);
        h.shentsize = le16(p + 46);
        h.shnum = le16(p + 48);
        h.shstrndx = le16(p + 50);
    } else {
        h.entry = le64(p + 24);
        h.shoff = le64(p + 40);
        h.shentsize = le16(p + 58);
        h.shnum = le16(p + 60);
        h.shstrndx = le16(p + 62);
    }
    return h;
}

// Reads up to l.section_size bytes at p without a bounds check, so the caller makes sure the whole
// record is there. The section's own address field is skipped.
inline Section decode_section(const Layout& l, const uint8_t* p) {
    Section s{};
    s.name = le32(p);
    s.type = le32(p + 4);
    if(l.elf_class == kClass32) {
        s.flags = le32(p + 8);
        s.offset = le32(p + 16);
        s.size = le32(p + 20);
        s.link = le32(p + 24);
        s.info = le32(p + 28);
        s.addralign = le32(p + 32);
        s.entsize = le32(p + 36);
    } else {
        s.flags = le64(p + 8);
        s.offset = le64(p + 24);
        s.size = le64(p + 32);
        s.link = le32(p + 40);
        s.info = le32(p + 44);
        s.addralign = le64(p + 48);
        s.entsize = le64(p + 56);
    }
    return s;
}

inline Symbol decode_symbol(const Layout& l, const uint8_t* p) {
    Symbol s{};
    s.name = le32(p);
    // The two classes order their fields differently: value comes before info in 32-bit records
    // and after shndx in 64-bit ones.
    if(l.elf_class == kClass32) {
        s.value = le32(p + 4);
        s.info = p[12];
        s.shndx = le16(p + 14);
    } else {
        s.info = p[4];
        s.shndx = le16(p + 6);
        s.value = le64(p + 8);
    }
    return s;
}

inline Reloc decode_reloc(const Layout& l, const uint8_t* p, bool with_addend) {
    Reloc r{};
    if(l.elf_class == kClass32) {
        r.offset = le32(p);
        const uint32_t info = le32(p + 4);
        // The 32-bit info word holds a 24-bit symbol index above an 8-bit type: 0x00000502 is
        // symbol 5, type 2. The 64-bit word gives each half 32 bits.
        r.symbol = info >> 8;
        r.type = info & 0xFF;
        // Going through int32_t extends the sign, so 0xFFFFFFFC becomes -4 and not 4294967292.
        if(with_addend) r.addend = static_cast<int32_t>(le32(p + 8));
    } else {
        r.offset = le64(p);
        const uint64_t info = le64(p + 8);
        r.symbol = static_cast<uint32_t>(info >> 32);
        r.type = static_cast<uint32_t>(info);
        if(with_addend) r.addend = static_cast<int64_t>(le64(p + 16));
    }
    return r;
}

} // namespace elf
