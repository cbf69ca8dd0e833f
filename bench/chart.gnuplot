# Draws the table of one bench/run as a PNG: requests per second of each side
# (top) and the ratios of the first side to the others (bottom), one group of
# bars per row of the table.
#   gnuplot -e "data='chart.tsv'; out='chart.png'; sides=3; subtitle='...'" chart.gnuplot
# The data: a header line, then one line per row: its quoted label, the rate of
# each side, then the ratio of the first side to each of the others.
if (!exists("subtitle")) subtitle = ""
rows = system(sprintf("tail -n +2 '%s' | wc -l", data)) + 0
width = rows * 70 + 260
width = width < 900 ? 900 : width
set terminal pngcairo size width, 900 font "DejaVu Sans,10" noenhanced
set output out
set datafile separator "\t"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key outside right top vertical
set grid ytics
set xtics rotate by -35 scale 0
set lmargin 12
set rmargin 22
set multiplot layout 2, 1 title "bench/run  ".subtitle
set ylabel "requests / s (median)"
set format y "%'.0f"
set yrange [0:*]
set offsets 0, 0, graph 0.06, 0  # room above the highest bar
plot for [i=2:1+sides] data using i:xtic(1) title columnheader(i)
set ylabel "ratio of the medians"
set format y "%.2f"
# Room above the highest bar and the goal lines.
ymax = 1.2
do for [i=2+sides:2*sides] {
  stats data using i nooutput
  if (STATS_max * 1.1 > ymax) { ymax = STATS_max * 1.1 }
}
set yrange [0:ymax]
set offsets 0, 0, 0, 0
# Reference lines: equal, and the goals of the ratios.
set arrow 1 from graph 0, first 1.0 to graph 1, first 1.0 nohead lw 1.5 lc rgb "black"
if (exists("goals")) {
  n = 2
  do for [g in goals] {
    set arrow n from graph 0, first g+0 to graph 1, first g+0 nohead dt 2 lw 1.5 lc rgb "#c00000"
    set label n sprintf("goal %s", g) at graph 1.01, first g+0 left textcolor rgb "#c00000"
    n = n + 1
  }
}
# Each ratio in the colour of the side it divides by.
plot for [i=2+sides:2*sides] data using i:xtic(1) title columnheader(i) lc (i - sides)
unset multiplot
