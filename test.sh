#!/usr/bin/env bash
# Builds everything with g++ and clang++, warnings as errors, cross-builds the 32-bit
# Windows program and the cache's tests, and runs every test: the Windows ones under Wine,
# the program under valgrind, the whole suite again under the address and undefined-behaviour sanitizers, and
# again under the thread sanitizer (but for the terminal tests, whose signals it holds
# back); draws the benchmark's charts from its minimal run and checks them; then checks
# formatting, clang-tidy and cppcheck; last, replays the fuzz target's saved inputs under
# libFuzzer and fuzzes the cache against its model for a bounded time (REGISTRY_FUZZ_SECONDS,
# 30 by default). Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"

jobs=$(nproc)
build() {
    echo "== $1"
    cmake --preset "$@" >/dev/null
    cmake --build --preset "$1" --parallel "$jobs"
}

build mingw-i686
# The cache's own tests, cross-built with mingw-w64's POSIX threads, under Wine.
build mingw-i686-tests
ctest --preset mingw-i686-tests --parallel "$jobs"
build gcc-strict -DREGISTRY_WINDOWS_PROGRAM="$PWD/build/mingw-i686/app/registry_demo.exe"
ctest --preset gcc-strict --parallel "$jobs"
scripts/check-charts.sh build/gcc-strict
scripts/check-package.sh build/gcc-strict
scripts/check-strict-consumer.sh
build clang-strict
ctest --preset clang-strict --parallel "$jobs"
echo "== static checks"
scripts/static-checks.sh build/clang-strict
build sanitize
ctest --preset sanitize --parallel "$jobs"
build tsan
ctest --preset tsan --parallel "$jobs"
build fuzz
echo "== fuzz: the saved inputs"
ctest --preset fuzz -R '^CacheModelFuzz\.Corpus$'
echo "== fuzz: a bounded run"
ctest --preset fuzz -R '^CacheModelFuzz\.BoundedRun$'
