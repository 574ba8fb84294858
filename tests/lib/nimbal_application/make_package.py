#!/usr/bin/env python3
"""Wraps a relocatable object as a test package: a ".napmeta" manifest, an
optional ".napassets" bundle, and the entry symbol's offset in .text as the
ELF entry.

    make_package.py OBJ OUT --entry SYM [--name N] [--stack N] [--api 88.2]
        [--target 18] [--manifest-size 85] [--signature S]
        [--asset-dir D]... [--asset NAME=FILE]...
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import sdk  # noqa: E402

MANIFEST_SIZE = 85


def manifest(args):
    api = tuple(int(x) for x in args.api.split("."))
    icon = bytes(range(0xA0, 0xC0))
    data = sdk.manifest_layout(args.name.encode()[:31], args.stack, args.app_version, icon, api, args.target)
    assert len(data) == MANIFEST_SIZE
    if args.manifest_size <= MANIFEST_SIZE:
        return data[: args.manifest_size]
    return data + bytes(args.manifest_size - MANIFEST_SIZE)


def assets(args):
    files = []
    for entry in args.asset:
        name, path = entry.split("=", 1)
        with open(path, "rb") as f:
            files.append((name, f.read()))
    # Tests name the signature: the loader only compares it.
    return sdk.bundle_layout(args.asset_dir, files, args.signature.encode())


def entry_offset(path, symbol):
    """The entry symbol's value; it must lie in ".text"."""
    with open(path, "rb") as f:
        elf = f.read()
    if elf[4] != 2:
        sys.exit("only ELF64 objects")
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
    strtab_off = sections[shstrndx][4]

    def name_at(table_off, off):
        end = elf.index(b"\0", table_off + off)
        return elf[table_off + off:end].decode()

    names = [name_at(strtab_off, s[0]) for s in sections]
    symtab = next(s for s in sections if s[1] == 2)
    symstr_off = sections[symtab[6]][4]
    for i in range(symtab[5] // 24):
        st_name, st_info, st_other, st_shndx, st_value, st_size = struct.unpack_from("<IBBHQQ", elf, symtab[4] + i * 24)
        if st_name and name_at(symstr_off, st_name) == symbol:
            if names[st_shndx] != ".text":
                sys.exit(f"{symbol} is in {names[st_shndx]}, not .text")
            return st_value
    sys.exit(f"{symbol} not found")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("obj")
    p.add_argument("out")
    p.add_argument("--entry", required=True)
    p.add_argument("--name", default="Test")
    p.add_argument("--stack", type=int, default=2048)
    p.add_argument("--api", default="88.2")
    p.add_argument("--target", type=int, default=18)
    p.add_argument("--app-version", type=int, default=1)
    p.add_argument("--manifest-size", type=int, default=85)
    p.add_argument("--signature", default="")
    p.add_argument("--asset-dir", action="append", default=[])
    p.add_argument("--asset", action="append", default=[])
    p.add_argument("--objcopy", default="objcopy")
    args = p.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        meta = os.path.join(tmp, "meta.bin")
        with open(meta, "wb") as f:
            f.write(manifest(args))
        command = [args.objcopy, "--add-section", ".napmeta=" + meta]
        if args.asset or args.asset_dir or args.signature:
            bundle = os.path.join(tmp, "assets.bin")
            with open(bundle, "wb") as f:
                f.write(assets(args))
            command += ["--add-section", ".napassets=" + bundle]
        subprocess.run(command + [args.obj, args.out], check=True)
    offset = entry_offset(args.out, args.entry)
    with open(args.out, "r+b") as f:
        f.seek(0x18)
        f.write(struct.pack("<Q", offset))


if __name__ == "__main__":
    main()
