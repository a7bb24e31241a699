#!/bin/sh
# Speed and memory of bryth-mock at the shortest period the panel allows
# (exposure 1 ms, sleep 0: a step every 11 ms), recording peaks and raw
# spectra, with peakwatch attached, under Xvfb.
#
#   bench/app/run_bench.sh [BUILD_DIR] [SECONDS]
#
# Prints the steps per second (from the peaks file's time stamps, between the
# 10th second and the end), the share of the timer's periods that completed,
# the program's CPU use over the same span and its resident memory at the
# 10th second and at the end. Targets: >= 99 % of the periods, <= 25 % of one
# core, <= 1 MB of growth. With PERF=1 it also records a profile of the
# program with perf between the 10th second and the end (perf.data in the
# current directory). MOCKLOG=FILE keeps the program's standard error.
# SENSORS=1 defines the mock's twelve gratings as sensors (so it also records
# <name>_sensors.csv); TREND=1 opens the trend view with a 1-hour window
# before Start. The sensors' target: the same >= 99 % of the periods and
# <= 20 % of one core, with SENSORS=1 TREND=1.
# Everything runs under a private home in a temporary folder that is removed
# at the end.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
SECONDS_TOTAL=${2:-60}
WATCH=$BUILD/tools/peakwatch
[ -x "$WATCH" ] || { echo "missing $WATCH: build first (scripts/build.sh $BUILD)" >&2; exit 2; }
. "$ROOT/bench/app/benchenv.sh"

PPID_PERF=""
bench_start_x 1280x1024
bench_start_mock "${MOCKLOG:-/dev/null}"
if [ "${TREND:-0}" = 1 ]; then
  # Ctrl+T (Trend) opens the dock, with a 1-hour window.
  xdotool key ctrl+t
  sleep 0.5
  bench_trend_window 3600
  sleep 0.2
  # The dock makes the window taller: its size tells that the view is open.
  echo "window with the trend view: $(xdotool getwindowgeometry "$WID" | awk '/Geometry/ {print $2}')"
fi
bench_start_recording

"$WATCH" >/dev/null 2>&1 &
BENCH_PIDS="$BENCH_PIDS $!"

# Anonymous and shared parts: the queue's ring is shared memory, and its pages
# count once the writer has touched them (about 18 kB/s here, 1 MB in all).
rssparts() { awk '/^RssAnon|^RssShmem/ {printf "%s %s kB ", $1, $2}' "/proc/$MPID/status"; }

at 10
CPU10=$(cputicks); RSS10=$(rsskb); PARTS10=$(rssparts); T10=$(date +%s.%N)
LINE10=$(wc -l <"$PEAKS")
if [ "${PERF:-0}" = 1 ]; then
  perf record ${PERFOPTS:--g} -o perf.data -p "$MPID" >/dev/null 2>&1 &
  PPID_PERF=$!
  BENCH_PIDS="$PPID_PERF $BENCH_PIDS"
fi
at "$SECONDS_TOTAL"
CPUEND=$(cputicks); RSSEND=$(rsskb); PARTSEND=$(rssparts); TEND=$(date +%s.%N)
if [ -n "$PPID_PERF" ]; then kill -INT "$PPID_PERF"; wait "$PPID_PERF" || true; PPID_PERF=""; fi
bench_stop_recording

# Steps from the 10th second on, timed by the program's own stamps.
awk -v from="$LINE10" -v period=11 '
  NR > from { if (first == "") first = $1; last = $1; n++ }
  END {
    rate = (n - 1) * 1000.0 / (last - first)
    printf "steps: %d in %.1f s: %.1f steps/s, %.1f %% of the 11 ms periods\n",
           n, (last - first) / 1000.0, rate, rate * period / 10.0
  }' "$PEAKS"
echo "$CPU10 $CPUEND $T10 $TEND $TICK" | awk '{
  printf "CPU: %.1f %% of one core (10th s to end)\n", ($2 - $1) / $5 / ($4 - $3) * 100 }'
echo "RSS: ${RSS10} kB at 10 s, ${RSSEND} kB at ${SECONDS_TOTAL} s, growth $((RSSEND - RSS10)) kB"
echo "     at 10 s: $PARTS10"
echo "     at ${SECONDS_TOTAL} s: $PARTSEND"
echo "raw file: $(($(wc -l <"${PEAKS%_peaks}_raw") / 513)) blocks, peaks file: $(wc -l <"$PEAKS") lines"
SENSORFILE=${PEAKS%_peaks}_sensors.csv
if [ -f "$SENSORFILE" ]; then
  awk -F, 'NR == 1 { next } { n++; if (NF != 14) bad++; for (i = 3; i <= 14; i++) if ($i == "") missing++ }
    END { printf "sensors file: %d lines, %d not of 14 fields, %d missing values\n", n, bad, missing }' \
    "$SENSORFILE"
fi
