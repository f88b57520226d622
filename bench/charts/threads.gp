# Throughput against the number of threads: threads-<key>-<pattern>.tsv, x the threads T.
set xlabel 'T, threads at once on one cache (log scale)'
set ylabel 'millions of gets per second, all threads (log scale)'
set logscale xy 2
set logscale y 10
load charts.'/lines.gp'
