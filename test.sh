#!/usr/bin/env bash
# Builds everything with g++ and clang++, warnings as errors, cross-builds the 32-bit
# Windows program and the cache's tests, and runs every test: the Windows ones under Wine,
# the program under valgrind, the whole suite again under the address and undefined-behaviour
# sanitizers, and again under the thread sanitizer (but for the terminal tests, whose signals
# it holds back), and the asynchronous gets' tests under both against Boost 1.81 (Debian's
# libboost1.81-dev, unpacked into build/deps, apart from the system's Boost); draws the
# benchmark's charts from its minimal run and checks them; compiles and runs every C++
# example of the README and docs/; then checks formatting, clang-tidy and cppcheck; last,
# replays the fuzz target's saved inputs under libFuzzer and fuzzes the cache against its
# model for a bounded time (REGISTRY_FUZZ_SECONDS, 30 by default).
#
# The chains of steps that do not need each other run side by side, each step after the
# ones it needs: the Windows builds and Wine; g++'s build, its tests, the charts and the
# package; the strict consumer; clang++'s tests beside the static checks; the sanitizers'
# two builds and tests; the fuzz target; Boost 1.81's. The Windows program and clang++'s build come first,
# alone: the g++ tests run the one, and clang-tidy, the longest step, reads the other. Their compilers and clang-tidy
# share as many slots as the machine has cores (scripts/slot), so that together they keep
# every core busy and no more. Each step prints its name as it starts and its time as it
# ends, and the script prints its total; a step's output goes to build/logs/<step>.log, and
# is printed if the step fails. build/logs/steps.tsv has each step's time and the processor
# time it took. Exits non-zero if any step failed, once the steps under way have ended.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
. scripts/build-cache.sh

started=$SECONDS
current=
logs=$PWD/build/logs
failures=$logs/failed
# minutes_seconds <seconds>: as "3 min 07 s".
minutes_seconds() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
finish() {
    local status=$?
    if [ "$status" -eq 0 ]; then
        echo "== test.sh passed in $(minutes_seconds $((SECONDS - started)))"
    else
        [ ! -s "$failures" ] || current=$(paste -sd ',' "$failures" | sed 's/,/", "/g')
        echo "== test.sh failed in step \"$current\" after $(minutes_seconds $((SECONDS - started)))" >&2
    fi
}
trap finish EXIT

# processor_time <shell's process>: the processor time, in hundredths of a second, that
# the shell and the children it has waited for have taken.
processor_time() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }

# step <name> <command>...: runs one step, named as it starts and timed as it ends, its
# output in its log. On failure the log is printed, the step is recorded as failed, and
# the chain it belongs to stops. Never called where errexit is ignored (after || or &&, in
# a condition): the step's own functions would then go on past a failure.
step() {
    local name=$1
    shift
    current=$name
    local log=$logs/${name//[^A-Za-z0-9_-]/_}.log
    echo "== $name"
    local step_started=$SECONDS cpu_started status=0 shell=$BASHPID
    cpu_started=$(processor_time "$shell")
    # In the background, so that errexit holds inside the step's own functions.
    "$@" >"$log" 2>&1 &
    wait $! || status=$?
    local wall=$((SECONDS - step_started)) cpu=$(($(processor_time "$shell") - cpu_started))
    printf '%s\t%d\t%d.%02d\n' "$name" "$wall" $((cpu / 100)) $((cpu % 100)) >>"$logs/steps.tsv"
    if [ "$status" -ne 0 ]; then
        {
            echo "== $name: failed (status $status); its output, $log:"
            cat "$log"
        } >&2
        echo "$name" >>"$failures"
        return "$status"
    fi
    echo "-- $name: $(minutes_seconds "$wall")"
}

rm -rf "$logs"
mkdir -p "$logs"
step "install what is missing" \
    ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"

jobs=$(nproc)
# A slot for each core, as far as the memory free now allows 1.5 GiB each: the heaviest
# compiles, the sanitizers' of the typed tests, take that much.
slots=$(awk -v cores="$jobs" '/^MemAvailable:/ { n = int($2 / (1.5 * 1024 * 1024)); print (n < 1 ? 1 : n < cores ? n : cores) }' /proc/meminfo)
export REGISTRY_SLOTS=$slots REGISTRY_SLOTS_DIR=$PWD/build/slots
mkdir -p "$REGISTRY_SLOTS_DIR"
use_build_cache "$PWD/scripts/slot"
# build <preset> [cmake option]...
# Debug builds with line tables alone (-g1): the sanitizers' reports still name file and line,
# and each compile takes a tenth less than with full debug information, which no step reads.
build() {
    cmake --preset "$@" "${BUILD_CACHE_OPTIONS[@]}" -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
    cmake --build --preset "$1" --parallel "$jobs"
}
run_tests() { ctest --preset "$1" --parallel "$jobs"; }

# The g++ build tests the Windows program that this one makes, and clang-tidy, the longest
# step, reads clang++'s build: these two come first, alone.
step "mingw-i686: build" build mingw-i686
step "clang-strict: build" build clang-strict -DREGISTRY_COMPILE_ERRORS_WITH_OTHER_COMPILER=OFF

# chain <function>: runs the function, a chain of steps, in the background.
chains=()
chain() {
    "$@" &
    chains+=($!)
}

# The cache's own tests, cross-built with mingw-w64's POSIX threads, under Wine.
windows() {
    step "mingw-i686-tests: build" build mingw-i686-tests
    step "mingw-i686-tests: tests under Wine" run_tests mingw-i686-tests
}
# Each strict build checks the compile errors with its own compiler: between them, both.
gcc_strict() {
    step "gcc-strict: build" build gcc-strict -DREGISTRY_WINDOWS_PROGRAM="$PWD/build/mingw-i686/app/registry_demo.exe" \
        -DREGISTRY_COMPILE_ERRORS_WITH_OTHER_COMPILER=OFF
    step "gcc-strict: tests" run_tests gcc-strict
    step "benchmark charts" scripts/check-charts.sh build/gcc-strict
    step "package" scripts/check-package.sh build/gcc-strict
}
strict_consumer() {
    step "strict consumer" scripts/check-strict-consumer.sh
}
# clang-tidy reads the build's compile commands and what ninja recorded of each compile;
# it runs beside the tests.
clang_strict() {
    local tests checks status=0
    step "clang-strict: tests" run_tests clang-strict &
    tests=$!
    step "static checks" scripts/static-checks.sh build/clang-strict &
    checks=$!
    wait "$tests" || status=1
    wait "$checks" || status=1
    return "$status"
}
sanitize() {
    step "sanitize: build" build sanitize
    step "sanitize: tests" run_tests sanitize
}
tsan() {
    step "tsan: build" build tsan
    step "tsan: tests" run_tests tsan
}
# The asynchronous gets' tests once more, against a newer Boost than the system's, whose
# Asio has per-operation cancellation, under either sanitizer.
newer_boost() {
    step "boost-1.81: unpack" unpack_package "$NEWER_BOOST_PACKAGE" "$PWD/build/deps/boost-1.81"
    step "boost-1.81: strict consumer" scripts/check-strict-consumer.sh build/deps/boost-1.81/usr
    step "boost-1.81-tsan: build" build boost-1.81-tsan
    step "boost-1.81-tsan: tests" run_tests boost-1.81-tsan
    step "boost-1.81-sanitize: build" build boost-1.81-sanitize
    step "boost-1.81-sanitize: tests" run_tests boost-1.81-sanitize
}
fuzz() {
    step "fuzz: build" build fuzz
    step "fuzz: the saved inputs" ctest --preset fuzz -R '^CacheModelFuzz\.Corpus$'
    step "fuzz: a bounded run" ctest --preset fuzz -R '^CacheModelFuzz\.BoundedRun$'
}

# The longest chains first, so that their first processes take the first slots.
chain clang_strict
chain gcc_strict
chain tsan
chain sanitize
chain windows
chain fuzz
chain newer_boost
chain strict_consumer
status=0
for pid in "${chains[@]}"; do
    wait "$pid" || status=1
done
current=
exit "$status"
