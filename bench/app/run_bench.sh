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
MOCK=$BUILD/app/bryth-mock
WATCH=$BUILD/tools/peakwatch
for f in "$MOCK" "$WATCH"; do
  [ -x "$f" ] || { echo "missing $f: build first (scripts/build.sh $BUILD)" >&2; exit 2; }
done
for t in Xvfb xdotool; do
  command -v $t >/dev/null || { echo "missing $t: run scripts/setup.sh" >&2; exit 2; }
done

TMP=$(mktemp -d /tmp/bryth-bench.XXXXXX)
XPID="" MPID="" WPID="" PPID_PERF=""
cleanup() {
  for p in $PPID_PERF $WPID $MPID $XPID; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

export HOME=$TMP/home XDG_CONFIG_HOME=$TMP/home/.config XDG_DATA_HOME=$TMP/home/.local/share
export XDG_CACHE_HOME=$TMP/home/.cache XDG_RUNTIME_DIR=$TMP/home/runtime QT_QPA_PLATFORM=xcb
mkdir -p "$XDG_CONFIG_HOME/Veltr" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMP/work"
chmod 700 "$XDG_RUNTIME_DIR"
cat >"$XDG_CONFIG_HOME/Veltr/BRYTH.conf" <<CONF
[General]
exposureTime=1
exposureWait=0
recordingRawSpectra=true
recordingUseCurrentDir=true
CONF
if [ "${SENSORS:-0}" = 1 ]; then
  # The bands Detect proposes for the twelve gratings.
  printf '%s\n' 'sensors="name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\nS1,1522.722,1524.896,nm,,,\nS2,1524.896,1527.071,nm,,,\nS3,1529.589,1532.495,nm,,,\nS4,1532.495,1534.551,nm,,,\nS5,1534.551,1536.310,nm,,,\nS6,1536.310,1538.918,nm,,,\nS7,1542.632,1545.632,nm,,,\nS8,1548.293,1551.293,nm,,,\nS9,1554.333,1557.333,nm,,,\nS10,1557.712,1560.712,nm,,,\nS11,1562.193,1565.193,nm,,,\nS12,1565.452,1568.452,nm,,,\n"' \
    >>"$XDG_CONFIG_HOME/Veltr/BRYTH.conf"
fi

# Xvfb picks a free display and tells its number.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$TMP/display" 2>/dev/null &
XPID=$!
i=0
while [ ! -s "$TMP/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
DISPLAY=:$(cat "$TMP/display")
export DISPLAY

(cd "$TMP/work" && exec "$MOCK" >/dev/null 2>"${MOCKLOG:-/dev/null}") &
MPID=$!
i=0
WID=""
while [ -z "$WID" ] && [ $i -lt 100 ]; do
  WID=$(xdotool search --onlyvisible --name '^BRYTH$' 2>/dev/null | head -1 || true)
  sleep 0.1; i=$((i + 1))
done
[ -n "$WID" ] || { echo "bryth-mock showed no window" >&2; exit 1; }
xdotool windowfocus --sync "$WID"
if [ "${TREND:-0}" = 1 ]; then
  # Ctrl+T (Trend) opens the dock; &Window: then Down moves from 10 min to 1 h.
  xdotool key ctrl+t
  sleep 0.5
  xdotool key alt+w Down
  sleep 0.2
  # The dock makes the window taller: its size tells that the view is open.
  echo "window with the trend view: $(xdotool getwindowgeometry "$WID" | awk '/Geometry/ {print $2}')"
fi
xdotool key alt+n
xdotool type bench
# Alt+T is the accelerator of both Today and Start: it moves the focus between
# them, and space presses the focused one.
for attempt in 1 2 3 4; do
  ls "$TMP"/work/*_peaks >/dev/null 2>&1 && break
  xdotool windowfocus --sync "$WID"
  xdotool key alt+t
  xdotool key space
  sleep 1
done
PEAKS=$(ls "$TMP"/work/*_peaks 2>/dev/null | head -1 || true)
[ -n "$PEAKS" ] || { echo "Start did not begin a recording" >&2; exit 1; }
START=$(date +%s.%N)

"$WATCH" >/dev/null 2>&1 &
WPID=$!

TICK=$(getconf CLK_TCK)
cputicks() { awk '{print $14 + $15}' "/proc/$MPID/stat"; }
rsskb() { awk '/^VmRSS/ {print $2}' "/proc/$MPID/status"; }
# Anonymous and shared parts: the queue's ring is shared memory, and its pages
# count once the writer has touched them (about 18 kB/s here, 1 MB in all).
rssparts() { awk '/^RssAnon|^RssShmem/ {printf "%s %s kB ", $1, $2}' "/proc/$MPID/status"; }
at() { # sleeps until $1 seconds after the start
  left=$(awk -v s="$START" -v d="$1" -v n="$(date +%s.%N)" \
    'BEGIN { l = s + d - n; if (l > 0) printf "%.3f", l; else print 0 }')
  sleep "$left"
}

at 10
CPU10=$(cputicks); RSS10=$(rsskb); PARTS10=$(rssparts); T10=$(date +%s.%N)
LINE10=$(wc -l <"$PEAKS")
if [ "${PERF:-0}" = 1 ]; then
  perf record ${PERFOPTS:--g} -o perf.data -p "$MPID" >/dev/null 2>&1 &
  PPID_PERF=$!
fi
at "$SECONDS_TOTAL"
CPUEND=$(cputicks); RSSEND=$(rsskb); PARTSEND=$(rssparts); TEND=$(date +%s.%N)
if [ -n "$PPID_PERF" ]; then kill -INT "$PPID_PERF"; wait "$PPID_PERF" || true; PPID_PERF=""; fi
xdotool key alt+p
sleep 0.5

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
