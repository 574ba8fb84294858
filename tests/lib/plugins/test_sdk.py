#!/usr/bin/env python3
"""The host SDK (tools/sdk.py) from outside: package folders in, packages out,
read back with GNU binutils; package descriptions it must refuse; install
confined to the card folder.

    test_sdk.py --sdk tools/sdk.py --root SOURCE_ROOT
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import unittest

ARGS = None

HELLO_C = """\
#include <stdio.h>
#include <stdint.h>
int32_t tiny_main(void* args) { (void)args; printf("%d items\\n", 3); puts("done"); return 0; }
"""


def sdk(*args):
    return subprocess.run([sys.executable, ARGS.sdk, *args], capture_output=True, text=True)


def make_package(folder, package_txt, files=None):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "package.txt"), "w") as f:
        f.write(package_txt)
    for name, text in (files or {"main.c": HELLO_C}).items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


def section(path, name):
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "section")
        subprocess.run(["objcopy", f"--dump-section={name}={out}", path, os.path.join(work, "copy")], check=True)
        with open(out, "rb") as f:
            return f.read()


class Build(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)

    def build(self, package_txt, files=None):
        folder = os.path.join(self.work.name, "pkg")
        make_package(folder, package_txt, files)
        return sdk("build", folder, "-o", os.path.join(self.work.name, "out"), "--root", ARGS.root)

    def test_the_manifest_has_its_fields_at_their_offsets(self):
        done = self.build("name: Tiny tool\nentry: tiny_main\nsources: main.c\nstack: 3000\nversion: 0x01020304\n"
                          "icon: icon.txt\n",
                          {"main.c": HELLO_C, "icon.txt": "#.........\n" + ".........#\n" * 8 + "##########\n"})
        self.assertEqual(done.returncode, 0, done.stderr)
        package = done.stdout.strip()
        self.assertTrue(package.endswith("/pkg.nap"))
        meta = section(package, ".napmeta")
        self.assertEqual(len(meta), 85)
        fields = [  # offset, format, value
            (0, "<I", 0x52474448), (4, "<I", 1), (8, "<H", 2), (10, "<H", 88), (12, "<H", 18),
            (14, "<H", 3000), (16, "<I", 0x01020304), (52, "<B", 1),
        ]
        for offset, fmt, value in fields:
            self.assertEqual(struct.unpack_from(fmt, meta, offset)[0], value, f"offset {offset}")
        self.assertEqual(meta[20:52], b"Tiny tool".ljust(32, b"\0"))
        # Raw frame: byte 0 says uncompressed, then 2 bytes a row, bit 0 the leftmost pixel.
        icon = meta[53:85]
        self.assertEqual(icon[:5], bytes([0, 0x01, 0x00, 0x00, 0x02]))
        self.assertEqual(icon[19:21], bytes([0xFF, 0x03]))
        self.assertEqual(icon[21:], bytes(11))

    def test_the_entry_is_the_entry_function_and_stdio_goes_to_the_firmware(self):
        done = self.build("name: t\nentry: tiny_main\nsources: main.c\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        package = done.stdout.strip()
        header = subprocess.run(["readelf", "-h", "-s", package], capture_output=True, text=True, check=True).stdout
        entry = int(header.split("Entry point address:")[1].split()[0], 16)
        symbols = [line.split() for line in header.splitlines() if line.strip().endswith(" tiny_main")]
        self.assertEqual(len(symbols), 1)
        self.assertEqual(int(symbols[0][1], 16), entry)
        undefined = subprocess.run(["nm", "-u", package], capture_output=True, text=True, check=True).stdout.split()
        self.assertIn("__wrap_printf", undefined)
        self.assertNotIn("printf", undefined)
        self.assertNotIn("puts", undefined)

    def test_bad_descriptions_are_refused_with_their_reason(self):
        cases = [
            ("entry: f\nsources: main.c\n", "'name' is missing"),
            ("name: a\nsources: main.c\n", "'entry' is missing"),
            ("name: a\nentry: f\n", "'sources' is missing"),
            ("name: a\nentry: f\nsources: main.c\ncolour: red\n", "unknown keys: colour"),
            ("name: " + "n" * 32 + "\nentry: f\nsources: main.c\n", "name longer than 31 bytes"),
            ("name: a\nentry: f\nsources: main.c\nkind: plugin\nstack: 512\n", "a plug-in has stack 0"),
            ("name: a\nentry: f\nsources: main.c\nstack: 0\n", "a plug-in has stack 0"),
            ("name: a\nentry: f\nsources: main.c\nstack: 70000\n", "stack must fit 16 bits"),
            ("name: a\nentry: f\nsources: main.c\nkind: driver\n", "kind must be app or plugin"),
            ("name: a\nentry: f\nsources: missing.c\n", "no source missing.c"),
            ("name: a\nentry: no_such_function\nsources: main.c\n", "entry function no_such_function is not defined"),
            ("just words\n", "expected 'key: value'"),
        ]
        for text, reason in cases:
            done = self.build(text)
            self.assertEqual(done.returncode, 1, text)
            self.assertIn(reason, done.stderr, text)

    def test_names_the_firmware_does_not_export_are_reported(self):
        done = self.build("name: t\nentry: f\nsources: main.c\n",
                          {"main.c": "void storage_file_replace(void);\nint f(void* a) { storage_file_replace(); return 0; }\n"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("imports names the firmware does not export: storage_file_replace", done.stderr)
        # A listed name that this build's table lacks counts as missing too.
        report = os.path.join(self.work.name, "report.txt")
        with open(report, "w") as f:
            f.write("listed 2\nexported 1\nabsent 1\nabsent strlen\n")
        folder = os.path.join(self.work.name, "pkg")
        make_package(folder, "name: t\nentry: f\nsources: main.c\n",
                     {"main.c": "#include <string.h>\nint f(void* a) { return (int)strlen((const char*)a); }\n"})
        done = sdk("build", folder, "-o", os.path.join(self.work.name, "out"), "--root", ARGS.root,
                   "--api-report", report)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("imports names the firmware does not export: strlen", done.stderr)

    def test_the_depfile_names_the_firmware_headers_used(self):
        depfile = os.path.join(self.work.name, "pkg.d")
        done = sdk("build", os.path.join(ARGS.root, "applications/examples/cli_hello"),
                   "-o", os.path.join(self.work.name, "out"), "--root", ARGS.root, "--depfile", depfile)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(depfile) as f:
            rule = f.read()
        self.assertTrue(rule.startswith(os.path.join(self.work.name, "out", "cli_hello.nal") + ": "))
        self.assertIn(os.path.join(ARGS.root, "lib/toolbox/cli/cli_command.h"), rule)
        self.assertIn(os.path.join(ARGS.root, "applications/examples/cli_hello/package.txt"), rule)


class Install(unittest.TestCase):
    def test_packages_land_only_inside_the_card(self):
        with tempfile.TemporaryDirectory() as work:
            card = os.path.join(work, "card")
            package = os.path.join(work, "gpio.nap")
            with open(package, "wb") as f:
                f.write(b"\x7fELF package bytes")
            cases = [
                (["--to", "/ext/apps/GPIO"], "/ext/apps/GPIO/gpio.nap", "apps/GPIO/gpio.nap"),
                ([], "/ext/apps/gpio.nap", "apps/gpio.nap"),
                (["--to", "/ext"], "/ext/gpio.nap", "gpio.nap"),
            ]
            for extra, card_path, host_path in cases:
                done = sdk("install", package, "--card", card, *extra)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.strip(), card_path)
                with open(os.path.join(card, host_path), "rb") as f:
                    self.assertEqual(f.read(), b"\x7fELF package bytes")
            before = sorted(os.listdir(work))
            for folder in ("/int/apps", "/ext/../..", "/ext/apps/../../x", "/etc", "ext", "/ext/./apps"):
                done = sdk("install", package, "--card", card, "--to", folder)
                self.assertEqual(done.returncode, 1, folder)
                self.assertIn("must be under /ext", done.stderr, folder)
            self.assertEqual(sorted(os.listdir(work)), before)
            # A package folder is built and goes to its own install folder.
            done = sdk("install", os.path.join(ARGS.root, "applications/examples/gpio"), "--card", card)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.strip(), "/ext/apps/GPIO/gpio.nap")
            with open(os.path.join(card, "apps/GPIO/gpio.nap"), "rb") as f:
                self.assertEqual(f.read(4), b"\x7fELF")
            text = os.path.join(work, "notes.txt")
            open(text, "w").close()
            done = sdk("install", text, "--card", card)
            self.assertEqual(done.returncode, 1)
            self.assertIn("not a package", done.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sdk", required=True)
    parser.add_argument("--root", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
