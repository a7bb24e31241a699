#!/bin/sh
# The window over a long run: bryth-mock under Xvfb at 1600x1000, a step every
# 11 ms (exposure 1 ms, sleep 0), the mock's twelve gratings as sensors, raw
# spectra recorded, the trend dock open and its time window stepped through
# its choices (arrow keys on the window selector, one step a minute, down to
# the longest and back).
#
#   bench/app/run_window_bench.sh [BUILD_DIR] [MINUTES]    (default 30)
#
# Prints per minute the process's CPU (% of one core), the steps written and
# the timer's periods in that minute; at the end the steps on disk against the
# periods of the whole run, and the resident memory after the first minute and
# at the end. Everything runs under a private home in a temporary folder.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
MINUTES=${2:-30}
MOCK=$BUILD/app/bryth-mock
[ -x "$MOCK" ] || { echo "missing $MOCK: build first" >&2; exit 2; }
for t in Xvfb xdotool; do
  command -v $t >/dev/null || { echo "missing $t: run scripts/setup.sh" >&2; exit 2; }
done

TMP=$(mktemp -d /tmp/bryth-window-bench.XXXXXX)
XPID="" MPID=""
cleanup() {
  for p in $MPID $XPID; do kill "$p" 2>/dev/null || true; done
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
# The bands Detect proposes for the twelve gratings.
printf '%s\n' 'sensors="name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\nS1,1522.722,1524.896,nm,,,\nS2,1524.896,1527.071,nm,,,\nS3,1529.589,1532.495,nm,,,\nS4,1532.495,1534.551,nm,,,\nS5,1534.551,1536.310,nm,,,\nS6,1536.310,1538.918,nm,,,\nS7,1542.632,1545.632,nm,,,\nS8,1548.293,1551.293,nm,,,\nS9,1554.333,1557.333,nm,,,\nS10,1557.712,1560.712,nm,,,\nS11,1562.193,1565.193,nm,,,\nS12,1565.452,1568.452,nm,,,\n"' \
  >>"$XDG_CONFIG_HOME/Veltr/BRYTH.conf"

Xvfb -displayfd 3 -nolisten tcp -screen 0 1600x1000x24 3>"$TMP/display" 2>/dev/null &
XPID=$!
i=0
while [ ! -s "$TMP/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
DISPLAY=:$(cat "$TMP/display")
export DISPLAY

(cd "$TMP/work" && exec "$MOCK" >/dev/null 2>&1) &
MPID=$!
i=0
WID=""
while [ -z "$WID" ] && [ $i -lt 100 ]; do
  WID=$(xdotool search --onlyvisible --name '^BRYTH$' 2>/dev/null | head -1 || true)
  sleep 0.1; i=$((i + 1))
done
[ -n "$WID" ] || { echo "bryth-mock showed no window" >&2; exit 1; }
xdotool windowsize --sync "$WID" 1600 1000 || true
xdotool windowfocus --sync "$WID"
xdotool key ctrl+t
sleep 0.5
echo "window: $(xdotool getwindowgeometry "$WID" | awk '/Geometry/ {print $2}')"
xdotool key alt+n
xdotool type bench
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

TICK=$(getconf CLK_TCK)
cputicks() { awk '{print $14 + $15}' "/proc/$MPID/stat"; }
rsskb() { awk '/^VmRSS/ {print $2}' "/proc/$MPID/status"; }
now() { date +%s.%N; }
at() {
  left=$(awk -v s="$START" -v d="$1" -v n="$(now)" \
    'BEGIN { l = s + d - n; if (l > 0) printf "%.3f", l; else print 0 }')
  sleep "$left"
}

echo "minute  cpu%  steps  periods"
CPU0=$(cputicks); T0=$(now); L0=$(wc -l <"$PEAKS")
RSS1=""
m=1
while [ $m -le "$MINUTES" ]; do
  at $((m * 60))
  CPU1=$(cputicks); T1=$(now); L1=$(wc -l <"$PEAKS")
  [ -n "$RSS1" ] || RSS1=$(rsskb)
  echo "$m $CPU0 $CPU1 $T0 $T1 $TICK $L0 $L1" | awk '{
    printf "%6d %5.1f %6d %8.0f\n", $1, ($3 - $2) / $6 / ($5 - $4) * 100, $8 - $7,
           ($5 - $4) * 1000 / 11 }'
  CPU0=$CPU1; T0=$T1; L0=$L1
  # The trend's time window: one step longer a minute, then back.
  xdotool windowfocus --sync "$WID" 2>/dev/null || true
  if [ $(((m / 4) % 2)) -eq 0 ]; then xdotool key alt+w Down; else xdotool key alt+w Up; fi
  m=$((m + 1))
done
RSSEND=$(rsskb)
TEND=$(now)
xdotool windowfocus --sync "$WID" 2>/dev/null || true
xdotool key alt+p
sleep 1
LINES=$(wc -l <"$PEAKS")
echo "$START $TEND $LINES" | awk '{
  periods = ($2 - $1) * 1000 / 11
  printf "steps on disk: %d; timer periods in the run: %.0f (%.1f %%)\n", $3, periods, $3 / periods * 100 }'
awk 'NR > 1 { d = $1 - prev; if (d > gap) gap = d } { prev = $1 } END { printf "largest gap between steps: %d ms\n", gap }' "$PEAKS"
echo "RSS: ${RSS1} kB after the first minute, ${RSSEND} kB at the end"
echo "raw file: $(($(wc -l <"${PEAKS%_peaks}_raw") / 513)) blocks"
