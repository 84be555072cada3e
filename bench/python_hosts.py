#!/usr/bin/env python3
"""numkern from Python against what a Python user would otherwise write.

Each row times numkern and its rival side by side in one process, their
repetitions interleaved, and reports the median over repetitions of the
ratio (numkern's time / the rival's): below 1 means numkern is faster, and
for the workers and threads rows the ratio is a speed-up, above 1 better.
Rivals: scipy's LAPACK dgtsv, numba @njit loops (no fastmath) doing the same
arithmetic, a bare ctypes call with prebuilt arguments, and numkern itself
with fewer workers or threads.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/python_hosts.py [--quick] [--report]

--report also writes the table into the section "python-hosts" of
bench/REPORT.md.
"""
import argparse
import ctypes
import os
import platform
import statistics
import sys
import threading
import time
from pathlib import Path

import numpy as np

import numkern

HERE = Path(__file__).resolve().parent
K = float("0.1666667")


def numba_loops():
    import numba

    @numba.njit(nogil=True, fastmath=False, cache=False)
    def arithmetic(x, steps):
        # In-register arithmetic without the GIL: what a thread of this
        # machine can do when nothing is shared.
        for _ in range(steps):
            x = x * 0.999999 + 1e-7
        return x

    @numba.njit(fastmath=False, cache=False)
    def g_loop(a, b, c, d, e, f, h, g, s):
        g[0] = s * a[0]
        for i in range(1, a.shape[0]):
            g[i] = ((e[i] * f[i]) + b[i]) * (h[i] * h[i]) + ((c[i] * d[i]) * a[i])

    @numba.njit(fastmath=False, cache=False)
    def delay_loop(buffer, m1, p0, p1, p2, frac, out, stride):
        for i in range(frac.shape[0]):
            base = i * stride
            ym1 = buffer[base + m1[i]]
            y0 = buffer[base + p0[i]]
            y1 = buffer[base + p1[i]]
            y2 = buffer[base + p2[i]]
            t = frac[i]
            delta = y1 - y0
            k = (t - 1.0) * K
            u = (y2 - ym1) - delta * 3.0
            v = ((ym1 + ym1) - y0 * 3.0) + y2
            v = v + u * t
            out[i] = ((v * k) + delta) * t + y0

    @numba.njit(fastmath=False, cache=False)
    def batch_loop(lower, diag, upper, rhs, x, w):
        count, n = rhs.shape
        for k in range(count):
            r = 1.0 / diag[k, 0]
            w[0] = upper[k, 0] * r
            x[k, 0] = r * rhs[k, 0]
            for i in range(1, n):
                p = diag[k, i] - w[i - 1] * lower[k, i]
                m = 1.0 / p
                w[i] = upper[k, i] * m
                x[k, i] = (rhs[k, i] - x[k, i - 1] * lower[k, i]) * m
            for i in range(n - 2, -1, -1):
                x[k, i] = x[k, i] - x[k, i + 1] * w[i]

    return g_loop, delay_loop, batch_loop, arithmetic


def timed(fn, budget):
    """Seconds per call of fn, over about `budget` seconds."""
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-9)
    number = max(1, int(budget / once))
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def ratio(ours, theirs, repeats, budget):
    """Median over interleaved repetitions of ours' time / theirs', and the two medians."""
    ratios, a, b = [], [], []
    for r in range(repeats):
        pair = [(ours, a), (theirs, b)] if r % 2 == 0 else [(theirs, b), (ours, a)]
        for fn, samples in pair:
            samples.append(timed(fn, budget))
        ratios.append(a[-1] / b[-1])
    return statistics.median(ratios), statistics.median(a), statistics.median(b)


def system(shape, seed=1):
    rng = np.random.default_rng(seed)
    lower, upper, rhs = rng.uniform(-1, 1, (3,) + shape)
    diag = 4.0 + rng.uniform(0, 1, shape)
    return lower, diag, upper, rhs


def delay_fixture(lines, length=64, seed=2):
    rng = np.random.default_rng(seed)
    buffer = rng.uniform(-1, 1, (lines, length))
    start = rng.integers(0, length - 3, lines).astype(np.int32)
    pos = [(start + k).astype(np.int32) for k in range(4)]
    return buffer, pos, rng.uniform(0, 1, lines)


def g_fixture(n, seed=3):
    rng = np.random.default_rng(seed)
    return [rng.uniform(-1, 1, n) for _ in range(7)]


def bare_ctypes(lib):
    dll = ctypes.CDLL(lib.path)
    p, i32, f64 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_double
    for name, types in (("solve_tridiagonal", [p, p, p, i32]),
                        ("delay_line", [p] * 7 + [i32, i32]),
                        ("calculate_g", [p] * 8 + [i32, f64])):
        getattr(dll, name).argtypes = types
        getattr(dll, name).restype = None
    return dll


def threads_throughput(run, threads, seconds):
    """Calls per second of `run` (one per thread: its own arrays), all threads at once."""
    counts = [0] * threads
    stop = threading.Event()
    start_line = threading.Barrier(threads + 1)

    def work(t):
        fn = run[t]
        start_line.wait()
        c = 0
        while not stop.is_set():
            fn()
            c += 1
        counts[t] = c
    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    start_line.wait()
    begin = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for th in pool:
        th.join()
    return sum(counts) / (time.perf_counter() - begin)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--smoke", action="store_true", help="every row once, briefly (a test)")
    parser.add_argument("--report", action="store_true")
    args = parser.parse_args(argv)
    repeats, budget, thread_seconds = (3, 0.01, 0.2) if args.quick else (11, 0.05, 1.0)
    if args.smoke:
        repeats, budget, thread_seconds = 1, 1e-4, 0.02
    g_loop, delay_loop, batch_loop, arithmetic = numba_loops()
    lib = numkern.default_library()
    dll = bare_ctypes(lib)
    rows = []

    def row(case, ours, rival, goal, better_below, fn_ours, fn_rival):
        r, a, b = ratio(fn_ours, fn_rival, repeats, budget)
        value = r if better_below else 1.0 / r
        met = value <= goal if better_below else value >= goal
        rows.append((case, ours, rival, a, b, value, ("<= %.2fx" if better_below else ">= %.2fx")
                     % goal, met))
        print("%-58s %8.3g s %8.3g s %6.2fx  %s" % (case, a, b, value, "met" if met else "NOT MET"),
              flush=True)

    # -- checked calls at n = 16 against the rivals
    from scipy.linalg import lapack
    lower, diag, upper, rhs = system((16,))
    out = np.empty(16)
    dgtsv = lapack.dgtsv
    row("checked solve_tridiagonal, n = 16", "checked", "scipy.linalg.lapack.dgtsv", 1.0, True,
        lambda: numkern.solve_tridiagonal(lower, diag, upper, rhs, out),
        lambda: dgtsv(lower[1:], diag, upper[:-1], rhs))
    a = g_fixture(16)
    g = np.empty(16)
    g_loop(*a, g, 0.5)
    row("checked calculate_g, n = 16", "checked", "numba loop", 1.3, True,
        lambda: numkern.calculate_g(*a, 0.5, g), lambda: g_loop(*a, g, 0.5))
    buffer, pos, frac = delay_fixture(16)
    flat = buffer.reshape(-1)
    dout = np.empty(16)
    delay_loop(flat, *pos, frac, dout, 64)
    row("checked delay_line, n = 16", "checked", "numba loop", 1.3, True,
        lambda: numkern.delay_line(buffer, *pos, frac, dout),
        lambda: delay_loop(flat, *pos, frac, dout, 64))
    buffer, pos, frac = delay_fixture(65536)
    dout = np.empty(65536)
    prepared = numkern.prepare_delay_line(buffer, *pos, frac, dout)
    row("checked delay_line, n = 65,536", "checked", "its prepared call", 1.15, True,
        lambda: numkern.delay_line(buffer, *pos, frac, dout), prepared)

    # -- prepared calls at n = 1 against a bare ctypes call
    lower, diag, upper, rhs = system((1,))
    x = np.empty(1)
    matrix = (ctypes.c_void_p * 3)(lower.ctypes.data, diag.ctypes.data, upper.ctypes.data)
    solve_args = (ctypes.addressof(matrix), rhs.ctypes.data, x.ctypes.data, 1)
    run = numkern.prepare_solve(lower, diag, upper, rhs, x)
    row("prepared solve_tridiagonal, n = 1", "prepared", "bare ctypes", 1.0, True, run,
        lambda: dll.solve_tridiagonal(*solve_args))
    buffer, pos, frac = delay_fixture(1)
    dout = np.empty(1)
    delay_args = (buffer.ctypes.data, *[p.ctypes.data for p in pos], frac.ctypes.data,
                  dout.ctypes.data, 64, 1)
    run = numkern.prepare_delay_line(buffer, *pos, frac, dout)
    row("prepared delay_line, n = 1", "prepared", "bare ctypes", 1.0, True, run,
        lambda: dll.delay_line(*delay_args))
    a = g_fixture(1)
    g = np.empty(1)
    g_args = tuple(v.ctypes.data for v in a) + (g.ctypes.data, 1)
    run = numkern.prepare_g(*a, g)
    row("prepared calculate_g, n = 1", "prepared", "bare ctypes", 1.0, True,
        lambda: run(0.5), lambda: dll.calculate_g(*g_args, 0.5))

    # -- batches, one worker, against one numba loop over the batch
    for count, n in ((4096, 32), (1024, 256)):
        lower, diag, upper, rhs = system((count, n))
        x = np.empty_like(rhs)
        w = np.empty(n)
        batch_loop(lower, diag, upper, rhs, x, w)
        row("batched solve, %d systems of n = %d, workers = 1" % (count, n), "checked",
            "numba loop over the batch", 1.0, True,
            lambda: numkern.solve_tridiagonal(lower, diag, upper, rhs, x, workers=1),
            lambda: batch_loop(lower, diag, upper, rhs, x, w))

    # -- what this machine gives 8 threads at the time of the run: 8 Python
    # threads of GIL-free arithmetic against 1 (no goal; the ceiling of the
    # rows below)
    arithmetic(1.0, 10)
    steps = 200_000 if args.smoke else 20_000_000
    ceiling = []
    for _ in range(max(1, repeats // 3)):
        start = time.perf_counter()
        arithmetic(1.0, steps)
        one = time.perf_counter() - start
        pool = [threading.Thread(target=arithmetic, args=(1.0, steps)) for _ in range(8)]
        start = time.perf_counter()
        for th in pool:
            th.start()
        for th in pool:
            th.join()
        ceiling.append(8 * one / (time.perf_counter() - start))
    value = statistics.median(ceiling)
    rows.append(("this machine: 8 threads of arithmetic, nothing shared", "8 threads", "1 thread",
                 None, None, value, "(ceiling)", True))
    print("%-58s %28.2fx  (the machine's ceiling for 8 threads now)"
          % ("8 threads of arithmetic, nothing shared", value), flush=True)

    # -- workers: 8 against 1 (the ratio is the speed-up)
    lower, diag, upper, rhs = system((4096, 256))
    x = np.empty_like(rhs)
    row("batched solve, 4,096 systems of n = 256, workers = 8", "workers = 8", "workers = 1",
        6.0, False,
        lambda: numkern.solve_tridiagonal(lower, diag, upper, rhs, x, workers=8),
        lambda: numkern.solve_tridiagonal(lower, diag, upper, rhs, x, workers=1))
    buffer, pos, frac = delay_fixture(1 << 20)
    dout = np.empty(1 << 20)
    row("delay_line, 1,048,576 lines, workers = 8", "workers = 8", "workers = 1", 5.0, False,
        lambda: numkern.delay_line(buffer, *pos, frac, dout, workers=8),
        lambda: numkern.delay_line(buffer, *pos, frac, dout, workers=1))
    del buffer, pos, frac, dout
    a = g_fixture(1 << 22)
    g = np.empty(1 << 22)
    row("calculate_g, 4,194,304 elements, workers = 8", "workers = 8", "workers = 1", 3.0, False,
        lambda: numkern.calculate_g(*a, 0.5, g, workers=8),
        lambda: numkern.calculate_g(*a, 0.5, g, workers=1))
    del a, g

    # -- Python threads making prepared solves on their own arrays
    for n, goal in ((1000, 0.95), (65536, 5.0)):
        runs = []
        for t in range(8):
            lower, diag, upper, rhs = system((n,), t)
            runs.append(numkern.prepare_solve(lower, diag, upper, rhs, np.empty(n)))
        speedups = []
        for _ in range(max(3, repeats // 2)):
            one = threads_throughput(runs[:1], 1, thread_seconds)
            eight = threads_throughput(runs, 8, thread_seconds)
            speedups.append(eight / one)
        value = statistics.median(speedups)
        met = value >= goal
        case = "8 Python threads of prepared solves, n = %d" % n
        rows.append((case, "8 threads", "1 thread", None, None, value, ">= %.2fx" % goal, met))
        print("%-58s %28.2fx  %s" % (case, value, "met" if met else "NOT MET"), flush=True)

    table = ["| case | against | numkern | other | ratio | goal | met |",
             "|---|---|---:|---:|---:|---|---|"]
    for case, ours, rival, a, b, value, goal, met in rows:
        times = ("%s | %s" % (fmt(a), fmt(b))) if a is not None else "throughput | throughput"
        verdict = "" if goal == "(ceiling)" else ("yes" if met else "**no**")
        table.append("| %s | %s | %s | %.2fx | %s | %s |" % (case, rival, times, value, goal,
                                                            verdict))
    text = "\n".join(table)
    print()
    print(text)
    if args.report:
        sys.path.insert(0, str(HERE))
        from report_sections import replace_section
        head = ("## From Python\n\nWritten by `bench/python_hosts.py` from one run on %s "
                "(%d logical CPUs), Python %s, numpy %s. Each ratio is the median over "
                "interleaved repetitions of numkern's time over the other's (below 1: numkern "
                "faster); for the workers and threads rows it is the speed-up.\n\n"
                % (platform.processor() or platform.machine(), os.cpu_count(),
                   platform.python_version(), np.__version__))
        replace_section("python-hosts", head + text + "\n")
    return 0


def fmt(seconds):
    if seconds < 1e-3:
        return "%.2f us" % (seconds * 1e6)
    return "%.2f ms" % (seconds * 1e3)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
