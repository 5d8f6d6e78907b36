# Run in the results directory by scripts/bench.sh: per-case ratio to the floor, and command
# throughput against threads.
set terminal pngcairo size 1400,560 font ",10"
set output "bench.png"
set multiplot layout 1,2

set title "ratio to the floor (median, min-max over rounds)"
set style data histogram
set style histogram errorbars gap 1 lw 1
set style fill solid 0.6 border -1
set xtics rotate by -40 scale 0
set logscale y
set ylabel "× floor (log scale)"
set grid ytics
set key off
plot "ratios.dat" using 2:3:4:xtic(1) linecolor rgb "#4a7ebb", 1 with lines dashtype 2 linecolor rgb "black"

unset logscale y
set style data linespoints
set title "400-byte commands: throughput against Java threads"
set xlabel "Java threads"
set ylabel "commands per second (millions)"
set xtics norotate 1,2,8
set logscale x 2
set key top left
plot "scaling-simulator.dat" using 1:($2/1e6):($3/1e6):($4/1e6) with yerrorlines title "plug-in, simulator", \
     "scaling-null.dat" using 1:($2/1e6):($3/1e6):($4/1e6) with yerrorlines title "plug-in, library sharing nothing", \
     "scaling-null.dat" using 1:($5/1e6):($6/1e6):($7/1e6) with yerrorlines title "floor"
unset multiplot
