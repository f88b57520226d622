#!/usr/bin/env bash
# Builds the cache benchmark in release mode and runs it: every case repeated, in an
# interleaved order, then a summary of the medians with the ratios ours/floor and
# ours/peer side by side, and the heap cost of an entry. Extra arguments go to Google
# Benchmark (for example --benchmark_filter=hit).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${OPTION_PACKAGES[@]}" libbenchmark-dev
cmake --preset bench >&2
cmake --build --preset bench >&2
exec build/bench/bench/cache_benchmark \
    --benchmark_repetitions=9 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.05 \
    "$@"
