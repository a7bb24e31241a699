#!/bin/sh
# Runs a test program in its own PID namespace with its own /proc, so that
# queue discovery (which walks /proc) sees only the processes of that test.
# A shell stays PID 1 of the namespace and the test runs as its child, so the
# test gets normal signal handling; --kill-child ends the namespace when the
# runner kills us (a ctest timeout).
# Where the namespace cannot be made (no privileges), the program runs as it is
# with BRYTH_NOT_ISOLATED=1 set; tests that depend on isolation skip then.
if unshare --pid --fork --mount-proc true >/dev/null 2>&1; then
  exec unshare --pid --fork --mount-proc --kill-child -- sh -c '"$@"; exit $?' sh "$@"
fi
BRYTH_NOT_ISOLATED=1
export BRYTH_NOT_ISOLATED
exec "$@"
