#!/usr/bin/env python3
"""The report of bench/app/run_window_bench.sh, from the program's benchmark
log (BRYTH_BENCH_LOG), the script's samples and the run's files.

Log lines: `<ms since 1970> redraw <us> <window s> <pixels>` from the trend
view, `<ms> start|steps|stop <ticks> <steps>` from the run session (counts
since Start). Sample lines: `<s since 1970> <CPU ticks> <peaks lines> <RSS kB>`,
one at the start and one at the end of each minute.
"""
import argparse
import sys


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * (len(ordered) - 1)))))
    return ordered[k]


def window_name(seconds):
    seconds = int(seconds)
    if seconds % 3600 == 0:
        return "%d h" % (seconds // 3600)
    if seconds % 60 == 0:
        return "%d min" % (seconds // 60)
    return "%d s" % seconds


def count_raw_blocks(path):
    """Blocks end with an empty line: count the double newlines."""
    blocks = 0
    previous = b""
    with open(path, "rb") as raw:
        while True:
            chunk = raw.read(1 << 24)
            if not chunk:
                break
            blocks += (previous + chunk[:1]).count(b"\n\n") + chunk.count(b"\n\n")
            previous = chunk[-1:]
    return blocks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("--peaks", required=True)
    parser.add_argument("--raw", required=True)
    parser.add_argument("--start", type=float, required=True)
    parser.add_argument("--tick", type=float, required=True)
    parser.add_argument("--period-ms", type=float, default=11.0)
    args = parser.parse_args()

    redraws = []  # (s since 1970, ms, window s)
    counts = []  # (s since 1970, ticks, steps)
    with open(args.log) as log:
        for line in log:
            field = line.split()
            if len(field) < 3:
                continue
            t = int(field[0]) / 1000.0
            if field[1] == "redraw":
                redraws.append((t, int(field[2]) / 1000.0, float(field[3])))
            elif field[1] in ("start", "steps", "stop"):
                counts.append((t, int(field[2]), int(field[3])))
    samples = []
    with open(args.samples) as lines:
        for line in lines:
            t, cpu, peaks, rss = line.split()
            samples.append((float(t), int(cpu), int(peaks), int(rss)))

    def counts_at(t):
        """The session's counts logged last at or before t."""
        best = (0, 0)
        for when, ticks, steps in counts:
            if when <= t:
                best = (ticks, steps)
        return best

    def shown(t0, t1):
        return [r for r in redraws if t0 <= r[0] < t1]

    print("minute  cpu%  ticks  steps  peaks  periods  redraws  window   redraw p50/p99 ms")
    for m in range(1, len(samples)):
        t0, cpu0, lines0, _ = samples[m - 1]
        t1, cpu1, lines1, _ = samples[m]
        ticks0, steps0 = counts_at(t0)
        ticks1, steps1 = counts_at(t1)
        drawn = shown(t0, t1)
        windows = sorted({r[2] for r in drawn})
        times = [r[1] for r in drawn]
        print("%6d %5.1f %6d %6d %6d %8.0f %8d  %-8s %6.1f / %6.1f" % (
            m, (cpu1 - cpu0) / args.tick / (t1 - t0) * 100, ticks1 - ticks0, steps1 - steps0,
            lines1 - lines0, (t1 - t0) * 1000 / args.period_ms, len(drawn),
            "+".join(window_name(w) for w in windows), percentile(times, 50),
            percentile(times, 99)))

    # The counts at the last sample, against the periods since the session
    # logged its Start.
    final_ticks, final_steps = counts_at(samples[-1][0])
    started = next((when for when, ticks, steps in counts if ticks == 0 and steps == 0),
                   args.start)
    counted = max((when for when, _, _ in counts if when <= samples[-1][0]), default=started)
    after_ticks, after_steps = counts[-1][1:] if counts else (0, 0)
    first_step = last_step = None
    peaks_lines = 0
    gap = 0
    with open(args.peaks) as peaks:
        for line in peaks:
            ms = int(line.split(None, 1)[0])
            if last_step is not None:
                gap = max(gap, ms - last_step)
            if first_step is None:
                first_step = ms
            last_step = ms
            peaks_lines += 1
    raw_blocks = count_raw_blocks(args.raw)
    span = counted - started
    periods = span * 1000 / args.period_ms
    print("at Stop: timer ticks %d, steps done %d, peaks lines %d, raw blocks %d" %
          (after_ticks, after_steps, peaks_lines, raw_blocks))
    lost = after_ticks - min(peaks_lines, raw_blocks)
    print("steps on disk vs ticks: %s" % ("every tick's step" if lost <= 0 else
                                         "%d ticks without a step on disk" % lost))
    print("from Start to the last count: %.0f s, %.0f nominal periods, %d ticks (%.1f %%), "
          "%d steps; largest gap between steps %d ms"
          % (span, periods, final_ticks, final_ticks / periods * 100, final_steps, gap))

    def describe(label, drawn):
        times = [r[1] for r in drawn]
        print("%-38s %5d redraws, p50 %6.1f ms, p99 %6.1f ms, max %6.1f ms" % (
            label, len(times), percentile(times, 50), percentile(times, 99),
            max(times) if times else float("nan")))

    if len(samples) >= 2:
        describe("redraws in the first minute:", shown(samples[0][0], samples[1][0]))
        describe("redraws in the last minute:", shown(samples[-2][0], samples[-1][0]))
    # Each window's turns: runs of consecutive redraws at one window.
    turns = []
    for r in redraws:
        if r[0] < samples[0][0]:
            continue
        if not turns or turns[-1][0] != r[2]:
            turns.append((r[2], []))
        turns[-1][1].append(r)
    print("windows in turn: %s" % ", ".join(window_name(w) for w, _ in turns))
    # A window's redraws cost more while its history fills it (more columns
    # to draw); from the first turn it is full on, the cost should stay.
    for window in sorted({w for w, _ in turns}):
        mine = [drawn for w, drawn in turns if w == window]
        describe("%s, first turn:" % window_name(window), mine[0])
        full = [drawn for drawn in mine if drawn[0][0] >= started + window]
        if full and full[0] is not mine[0] and full[0] is not mine[-1]:
            describe("%s, first turn full of history:" % window_name(window), full[0])
        if len(mine) > 1:
            describe("%s, last turn:" % window_name(window), mine[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
