#!/usr/bin/env python3
"""Writes the two generated sources of device/:

  imon_wavelengths.cpp  the pixel wavelength table (picometres) from the
                        calibration polynomial, rounded to the nearest integer;
  imon_mock_count.cpp   the mock's recorded spectrum COUNT (detector counts).

COUNT is synthetic: a smooth background, an even/odd pixel offset, a little
fixed pseudo-random ripple and twelve narrow Gaussian peaks, pinned to the
rows that callers and tests rely on. The script is deterministic (fixed seed),
checks the shape it promises and fails loudly when a change breaks it.

Usage: python3 device/make_tables.py   (rewrites both files next to it)
"""

import math
import os
import random

N = 512
HERE = os.path.dirname(os.path.abspath(__file__))

# Calibration polynomial of the detector, pixel index -> picometres.
POLY = (1509769.5785, 202.78537317, -0.065626817973, -4.8584634762e-6,
        1.7034335863e-8, -1.2199370258e-11)

WAVELENGTH_ROWS = {0: 1509770, 1: 1509972, 2: 1510175, 3: 1510377, 255: 1557191,
                   256: 1557360, 509: 1596071, 510: 1596208, 511: 1596345}

# Rows of the recorded spectrum that are fixed exactly.
COUNT_ROWS = {0: 2716, 1: 2645, 2: 2704, 3: 2665, 64: 3155, 128: 3774, 192: 4252,
              256: 4712, 320: 4774, 384: 4730, 448: 4312, 511: 3706}

# (pixel, count at the top, standard deviation in pixels, offset of the true
# centre from the pixel in pixels). Widths give 2 to 3 pixels at half height.
PEAKS = [(73, 24898, 1.05, 0.03), (80, 30735, 1.10, -0.02), (109, 23959, 1.00, 0.04),
         (124, 27607, 1.08, -0.03), (131, 18587, 1.02, 0.02), (143, 13918, 1.12, -0.04),
         (180, 13543, 1.04, 0.03), (212, 6210, 1.10, -0.02), (247, 15314, 1.06, 0.01),
         (267, 6326, 1.00, 0.03), (294, 6722, 1.08, -0.03), (314, 6232, 1.04, 0.02)]

PARITY = 28     # even pixels read this much above, odd pixels below the background
RIPPLE = 14     # amplitude of the fixed ripple on the background, counts
SEED = 20240611

# Background knots (pixel, counts without the parity offset): rises from about
# 2,700 to about 4,850 near pixel 350 and falls to about 3,730 at the end. The
# knots at the fixed rows are adjusted so that those rows, peak tails
# included, lie on the curve; the knot at 352 only shapes the hump.
START_KNOT = (0, 2684)
HUMP_KNOT = (352, 4836)


def wavelength_pm(i):
    p = 0.0
    for k in reversed(POLY):
        p = p * i + k
    return p


def wavelength_table():
    table = []
    for i in range(N):
        p = wavelength_pm(i)
        frac = p - math.floor(p)
        assert abs(frac - 0.5) >= 0.005, f"pixel {i} too close to a half-integer"
        table.append(math.floor(p + 0.5))
    for i, v in WAVELENGTH_ROWS.items():
        assert table[i] == v, f"wavelength row {i}: {table[i]} != {v}"
    assert all(a < b for a, b in zip(table, table[1:]))
    return table


def natural_spline(knots):
    """Natural cubic spline through the knots, returned as a function."""
    xs = [float(k[0]) for k in knots]
    ys = [float(k[1]) for k in knots]
    n = len(xs) - 1
    h = [xs[i + 1] - xs[i] for i in range(n)]
    # Tridiagonal system for the second derivatives (natural ends: 0).
    a = [0.0] * (n + 1)
    b = [1.0] * (n + 1)
    c = [0.0] * (n + 1)
    r = [0.0] * (n + 1)
    for i in range(1, n):
        a[i] = h[i - 1]
        b[i] = 2.0 * (h[i - 1] + h[i])
        c[i] = h[i]
        r[i] = 6.0 * ((ys[i + 1] - ys[i]) / h[i] - (ys[i] - ys[i - 1]) / h[i - 1])
    for i in range(1, n + 1):
        f = a[i] / b[i - 1]
        b[i] -= f * c[i - 1]
        r[i] -= f * r[i - 1]
    m = [0.0] * (n + 1)
    m[n] = r[n] / b[n]
    for i in range(n - 1, -1, -1):
        m[i] = (r[i] - c[i] * m[i + 1]) / b[i]

    def f(x):
        k = min(max(0, int(math.floor((x - xs[0]) / 64.0))), n - 1)
        while k < n - 1 and x > xs[k + 1]:
            k += 1
        while k > 0 and x < xs[k]:
            k -= 1
        t0 = xs[k + 1] - x
        t1 = x - xs[k]
        return (m[k] * t0 ** 3 + m[k + 1] * t1 ** 3) / (6 * h[k]) + \
            (ys[k] / h[k] - m[k] * h[k] / 6) * t0 + (ys[k + 1] / h[k] - m[k + 1] * h[k] / 6) * t1

    return f


def spectrum(knots, rng_seed):
    """Unrounded counts and the background (parity and ripple included)."""
    rng = random.Random(rng_seed)
    bg = natural_spline(sorted(knots.items()))
    base = []
    for i in range(N):
        ripple = 0 if i in COUNT_ROWS else rng.uniform(-RIPPLE, RIPPLE)
        base.append(bg(i) + (PARITY if i % 2 == 0 else -PARITY) + ripple)
    values = list(base)
    for pixel, top, sigma, offset in PEAKS:
        def shape(i):
            return math.exp(-((i - pixel - offset) ** 2) / (2 * sigma * sigma))
        amplitude = (top - base[pixel]) / shape(pixel)
        for i in range(pixel - 8, pixel + 9):
            values[i] += amplitude * shape(i)
    return values, base


def count_table():
    knots = {k: v - (PARITY if k % 2 == 0 else -PARITY)
             for k, v in COUNT_ROWS.items() if k >= 64}
    knots[START_KNOT[0]] = START_KNOT[1]
    knots[HUMP_KNOT[0]] = HUMP_KNOT[1]
    for _ in range(20):
        values, base = spectrum(knots, SEED)
        for k in knots:
            if k in COUNT_ROWS and k >= 64:
                knots[k] += COUNT_ROWS[k] - values[k]
    values, base = spectrum(knots, SEED)
    count = [int(math.floor(v + 0.5)) for v in values]
    for i, v in COUNT_ROWS.items():
        assert i < 64 or abs(count[i] - v) <= 1, f"row {i} off the curve"
        count[i] = v
    for pixel, top, _, _ in PEAKS:
        count[pixel] = top
    print("even/odd step", check_counts(count, base))
    return count


def check_counts(count, base):
    assert min(count) == 2645 and count.index(2645) == 1 and count.count(2645) == 1
    assert max(count) == 30735 and count.index(30735) == 80 and count.count(30735) == 1
    peak_pixels = {p for p, _, _, _ in PEAKS}
    for pixel, top, _, _ in PEAKS:
        assert count[pixel] == top
        assert count[pixel - 1] < top and count[pixel + 1] < top, f"peak {pixel} not a maximum"
        half = base[pixel] + (top - base[pixel]) / 2
        wide = sum(1 for i in range(pixel - 4, pixel + 5) if count[i] >= half)
        assert 2 <= wide <= 3, f"peak {pixel} is {wide} pixels wide at half height"
    # Away from the peaks, the background follows the knots within the ripple.
    near = {i for p in peak_pixels for i in range(p - 6, p + 7)}
    even_minus_odd = [count[i] - count[i + 1] for i in range(0, N - 1, 2)
                      if i not in near and i + 1 not in near]
    mean_step = sum(even_minus_odd) / len(even_minus_odd)
    assert 50 <= mean_step <= 62, f"even/odd step {mean_step}"
    return mean_step


def write(name, text):
    with open(os.path.join(HERE, name), "w") as f:
        f.write(text)


def rows(values, per_line):
    lines = []
    for k in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[k:k + per_line]) + ",")
    return "\n".join(lines)


def main():
    wl = wavelength_table()
    write("imon_wavelengths.cpp",
          "// Generated by make_tables.py: the nearest integer to the calibration\n"
          "// polynomial of each pixel, in picometres. Do not edit by hand.\n"
          "// clang-format off\n"
          "#include \"imon.h\"\n\n"
          "const std::int64_t IMON_WAVELENGTHS[IMON_N_WAVELENGHTS] = {\n"
          + rows(wl, 8) + "\n};\n")
    count = count_table()
    write("imon_mock_count.cpp",
          "// Generated by make_tables.py: the mock's recorded spectrum in detector\n"
          "// counts, pixel order. Do not edit by hand.\n"
          "// clang-format off\n"
          "#include \"imon_mock_count.h\"\n\n"
          "const std::int32_t COUNT[IMON_N_WAVELENGHTS] = {\n"
          + rows(count, 10) + "\n};\n")
    print("wavelengths", wl[0], "...", wl[-1])
    print("count min", min(count), "at", count.index(min(count)),
          "max", max(count), "at", count.index(max(count)))
    print("background near 350:", max(count[330:380]), "rows 64..448:",
          [count[i] for i in (64, 128, 192, 256, 320, 384, 448)])


if __name__ == "__main__":
    main()
