#!/usr/bin/env bash
# The cache's headers as a parent project's own code: tests/package/strict-consumer adds this
# checkout with add_subdirectory, not as SYSTEM, and builds one program per language level
# (C++17, C++20, C++23) that uses every option set with either family of handles, under
# g++'s -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast
# -Wnon-virtual-dtor and clang++'s -Weverything, warnings as errors. Checks that the cache's
# headers reached the compiler as the parent's own (-I, not -isystem, so that their warnings
# count), that no warning of any kind was printed, and that each program runs and finds
# what it expects. The two compilers build side by side, each in a folder of its own.
# Given the prefix of another Boost (test.sh's unpacked 1.81, whose Asio brings code of
# ours that 1.74 leaves out), builds against that one instead, in a folder of its own.
# Usage: scripts/check-strict-consumer.sh [boost-prefix]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
boost_prefix=${1:+$(realpath "$1")}
boost_options=()
work=$root/build/strict-consumer
if [ -n "$boost_prefix" ]; then
    boost_options=("-DCMAKE_PREFIX_PATH=$boost_prefix")
    work=$root/build/strict-consumer-$(basename "$(dirname "$boost_prefix")")
fi
rm -rf "$work"
mkdir -p "$work"

. scripts/checks.sh

# check <compiler>: configures, builds and runs the consumer with it.
check() {
    local compiler=$1
    local dir=$work/$compiler
    run_logged "$dir.configure.log" cmake -S tests/package/strict-consumer -B "$dir" -G Ninja \
        -DCMAKE_CXX_COMPILER="$compiler" -DREGISTRY_CHECKOUT="$root" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        "${boost_options[@]}"
    run_logged "$dir.build.log" cmake --build "$dir"
    if grep -i 'warning' "$dir.configure.log" "$dir.build.log"; then
        fail "the consumer's configure or build with $compiler warns"
    fi
    if [ -n "$boost_prefix" ] && ! grep -qF -- "-isystem $boost_prefix/include" "$dir/compile_commands.json"; then
        fail "with $compiler the consumer was not built against the Boost in $boost_prefix"
    fi
    if grep -F -- "-isystem $root/core/include" "$dir/compile_commands.json" ||
        ! grep -qF -- "-I$root/core/include" "$dir/compile_commands.json"; then
        fail "with $compiler the cache's headers were not the consumer's own, so their warnings went unseen"
    fi
    local standard
    for standard in 17 20 23; do
        run_logged "$dir.run-$standard.log" "$dir/strict_consumer_$standard"
    done
}

echo "== strict consumer: g++ and clang++, C++17, C++20 (release) and C++23${boost_prefix:+, Boost from $boost_prefix}"
check g++ &
gcc_job=$!
check clang++ &
clang_job=$!
status=0
wait "$gcc_job" || status=1
wait "$clang_job" || status=1
[ "$status" -eq 0 ] || exit 1
echo "check-strict-consumer: all passed"
