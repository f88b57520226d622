#!/usr/bin/env bash
# Builds the cache benchmark in release mode and runs it once: every case repeated, in an
# interleaved order, then the summary tables of the medians with their ratios side by side
# (hits on one thread, misses and releases, hits from several threads), the heap cost of an
# entry for every option, and the reclamation check, which fails the run if a reclaiming
# cache keeps heap. Extra arguments go to the benchmark (for example
# --benchmark_filter=hit, or --reclaimed_keys=N).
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
