"""The short fault-injection soak: a site of recorders, broker, collector and
PostgreSQL under a seeded schedule of faults, then the invariant checker
(bench/soak/soak.py). The seed is printed with the report; SOAK_SEED replays
one schedule."""

import os
import random
import sys

from conftest import need

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench", "soak"))

import soak  # noqa: E402

RECORD_MOCK = os.environ.get("BRYTH_RECORD_MOCK", "")


def test_the_short_soak_keeps_every_invariant():
    need(os.path.exists(RECORD_MOCK), "bryth-record-mock is not built")
    build = os.path.dirname(os.path.dirname(RECORD_MOCK))
    seed = int(os.environ.get("SOAK_SEED") or random.SystemRandom().randrange(1 << 31))
    site = soak.Soak(build, seed, "short", log=lambda text: print(text, flush=True))
    missing = site.require()
    if missing:
        site.close()
    need(not missing, "; ".join(missing))
    try:
        report = site.run()
    finally:
        site.close()
    print(report.text)
    assert report.ok, "soak seed %d (SOAK_SEED=%d replays it):\n%s" % (seed, seed, report.text)
