#!/usr/bin/env python3
"""numkern from Python against what a Python user would otherwise write.

Each row times numkern and its rival side by side, repetitions interleaved:
the median ratio of numkern's time over the rival's (below 1: numkern
faster; for the workers and threads rows a speed-up, above 1 better).
Rivals: scipy's LAPACK dgtsv, numba @njit loops (no fastmath) doing the same
arithmetic, a bare ctypes call with prebuilt arguments, fewer workers or threads.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/python_hosts.py [--quick] [--report]
    PYTHONPATH=<build>/python /usr/bin/python3 bench/python_hosts.py --anchors [--quick]

--report also writes the section "python-hosts" of bench/REPORT.md.
--anchors times numkern's checked and prepared calls against what a numpy
user would write (scipy.linalg.solve_banded, an element-wise expression,
fancy indexing) and prints JSON lines for report.py.
"""
import argparse
import ctypes
import json
import os
import platform
import statistics
import subprocess
import sys
import threading
import time
import timeit
from pathlib import Path

import numpy as np

K = float("0.1666667")


def numba_loops():
    import numba

    @numba.njit(nogil=True, fastmath=False, cache=False)
    def arithmetic(x, steps):
        # What a thread can do without the GIL when nothing is shared.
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
            ym1, y0 = buffer[base + m1[i]], buffer[base + p0[i]]
            y1, y2 = buffer[base + p1[i]], buffer[base + p2[i]]
            t = frac[i]
            delta = y1 - y0
            k = (t - 1.0) * K
            u = (y2 - ym1) - delta * 3.0
            v = ((ym1 + ym1) - y0 * 3.0) + y2
            v = v + u * t
            out[i] = ((v * k) + delta) * t + y0

    @numba.njit(fastmath=False, cache=False)
    def batch_loop(lower, diag, upper, rhs, x, w):
        # One system after the other, the library's operations in its order.
        count, n = rhs.shape
        for k in range(count):
            r = 1.0 / diag[k, 0]
            w[0] = upper[k, 0] * r
            x[k, 0] = r * rhs[k, 0]
            for i in range(1, n):
                m = 1.0 / (diag[k, i] - w[i - 1] * lower[k, i])
                w[i] = upper[k, i] * m
                x[k, i] = (rhs[k, i] - x[k, i - 1] * lower[k, i]) * m
            for i in range(n - 2, -1, -1):
                x[k, i] = x[k, i] - x[k, i + 1] * w[i]

    return g_loop, delay_loop, batch_loop, arithmetic


def machine():
    return "%s (%d logical CPUs), Python %s, numpy %s" % (
        platform.processor() or platform.machine(), os.cpu_count(), platform.python_version(),
        np.__version__)


def timed(fn, budget):
    """Seconds per call of fn, over about `budget` seconds (timeit: the garbage collector off)."""
    timer = timeit.Timer(fn)
    number = max(1, int(budget / max(timer.timeit(1), 1e-7)))
    return timer.timeit(number) / number


def interleaved(fns, repeats, budget):
    """Seconds per call of each fn, one per repetition; the order rotates every repetition."""
    samples = [[] for _ in fns]
    for r in range(repeats):
        for k in list(range(len(fns)))[r % len(fns):] + list(range(len(fns)))[:r % len(fns)]:
            samples[k].append(timed(fns[k], budget))
    return samples


def system(shape, seed=1):
    rng = np.random.default_rng(seed)
    lower, upper, rhs = rng.uniform(-1, 1, (3,) + shape)
    return lower, 4.0 + rng.uniform(0, 1, shape), upper, rhs


def delay_fixture(lines, length=64, seed=2):
    rng = np.random.default_rng(seed)
    buffer = rng.uniform(-1, 1, (lines, length))
    start = rng.integers(0, length - 3, lines).astype(np.int32)
    return buffer, [(start + k).astype(np.int32) for k in range(4)], rng.uniform(0, 1, lines)


def g_fixture(n, seed=3):
    rng = np.random.default_rng(seed)
    return [rng.uniform(-1, 1, n) for _ in range(7)]


def numpy_delay(buffer, pos, frac):
    """delay_line as a numpy user writes it, as a call of no arguments."""
    lines = np.arange(frac.shape[0])

    def run():
        ym1, y0, y1, y2 = (buffer[lines, p] for p in pos)
        delta = y1 - y0
        k = (frac - 1.0) * K
        u = (y2 - ym1) - delta * 3.0
        v = ((ym1 + ym1) - y0 * 3.0) + y2
        v = v + u * frac
        return ((v * k) + delta) * frac + y0
    return run


def numpy_g(a, b, c, d, e, f, h):
    """calculate_g as a numpy user writes it, as a call of no arguments."""
    def run():
        g = ((e * f) + b) * (h * h) + ((c * d) * a)
        g[0] = 0.5 * a[0]
        return g
    return run


def anchors(n, kernel):
    """The anchors of one kernel at n: {variant: call}."""
    import numkern
    rng = np.random.default_rng(n)
    out = np.empty(n)
    if kernel == "solve":
        from scipy.linalg import solve_banded
        lower, upper, rhs = rng.uniform(-1, 1, (3, n))
        diag = rng.uniform(3, 4, n)
        banded = np.zeros((3, n))

        def scipy_call():
            banded[0, 1:], banded[1], banded[2, :-1] = upper[:-1], diag, lower[1:]
            return solve_banded((1, 1), banded, rhs)
        return {"numkern checked": lambda: numkern.solve_tridiagonal(lower, diag, upper, rhs, out),
                "numkern prepared": numkern.prepare_solve(lower, diag, upper, rhs, out),
                "scipy solve_banded": scipy_call}
    if kernel == "g":
        a = list(rng.uniform(-1, 1, (7, n)))
        run = numkern.prepare_g(*a, out)
        return {"numkern checked": lambda: numkern.calculate_g(*a, 0.5, out),
                "numkern prepared": lambda: run(0.5), "numpy expression": numpy_g(*a)}
    buffer = rng.uniform(-1, 1, (n, 1024))
    start = rng.integers(0, 1024 - 3, n).astype(np.int32)
    pos, frac = [start, start + 1, start + 2, start + 3], rng.uniform(0, 1, n)
    return {"numkern checked": lambda: numkern.delay_line(buffer, *pos, frac, out),
            "numkern prepared": numkern.prepare_delay_line(buffer, *pos, frac, out),
            "numpy fancy indexing": numpy_delay(buffer, pos, frac)}


_SIZES = [16, 128, 1024, 8192, 65536, 1048576]
ANCHOR_SIZES = {"solve": _SIZES, "g": _SIZES, "delay": [16, 128, 1024, 8192, 16384, 65536]}


def print_anchors(quick):
    """Every anchor row, its variants interleaved."""
    repeats, budget = (3, 0.002) if quick else (9, 0.05)
    for kernel, ns in ANCHOR_SIZES.items():
        for n in ns:
            fns = anchors(n, kernel)
            for name, t in zip(fns, interleaved(list(fns.values()), repeats, budget)):
                print(json.dumps({"name": "%s/%s/%d" % (kernel, name, n), "times": t}), flush=True)


def run_anchors(build, out_json, quick):
    """The anchors in a process of their own, on the build's package, into out_json."""
    cmd = [sys.executable, str(Path(__file__).resolve()), "--anchors"] + (["--quick"] if quick else [])
    print("running", " ".join(cmd), file=sys.stderr)
    env = dict(os.environ, PYTHONPATH=str(Path(build) / "python"))
    Path(out_json).write_text(subprocess.run(cmd, check=True, capture_output=True, text=True,
                                             env=env).stdout)


def bare_ctypes(path):
    """The library's three functions through ctypes, their argument types set."""
    dll = ctypes.CDLL(str(path))
    p, i32, f64 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_double
    for name, types in (("solve_tridiagonal", [p, p, p, i32]), ("delay_line", [p] * 7 + [i32, i32]),
                        ("calculate_g", [p] * 8 + [i32, f64])):
        getattr(dll, name).argtypes = types
        getattr(dll, name).restype = None
    return dll


def threads_throughput(run, threads, seconds):
    """Calls per second of `run` (one per thread: its own arrays), all threads at once."""
    counts, stop = [0] * threads, threading.Event()
    start_line = threading.Barrier(threads + 1)

    def work(t):
        fn, c = run[t], 0
        start_line.wait()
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


def arithmetic_speedup(arithmetic, k, steps):
    """k threads of GIL-free arithmetic against one, now."""
    start = time.perf_counter()
    arithmetic(1.0, steps)
    one = time.perf_counter() - start
    pool = [threading.Thread(target=arithmetic, args=(1.0, steps)) for _ in range(k)]
    start = time.perf_counter()
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    return k * one / (time.perf_counter() - start)


def rivals(n, loops):
    """{kernel: {variant: call}} at n: the checked call, scipy's dgtsv or numpy,
    and the numba loop (compiled here)."""
    import numkern
    from scipy.linalg import lapack
    g_loop, delay_loop, batch_loop, _ = loops
    lower, diag, upper, rhs = system((n,))
    x, dgtsv = np.empty(n), lapack.dgtsv
    stack = [v.reshape(1, n) for v in (lower, diag, upper, rhs)]
    xs, w = np.empty((1, n)), np.empty(n)
    a, g = g_fixture(n), np.empty(n)
    buffer, pos, frac = delay_fixture(n)
    flat, out, stride = buffer.reshape(-1), np.empty(n), buffer.shape[1]
    calls = {
        "solve_tridiagonal": {
            "numkern": lambda: numkern.solve_tridiagonal(lower, diag, upper, rhs, x),
            "scipy dgtsv": lambda: dgtsv(lower[1:], diag, upper[:-1], rhs),
            "numba": lambda: batch_loop(*stack, xs, w)},
        "calculate_g": {"numkern": lambda: numkern.calculate_g(*a, 0.5, g),
                        "numpy": numpy_g(*a), "numba": lambda: g_loop(*a, g, 0.5)},
        "delay_line": {"numkern": lambda: numkern.delay_line(buffer, *pos, frac, out),
                       "numpy": numpy_delay(buffer, pos, frac),
                       "numba": lambda: delay_loop(flat, *pos, frac, out, stride)}}
    for fns in calls.values():
        fns["numba"]()
    return calls


def call_cases(loops, dll):
    """(case, against, goal, below is better, numkern's call, the other's), in the table's order."""
    import numkern
    batch_loop = loops[2]
    small = rivals(16, loops)
    for kernel, against, goal, rival in (
            ("solve_tridiagonal", "scipy.linalg.lapack.dgtsv", 1.0, "scipy dgtsv"),
            ("calculate_g", "numba loop", 1.3, "numba"), ("delay_line", "numba loop", 1.3, "numba")):
        yield ("checked %s, n = 16" % kernel, against, goal, True, small[kernel]["numkern"],
               small[kernel][rival])
    big, bpos, bfrac = delay_fixture(65536)
    bout = np.empty(65536)
    yield ("checked delay_line, n = 65,536", "its prepared call", 1.15, True,
           lambda: numkern.delay_line(big, *bpos, bfrac, bout),
           numkern.prepare_delay_line(big, *bpos, bfrac, bout))
    # prepared calls at n = 1 against a bare ctypes call with prebuilt arguments
    one, x = system((1,)), np.empty(1)
    matrix = (ctypes.c_void_p * 3)(*[v.ctypes.data for v in one[:3]])
    solve_args = (ctypes.addressof(matrix), one[3].ctypes.data, x.ctypes.data, 1)
    yield ("prepared solve_tridiagonal, n = 1", "bare ctypes", 1.0, True,
           numkern.prepare_solve(*one, x), lambda: dll.solve_tridiagonal(*solve_args))
    b1, p1, f1 = delay_fixture(1)
    d1 = np.empty(1)
    delay_args = tuple(v.ctypes.data for v in (b1, *p1, f1, d1)) + (64, 1)
    yield ("prepared delay_line, n = 1", "bare ctypes", 1.0, True,
           numkern.prepare_delay_line(b1, *p1, f1, d1), lambda: dll.delay_line(*delay_args))
    a1, g1 = g_fixture(1), np.empty(1)
    g_args = tuple(v.ctypes.data for v in (*a1, g1)) + (1,)
    run_g = numkern.prepare_g(*a1, g1)
    yield ("prepared calculate_g, n = 1", "bare ctypes", 1.0, True,
           lambda: run_g(0.5), lambda: dll.calculate_g(*g_args, 0.5))
    for count, n in ((4096, 32), (1024, 256)):
        s = system((count, n))
        xs, w = np.empty_like(s[3]), np.empty(n)
        batch_loop(*s, xs, w)
        yield ("batched solve, %d systems of n = %d, workers = 1" % (count, n),
               "numba loop over the batch", 1.0, True,
               lambda s=s, xs=xs: numkern.solve_tridiagonal(*s, xs, workers=1),
               lambda s=s, xs=xs, w=w: batch_loop(*s, xs, w))


def workers_cases():
    """Workers = 8 against 1 (the ratio is the speed-up), as call_cases gives them."""
    import numkern

    def eight_against_one(case, goal, call):
        return case + ", workers = 8", "workers = 1", goal, False, lambda: call(8), lambda: call(1)
    s = system((4096, 256))
    x = np.empty_like(s[3])
    yield eight_against_one("batched solve, 4,096 systems of n = 256", 6.0,
                            lambda w: numkern.solve_tridiagonal(*s, x, workers=w))
    buffer, pos, frac = delay_fixture(1 << 20)
    dout = np.empty(1 << 20)
    yield eight_against_one("delay_line, 1,048,576 lines", 5.0,
                            lambda w: numkern.delay_line(buffer, *pos, frac, dout, workers=w))
    del buffer, pos, frac, dout
    a, g = g_fixture(1 << 22), np.empty(1 << 22)
    yield eight_against_one("calculate_g, 4,194,304 elements", 3.0,
                            lambda w: numkern.calculate_g(*a, 0.5, g, workers=w))


def measure(repeats, budget, thread_seconds, arithmetic_steps):
    """The table's rows: (case, against, numkern's seconds or None, the other's, ratio, goal, met)."""
    import numkern
    from render import time_text
    loops = numba_loops()
    rows = []

    def add(case, against, ours, theirs, value, goal, met):
        rows.append((case, against, ours, theirs, value, goal, met))
        print("%-58s %6.2fx  %s" % (case, value, goal), flush=True)

    def timed_rows(cases):
        for case, against, goal, below, fn_ours, fn_theirs in cases:
            a, b = interleaved([fn_ours, fn_theirs], repeats, budget)
            r = statistics.median(p / q for p, q in zip(a, b))
            value = r if below else 1.0 / r
            add(case, against, time_text(statistics.median(a)), time_text(statistics.median(b)),
                value, ("<= %.2fx" if below else ">= %.2fx") % goal,
                value <= goal if below else value >= goal)

    timed_rows(call_cases(loops, bare_ctypes(numkern.default_library().path)))
    # What this machine gives 8 threads at the time of the run (no goal; the
    # ceiling of the rows below).
    loops[3](1.0, 10)
    add("this machine: 8 threads of arithmetic, nothing shared", "1 thread", None, None,
        statistics.median(arithmetic_speedup(loops[3], 8, arithmetic_steps)
                          for _ in range(max(1, repeats // 3))), "(ceiling)", None)
    timed_rows(workers_cases())
    # Python threads making prepared solves on their own arrays
    for n, goal in ((1000, 0.95), (65536, 5.0)):
        runs = [numkern.prepare_solve(*system((n,), t), np.empty(n)) for t in range(8)]
        value = statistics.median(
            threads_throughput(runs, 8, thread_seconds) / threads_throughput(runs[:1], 1, thread_seconds)
            for _ in range(max(3, repeats // 2)))
        add("8 Python threads of prepared solves, n = %d" % n, "1 thread", None, None, value,
            ">= %.2fx" % goal, value >= goal)
    return rows


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--smoke", action="store_true", help="every row once, briefly (a test)")
    parser.add_argument("--report", action="store_true")
    parser.add_argument("--anchors", action="store_true", help="the rows report.py reads")
    args = parser.parse_args(argv)
    if args.anchors:
        print_anchors(args.quick)
        return 0
    import render
    settings = (3, 0.01, 0.2, 20_000_000) if args.quick else (11, 0.05, 1.0, 20_000_000)
    rows = measure(*((1, 1e-4, 0.02, 200_000) if args.smoke else settings))
    table = [["case", "against", "numkern", "other", "ratio", "goal", "met"]] + [
        [case, against, ours or "throughput", theirs or "throughput", "%.2fx" % value, goal,
         render.verdict(met)] for case, against, ours, theirs, value, goal, met in rows]
    text = "\n".join(render.markdown(table, "llrrrll"))
    print("\n" + text)
    if args.report:
        render.replace_section("python-hosts", (
            "## From Python\n\nWritten by `bench/python_hosts.py` from one run on %s. Each ratio "
            "is the median over interleaved repetitions of numkern's time over the other's "
            "(below 1: numkern faster); for the workers and threads rows it is the speed-up.\n\n"
            % machine()) + text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
