/**
 * x86-64 relocations of host packages (gcc -fPIC objects combined with
 * ld -r). Firmware symbols may lie beyond the ±2 GiB a 32-bit displacement
 * reaches, so calls go through a stub and data through a GOT entry, both
 * in the package image.
 */
#include <climits>
#include <cstring>

#include "lib/nimbal_application/elf/elf_backend_i.h"

namespace {

enum : uint32_t {
    R_X86_64_NONE = 0,
    R_X86_64_64 = 1,
    R_X86_64_PC32 = 2,
    R_X86_64_PLT32 = 4,
    R_X86_64_GOTPCREL = 9,
    R_X86_64_32 = 10,
    R_X86_64_32S = 11,
    R_X86_64_PC64 = 24,
    R_X86_64_GOTOFF64 = 25,
    R_X86_64_GOTPC32 = 26,
    R_X86_64_GOTPCRELX = 41,
    R_X86_64_REX_GOTPCRELX = 42,
};

/* jmp *0(%rip); then the 8-byte target. */
constexpr uint8_t kStub[] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
// The jump is 6 bytes long and its zero displacement counts from its own end, so the target has to
// follow directly.
constexpr size_t kStubAddressAt = 6;

void put32(uint8_t* p, uint32_t v) {
    // memcpy is used because a patched place need not be aligned for its width.
    memcpy(p, &v, sizeof(v));
}
void put64(uint8_t* p, uint64_t v) {
    memcpy(p, &v, sizeof(v));
}

// Out-of-range values are reported before anything is written, so the place keeps its old bytes.
ElfRelocResult put_signed32(uint8_t* p, int64_t v) {
    if(v < INT32_MIN || v > INT32_MAX) return ElfRelocResultOutOfRange;
    put32(p, static_cast<uint32_t>(static_cast<int32_t>(v)));
    return ElfRelocResultOk;
}

// Subtracting unsigned wraps without undefined behaviour, and the cast then gives a signed
// distance: 0x1000 - 0x3000 is -0x2000.
int64_t difference(uint64_t a, uint64_t b) {
    return static_cast<int64_t>(a - b);
}

// R_X86_64_NONE patches nothing and so shares width 0 with unknown types. Only x86_apply tells
// them apart: it accepts the first and refuses the others.
size_t x86_place_width(uint32_t type) {
    switch(type) {
    case R_X86_64_NONE:
        return 0;
    case R_X86_64_64:
    case R_X86_64_PC64:
    case R_X86_64_GOTOFF64:
        return 8;
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
    case R_X86_64_GOTPCREL:
    case R_X86_64_32:
    case R_X86_64_32S:
    case R_X86_64_GOTPC32:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX:
        return 4;
    default:
        return 0;
    }
}

// R_X86_64_PC32 is left out because it may refer to data, which cannot be reached through a jump
// stub.
bool x86_is_branch(uint32_t type) {
    return type == R_X86_64_PLT32;
}

bool x86_address_fits(uintptr_t) {
    return true;
}

// The addend comes from the relocation record and the place's old bytes are never read, unlike in
// the ARM backend.
ElfRelocResult x86_apply(ELFFile* elf, const ElfPlace* place, const ElfRelocInput* input) {
    uint8_t* p = place->data;
    const uint64_t s = input->target;
    const uint64_t where = place->address;
    const int64_t a = input->addend;
    switch(input->type) {
    case R_X86_64_NONE:
        return ElfRelocResultOk;
    case R_X86_64_64:
        put64(p, s + static_cast<uint64_t>(a));
        return ElfRelocResultOk;
    case R_X86_64_PC64:
        put64(p, s + static_cast<uint64_t>(a) - where);
        return ElfRelocResultOk;
    case R_X86_64_PC32:
        return put_signed32(p, difference(s + static_cast<uint64_t>(a), where));
    case R_X86_64_PLT32: {
        const int64_t direct = difference(s + static_cast<uint64_t>(a), where);
        // A target within reach is called directly. With the place at 0x1000, the target at 0x2000
        // and addend -4 the displacement is 0xFFC, which the CPU adds to 0x1004.
        if(direct >= INT32_MIN && direct <= INT32_MAX) return put_signed32(p, direct);
        uintptr_t stub = 0;
        if(!elf_backend_stub(elf, static_cast<uintptr_t>(s), kStub, sizeof(kStub), kStubAddressAt, &stub)) {
            return ElfRelocResultNoMemory;
        }
        // The addend is applied again for the stub, since the CPU still counts from the end of the
        // displacement.
        return put_signed32(p, difference(stub + static_cast<uint64_t>(a), where));
    }
    case R_X86_64_GOTPCREL:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX: {
        uintptr_t entry = 0;
        // The instruction loads the symbol's address from the GOT entry, so the displacement leads
        // to the entry and not to the symbol. The relaxable forms are handled the same way, with
        // the instruction left as it is.
        if(!elf_backend_got_entry(elf, input->symbol, static_cast<uintptr_t>(s), &entry)) return ElfRelocResultNoMemory;
        return put_signed32(p, difference(entry + static_cast<uint64_t>(a), where));
    }
    case R_X86_64_32: {
        const uint64_t v = s + static_cast<uint64_t>(a);
        // This form is zero-extended by the CPU and the 32S form sign-extended, so
        // 0xFFFFFFFF80000000 fails here but fits there.
        if(v > UINT32_MAX) return ElfRelocResultOutOfRange;
        put32(p, static_cast<uint32_t>(v));
        return ElfRelocResultOk;
    }
    case R_X86_64_32S:
        return put_signed32(p, static_cast<int64_t>(s + static_cast<uint64_t>(a)));
    case R_X86_64_GOTOFF64:
        // Code adds this offset to the GOT base it gets through R_X86_64_GOTPC32, so both cases
        // must use the same base.
        put64(p, s + static_cast<uint64_t>(a) - elf_backend_got_base(elf));
        return ElfRelocResultOk;
    case R_X86_64_GOTPC32:
        return put_signed32(p, difference(elf_backend_got_base(elf) + static_cast<uint64_t>(a), where));
    default:
        return ElfRelocResultUnsupported;
    }
}

} // namespace

extern "C" const ElfBackend elf_backend_x86_64 = {
    x86_place_width, x86_is_branch, x86_address_fits, x86_apply, 16, 8, true, true, true,
};
