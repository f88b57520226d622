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
set terminal svg size 900,620 font 'sans,14' noenhanced background '#ffffff'
set encoding utf8
set output output
set datafile separator tab
set datafile missing '-'
set title heading."\n".unit." · ".machine
set grid xtics ytics lc '#dddddd'
set key below center vertical Left reverse maxrows 4 width 2 spacing 1.2
set border 3
set tics nomirror
set offsets graph 0.04, graph 0.04, 0, 0
# Labels at 1, 2 and 5 of each decade: a log axis with labels at its decades alone can
# show a single one, or none, over the span that a chart of a few points takes.
set ytics ()
do for [decade=-2:8] { set ytics add (10**decade, 2*10**decade, 5*10**decade) }
set format y '%g'

# Colours told apart with colour blindness too (Okabe and Ito's), and a point shape each,
# so that two series that coincide still show both; references in black and grey.
array colours[6] = ['#0072b2', '#d55e00', '#009e73', '#cc79a7', '#e69f00', '#56b4e9']
array shapes[8] = [7, 5, 9, 11, 13, 4, 6, 12]
array referenceColours[2] = ['#000000', '#888888']
reference(i) = strstrt(references, ' '.i.' ') > 0
# How many of the columns before column i are references.
referencesBefore(i) = i > 2 ? sum [k=2:i-1] reference(k) : 0
colour(i) = reference(i) ? referenceColours[referencesBefore(i) % 2 + 1] \
                         : colours[(i - 2 - referencesBefore(i)) % 6 + 1]
shape(i) = shapes[(i - 2) % 8 + 1]

plot for [i=2:columns] data using 1:i:xtic(1) with linespoints \
    lc rgb colour(i) pt shape(i) ps (reference(i) ? 1.4 : 1.1) \
    lw (reference(i) ? 1.5 : 2) dt 1 + reference(i) title columnhead(i)
