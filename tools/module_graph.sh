#!/bin/sh
# Renders the module graph of the libraries (no tests, benchmarks or external
# packages) from `cmake --graphviz` into docs/module_graph.svg.
# usage: tools/module_graph.sh [BUILD_DIR]
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
out="$build/graph"
mkdir -p "$out"
cat >"$build/CMakeGraphVizOptions.cmake" <<'OPTIONS'
set(GRAPHVIZ_EXECUTABLES FALSE)
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "nimbal_test.*;nimbal_fuzz_support;GTest.*")
OPTIONS
trap 'rm -f "$build/CMakeGraphVizOptions.cmake"' EXIT
(cd "$build" && cmake --graphviz="$out/modules.dot" . >/dev/null)
dot -Tsvg "$out/modules.dot" -o "$root/docs/module_graph.svg"
echo "docs/module_graph.svg"
