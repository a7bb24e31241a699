#!/bin/sh
# The window over a long run: bryth-mock under Xvfb with its window at
# 1600x1000, a step every 11 ms (exposure 1 ms, sleep 0), the mock's twelve
# gratings as sensors, raw spectra recorded as text, the trend dock open and
# its time window switched every SWITCH_MINUTES (default 2) through exactly
# 10 min, 1 h and 24 h, starting at 10 min.
#
#   bench/app/run_window_bench.sh [BUILD_DIR] [MINUTES]    (default 30)
#
# The program runs with BRYTH_BENCH_LOG, so that the trend view logs each
# redraw's duration and the run session its timer's ticks against its steps.
# Prints per minute the process's CPU (% of one core, from /proc/PID/stat),
# the timer's ticks, the steps done, the peaks lines written, the nominal
# periods (elapsed / 11 ms), the trend's redraws and their p50/p99; then the
# totals (ticks, steps, peaks lines, raw blocks, the largest gap between
# steps), the redraw times of the first and the last minute and of each
# window's first and last turn, the resident memory at the 10th second and at
# the end, and the load average at the start and the end. KEEP=DIR keeps the
# log and the samples there; PERF_AT=MINUTE records a perf profile of 20 s
# from that minute on (perf.data in the current folder; PERFOPTS replaces
# its default option -g).
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
MINUTES=${2:-30}
SWITCH_MINUTES=${SWITCH_MINUTES:-2}
SENSORS=1
. "$ROOT/bench/app/benchenv.sh"
command -v python3 >/dev/null || { echo "missing python3: run scripts/setup.sh" >&2; exit 2; }

BRYTH_BENCH_LOG=$TMP/bench.log
export BRYTH_BENCH_LOG
SAMPLES=$TMP/samples
printf '[trend]\nwindowSeconds=600\n' >>"$BENCH_CONF"

bench_start_x 1600x1000
bench_start_mock "$TMP/stderr"
xdotool windowsize --sync "$WID" 1600 1000 || true
xdotool key ctrl+t
sleep 0.5
bench_trend_window 600
sleep 0.2
GEOMETRY=$(xdotool getwindowgeometry "$WID" | awk '/Geometry/ {print $2}')
LOAD_START=$(cat /proc/loadavg)
bench_start_recording

# One line per sample: seconds since 1970, CPU ticks, peaks lines, RSS (kB).
sample() { echo "$(now) $(cputicks) $(wc -l <"$PEAKS") $(rsskb)" >>"$SAMPLES"; }
sample
at 10
RSS10=$(rsskb)
WINDOWS="600 3600 86400"
turn=0
m=1
while [ "$m" -le "$MINUTES" ]; do
  if [ -n "${PERF_AT:-}" ] && [ "$PERF_AT" -eq "$((m - 1))" ]; then
    command -v perf >/dev/null || { echo "missing perf" >&2; exit 2; }
    perf record ${PERFOPTS:--g} -o perf.data -p "$MPID" -- sleep 20 >/dev/null 2>&1 &
    BENCH_PIDS="$BENCH_PIDS $!"
  fi
  at $((m * 60))
  sample
  if [ $((m % SWITCH_MINUTES)) -eq 0 ] && [ "$m" -lt "$MINUTES" ]; then
    turn=$((turn + 1))
    bench_trend_window "$(echo $WINDOWS | cut -d' ' -f$((turn % 3 + 1)))"
  fi
  m=$((m + 1))
done
RSSEND=$(rsskb)
LOAD_END=$(cat /proc/loadavg)
bench_stop_recording

RAW=${PEAKS%_peaks}_raw
echo "window: $GEOMETRY, $MINUTES min, the trend's window switched every $SWITCH_MINUTES min"
echo "load average at the start: $LOAD_START"
echo "load average at the end:   $LOAD_END"
python3 "$ROOT/bench/app/window_report.py" --log "$BRYTH_BENCH_LOG" --samples "$SAMPLES" \
  --peaks "$PEAKS" --raw "$RAW" --start "$START" --tick "$TICK" --period-ms 11
echo "RSS: $RSS10 kB at 10 s, $RSSEND kB at the end (a change of $((RSSEND - RSS10)) kB)"
if [ -s "$TMP/stderr" ]; then
  echo "the program's standard error:"
  tail -20 "$TMP/stderr"
fi
if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  cp "$BRYTH_BENCH_LOG" "$SAMPLES" "$TMP/stderr" "$KEEP/"
fi
