/**
 * ARM (Thumb-2) relocations of 32-bit packages. On the host this backend
 * lays packages out at a fixed target base for verification; it never runs them.
 */
#include <cstring>

#include "lib/nimbal_application/elf/elf_backend_i.h"

namespace {

enum : uint32_t {
    R_ARM_ABS32 = 2,
    R_ARM_REL32 = 3,
    R_ARM_THM_CALL = 10,
    R_ARM_CALL = 28,
    R_ARM_THM_JUMP24 = 30,
    R_ARM_TARGET1 = 38,
    R_ARM_THM_MOVW_ABS_NC = 47,
    R_ARM_THM_MOVT_ABS = 48,
};

/* LDR.W IP, [PC, #2]; BX IP; then the target address. */
constexpr uint8_t kTrampoline[] = {0xDF, 0xF8, 0x02, 0xC0, 0x60, 0x47, 0, 0, 0, 0};
// The load takes PC as its own address plus 4, rounded down to a word, then adds 2. That gives
// byte 6 only if the trampoline starts on a word boundary.
constexpr size_t kTrampolineAddressAt = 6;
// A 25-bit signed offset spans 16 MiB each way. Bit 0 is not encoded, so the furthest forward step
// is really 0xFFFFFE.
constexpr int32_t kBranchMax = 0xFFFFFF;
constexpr int32_t kBranchMin = -0x1000000;

uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void write16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t read32(const uint8_t* p) {
    return static_cast<uint32_t>(read16(p)) | (static_cast<uint32_t>(read16(p + 2)) << 16);
}
void write32(uint8_t* p, uint32_t v) {
    write16(p, static_cast<uint16_t>(v));
    write16(p + 2, static_cast<uint16_t>(v >> 16));
}

/* The 25-bit signed offset of a 32-bit Thumb-2 B.W/BL/BLX (S:I1:I2:imm10:imm11:0). */
int32_t branch_decode(uint16_t hi, uint16_t lo) {
    // J1 and J2 are stored mixed with the sign bit and have to be undone first. The common
    // unresolved BL, F7FF FFFE, has S, J1 and J2 set, so I1 and I2 are 1 and the value is
    // 0x1FFFFFC, which sign-extends to -4.
    const uint32_t s = (hi >> 10) & 1;
    const uint32_t j1 = (lo >> 13) & 1;
    const uint32_t j2 = (lo >> 11) & 1;
    const uint32_t i1 = !(j1 ^ s);
    const uint32_t i2 = !(j2 ^ s);
    const uint32_t value = (s << 24) | (i1 << 23) | (i2 << 22) | ((hi & 0x3FFU) << 12) | ((lo & 0x7FFU) << 1);
    // Moving bit 24 up to bit 31 and back down copies the sign into the upper bits.
    return static_cast<int32_t>(value << 7) >> 7;
}

void branch_encode(uint8_t* p, int32_t offset) {
    const uint32_t v = static_cast<uint32_t>(offset);
    const uint32_t s = (v >> 24) & 1;
    const uint32_t i1 = (v >> 23) & 1;
    const uint32_t i2 = (v >> 22) & 1;
    const uint32_t j1 = (!i1) ^ s;
    const uint32_t j2 = (!i2) ^ s;
    // The masks keep only opcode bits. Bit 12 of the second halfword, which tells BL from BLX, is
    // among them, so a change made to it before this call survives.
    const uint16_t hi = static_cast<uint16_t>((read16(p) & 0xF800U) | (s << 10) | ((v >> 12) & 0x3FFU));
    const uint16_t lo = static_cast<uint16_t>((read16(p + 2) & 0xD000U) | (j1 << 13) | (j2 << 11) | ((v >> 1) & 0x7FFU));
    write16(p, hi);
    write16(p + 2, lo);
}

// Patches a branch to reach target, whose bit 0 set means Thumb code. The addend, usually -4,
// makes up for PC reading 4 ahead: a BL at 0x8000 to 0x9001 gets 0xFFD, encoded as 0xFFC, and
// 0x8004 + 0xFFC is 0x9000.
ElfRelocResult relocate_branch(ELFFile* elf, const ElfPlace* place, uint32_t type, uint32_t target) {
    uint8_t* p = place->data;
    const uint32_t where = static_cast<uint32_t>(place->address);
    const int32_t addend = branch_decode(read16(p), read16(p + 2));
    // The sum is done unsigned because addresses may wrap, which would be undefined in signed
    // arithmetic.
    int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(addend) + target - where);
    const bool arm_target = !(target & 1);
    const bool out_of_range = offset > kBranchMax || offset < kBranchMin;
    // An odd target needs a trampoline only when it is too far. An even one needs a switch to ARM
    // state, which only a call can make by turning into BLX, and only to a word-aligned address; a
    // jump or a halfword-aligned target goes through the trampoline's BX.
    const bool needs_trampoline = arm_target ? ((target & 2) || type != R_ARM_THM_CALL) : out_of_range;
    if(needs_trampoline) {
        uintptr_t trampoline = 0;
        if(!elf_backend_stub(elf, target, kTrampoline, sizeof(kTrampoline), kTrampolineAddressAt, &trampoline)) {
            return ElfRelocResultNoMemory;
        }
        // The trampoline is Thumb code: the branch stays a BL/B.W.
        offset = static_cast<int32_t>(static_cast<uint32_t>(addend) + static_cast<uint32_t>(trampoline) - where);
        // The trampoline lies at an address of its own, so its distance needs a check too.
        if(offset > kBranchMax || offset < kBranchMin) return ElfRelocResultOutOfRange;
    } else if(arm_target) {
        // BL to ARM code becomes BLX, whose target is word-aligned.
        offset = static_cast<int32_t>((static_cast<uint32_t>(offset) + 3U) & ~3U);
        write16(p + 2, static_cast<uint16_t>(read16(p + 2) & ~(1U << 12)));
    }
    branch_encode(p, offset);
    return ElfRelocResultOk;
}

/* MOVW/MOVT T3 immediate: imm4:i:imm3:imm8. */
uint16_t movw_decode(uint16_t hi, uint16_t lo) {
    // For 0x1234 the parts are imm4 = 1, i = 0, imm3 = 2 and imm8 = 0x34.
    return static_cast<uint16_t>(((hi & 0xFU) << 12) | (((hi >> 10) & 1U) << 11) | (((lo >> 12) & 7U) << 8) | (lo & 0xFFU));
}

void movw_encode(uint8_t* p, uint16_t value) {
    // The bits kept by the two masks are the opcode and, in the second halfword, the destination
    // register.
    const uint16_t hi = static_cast<uint16_t>((read16(p) & 0xFBF0U) | ((value >> 12) & 0xFU) | (((value >> 11) & 1U) << 10));
    const uint16_t lo = static_cast<uint16_t>((read16(p + 2) & 0x8F00U) | (((value >> 8) & 7U) << 12) | (value & 0xFFU));
    write16(p, hi);
    write16(p + 2, lo);
}

// Number of bytes patched at the place, or 0 for a type that arm_apply refuses. Keep the two
// switches in step when adding a type.
size_t arm_place_width(uint32_t type) {
    switch(type) {
    case R_ARM_ABS32:
    case R_ARM_TARGET1:
    case R_ARM_REL32:
    case R_ARM_THM_CALL:
    case R_ARM_CALL:
    case R_ARM_THM_JUMP24:
    case R_ARM_THM_MOVW_ABS_NC:
    case R_ARM_THM_MOVT_ABS:
        return 4;
    default:
        return 0;
    }
}

bool arm_is_branch(uint32_t type) {
    return type == R_ARM_THM_CALL || type == R_ARM_CALL || type == R_ARM_THM_JUMP24;
}

// arm_apply cuts targets and places down to 32 bits, so a higher address would silently lose its
// top half.
bool arm_address_fits(uintptr_t address) {
    return address <= UINT32_MAX;
}

// The addend is read from the place itself and input->addend is ignored. Patching overwrites it,
// so each relocation may be applied only once to freshly copied section data.
ElfRelocResult arm_apply(ELFFile* elf, const ElfPlace* place, const ElfRelocInput* input) {
    uint8_t* p = place->data;
    const uint32_t s = static_cast<uint32_t>(input->target);
    switch(input->type) {
    case R_ARM_ABS32:
    case R_ARM_TARGET1:
        write32(p, read32(p) + s);
        return ElfRelocResultOk;
    case R_ARM_REL32:
        write32(p, read32(p) + s - static_cast<uint32_t>(place->address));
        return ElfRelocResultOk;
    case R_ARM_THM_CALL:
    case R_ARM_CALL:
    case R_ARM_THM_JUMP24:
        return relocate_branch(elf, place, input->type, s);
    case R_ARM_THM_MOVW_ABS_NC:
    case R_ARM_THM_MOVT_ABS: {
        // The addend is the instruction's own immediate, signed as the linker reads it.
        const int32_t addend = static_cast<int16_t>(movw_decode(read16(p), read16(p + 2)));
        const uint32_t value = s + static_cast<uint32_t>(addend);
        // The halves are taken after the addition so that a carry reaches MOVT: 0x2000FFFF + 1
        // gives 0x0000 for MOVW and 0x2001 for MOVT.
        movw_encode(p, static_cast<uint16_t>(input->type == R_ARM_THM_MOVW_ABS_NC ? value : value >> 16));
        return ElfRelocResultOk;
    }
    default:
        return ElfRelocResultUnsupported;
    }
}

} // namespace

// The functions above are local to this source, so the loader reaches them only through this
// table.
extern "C" const ElfBackend elf_backend_arm = {
    arm_place_width, arm_is_branch, arm_address_fits, arm_apply, 12, 4, false, false, false,
};
