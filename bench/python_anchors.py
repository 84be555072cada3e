#!/usr/bin/env python3
"""numkern from Python against what a numpy user would write instead.

Per kernel and n: numkern's checked call and prepared call, against
scipy.linalg.solve_banded (solver), numpy's element-wise expression (g) and
numpy fancy indexing (delay read), timed side by side with interleaved
repeats. Prints one JSON object per line:
{"kernel", "variant", "n", "times": [seconds per call, one per repeat]}.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/python_anchors.py [--quick]
"""
import json
import sys
import timeit

import numpy as np

import numkern

K = float("0.1666667")


def solve_variants(n):
    from scipy.linalg import solve_banded
    rng = np.random.default_rng(n)
    lower, upper, rhs = rng.uniform(-1, 1, (3, n))
    diag = rng.uniform(3, 4, n)
    out = np.empty(n)
    banded = np.zeros((3, n))
    run = numkern.prepare_solve(lower, diag, upper, rhs, out)

    def scipy_call():
        banded[0, 1:] = upper[:-1]
        banded[1] = diag
        banded[2, :-1] = lower[1:]
        return solve_banded((1, 1), banded, rhs)

    return {"numkern checked": lambda: numkern.solve_tridiagonal(lower, diag, upper, rhs, out),
            "numkern prepared": run,
            "scipy solve_banded": scipy_call}


def g_variants(n):
    rng = np.random.default_rng(n)
    a, b, c, d, e, f, h = rng.uniform(-1, 1, (7, n))
    out = np.empty(n)
    run = numkern.prepare_g(a, b, c, d, e, f, h, out)

    def numpy_expression():
        g = ((e * f) + b) * (h * h) + ((c * d) * a)
        g[0] = 0.5 * a[0]
        return g

    return {"numkern checked": lambda: numkern.calculate_g(a, b, c, d, e, f, h, 0.5, out),
            "numkern prepared": lambda: run(0.5),
            "numpy expression": numpy_expression}


def delay_variants(n):
    rng = np.random.default_rng(n)
    row = 1024
    buffer = rng.uniform(-1, 1, (n, row))
    start = rng.integers(0, row - 3, n).astype(np.int32)
    pos = [start, start + 1, start + 2, start + 3]
    frac = rng.uniform(0, 1, n)
    out = np.empty(n)
    lines = np.arange(n)
    run = numkern.prepare_delay_line(buffer, *pos, frac, out)

    def numpy_indexing():
        ym1, y0, y1, y2 = (buffer[lines, p] for p in pos)
        delta = y1 - y0
        k = (frac - 1.0) * K
        u = (y2 - ym1) - delta * 3.0
        v = ((ym1 + ym1) - y0 * 3.0) + y2
        v = v + u * frac
        return ((v * k) + delta) * frac + y0

    return {"numkern checked": lambda: numkern.delay_line(buffer, *pos, frac, out),
            "numkern prepared": run,
            "numpy fancy indexing": numpy_indexing}


def main(argv):
    quick = "--quick" in argv
    repeats, budget = (3, 0.002) if quick else (9, 0.05)
    sizes = {"solve": [16, 128, 1024, 8192, 65536, 1048576],
             "g": [16, 128, 1024, 8192, 65536, 1048576],
             "delay": [16, 128, 1024, 8192, 16384, 65536]}
    makers = {"solve": solve_variants, "g": g_variants, "delay": delay_variants}
    for kernel, ns in sizes.items():
        for n in ns:
            fns = makers[kernel](n)
            times = {name: [] for name in fns}
            for _ in range(repeats):
                for name, fn in fns.items():
                    timer = timeit.Timer(fn)
                    number = max(1, int(budget / max(timer.timeit(1), 1e-7)))
                    times[name].append(timer.timeit(number) / number)
            for name, t in times.items():
                print(json.dumps({"kernel": kernel, "variant": name, "n": n, "times": t}),
                      flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
