#!/usr/bin/env bash
# The benchmark's charts, drawn from the minimal run that the build's tests make
# (Benchmark.RunsOnce writes its data into <build dir>/bench/charts): every chart is there,
# newer than the benchmark that wrote its data, well-formed SVG, titled with its heading and
# its machine line, and has one series for each column of its data file, in order, each
# named in the key as the column is and drawn with a path of its own. The figures are never
# looked at: they come from a debug build timed for a fraction of a millisecond.
# Usage: scripts/check-charts.sh <build dir whose tests have run>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check-charts.sh <build dir whose tests have run>}
folder=$build/bench/charts
benchmark=$build/bench/cache_benchmark

. scripts/checks.sh

# Every chart that the benchmark's tables give, by name (bench/ChartData.hpp). The
# retention table's chart will add retention-ImageKey and retention-ImageListKey here.
expected=()
for key in ImageKey ImageListKey; do
    expected+=("hits-$key")
    for pattern in distinct stream hot churn16 churn1024; do expected+=("threads-$key-$pattern"); done
done
for requests in zipf zipfscan shifting; do expected+=("retention-$requests"); done

[ -x "$benchmark" ] || fail "no $benchmark: build $build first"
rm -f "$folder"/*.svg
scripts/draw-charts.sh "$folder"

# svg_query <file> <XPath>: the XPath's value, the SVG namespace matched by local names.
svg_query() {
    xmllint --xpath "$2" "$1" 2>/dev/null || true
}

for name in "${expected[@]}"; do
    data=$folder/$name.tsv
    chart=$folder/$name.svg
    [ -f "$data" ] || fail "$data is missing: the benchmark wrote no data for it"
    [ "$data" -nt "$benchmark" ] || fail "$data is older than $benchmark: run the build's tests first"
    [ -f "$chart" ] || fail "$chart was not drawn"
    run_logged "$folder/$name.xmllint.log" xmllint --noout "$chart"
    rm -f "$folder/$name.xmllint.log"
    [ "$(svg_query "$chart" 'local-name(/*)')" = svg ] || fail "$chart is XML but not SVG"

    # The title, and under it the unit and the machine, each a whole label.
    texts=$(svg_query "$chart" "//*[local-name()='text']/text()")
    for wanted in "$(sed -n '1s/^# //p' "$data")" \
        "$(sed -n '2s/^# //p' "$data") · $(sed -n '3s/^# //p' "$data")"; do
        grep -qxF -- "$wanted" <<<"$texts" || fail "$chart does not show \"$wanted\""
    done

    awk -F'\t' '!/^#/ && ++line > 1 { for (i = 2; i <= NF; ++i) if ($i != "-") next; exit 1 }' "$data" ||
        fail "$data has an x without a figure"
    mapfile -t series < <(grep -m 1 -v '^#' "$data" | tr '\t' '\n' | tail -n +2)
    drawn=$(svg_query "$chart" "count(//*[local-name()='g'][starts-with(@id, 'gnuplot_plot_')])")
    [ "$drawn" = "${#series[@]}" ] || fail "$chart has $drawn series, its data ${#series[@]}"
    for i in "${!series[@]}"; do
        group="//*[local-name()='g'][@id='gnuplot_plot_$((i + 1))']"
        named=$(svg_query "$chart" "string(($group//*[local-name()='text'])[1])")
        [ "$named" = "${series[$i]}" ] ||
            fail "$chart: series $((i + 1)) is named \"$named\" in the key, not \"${series[$i]}\""
        paths=$(svg_query "$chart" "count($group//*[local-name()='path'])")
        [ "$paths" -ge 1 ] || fail "$chart: series \"${series[$i]}\" has no line"
    done
done

# A chart that no one expects is one that this check does not look at.
for chart in "$folder"/*.svg; do
    name=$(basename "$chart" .svg)
    printf '%s\n' "${expected[@]}" | grep -qxF "$name" || fail "$chart is not checked: add it to expected"
done
echo "check-charts: ${#expected[@]} charts"
