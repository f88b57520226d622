#!/usr/bin/env bash
# clang-tidy on one translation unit, or nothing where these very inputs have passed it
# before, on this machine, in this checkout or another one. The inputs are clang-tidy's
# version, its configuration, the unit's compile command and every file the compiler read
# for it (ninja's record of the last build, which must be up to date), each path taken
# relative to the checkout: the same inputs give the same findings, so a pass is recorded
# and a finding never is. A unit the build does not compile (a compile-error snippet, a
# consumer of the package) is checked every time.
# Usage: scripts/clang-tidy-cached.sh <build dir> <file to add a line to on a hit> <unit>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$1 hits=$2 unit=$3
cache=${REGISTRY_TIDY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ressource-registry/clang-tidy}

# clang-tidy counts the warnings it suppressed in system headers on standard error; only
# what it reports on the project's code is worth reading.
# Behind a slot of test.sh's (scripts/slot), where it runs beside the builds.
tidy() {
    scripts/slot clang-tidy -p "$build" --quiet "$unit" 2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2)
}

# The unit's entry in the compile database: its command, and the object it builds.
command=$(awk -v file="$root/$unit" '
    /^  "command": / { command = $0 }
    /^  "file": / && $0 == "  \"file\": \"" file "\"" { print command; exit }
' "$build/compile_commands.json")
object=$(sed -n 's/.* -o \([^ ]*\) .*/\1/p' <<<"$command")
if [ -z "$object" ]; then
    tidy
    exit
fi
deps=$(ninja -C "$build" -t deps "$object")
if [[ "$(head -n 1 <<<"$deps")" != *"(VALID)"* ]]; then
    tidy
    exit
fi

# ninja records the paths as the compiler was given them: relative to the build folder, where
# ccache made them so. A file that cannot be read fails the check rather than the key.
key=$({
    clang-tidy --version
    cat .clang-tidy
    echo "$command"
    tail -n +2 <<<"$deps" | sed 's/^ *//' | sort -u | (cd "$build" && xargs -d '\n' sha256sum)
} | sed "s|$root|.|g" | sha256sum | cut -d ' ' -f 1)

if [ -e "$cache/$key" ]; then
    echo cached >>"$hits"
    exit 0
fi
findings=$(tidy 2>&1) || { printf '%s\n' "$findings" >&2; exit 1; }
if [ -n "$findings" ]; then
    printf '%s\n' "$findings" >&2
    exit 1
fi
mkdir -p "$cache"
touch "$cache/$key"
