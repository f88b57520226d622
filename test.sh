#!/usr/bin/env bash
# Builds everything with g++ and clang++, warnings as errors, cross-builds the 32-bit
# Windows program and the cache's tests, and runs every test: the Windows ones under Wine,
# the program under valgrind, the whole suite again under the address and undefined-behaviour sanitizers, and
# again under the thread sanitizer (but for the terminal tests, whose signals it holds
# back); draws the benchmark's charts from its minimal run and checks them; compiles and
# runs every C++ example of the README and docs/; then checks formatting, clang-tidy and
# cppcheck; last, replays the fuzz target's saved inputs under libFuzzer and fuzzes the
# cache against its model for a bounded time (REGISTRY_FUZZ_SECONDS, 30 by default).
# Prints each step's name as it starts and its time as it ends, and the total. Exits
# non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
. scripts/build-cache.sh

started=$SECONDS
current=
# minutes_seconds <seconds>: as "3 min 07 s".
minutes_seconds() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
finish() {
    local status=$?
    if [ "$status" -eq 0 ]; then
        echo "== test.sh passed in $(minutes_seconds $((SECONDS - started)))"
    else
        echo "== test.sh failed in step \"$current\" after $(minutes_seconds $((SECONDS - started)))" >&2
    fi
}
trap finish EXIT

# step <name> <command>...: runs one step, named as it starts and timed as it ends.
step() {
    current=$1
    shift
    echo "== $current"
    local step_started=$SECONDS
    "$@"
    echo "-- $current: $(minutes_seconds $((SECONDS - step_started)))"
}

step "install what is missing" \
    ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
use_build_cache

jobs=$(nproc)
# build <preset> [cmake option]...
build() {
    cmake --preset "$@" "${BUILD_CACHE_OPTIONS[@]}" >/dev/null
    cmake --build --preset "$1" --parallel "$jobs"
}
run_tests() { ctest --preset "$1" --parallel "$jobs"; }

step "mingw-i686: build" build mingw-i686
# The cache's own tests, cross-built with mingw-w64's POSIX threads, under Wine.
step "mingw-i686-tests: build" build mingw-i686-tests
step "mingw-i686-tests: tests under Wine" run_tests mingw-i686-tests
# Each strict build checks the compile errors with its own compiler: between them, both.
step "gcc-strict: build" build gcc-strict -DREGISTRY_WINDOWS_PROGRAM="$PWD/build/mingw-i686/app/registry_demo.exe" \
    -DREGISTRY_COMPILE_ERRORS_WITH_OTHER_COMPILER=OFF
step "gcc-strict: tests" run_tests gcc-strict
step "benchmark charts" scripts/check-charts.sh build/gcc-strict
step "package" scripts/check-package.sh build/gcc-strict
step "strict consumer" scripts/check-strict-consumer.sh
step "clang-strict: build" build clang-strict -DREGISTRY_COMPILE_ERRORS_WITH_OTHER_COMPILER=OFF
step "clang-strict: tests" run_tests clang-strict
step "static checks" scripts/static-checks.sh build/clang-strict
step "sanitize: build" build sanitize
step "sanitize: tests" run_tests sanitize
step "tsan: build" build tsan
step "tsan: tests" run_tests tsan
step "fuzz: build" build fuzz
step "fuzz: the saved inputs" ctest --preset fuzz -R '^CacheModelFuzz\.Corpus$'
step "fuzz: a bounded run" ctest --preset fuzz -R '^CacheModelFuzz\.BoundedRun$'
current=
