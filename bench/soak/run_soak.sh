#!/bin/sh
# The long fault-injection soak: MINUTES (default 60) of faults against the
# recorders, the broker, the collector and PostgreSQL of the build in BUILD
# (default build), then the invariant checker's report, also written to
# soak-report.txt. Needs root (the data folder is a tmpfs the soak mounts).
#   bench/soak/run_soak.sh [minutes] [seed]
set -e
here=$(cd "$(dirname "$0")" && pwd)
minutes=${1:-60}
build=${BUILD:-$here/../../build}
seed_flag=""
[ -n "$2" ] && seed_flag="--seed $2"
# shellcheck disable=SC2086
exec "$here/../../scripts/isolate.sh" /usr/bin/python3 "$here/soak.py" --build "$build" \
  --schedule long --minutes "$minutes" --report soak-report.txt $seed_flag
