# What every chart of the benchmark shares, loaded by the script of each kind once it has
# set its axes: an SVG of one line per series of a data file that ChartData wrote, column 1
# the x, each other column a series named by its header, a reference series dashed.
# scripts/draw-charts.sh sets, with -e:
#   data, output  the .tsv to read and the .svg to write
#   heading       what the chart shows (the file's first comment line)
#   unit          what a figure counts (the second)
#   machine       the CPU, its hardware threads and the date of the run (the third)
#   columns       how many columns the file has
#   references    the columns of the reference series, as " 8 9 " (floors, the ideal line)
set terminal svg size 1000,540 font 'sans,14' noenhanced background '#ffffff'
set encoding utf8
set output output
set datafile separator tab
set datafile missing '-'
set key autotitle columnhead
# The title over the whole chart, the key to the right of the plot, each where it is put:
# gnuplot places them by its own guess of the text's width, which overshoots and clips.
set label 1 heading at screen 0.5, screen 0.955 center font 'sans,16'
set label 2 unit." · ".machine at screen 0.5, screen 0.905 center
set lmargin at screen 0.08
set rmargin at screen 0.62
set tmargin at screen 0.85
set grid xtics ytics lc '#dddddd'
set key at screen 0.64, screen 0.5 left center vertical Left reverse spacing 1.3
set border 3
set tics nomirror
# Room around the points, and no empty decade above or below them; offsets do not widen a
# log axis, so the x range is the data's, widened by a tenth of its span on each side.
set offsets 0, 0, graph 0.06, graph 0.06
set autoscale yfix
set datafile columnheaders
stats data using 1 nooutput
span = STATS_max / STATS_min
set xrange [STATS_min / span**0.07 : STATS_max * span**0.07]
# Labels at 1, 2, 3 and 5 of each decade: a log axis with labels at its decades alone can
# show a single one, or none, over the span that a chart of a few points takes.
set ytics ()
do for [decade=-2:8] { set ytics add (10**decade, 2*10**decade, 3*10**decade, 5*10**decade) }
set format y '%g'
set mytics 10

# Colours told apart with colour blindness too (Okabe and Ito's, and two of Tol's for the
# churn charts' eight designs), and a point shape each, so that two series that coincide
# still show both; references in black and grey, with hollow points that let the point they
# cover show through.
array colours[8] = ['#0072b2', '#d55e00', '#009e73', '#cc79a7', '#e69f00', '#56b4e9', '#882255', '#999933']
array shapes[8] = [7, 5, 9, 11, 13, 4, 15, 2]
array referenceColours[2] = ['#000000', '#888888']
array referenceShapes[2] = [12, 6]
reference(i) = strstrt(references, ' '.i.' ') > 0
# How many of the columns before column i are references.
referencesBefore(i) = i > 2 ? sum [k=2:i-1] reference(k) : 0
colour(i) = reference(i) ? referenceColours[referencesBefore(i) % 2 + 1] \
                         : colours[(i - 2 - referencesBefore(i)) % 8 + 1]
shape(i) = reference(i) ? referenceShapes[referencesBefore(i) % 2 + 1] \
                        : shapes[(i - 2 - referencesBefore(i)) % 8 + 1]

# Each series drawn thinner and with smaller points than the one before, so that where two
# coincide (an option and its floor, or hashed with and without reclaiming), the first
# still shows around the second.
rank(i) = i - 2 - referencesBefore(i)
plot for [i=2:columns] data using 1:i:xtic(1) with linespoints \
    lc rgb colour(i) pt shape(i) ps (reference(i) ? 1.8 : 1.6 - 0.1 * rank(i)) \
    lw (reference(i) ? 1.5 : 3.4 - 0.34 * rank(i)) dt 1 + reference(i)
