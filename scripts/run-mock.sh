#!/bin/sh
# The run command of the README: installs what is missing, builds and starts
# bryth-mock, the program on the built-in mock spectrometer. Arguments are
# passed on to the program (Qt's own options).
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"

# Found out before the build, which takes minutes on a fresh clone.
if [ "${QT_QPA_PLATFORM:-}" != offscreen ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if [ -z "${DISPLAY:-}" ] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
    echo "bryth-mock needs a display${DISPLAY:+ (cannot reach $DISPLAY)}: run this in a desktop session, over ssh -X, or as 'xvfb-run scripts/run-mock.sh'." >&2
    exit 2
  fi
fi

cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$ROOT/build" --target bryth-mock -j "$(nproc)"
exec "$ROOT/build/app/bryth-mock" "$@"
