# What retention saves against how much it keeps: retention-<requests>.tsv, x the retained
# resources, one series per eviction policy, the share without retention as the floor.
set xlabel 'retained resources at most (log scale)'
set ylabel 'share of gets served without the factory (log scale)'
set logscale xy
load charts.'/lines.gp'
