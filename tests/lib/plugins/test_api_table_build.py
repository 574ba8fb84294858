#!/usr/bin/env python3
"""The API table generator on planted lists: a repeated name or two names with
the same djb2 hash stop the generator, and a table written anyway does not
compile (its static_assert); a clean list compiles and drops absent names.

    test_api_table_build.py --generator tools/api_table.py --cxx C++ -I DIR ...
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def generate(symbols, *extra, headers=None):
    with tempfile.TemporaryDirectory() as work:
        listing = os.path.join(work, "symbols.txt")
        with open(listing, "w") as f:
            f.write(symbols)
        out = os.path.join(work, "table.cpp")
        report = os.path.join(work, "report.txt")
        cmd = [sys.executable, ARGS.generator, "--symbols", listing, "--out", out, "--report", report, *extra]
        if headers is not None:
            header_dir = os.path.join(work, "include")
            os.makedirs(header_dir)
            with open(os.path.join(header_dir, "api.h"), "w") as f:
                f.write(headers)
            cmd += ["--headers", header_dir]
        done = subprocess.run(cmd, capture_output=True, text=True)
        table = open(out).read() if os.path.exists(out) else None
        text = open(report).read() if os.path.exists(report) else None
        return done, table, text


def compile_table(table):
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "table.cpp")
        with open(source, "w") as f:
            f.write(table)
        cmd = [ARGS.cxx, "-std=c++20", "-fsyntax-only", *[f"-I{d}" for d in ARGS.include], source]
        return subprocess.run(cmd, capture_output=True, text=True)


class PlantedFaults(unittest.TestCase):
    def test_a_repeated_name_stops_the_generator(self):
        done, table, _ = generate("memcpy @c\nstrlen @c\nmemcpy @c\n")
        self.assertEqual(done.returncode, 1)
        self.assertIn("listed twice: memcpy", done.stderr)
        self.assertIsNone(table)

    def test_a_hash_collision_stops_the_generator(self):
        done, table, _ = generate("stylist @c\nstrlen @c\nsubgenera @c\n")
        self.assertEqual(done.returncode, 1)
        self.assertIn("hash collision: stylist and subgenera both hash to 0xaf89ece1", done.stderr)
        self.assertIsNone(table)

    def test_a_colliding_table_written_anyway_does_not_compile(self):
        for listing in ("stylist @c\nsubgenera @c\n", "memcpy @c\nmemcpy @c\n"):
            done, table, _ = generate(listing, "--unchecked")
            self.assertEqual(done.returncode, 0, done.stderr)
            built = compile_table(table)
            self.assertNotEqual(built.returncode, 0, listing)
            self.assertIn("hashes must be unique", built.stderr, listing)

    def test_a_clean_table_compiles_and_keeps_only_declared_names(self):
        done, table, report = generate("memcpy @c\nstrlen @c\nfoo_declared\nfoo_absent\n",
                                       headers="void foo_declared(void);\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn('"foo_declared"', table)
        self.assertNotIn('"foo_absent"', table)
        self.assertIn("exported 3\n", report)
        self.assertIn("absent foo_absent\n", report)
        built = compile_table(table)
        self.assertEqual(built.returncode, 0, built.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--generator", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("-I", dest="include", action="append", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
