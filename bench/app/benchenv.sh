# The set-up the window benchmarks share, sourced by run_bench.sh and
# run_window_bench.sh (POSIX sh): a private home in a temporary folder with
# the program's settings for the shortest period (exposure 1 ms, sleep 0: a
# step every 11 ms) and raw spectra recorded into the work folder, Xvfb on a
# free display, bryth-mock started there and a recording begun from its
# window. Everything the set-up started is ended and the folder removed at
# exit.
#
# The caller sets BUILD and may set before sourcing:
#   SENSORS=1       define the mock's twelve gratings as sensors
# and appends the ids of the processes it starts itself to BENCH_PIDS (they
# are ended first at exit, in reverse order of their start).

for t in Xvfb xdotool; do
  command -v $t >/dev/null || { echo "missing $t: run scripts/setup.sh" >&2; exit 2; }
done
MOCK=$BUILD/app/bryth-mock
[ -x "$MOCK" ] || { echo "missing $MOCK: build first (scripts/build.sh $BUILD)" >&2; exit 2; }

TMP=$(mktemp -d /tmp/bryth-bench.XXXXXX)
BENCH_PIDS=""
XPID="" MPID=""
bench_cleanup() {
  for p in $BENCH_PIDS $MPID $XPID; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

export HOME=$TMP/home XDG_CONFIG_HOME=$TMP/home/.config XDG_DATA_HOME=$TMP/home/.local/share
export XDG_CACHE_HOME=$TMP/home/.cache XDG_RUNTIME_DIR=$TMP/home/runtime QT_QPA_PLATFORM=xcb
mkdir -p "$XDG_CONFIG_HOME/Veltr" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMP/work"
chmod 700 "$XDG_RUNTIME_DIR"
BENCH_CONF=$XDG_CONFIG_HOME/Veltr/BRYTH.conf
cat >"$BENCH_CONF" <<CONF
[General]
exposureTime=1
exposureWait=0
recordingRawSpectra=true
recordingUseCurrentDir=true
CONF
if [ "${SENSORS:-0}" = 1 ]; then
  # The bands Detect proposes for the twelve gratings.
  printf '%s\n' 'sensors="name,low_nm,high_nm,unit,lambda0_nm,factor,compensator\nS1,1522.722,1524.896,nm,,,\nS2,1524.896,1527.071,nm,,,\nS3,1529.589,1532.495,nm,,,\nS4,1532.495,1534.551,nm,,,\nS5,1534.551,1536.310,nm,,,\nS6,1536.310,1538.918,nm,,,\nS7,1542.632,1545.632,nm,,,\nS8,1548.293,1551.293,nm,,,\nS9,1554.333,1557.333,nm,,,\nS10,1557.712,1560.712,nm,,,\nS11,1562.193,1565.193,nm,,,\nS12,1565.452,1568.452,nm,,,\n"' \
    >>"$BENCH_CONF"
fi

# bench_start_x WIDTHxHEIGHT: Xvfb picks a free display and tells its number.
bench_start_x() {
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "$1x24" 3>"$TMP/display" 2>/dev/null &
  XPID=$!
  i=0
  while [ ! -s "$TMP/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  [ -s "$TMP/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  DISPLAY=:$(cat "$TMP/display")
  export DISPLAY
}

# bench_start_mock [STDERR_FILE]: starts the program in the work folder and
# sets WID to its window.
bench_start_mock() {
  (cd "$TMP/work" && exec "$MOCK" >/dev/null 2>"${1:-/dev/null}") &
  MPID=$!
  i=0
  WID=""
  while [ -z "$WID" ] && [ $i -lt 100 ]; do
    WID=$(xdotool search --onlyvisible --name '^BRYTH$' 2>/dev/null | head -1 || true)
    sleep 0.1; i=$((i + 1))
  done
  [ -n "$WID" ] || { echo "bryth-mock showed no window" >&2; exit 1; }
  xdotool windowfocus --sync "$WID"
}

# bench_start_recording: types the name "bench" and presses Start; sets PEAKS
# to the peaks file and START to the time (seconds since 1970) it appeared.
bench_start_recording() {
  xdotool windowfocus --sync "$WID"
  xdotool key alt+n
  xdotool type bench
  # Alt+T is the accelerator of both Today and Start: it moves the focus
  # between them, and space presses the focused one.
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
}

# bench_stop_recording: presses Stop (Alt+P) and waits for the files.
bench_stop_recording() {
  xdotool windowfocus --sync "$WID" 2>/dev/null || true
  xdotool key alt+p
  sleep 1
}

TICK=$(getconf CLK_TCK)
# The program's CPU time in clock ticks (user + system).
cputicks() { awk '{print $14 + $15}' "/proc/$MPID/stat"; }
rsskb() { awk '/^VmRSS/ {print $2}' "/proc/$MPID/status"; }
now() { date +%s.%N; }
# at SECONDS: sleeps until SECONDS after START.
at() {
  left=$(awk -v s="$START" -v d="$1" -v n="$(now)" \
    'BEGIN { l = s + d - n; if (l > 0) printf "%.3f", l; else print 0 }')
  sleep "$left"
}

# bench_trend_window SECONDS: chooses the trend's time window exactly: Alt+W
# focuses the window picker and F4 opens its list; there Home goes to the
# first choice (10 s), each Down to the next one (1 min, 10 min, 1 h, 6 h,
# 24 h) and Return takes the one reached, so that the view changes once, from
# the window it showed to the one chosen.
bench_trend_window() {
  case $1 in
    10) downs="" ;; 60) downs="Down" ;; 600) downs="Down Down" ;;
    3600) downs="Down Down Down" ;; 21600) downs="Down Down Down Down" ;;
    86400) downs="Down Down Down Down Down" ;;
    *) echo "no trend window of $1 s" >&2; exit 2 ;;
  esac
  xdotool windowfocus --sync "$WID" 2>/dev/null || true
  xdotool key alt+w F4
  sleep 0.3
  # shellcheck disable=SC2086
  xdotool key Home $downs Return
}
