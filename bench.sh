#!/usr/bin/env bash
# Builds the cache benchmark in release mode and runs it once: every case several times, in
# passes that each shuffle the order of the cases, then the summary tables of the medians
# with their ratios side by side (hits on one thread, misses and releases, hits from several
# threads), the heap cost of an entry for every option, and the reclamation check, which
# fails the run if a reclaiming cache keeps heap. The tables go to standard output; what is
# running, and how far the run has got, to standard error.
#
#   ./bench.sh          5 passes, each case timed for at least 0.02 s a pass, the reclamation
#                       check on 100000 keys: about 3 minutes on a shared 15-core machine
#   ./bench.sh --full   9 passes, 0.05 s, 1000000 keys: tighter figures, in about 10 minutes
#
# Extra arguments go to the benchmark and win over the mode's (for example
# --benchmark_filter=hit, --passes=N, --benchmark_min_time=S or --reclaimed_keys=N).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh

mode=(--passes=5 --benchmark_min_time=0.02 --reclaimed_keys=100000)
arguments=()
for argument in "$@"; do
    if [ "$argument" = --full ]; then
        mode=(--passes=9 --benchmark_min_time=0.05 --reclaimed_keys=1000000)
    else
        arguments+=("$argument")
    fi
done

ensure_packages "${BUILD_PACKAGES[@]}" "${OPTION_PACKAGES[@]}" libbenchmark-dev
cmake --preset bench >&2
cmake --build --preset bench >&2
echo "bench.sh: ${mode[*]} ${arguments[*]}" >&2
exec build/bench/bench/cache_benchmark "${mode[@]}" "${arguments[@]}"
