# Median time per run against the number of connections, from bench.dat.
set terminal pngcairo size 900,560 font ",11"
set output "bench.png"
set title "Closing a socket by number, K loopback TCP connections (2K sockets)"
set xlabel "K (connections)"
set ylabel "median time per run (ms)"
set logscale xy
set xrange [700:700000]
set key top left Left reverse
set grid
set datafile missing "?"
plot "bench.dat" using 1:2 with linespoints lw 2 title "drelk, found", \
     "" using 1:3 with linespoints lw 2 title "drelk, absent number", \
     "" using 1:9 with linespoints lw 2 dt 3 title "drelk, absent number, on 2 CPUs", \
     "" using 1:4 with linespoints lw 2 dt 2 title "bound: the same dumps, read and dropped", \
     "" using 1:7 with linespoints lw 2 dt 4 title "four plain dumps, TCP and UDP, each family", \
     "" using 1:5 with linespoints lw 2 title "ss -K with an exact filter", \
     "" using 1:6 with linespoints lw 2 title "ss -tanpe | grep ino:N, then ss -K"
