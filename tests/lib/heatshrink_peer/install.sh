#!/bin/sh
# Installs the peer's modules into its copy in the build tree (DIR), from the
# checked-in lockfile; the source tree stays untouched. Without npm it fails
# under CI (NIMBAL_CI) and otherwise leaves the test to skip.
set -eu
dir="$1"
if ! command -v npm >/dev/null 2>&1; then
    echo "npm not found: install nodejs and npm"
    [ -z "${NIMBAL_CI:-}" ]
    exit
fi
# npm ci starts from scratch; an install newer than the lockfile is kept.
if [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    exit 0
fi
exec npm ci --prefix "$dir" --no-audit --no-fund
