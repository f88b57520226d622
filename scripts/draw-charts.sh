#!/usr/bin/env bash
# Draws, beside each data file that the benchmark wrote with --chart_data, its chart: an
# SVG of the same name, by gnuplot.
#
# A file <kind>-<what>.tsv (see bench/ChartData.hpp for its layout) is drawn by the script
# of its kind, bench/charts/<kind>.gp, which sets the axes and loads bench/charts/lines.gp:
#   hits      ns per get of a live key against N, for each key type
#   threads   millions of gets per second against T, for each key type and key pattern, and
#             for each key type and window of held handles under churn
#   retention the share of gets served without the factory against the retained resources,
#             for each kind of requests, one line per eviction policy
# A new table gets a chart by writing its <kind>-<what>.tsv from the program's part that
# prints it (ChartData::write) and adding bench/charts/<kind>.gp, a few lines of axes, and
# its files to scripts/check-charts.sh.
#
# Usage: scripts/draw-charts.sh <folder of .tsv files>
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/checks.sh
folder=${1:?usage: scripts/draw-charts.sh <folder of .tsv files>}

# gnuplot's single-quoted string of $1.
quoted() {
    printf "'%s'" "${1//\'/\'\'}"
}

shopt -s nullglob
files=("$folder"/*.tsv)
[ ${#files[@]} -gt 0 ] || fail "no .tsv file in $folder: run the benchmark with --chart_data=$folder"
for data in "${files[@]}"; do
    name=$(basename "$data" .tsv)
    script=bench/charts/${name%%-*}.gp
    [ -f "$script" ] || fail "$data: no $script to draw its kind"
    heading=$(sed -n '1s/^# //p' "$data")
    unit=$(sed -n '2s/^# //p' "$data")
    machine=$(sed -n '3s/^# //p' "$data")
    header=$(grep -m 1 -v '^#' "$data")
    # The columns of the reference series, whose names start with "floor" or "ideal".
    references=" $(awk -F'\t' '{ for (i = 2; i <= NF; ++i) if ($i ~ /^(floor|ideal)/) printf "%d ", i }' <<<"$header")"
    columns=$(awk -F'\t' '{ print NF }' <<<"$header")
    run_logged "$folder/$name.gnuplot.log" gnuplot \
        -e "charts=$(quoted bench/charts); data=$(quoted "$data"); output=$(quoted "$folder/$name.svg")" \
        -e "heading=$(quoted "$heading"); unit=$(quoted "$unit"); machine=$(quoted "$machine")" \
        -e "columns=$columns; references=$(quoted "$references")" "$script"
    rm -f "$folder/$name.gnuplot.log"
done
echo "draw-charts: ${#files[@]} charts in $folder"
