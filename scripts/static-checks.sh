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

echo "clang-tidy: ${#units[@]} translation units"
started=$SECONDS
hits=$(mktemp)
trap 'rm -f "$hits"' EXIT
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 1 scripts/clang-tidy-cached.sh "$build" "$hits"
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
