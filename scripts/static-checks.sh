#!/usr/bin/env bash
# Formatting, clang-tidy and cppcheck over the project's own code, each of which must
# report nothing. Needs the compile database of a configured build: scripts/static-checks.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/static-checks.sh <build dir with compile_commands.json>}

mapfile -t sources < <(find core resources display app tests bench -name '*.cpp' -o -name '*.hpp' | sort)
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$')

echo "clang-format: ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"

# The units whose compile took longest first: clang-tidy takes longest on them too (the
# analyzer's paths through every instantiation), and started last, one of them would keep
# the check going long after the others had ended. The build's own record of each compile
# says how long it took; a unit that it does not compile goes last.
heaviest_first() {
    awk -v root="$PWD/" '
        FILENAME ~ /compile_commands.json$/ {
            if ($0 ~ /^  "command": /) { command = $0; next }
            if ($0 ~ /^  "file": /) {
                file = $0
                sub(/^  "file": "/, "", file)
                sub(/",?$/, "", file)
                object = command
                if (sub(/.* -o /, "", object)) { sub(/ .*/, "", object); objectOf[object] = file }
            }
            next
        }
        FILENAME ~ /ninja_log$/ && ($4 in objectOf) { took[objectOf[$4]] = $2 - $1; next }
        FILENAME == "-" {
            print (root $0 in took ? took[root $0] : -1) "\t" $0
        }
    ' "$build/compile_commands.json" FS='\t' "$build/.ninja_log" - | sort -t "$(printf '\t')" -k1,1nr -k2,2 | cut -f 2
}

echo "clang-tidy: ${#units[@]} translation units"
started=$SECONDS
hits=$(mktemp)
trap 'rm -f "$hits"' EXIT
printf '%s\n' "${units[@]}" | heaviest_first | xargs -P "$(nproc)" -n 1 scripts/clang-tidy-cached.sh "$build" "$hits"
echo "clang-tidy: $(wc -l <"$hits") of them passed before with these very inputs; $((SECONDS - started)) s"

echo "cppcheck"
started=$SECONDS
# useStlAlgorithm would turn every one-line loop that fills a vector into a transform call
# over a back_inserter, which reads worse.
cppcheck --project="$build/compile_commands.json" --std=c++17 \
    --library=googletest --library=tests/cppcheck-typed-tests.cfg --library=boost --library=posix \
    --enable=warning,style,performance,portability \
    --suppress=missingIncludeSystem --suppress=useStlAlgorithm --inline-suppr --error-exitcode=1 --quiet -j "$(nproc)"
echo "cppcheck: $((SECONDS - started)) s"
