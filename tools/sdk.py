#!/usr/bin/env python3
"""The host SDK: builds application packages (.nap) and plug-ins (.nal) from
C and C++ sources against the firmware's public headers, and installs them on
the simulator's card.

    tools/sdk.py build DIR [-o OUTDIR] [--root SRC] [--api-symbols LIST]
    tools/sdk.py install FILE|DIR [--card DIR] [--to CARD_FOLDER]

DIR holds "package.txt" ("key: value" lines, "#" comments):
    name:    display name (at most 31 bytes)
    entry:   the entry function: int32_t f(void* args) for an application,
             const NimbalAppPluginDescriptor* f(void) for a plug-in
    sources: C (.c) and C++ (.cpp) files, separated by spaces
    stack:   thread stack in bytes; 0 (the default for kind plugin) makes a plug-in
    kind:    app (default) or plugin
    version: the package's own version number (default 1)
    file:    output file name without extension (default: the folder's name)
    icon:    a 10x10 text picture, "#" for a set pixel (optional)
    assets:  a folder unpacked to /ext/apps_assets/<file> on first start (optional)
    install: the card folder `install` copies it to (default /ext/apps or
             /ext/apps_data/cli/plugins for plug-ins)

Each source is compiled position-independent without stack protector,
exceptions or unwind tables (C++ also without RTTI), the objects are combined
with `ld -r`, the C library's stdio names that the firmware wraps are renamed
to the firmware's, and the manifest goes into the ".napmeta" section.
"""

import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

MANIFEST_MAGIC = 0x52474448
MANIFEST_VERSION = 1
API_MAJOR, API_MINOR = 88, 2
HARDWARE_TARGET = 18
NAME_SIZE = 32
ICON_SIZE = 32
ICON_SIDE = 10
ASSETS_MAGIC = 0x4F4C5A44
ASSETS_VERSION = 1

COMMON_FLAGS = ["-c", "-fPIC", "-fno-stack-protector", "-fno-exceptions", "-fno-asynchronous-unwind-tables",
                "-fno-common", "-O2", "-Wall", "-Werror"]
CXX_FLAGS = ["-fno-rtti", "-std=c++20"]
C_FLAGS = ["-std=gnu11"]

# The firmware exports the stdio family under its wrapped names.
WRAPPED = ["printf", "puts", "putchar", "vsnprintf", "fflush", "fgetc", "fgets", "getc", "getchar", "putc",
           "strtod", "ungetc"]

# `ld -r` keeps gcc's .text.unlikely and friends apart; one section per kind
# keeps the entry offset inside .text and the package small.
LINKER_SCRIPT = """\
SECTIONS {
  .text 0 : { *(.text .text.*) }
  .rodata 0 : { *(.rodata .rodata.*) }
  .data.rel.ro 0 : { *(.data.rel.ro .data.rel.ro.*) }
  .data 0 : { *(.data .data.*) }
  .bss 0 : { *(.bss .bss.*) }
}
"""


class SdkError(Exception):
    pass


def read_package(folder):
    path = os.path.join(folder, "package.txt")
    if not os.path.isfile(path):
        raise SdkError(f"{folder}: no package.txt")
    fields = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            key, sep, value = line.partition(":")
            if not sep or not key.strip():
                raise SdkError(f"{path}:{number}: expected 'key: value'")
            fields[key.strip()] = value.strip()
    known = {"name", "entry", "sources", "stack", "kind", "version", "file", "icon", "assets", "install"}
    unknown = sorted(set(fields) - known)
    if unknown:
        raise SdkError(f"{path}: unknown keys: {', '.join(unknown)}")
    for key in ("name", "entry", "sources"):
        if not fields.get(key):
            raise SdkError(f"{path}: '{key}' is missing")
    kind = fields.get("kind", "app")
    if kind not in ("app", "plugin"):
        raise SdkError(f"{path}: kind must be app or plugin")
    fields["kind"] = kind
    try:
        fields["stack"] = int(fields.get("stack", "0" if kind == "plugin" else "2048"), 0)
        fields["version"] = int(fields.get("version", "1"), 0)
    except ValueError as e:
        raise SdkError(f"{path}: {e}") from None
    if not 0 <= fields["stack"] <= 0xFFFF:
        raise SdkError(f"{path}: stack must fit 16 bits")
    if (fields["stack"] == 0) != (kind == "plugin"):
        raise SdkError(f"{path}: a plug-in has stack 0, an application a stack")
    if not 0 <= fields["version"] <= 0xFFFFFFFF:
        raise SdkError(f"{path}: version must fit 32 bits")
    if len(fields["name"].encode()) >= NAME_SIZE:
        raise SdkError(f"{path}: name longer than {NAME_SIZE - 1} bytes")
    fields.setdefault("file", os.path.basename(os.path.abspath(folder)))
    return fields


def read_icon(path):
    """The 10x10 picture as a raw (uncompressed) frame blob of 32 bytes."""
    with open(path, encoding="utf-8") as f:
        rows = [line.rstrip("\n") for line in f if line.strip()]
    if len(rows) != ICON_SIDE or any(len(r) > ICON_SIDE for r in rows):
        raise SdkError(f"{path}: the icon is {ICON_SIDE} lines of at most {ICON_SIDE} characters")
    blob = bytearray([0])  # not compressed
    for row in rows:
        bits = 0
        for x, ch in enumerate(row):
            if ch == "#":
                bits |= 1 << x  # bit 0 is the leftmost pixel
        blob += struct.pack("<H", bits)
    return bytes(blob).ljust(ICON_SIZE, b"\0")


def manifest_layout(name, stack, version, icon, api=(API_MAJOR, API_MINOR), target=HARDWARE_TARGET):
    """The manifest: header, NUL-padded name, icon flag and icon (`icon` None: none)."""
    major, minor = api
    return struct.pack("<IIHHHHI", MANIFEST_MAGIC, MANIFEST_VERSION, minor, major, target, stack, version) + \
        name.ljust(NAME_SIZE, b"\0") + bytes([1 if icon else 0]) + (icon or bytes(ICON_SIZE))


def manifest_bytes(pkg, icon):
    return manifest_layout(pkg["name"].encode(), pkg["stack"], pkg["version"], icon)


def bundle_layout(dirs, files, signature=None):
    """The bundle of `dirs` (names) and `files` ((name, bytes) pairs): header,
    signature (None: SHA-256 of the content), folders, files."""

    def item(data):
        return struct.pack("<I", len(data)) + data

    body = b"".join(item(d.encode() + b"\0") for d in dirs)
    body += b"".join(item(n.encode() + b"\0") + item(data) for n, data in files)
    if signature is None:
        signature = hashlib.sha256(body).digest()
    return struct.pack("<IIII", ASSETS_MAGIC, ASSETS_VERSION, len(dirs), len(files)) + item(signature) + body


def assets_bundle(folder):
    """The bundle: header, signature (SHA-256 of the content), folders, files."""
    dirs, files = [], []
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        rel = os.path.relpath(dirpath, folder)
        if rel != ".":
            dirs.append(rel.replace(os.sep, "/"))
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            with open(full, "rb") as f:
                files.append((os.path.relpath(full, folder).replace(os.sep, "/"), f.read()))
    return bundle_layout(dirs, files)


def run(cmd):
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise SdkError(f"{' '.join(cmd)}\n{done.stdout}{done.stderr}")
    return done.stdout


def undefined_symbols(obj):
    out = run(["nm", "--undefined-only", "--format=posix", obj])
    return sorted({line.split()[0] for line in out.splitlines() if line.strip()})


def exported_names(path, report=None):
    """The listed names, less those the build's table report says are absent."""
    names = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if words:
                names.add(words[0])
    if report and os.path.isfile(report):
        with open(report, encoding="utf-8") as f:
            names -= {line.split()[1] for line in f if line.startswith("absent ") and len(line.split()) == 2}
    return names


def write_depfile(path, target, dep_files, inputs):
    """One make rule for the package: the compilers' rules and the other inputs."""
    deps = list(inputs)
    for dep_file in dep_files:
        with open(dep_file) as f:
            text = f.read().replace("\\\n", " ")
        deps += text.split(":", 1)[1].split()
    with open(path, "w") as f:
        f.write(f"{target}: " + " ".join(sorted(set(deps))) + "\n")


def build(folder, outdir, root, api_symbols, cc="gcc", cxx="g++", quiet=False, depfile=None, api_report=None):
    pkg = read_package(folder)
    icon = read_icon(os.path.join(folder, pkg["icon"])) if pkg.get("icon") else None
    os.makedirs(outdir, exist_ok=True)
    extension = ".nal" if pkg["kind"] == "plugin" else ".nap"
    target = os.path.join(outdir, pkg["file"] + extension)
    with tempfile.TemporaryDirectory(prefix="nimbal-sdk-") as work:
        objects, dep_files = [], []
        for i, source in enumerate(pkg["sources"].split()):
            src = os.path.join(folder, source)
            if not os.path.isfile(src):
                raise SdkError(f"{folder}: no source {source}")
            is_cxx = source.endswith((".cpp", ".cc", ".cxx"))
            obj = os.path.join(work, f"{i}.o")
            flags = COMMON_FLAGS + (CXX_FLAGS if is_cxx else C_FLAGS)
            dep = os.path.join(work, f"{i}.d")
            run([cxx if is_cxx else cc, *flags, f"-I{root}", "-MD", "-MF", dep, src, "-o", obj])
            objects.append(obj)
            dep_files.append(dep)
        if depfile:
            inputs = [os.path.join(folder, "package.txt")]
            if pkg.get("icon"):
                inputs.append(os.path.join(folder, pkg["icon"]))
            if pkg.get("assets"):
                for dirpath, _, filenames in os.walk(os.path.join(folder, pkg["assets"])):
                    inputs += [os.path.join(dirpath, n) for n in filenames]
            write_depfile(depfile, target, dep_files, [os.path.abspath(p) for p in inputs])
        script = os.path.join(work, "package.ld")
        with open(script, "w") as f:
            f.write(LINKER_SCRIPT)
        combined = os.path.join(work, "package.o")
        run(["ld", "-r", "-T", script, "-e", pkg["entry"], *objects, "-o", combined])
        defined = run(["nm", "--defined-only", "--format=posix", combined]).split()
        if pkg["entry"] not in defined:
            raise SdkError(f"{folder}: the entry function {pkg['entry']} is not defined")

        renames = []
        for name in WRAPPED:
            renames += ["--redefine-sym", f"{name}=__wrap_{name}"]
        meta = os.path.join(work, "napmeta")
        with open(meta, "wb") as f:
            f.write(manifest_bytes(pkg, icon))
        sections = ["--add-section", f".napmeta={meta}", "--set-section-flags", ".napmeta=contents,readonly"]
        if pkg.get("assets"):
            bundle = os.path.join(work, "napassets")
            with open(bundle, "wb") as f:
                f.write(assets_bundle(os.path.join(folder, pkg["assets"])))
            sections += ["--add-section", f".napassets={bundle}", "--set-section-flags", ".napassets=contents,readonly"]
        run(["objcopy", *renames, *sections, "--remove-section", ".comment", "--remove-section", ".note.GNU-stack",
             combined, target + ".tmp"])
        os.replace(target + ".tmp", target)

    if api_symbols and os.path.isfile(api_symbols):
        # The GOT symbol is the loader's to provide, not the firmware's.
        missing = sorted(set(undefined_symbols(target)) - exported_names(api_symbols, api_report)
                         - {"_GLOBAL_OFFSET_TABLE_"})
        if missing and not quiet:
            print(f"warning: {target} imports names the firmware does not export: {', '.join(missing)}",
                  file=sys.stderr)
    return target, pkg


def default_install_folder(path):
    return "/ext/apps_data/cli/plugins" if path.endswith(".nal") else "/ext/apps"


def install(path, card, to):
    if not os.path.isfile(path):
        raise SdkError(f"{path}: no such file")
    if not path.endswith((".nap", ".nal")):
        raise SdkError(f"{path}: not a package (.nap) or plug-in (.nal)")
    folder = to or default_install_folder(path)
    parts = [p for p in folder.split("/") if p]
    if not folder.startswith("/") or not parts or parts[0] != "ext" or any(p in (".", "..") for p in parts):
        raise SdkError(f"{folder}: the card folder must be under /ext, without '.' or '..'")
    dest_dir = os.path.join(card, *parts[1:])
    os.makedirs(dest_dir, exist_ok=True)
    dest = os.path.join(dest_dir, os.path.basename(path))
    shutil.copyfile(path, dest + ".tmp")
    os.replace(dest + ".tmp", dest)
    return "/" + "/".join(parts + [os.path.basename(path)]), dest


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build", help="build the package in DIR")
    b.add_argument("dir")
    b.add_argument("-o", "--out", default=None, help="output folder (default DIR/build)")
    b.add_argument("--root", default=here, help="firmware source root with the public headers")
    b.add_argument("--api-symbols", default=os.path.join(here, "lib/nimbal_application/api_table/api_symbols.txt"))
    b.add_argument("--quiet", action="store_true", help="print neither the package's path nor warnings about names the firmware lacks")
    b.add_argument("--depfile", help="write the headers the package depends on as a make rule")
    b.add_argument("--api-report", default=os.path.join(here, "build/generated/api_table/api_table_report.txt"),
                   help="the table report of the firmware build: names listed but absent from it are missing too")
    i = sub.add_parser("install", help="copy a package (or build a package folder) onto the card")
    i.add_argument("file", help="a .nap or .nal, or a package folder to build first")
    i.add_argument("--card", default=os.path.join(here, ".nimbal", "sd"), help="the card folder (default ./.nimbal/sd)")
    i.add_argument("--to", default=None, help="card folder, e.g. /ext/apps/GPIO (default: the folder's install key)")
    i.set_defaults(root=here, api_symbols=os.path.join(here, "lib/nimbal_application/api_table/api_symbols.txt"),
                   api_report=os.path.join(here, "build/generated/api_table/api_table_report.txt"))
    args = parser.parse_args()
    try:
        if args.command == "build":
            target, _ = build(args.dir, args.out or os.path.join(args.dir, "build"), args.root, args.api_symbols,
                              quiet=args.quiet, depfile=args.depfile, api_report=args.api_report)
            if not args.quiet:
                print(target)
        else:
            if os.path.isdir(args.file):
                # A package folder: build it, then install at its own card folder.
                with tempfile.TemporaryDirectory(prefix="nimbal-sdk-") as out:
                    target, pkg = build(args.file, out, args.root, args.api_symbols, api_report=args.api_report)
                    card_path, _ = install(target, args.card, args.to or pkg.get("install"))
            else:
                card_path, _ = install(args.file, args.card, args.to)
            print(card_path)
    except SdkError as e:
        print(f"sdk: {e}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
