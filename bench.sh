#!/usr/bin/env bash
# Builds the cache benchmark in release mode and runs it once: every case several times, in
# passes that each shuffle the order of the cases, then the summary tables of the medians
# with their ratios side by side (hits on one thread, misses and releases, hits from several
# threads, misses and releases from several threads and from one alone), the heap cost of an
# entry for every option, and the reclamation check, which fails the run if a reclaiming
# cache keeps heap.
# The tables go to standard output; what is running, and how far the run has got, to
# standard error. Then the charts of the tables that have a shape (hit cost against N,
# throughput against T), drawn by gnuplot from the same run's medians: docs/bench/<chart>.svg
# beside the data it was drawn from, <chart>.tsv, which is what the README shows; a run that
# filters its cases writes them into build/bench/charts/ instead, so as not to leave half the
# README's charts from another run.
#
#   ./bench.sh          5 passes, each case timed for at least 0.02 s a pass, the reclamation
#                       check on 100000 keys: about 4 minutes on a 15-core machine that others
#                       load to twice its cores, under 5
#   ./bench.sh --full   9 passes, 0.05 s, 1000000 keys: tighter figures, in longer
#
#   ./bench.sh --charts=DIR   the charts into DIR (relative to the checkout), whatever the
#                             run; its .tsv and .svg files are replaced
#
# Extra arguments go to the benchmark and win over the mode's (for example
# --benchmark_filter=hit, --passes=N, --benchmark_min_time=S or --reclaimed_keys=N).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh

mode=(--passes=5 --benchmark_min_time=0.02 --reclaimed_keys=100000)
arguments=()
charts=docs/bench
for argument in "$@"; do
    case "$argument" in
        --full) mode=(--passes=9 --benchmark_min_time=0.05 --reclaimed_keys=1000000) ;;
        --charts=*) charts=${argument#--charts=} ;;
        --benchmark_filter=*) [ "$charts" != docs/bench ] || charts=build/bench/charts
                              arguments+=("$argument") ;;
        *) arguments+=("$argument") ;;
    esac
done

ensure_packages "${BUILD_PACKAGES[@]}" "${OPTION_PACKAGES[@]}" "${CHART_PACKAGES[@]}" libbenchmark-dev
cmake --preset bench >&2
cmake --build --preset bench >&2
# The folder holds one run's charts and nothing older.
mkdir -p "$charts"
rm -f "$charts"/*.tsv "$charts"/*.svg
echo "bench.sh: ${mode[*]} ${arguments[*]}, charts in $charts" >&2
build/bench/bench/cache_benchmark "${mode[@]}" "${arguments[@]}" --chart_data="$charts"
scripts/draw-charts.sh "$charts" >&2
