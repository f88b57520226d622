# Hit cost against the number of live keys: hits-<key>.tsv, x the entry count N.
set xlabel 'N, live keys in the cache (log scale)'
set ylabel 'ns per get of a live key (log scale)'
set logscale xy
load charts.'/lines.gp'
