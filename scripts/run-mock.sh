#!/bin/sh
# The run command of the README: installs what is missing, builds and starts
# bryth-mock, the program on the built-in mock spectrometer.
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" "$ROOT/build"
if [ -z "$DISPLAY" ] && [ -z "$WAYLAND_DISPLAY" ] && [ "$QT_QPA_PLATFORM" != offscreen ]; then
  echo "bryth-mock needs a display: run this from a desktop session, over ssh -X, or as 'xvfb-run scripts/run-mock.sh'." >&2
  exit 2
fi
exec "$ROOT/build/app/bryth-mock" "$@"
