#!/usr/bin/env python3
"""The layering check passes on a copy of the tree and fails on forbidden
edges planted in the copy: include lines and CMake link lists."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = os.path.join(ROOT, "tools", "check_layers.py")

# (file, text appended, words the report must show)
PLANTED_INCLUDES = [
    ("lib/datetime/datetime.cpp", '#include "targets/host/hal/board.h"\n', "lib/datetime/datetime.cpp:", "datetime may not include host"),
    ("rova/nimbal.cpp", '#include "applications/applications.h"\n', "rova/nimbal.cpp:", "startup may not include applications"),
    ("rova/core/thread.cpp", "#include <pthread.h>\n", "rova/core/thread.cpp:", "firmware (core) uses only standard headers"),
    ("lib/toolbox/path.cpp", "#include <vector>\n", "lib/toolbox/path.cpp:", "firmware (lib) uses only standard headers"),
    ("lib/toolbox/pipe.cpp", '#include "applications/services/storage/storage_i.h"\n', "lib/toolbox/pipe.cpp:", "internal header of applications/services/storage"),
    ("applications/services/input/input.cpp", '#include "applications/applications.h"\n', "input.cpp:", "services may not include applications"),
]

PLANTED_LINKS = [
    ("lib/datetime/CMakeLists.txt", "target_link_libraries(datetime PRIVATE rova_hal_host)\n",
     "link datetime (datetime) -> rova_hal_host (host): datetime may not use host"),
    ("applications/services/input/CMakeLists.txt", "target_link_libraries(nimbal_input PRIVATE nimbal_applications)\n",
     "link nimbal_input (services) -> nimbal_applications (applications)"),
]


def copy_tree(dest):
    def ignore(directory, names):
        top = os.path.relpath(directory, ROOT) == "."
        # A simulator's state folder holds sockets and FIFOs copytree cannot copy.
        return [n for n in names
                if n in (".git", "node_modules") or (top and (n.startswith("build") or n == ".nimbal"))]
    shutil.copytree(ROOT, dest, ignore=ignore, symlinks=True)


def configure(source, build):
    subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DNIMBAL_BENCH=OFF"],
                   check=True, stdout=subprocess.DEVNULL)


def run_check(source, build):
    result = subprocess.run([sys.executable, CHECK, "--source", source, "--build", build],
                            capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def plant(source, path, text):
    with open(os.path.join(source, path), "a") as f:
        f.write(text)


class LayeringCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="nimbal-layers-")
        cls.source = os.path.join(cls.tmp, "src")
        cls.build = os.path.join(cls.tmp, "build")
        copy_tree(cls.source)
        configure(cls.source, cls.build)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_tree_passes_then_each_planted_edge_fails(self):
        code, out = run_check(self.source, self.build)
        self.assertEqual(code, 0, out)
        self.assertIn("no forbidden edges", out)

        for path, text, where, why in PLANTED_INCLUDES:
            plant(self.source, path, text)
        for path, text, why in PLANTED_LINKS:
            plant(self.source, path, text)
        configure(self.source, self.build)
        code, out = run_check(self.source, self.build)
        self.assertEqual(code, 1, out)
        for path, text, where, why in PLANTED_INCLUDES:
            line = next((l for l in out.splitlines() if where in l and why in l), None)
            self.assertIsNotNone(line, f"planted include in {path} not reported:\n{out}")
        for path, text, why in PLANTED_LINKS:
            self.assertIn(why, out, f"planted link in {path} not reported")


if __name__ == "__main__":
    unittest.main()
