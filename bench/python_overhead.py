#!/usr/bin/env python3
"""Cost per call of the Python layer against a bare ctypes call.

For each kernel and n in 1, 1,000 and 100,000: the bare ctypes call with
prebuilt arguments, the prepared callable, and the checked function, timed
side by side in one process (interleaved repeats, median of each). Prints a
Markdown table; the prepared callable is meant to cost at most 1.3 times
the bare call.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/python_overhead.py [--quick]
"""
import ctypes
import statistics
import sys
import timeit

import numpy as np

import numkern


def fixtures(n):
    rng = np.random.default_rng(n)
    lower, upper, rhs = rng.uniform(-1, 1, (3, n))
    diag = 4.0 + rng.uniform(0, 1, n)
    x = np.empty(n)
    length = 64
    buffer = rng.uniform(-1, 1, (n, length))
    start = rng.integers(0, length - 3, n).astype(np.int32)
    pos = [start, start + 1, start + 2, start + 3]
    pos = [p.astype(np.int32) for p in pos]
    frac = rng.uniform(0, 1, n)
    out = np.empty(n)
    g_in = [rng.uniform(-1, 1, n) for _ in range(7)]
    g = np.empty(n)
    return locals()


def variants(lib, n):
    f = fixtures(n)
    addr = lambda a: a.ctypes.data
    matrix = numkern._library._Matrix(addr(f["lower"]), addr(f["diag"]), addr(f["upper"]))
    solve_args = (ctypes.addressof(matrix), addr(f["rhs"]), addr(f["x"]), n)
    flat = f["buffer"].reshape(-1)
    delay_args = (addr(flat), *[addr(p) for p in f["pos"]], addr(f["frac"]), addr(f["out"]),
                  f["buffer"].shape[1], n)
    g_args = tuple(addr(a) for a in f["g_in"]) + (addr(f["g"]), n)
    raw_solve, raw_delay, raw_g = lib._solve, lib._delay, lib._g
    prep_solve = lib.prepare_solve(f["lower"], f["diag"], f["upper"], f["rhs"], f["x"])
    prep_delay = lib.prepare_delay_line(f["buffer"], *f["pos"], f["frac"], f["out"])
    prep_g = lib.prepare_g(*f["g_in"], f["g"])
    return {
        "solve_tridiagonal": {
            "bare ctypes": lambda: raw_solve(*solve_args),
            "prepared": prep_solve,
            "checked": lambda: lib.solve_tridiagonal(f["lower"], f["diag"], f["upper"], f["rhs"],
                                                     f["x"]),
        },
        "delay_line": {
            "bare ctypes": lambda: raw_delay(*delay_args),
            "prepared": prep_delay,
            "checked": lambda: lib.delay_line(f["buffer"], *f["pos"], f["frac"], f["out"]),
        },
        "calculate_g": {
            "bare ctypes": lambda: raw_g(*g_args, 0.5),
            "prepared": lambda: prep_g(0.5),
            "checked": lambda: lib.calculate_g(*f["g_in"], 0.5, f["g"]),
        },
    }, (matrix, f)


def measure(fns, repeats, budget):
    samples = {name: [] for name in fns}
    for _ in range(repeats):
        for name, fn in fns.items():  # interleaved: drift hits every variant alike
            timer = timeit.Timer(fn)
            number = max(1, int(budget / max(timer.timeit(1), 1e-9)))
            samples[name].append(timer.timeit(number) / number)
    return {name: statistics.median(v) for name, v in samples.items()}


def main(argv):
    quick = "--quick" in argv
    repeats, budget = (3, 0.002) if quick else (15, 0.02)
    lib = numkern.default_library()
    print("| kernel | n | bare ctypes | prepared | checked | prepared / bare | checked / bare |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    worst = 0.0
    for n in (1, 1000, 100000):
        table, keep = variants(lib, n)
        for kernel, fns in table.items():
            t = measure(fns, repeats, budget)
            ratio = t["prepared"] / t["bare ctypes"]
            worst = max(worst, ratio)
            print("| %s | %d | %.2f us | %.2f us | %.2f us | %.2f | %.2f |" % (
                kernel, n, t["bare ctypes"] * 1e6, t["prepared"] * 1e6, t["checked"] * 1e6,
                ratio, t["checked"] / t["bare ctypes"]))
        del keep
    print("\nworst prepared / bare: %.2f" % worst)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
