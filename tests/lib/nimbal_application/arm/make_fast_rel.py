#!/usr/bin/env python3
"""Turns the ".rel" tables of an ARM object into ".fast.rel" sections, the
way a package build tool would, and drops the originals:

    make_fast_rel.py OBJCOPY IN OUT [VERSION]

Record: type (bit 7 set: the target is a section of the package), key
(djb2 hash of the symbol name, or the section index), for sections the value
added to its address, then the count of 24-bit offsets and the offsets.
"""

import os
import struct
import subprocess
import sys
import tempfile


def djb2(name):
    h = 5381
    for c in name.encode():
        h = (h * 33 + c) & 0xFFFFFFFF
    return h


def section_names(path):
    with open(path, "rb") as f:
        elf = f.read()
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", elf, shoff + i * shentsize) for i in range(shnum)]
    strings = sections[shstrndx][4]
    return [elf[strings + s[0]:elf.index(b"\0", strings + s[0])].decode() for s in sections]


def main():
    objcopy, src, dst = sys.argv[1:4]
    version = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    with open(src, "rb") as f:
        elf = f.read()
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", elf, shoff + i * shentsize) for i in range(shnum)]

    def cstr(off):
        return elf[off:elf.index(b"\0", off)].decode()

    names = [cstr(sections[shstrndx][4] + s[0]) for s in sections]
    symtab = next(s for s in sections if s[1] == 2)
    strtab_off = sections[symtab[6]][4]
    symbols = [struct.unpack_from("<IIIBBH", elf, symtab[4] + i * 16) for i in range(symtab[5] // 16)]

    added = []
    with tempfile.TemporaryDirectory() as tmp:
        # Dropping the tables renumbers the sections after them: records name the new indices.
        stripped = os.path.join(tmp, "stripped.o")
        targets = [names[s[7]] for s in sections if s[1] == 9 and sections[s[7]][2] & 2]
        subprocess.run([objcopy] + ["--remove-relocations=" + t for t in targets] + [src, stripped], check=True)
        new_index = {name: i for i, name in enumerate(section_names(stripped))}
        for s in sections:
            if s[1] != 9 or not (sections[s[7]][2] & 2):  # REL tables of loaded sections
                continue
            records = {}
            for k in range(s[5] // 8):
                offset, info = struct.unpack_from("<II", elf, s[4] + k * 8)
                name, value, _, _, _, shndx = symbols[info >> 8]
                kind = info & 0xFF
                if shndx == 0:
                    key = (kind, djb2(cstr(strtab_off + name)), None)
                else:
                    key = (kind | 0x80, new_index[names[shndx]], value)
                records.setdefault(key, []).append(offset)
            out = struct.pack("<BI", version, len(records))
            for (kind, key, value), offsets in records.items():
                out += struct.pack("<BI", kind, key)
                if value is not None:
                    out += struct.pack("<I", value)
                out += struct.pack("<I", len(offsets)) + b"".join(struct.pack("<I", o)[:3] for o in offsets)
            target = names[s[7]]
            path = os.path.join(tmp, "fast" + target)
            with open(path, "wb") as f:
                f.write(out)
            added += ["--add-section", ".fast.rel" + target + "=" + path]
        subprocess.run([objcopy] + added + [stripped, dst], check=True)


if __name__ == "__main__":
    main()
