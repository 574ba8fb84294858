#!/usr/bin/env bash
# Build-time step of NimbalVersion.cmake, run on every build: a shell script
# with two git calls, as it stands between `./nimbal run` and the simulator.
# usage: version_gen.sh SOURCE_DIR OUTPUT GIT VERSION FIRMWARE_ORIGIN GIT_ORIGIN
set -u
source_dir=$1 output=$2 git=$3 version=${4:-unknown} firmware_origin=$5 git_origin=$6
git_hash=unknown git_branch=unknown git_dirty=false

# Read-only queries: no optional index lock, so a build never writes to the repository.
export GIT_OPTIONAL_LOCKS=0
if [ -n "$git" ] && answer=$("$git" -C "$source_dir" rev-parse --show-toplevel HEAD --abbrev-ref HEAD 2>/dev/null); then
    mapfile -t lines <<<"$answer"
    # A source tree unpacked inside some other repository is not that repository's build.
    if [ "${lines[0]}" = "$(cd "$source_dir" && pwd -P)" ] && [ -n "${lines[1]:-}" ]; then
        git_hash=${lines[1]:0:8}
        case "${lines[2]:-}" in
            "") ;;
            HEAD) git_branch=detached ;;
            *) git_branch=${lines[2]} ;;
        esac
        status=$("$git" -C "$source_dir" --no-optional-locks status --porcelain --untracked-files=no 2>/dev/null) \
            && [ -n "$status" ] && git_dirty=true
    fi
fi

# Honours SOURCE_DATE_EPOCH for reproducible builds.
printf -v build_date '%(%d-%m-%Y)T' "${SOURCE_DATE_EPOCH:--1}"

# Texts end up in C string literals.
quote() {
    local text=${1//\\/\\\\}
    printf '%s' "${text//\"/\\\"}"
}

text="/* Generated at build time; do not edit. */
#pragma once
#define NIMBAL_VERSION_GIT_HASH \"$(quote "$git_hash")\"
#define NIMBAL_VERSION_GIT_BRANCH \"$(quote "$git_branch")\"
#define NIMBAL_VERSION_BUILD_DIRTY $git_dirty
#define NIMBAL_VERSION_BUILD_DATE \"$build_date\"
#define NIMBAL_VERSION_TEXT \"$(quote "$version")\"
#define NIMBAL_VERSION_FIRMWARE_ORIGIN \"$(quote "$firmware_origin")\"
#define NIMBAL_VERSION_GIT_ORIGIN \"$(quote "$git_origin")\""

# Rewritten only when the text changes, so an unchanged tree recompiles nothing.
if [ ! -f "$output" ] || [ "$(<"$output")" != "$text" ]; then
    mkdir -p "$(dirname "$output")"
    printf '%s\n' "$text" >"$output.new" && mv "$output.new" "$output"
fi
