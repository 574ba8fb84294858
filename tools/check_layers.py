#!/usr/bin/env python3
"""Layering check: the include lines of the sources and the link lists of the
CMake targets against the table in docs/architecture.md.

    tools/check_layers.py [--source DIR] [--build DIR]

The direct link edges come from `cmake --graphviz` (written to
BUILD/graph/nimbal.dot), the sources of each target and its transitive
dependencies from CMake's file API in the build tree. Prints every forbidden
edge and exits 1 when there is one.
"""

import argparse
import glob
import json
import os
import re
import subprocess
import sys

# Layers in the order of the table; a path belongs to the first prefix it
# starts with. Generated headers are named by their bare file name.
LAYERS = [
    ("boot", ["hal/src/"]),
    ("hal", ["hal/", "rova/port/"]),
    ("core", ["rova/core/", "rova/rova."]),
    ("startup", ["rova/nimbal."]),
    ("datetime", ["lib/datetime/"]),
    ("lib", ["lib/"]),
    ("services", ["applications/services/"]),
    ("assets", ["assets/", "assets_icons."]),
    ("applications", ["applications/"]),
    ("host", ["targets/", "nimbal_version_data."]),
    ("tests", ["tests/"]),
    ("bench", ["bench/"]),
]

FIRMWARE = {"hal", "core", "startup", "boot", "datetime", "lib", "services", "assets", "applications"}

# Who may include (and link) whom, besides itself.
ALLOWED = {
    "hal": {"core", "datetime"},
    "core": {"hal"},
    "datetime": {"core", "hal"},
    "startup": {"core", "hal"},
    "boot": {"core", "hal", "startup"},
    "lib": {"core", "hal", "datetime", "services"},
    # The loader reads the application tables the program hands to start-up.
    "services": {"core", "hal", "datetime", "lib", "assets", "startup"},
    "assets": {"core", "hal", "services"},
    "applications": {"core", "hal", "datetime", "startup", "lib", "services", "assets"},
    "host": FIRMWARE | {"host"},
    "tests": FIRMWARE | {"host", "tests"},
    "bench": FIRMWARE | {"host", "tests", "bench"},
}

# Standard C and C++ headers firmware may use: no containers, streams,
# threads or allocating strings (firmware memory is the firmware heap).
STANDARD = set("""
assert.h ctype.h errno.h float.h inttypes.h limits.h math.h stdarg.h stdbool.h stddef.h stdint.h
stdio.h stdlib.h string.h stdalign.h stdnoreturn.h wchar.h
algorithm array atomic bit cassert cctype cerrno cfloat cinttypes climits cmath compare concepts
cstdarg cstdbool cstddef cstdint cstdio cstdlib cstring cwchar functional initializer_list iterator
limits new numeric optional ratio span string_view type_traits utility variant
""".split())
# Libraries firmware calls directly (installed dependencies: mbedtls, and
# nanopb for the RPC service), and the heap's client requests to ASan and
# valgrind, compiled in only under those tools.
NANOPB_HEADERS = ["pb.h", "pb_common.h", "pb_decode.h", "pb_encode.h"]
DEPENDENCY_PREFIXES = {"lib": ["mbedtls/"], "core": ["sanitizer/", "valgrind/"], "services": NANOPB_HEADERS}
INTERNAL_SUFFIXES = ("_private.h", "_internal.h")


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_EXT = (".c", ".cpp", ".h", ".hpp")
SKIP_DIRS = {".git", "node_modules"}


def layer_of(path):
    for layer, prefixes in LAYERS:
        if any(path.startswith(p) for p in prefixes):
            return layer
    return None


def module_of(path):
    """The folder that owns a header: one module per service or library."""
    parts = path.split("/")
    if path.startswith("applications/services/") or path.startswith("lib/"):
        return "/".join(parts[: 3 if parts[0] == "applications" else 2])
    if path.startswith("rova/port/") or path.startswith("rova/core/") or path.startswith("hal/src/"):
        return "/".join(parts[:2])
    return "/".join(parts[:-1]) or path


def source_files(root):
    for top in ("rova", "hal", "lib", "applications", "assets", "targets", "tests", "bench"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS]
            for name in sorted(filenames):
                if name.endswith(SOURCE_EXT):
                    full = os.path.join(dirpath, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/")


def check_includes(root):
    problems = []
    for path in source_files(root):
        src = layer_of(path)
        if src in FIRMWARE and path.endswith(INTERNAL_SUFFIXES):
            problems.append(f"{path}: internal headers end in _i.h")
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, name = m.groups()
            where = f"{path}:{number}: {line.strip()}"
            if kind == "<":
                if src in FIRMWARE and name not in STANDARD and not any(
                    name.startswith(p) for p in DEPENDENCY_PREFIXES.get(src, [])
                ):
                    problems.append(f"{where}: firmware ({src}) uses only standard headers")
                continue
            if "/" not in name and os.path.exists(os.path.join(root, os.path.dirname(path), name)):
                name = os.path.normpath(os.path.join(os.path.dirname(path), name)).replace(os.sep, "/")
            dst = layer_of(name)
            if dst is None or src is None:
                continue
            if dst != src and dst not in ALLOWED[src]:
                problems.append(f"{where}: {src} may not include {dst}")
            elif (
                name.endswith("_i.h")
                and src not in ("tests", "bench")
                and module_of(name) != module_of(path)
            ):
                problems.append(f"{where}: internal header of {module_of(name)}")
    return problems


EDGE = re.compile(r'^\s*"node\d+" -> "node\d+".*// (\S+) -> (\S+)$')


def regenerate(build):
    """Asks CMake for the file API reply and the graph in one run."""
    query = os.path.join(build, ".cmake", "api", "v1", "query")
    os.makedirs(query, exist_ok=True)
    open(os.path.join(query, "codemodel-v2"), "w").close()
    graph = os.path.join(build, "graph")
    os.makedirs(graph, exist_ok=True)
    subprocess.run(["cmake", f"--graphviz={graph}/nimbal.dot", build], check=True, stdout=subprocess.DEVNULL)
    edges = []
    with open(os.path.join(graph, "nimbal.dot")) as f:
        for line in f:
            m = EDGE.match(line)
            if m:
                edges.append(m.groups())
    return edges


def file_api_reply(build):
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    index = sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1]
    with open(index) as f:
        codemodel = json.load(f)["reply"]["codemodel-v2"]["jsonFile"]
    with open(os.path.join(reply, codemodel)) as f:
        configuration = json.load(f)["configurations"][0]
    targets = {}
    for entry in configuration["targets"]:
        with open(os.path.join(reply, entry["jsonFile"])) as f:
            targets[entry["id"]] = json.load(f)
    return targets


def target_layer(target):
    """The layer of a target's own (non-generated) sources, else of the
    headers in its include root (nimbal_headers)."""
    paths = [s["path"] for s in (target or {}).get("sources", []) if not s.get("isGenerated")]
    layers = {layer_of(p.replace(os.sep, "/")) for p in paths} - {None}
    if not layers:
        return None
    # One target, one layer; a mixed one counts as the lowest it touches.
    order = [name for name, _ in LAYERS]
    return min(layers, key=order.index)


def header_layer(name, build):
    include_root = os.path.join(build, "include", name)
    layers = set()
    for dirpath, dirnames, filenames in os.walk(include_root):
        for entry in dirnames + filenames:
            full = os.path.join(dirpath, entry)
            if os.path.islink(full):
                layers.add(layer_of(os.path.relpath(full, include_root).replace(os.sep, "/")))
    layers.discard(None)
    order = [name for name, _ in LAYERS]
    return min(layers, key=order.index) if layers else None


def check_links(build):
    problems = []
    edges = regenerate(build)
    targets = file_api_reply(build)
    by_name = {t["name"]: t for t in targets.values()}

    def layer(name):
        target = by_name.get(name)
        if target is not None and target["type"] == "UTILITY":
            return None
        return target_layer(target) or header_layer(name, build)

    for a, b in edges:
        if by_name.get(a, {}).get("type") == "EXECUTABLE":
            continue
        src, dst = layer(a), layer(b)
        if src is None or dst is None or src == dst:
            continue
        if dst not in ALLOWED[src]:
            problems.append(f"link {a} ({src}) -> {b} ({dst}): {src} may not use {dst}")
    # No firmware library reaches a board or test code, however indirectly.
    for target in targets.values():
        src = layer(target["name"])
        if target["type"] in ("UTILITY", "EXECUTABLE") or src not in FIRMWARE:
            continue
        for dep in target.get("dependencies", []):
            other = targets[dep["id"]]["name"]
            dst = layer(other)
            if dst in ("host", "tests", "bench"):
                problems.append(f"link {target['name']} ({src}) reaches {other} ({dst}): firmware never links {dst}")
    return problems


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", default=here)
    parser.add_argument("--build", default=os.path.join(here, "build"))
    args = parser.parse_args()
    problems = check_includes(args.source) + check_links(args.build)
    for problem in problems:
        print(problem)
    if problems:
        print(f"layering check: {len(problems)} forbidden edge(s)")
        return 1
    print("layering check: no forbidden edges")
    return 0


if __name__ == "__main__":
    sys.exit(main())
