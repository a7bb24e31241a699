#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer,
# UndefinedBehaviorSanitizer, libFuzzer) and runs each over its seed corpus
# for a bounded number of runs. Part of the test command (scripts/test.sh).
#
#   scripts/fuzz.sh [BUILD_DIR]
#   FUZZ_RUNS=N         runs per target (default: a few seconds' worth of each,
#                       from 10000 for the settings loader to 200000 for the URL)
#   FUZZ_SECONDS=S      instead of FUZZ_RUNS: run each target for S seconds
#   FUZZ_TARGETS="a b"  only these targets
#   FUZZ_KEEP=DIR       keep the inputs each target adds to its corpus in DIR/<target>
#
# A target that finds a crash or a failed check stops with the input saved as
# BUILD_DIR/<target>-crash-*; the script then fails. Keep it in
# fuzz/<target>/corpus/ as a regression case once it is mended.
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-fuzz}
TARGETS=${FUZZ_TARGETS:-"raw_reader sensor_table settings_loader mqtt_url headless_options raw_h5 runs_file event_columns sets_manifest"}
LAUNCHER=""
if command -v ccache >/dev/null 2>&1; then LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"; fi
# shellcheck disable=SC2086
mkdir -p "$BUILD"
cmake -S "$ROOT/fuzz" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ $LAUNCHER >"$BUILD/configure.log" 2>&1 ||
  { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j "${FUZZ_JOBS:-4}"

# Runs that take a few seconds each on one core.
default_runs() {
  case "$1" in
    raw_reader) echo 50000 ;;
    sensor_table) echo 100000 ;;
    settings_loader) echo 10000 ;;
    mqtt_url) echo 200000 ;;
    raw_h5) echo 1500 ;;
    runs_file) echo 50000 ;;
    event_columns) echo 50000 ;;
    sets_manifest) echo 2000 ;;
    *) echo 10000 ;;
  esac
}

# The longest input: an HDF5 file of a few spectra takes some KiB.
max_len() {
  case "$1" in
    raw_h5) echo 65536 ;;
    *) echo 4096 ;;
  esac
}
BASE_ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export QT_LOGGING_RULES="*=false"
status=0
for target in $TARGETS; do
  if [ -n "$FUZZ_KEEP" ]; then work="$FUZZ_KEEP/$target"; mkdir -p "$work"; else work=$(mktemp -d); fi
  log="$BUILD/$target.log"
  # The HDF5 library allocates sizes a damaged file declares (a global heap
  # collection of 2^63 bytes, say) and handles a failed allocation as an
  # error, as it gets one from the C library outside the sanitizer.
  case "$target" in
    raw_h5) export ASAN_OPTIONS="$BASE_ASAN_OPTIONS:allocator_may_return_null=1" ;;
    *) export ASAN_OPTIONS="$BASE_ASAN_OPTIONS" ;;
  esac
  if [ -n "$FUZZ_SECONDS" ]; then
    LIMIT="-max_total_time=$FUZZ_SECONDS"
  else
    LIMIT="-runs=${FUZZ_RUNS:-$(default_runs "$target")}"
  fi
  # The first folder takes what the run adds; the tree's corpus is only read.
  # A fixed seed, so that a run of the suite can be repeated exactly. The
  # timeout is generous: a loaded machine can stall a run for seconds.
  if "$BUILD/fuzz_$target" "$LIMIT" -seed=1 -max_len="$(max_len "$target")" -timeout=60 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$BUILD/$target-" "$work" "$ROOT/fuzz/$target/corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$target: $runs runs, nothing found (seed 1)"
  else
    tail -n 40 "$log"
    echo "fuzz_$target: FAILED (seed 1, log $log)"
    status=1
  fi
  [ -n "$FUZZ_KEEP" ] || rm -rf "$work"
done
exit $status
