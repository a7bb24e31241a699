#!/bin/sh
# The test command of the README: installs what is missing, builds and runs
# every test, then builds the fuzz targets with clang and runs each briefly
# (scripts/fuzz.sh). scripts/test.sh --sanitize does the same in build-asan with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"
BUILD="$ROOT/build"
OPTS=""
if [ "$1" = "--sanitize" ]; then
  BUILD="$ROOT/build-asan"
  OPTS="-DBRYTH_SANITIZE=ON -DBRYTH_BUILD_BENCH=OFF"
fi
if [ -n "$CI" ]; then OPTS="$OPTS -DBRYTH_WERROR=ON"; fi
# shellcheck disable=SC2086
"$ROOT/scripts/build.sh" "$BUILD" $OPTS
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 600
# The fuzz targets always carry both sanitizers; one build serves both modes.
"$ROOT/scripts/fuzz.sh" "$ROOT/build-fuzz"
