#!/usr/bin/env python3
"""Batches of independent tridiagonal systems: runs bench_batch and a numba
loop over the same batch shape, and writes the table into the section
``batch-lanes`` of bench/REPORT.md.

    cmake -S . -B build/bench -DNUMKERN_BUILD_BENCHMARKS=ON
    cmake --build build/bench --target numkern_bench_batch
    /usr/bin/python3 bench/batch_report.py --build build/bench [--repetitions 9] [--quick]

The build must be the portable one (NUMKERN_NATIVE off): its numkern_batch
is the portable lanes solve, and the benchmark carries a native copy of its
own. Every ratio is the median over repetitions of (lanes time / other
time), the two timed side by side in one process with the repetitions
interleaved at random. The numba loop runs in this script's process, its
repetitions alternating with runs of the C++ benchmark of the same batch;
its solutions are first checked bit for bit against one library call per
system through ctypes.
"""
import argparse
import ctypes
import os
import statistics
import sys
from pathlib import Path

import numpy as np

import python_hosts as hosts
import render
import results
from render import markdown
from results import median, paired as ratio

SHAPES = [(4096, 32), (1024, 256), (64, 16384)]
# (systems, rows) -> (goal for the native build, goal for the portable build):
# how many times faster than one library call per system.
GOALS = {(4096, 32): (6.0, 3.0), (1024, 256): (5.0, 3.0), (64, 16384): (2.5, 2.0)}
NUMBA_SHAPE, NUMBA_GOAL = (4096, 32), 0.25


def collect(rows):
    """ns[name][repetition] = ns per row (batch/...) or per double (limit/...)."""
    return {name: {k: e.get("ns_per_row", e.get("ns_per_double")) for k, e in reps.items()}
            for name, reps in rows.items()}


def check_numba_bits(solve_batch, library, count, n):
    lib = hosts.bare_ctypes(library)
    lower, diag, upper, rhs = hosts.system((count, n), seed=3)
    x = np.empty_like(rhs)
    solve_batch(lower, diag, upper, rhs, x, np.empty(n))
    want = np.empty_like(rhs)
    for k in range(count):
        matrix = (ctypes.c_void_p * 3)(*[a[k].ctypes.data for a in (lower, diag, upper)])
        lib.solve_tridiagonal(ctypes.addressof(matrix), rhs[k].ctypes.data, want[k].ctypes.data, n)
    if not np.array_equal(x.view(np.uint64), want.view(np.uint64)):
        sys.exit("the numba loop does not give the library's bits: no fair comparison")


def time_numba(solve_batch, count, n, min_time):
    """ns per row of the numba loop over the batch."""
    s = hosts.system((count, n), seed=11)
    x, w = np.empty_like(s[3]), np.empty(n)
    return hosts.timed(lambda: solve_batch(*s, x, w), min_time) / (count * n) * 1e9


def shape_rows(ns, div_sse2, div_avx):
    """The table's rows, header first, and whether each goal is met."""
    rows, met = [["batch", "build", "one call per system", "lanes", "speed-up", "goal",
                  "speed-up, fastest repetitions", "division limit", "traffic limit",
                  "lanes / limit"]], []
    for count, n in SHAPES:
        shape = "%d/%d" % (count, n)
        for build, div, traffic, goal in (
                ("native", div_avx, "traffic_4wide", GOALS[(count, n)][0]),
                ("portable", div_sse2, "traffic_2wide", GOALS[(count, n)][1])):
            one = ns["batch/library_%s/%s" % (build, shape)]
            lanes = ns["batch/lanes_%s/%s" % (build, shape)]
            speedup = ratio(one, lanes)
            limit = median(ns["batch/%s/%s" % (traffic, shape)])
            met.append(speedup >= goal)
            rows.append([
                "%s systems of n = %s (%.0f MB)" % (format(count, ","), format(n, ","),
                                                   count * n * 5 * 8 / 1e6), build,
                "%.2f" % median(one), "%.2f" % median(lanes), "%.2fx" % speedup,
                ">= %gx%s" % (goal, "" if met[-1] else " (**missed**)"),
                "%.2fx (%.2f / %.2f)" % (min(one.values()) / min(lanes.values()),
                                         min(one.values()), min(lanes.values())),
                "%.2f" % div, "%.2f" % limit, "%.2f" % (median(lanes) / max(div, limit))])
    return rows, met


def table(ns, numba_ns, lanes_ns, numba_ratio, numba_version, context, repetitions, loads):
    div_sse2 = median(ns["limit/divide_throughput_sse2"])
    div_avx = median(ns["limit/divide_throughput_avx"])
    latency = median(ns["limit/divide_latency_sse2"]) * 2
    rows, met = shape_rows(ns, div_sse2, div_avx)
    met.append(numba_ratio <= NUMBA_GOAL)
    return "\n".join([
        "## Batches of systems in vector lanes (`numkern::batch`)", "",
        "`solve_tridiagonal_lanes` against one library call per system, workers = 1, "
        "written by `bench/batch_report.py` from one run of `numkern_bench_batch` "
        "(%d repetitions, interleaved at random) and, in the same script run, a numba "
        "loop. Each solution is bit for bit the library's (the tests check it; the script "
        "checks numba's). Nanoseconds per row of one system, medians; a speed-up is the "
        "median over repetitions of (one call per system / lanes), both from the same "
        "build; the fastest repetitions (in parentheses, ns per row) show the solve when "
        "the shared machine interferes least. Lanes: %s per register portable, %s "
        "native. Load average of the machine (other jobs included) at the start and the end: "
        "%.1f and %.1f." % (
            repetitions, context.get("lanes_portable", "?"), context.get("lanes_native", "?"),
            loads[0], loads[1]), "",
        *markdown(rows, "llrrrlrrrr"), "",
        "Against one numba %s `@njit` loop over the batch (the same operations in the same "
        "order, no fastmath; its bits checked equal to the library's), 4,096 systems of "
        "n = 32, timed in turn: numba %.2f ns per row, lanes portable %.2f: **%.2fx** numba's time "
        "(goal <= %g%s)." % (numba_version, numba_ns, lanes_ns, numba_ratio, NUMBA_GOAL,
                             "" if met[-1] else ", **missed**"), "",
        "Limits measured in the same run: the divider delivers one double every %.2f ns with "
        "many divisions in flight (SSE2, two per instruction) or %.2f ns (AVX, four); one "
        "division's latency is %.2f ns. Every row of every system needs one division, so "
        "these are the division limit per row. The traffic limit streams the batch's four "
        "inputs and its output once with two or four doubles per instruction and no "
        "division: the memory traffic no solver of the batch can avoid (the batch of "
        "n = 16,384 does not fit the L3). `lanes / limit` divides the lanes time by the "
        "larger of the two. Systems of 1,024 rows or more, as those of n = 16,384, are "
        "transposed into the lanes by the sweeps themselves, four systems at a time; "
        "shorter ones go through a small stage." % (div_sse2, div_avx, latency), "",
        "%d of %d goals met in this run." % (sum(met), len(met))])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--quick", action="store_true", help="short runs, for a smoke test")
    parser.add_argument("--report", default=str(render.REPORT))
    args = parser.parse_args()
    import numba
    build = Path(args.build)
    binary = build / "bench" / "numkern_bench_batch"
    out = build / "bench" / "batch.json"
    min_time = 0.01 if args.quick else 0.2
    repetitions = 2 if args.quick else args.repetitions

    load_start = os.getloadavg()[0]
    context, rows = results.run(binary, out, ".", repetitions, min_time)
    ns = collect(rows)

    # numba against the C++ lanes solve: their repetitions alternate.
    solve_batch = hosts.numba_loops()[2]
    check_numba_bits(solve_batch, build / "libnumkern.so", 64, 33)
    shape = "batch/lanes_portable/%d/%d" % NUMBA_SHAPE
    numba_ns, lanes_ns = [], []
    for _ in range(repetitions):
        numba_ns.append(time_numba(solve_batch, *NUMBA_SHAPE, min_time))
        lanes_ns.append(collect(results.run(binary, out, "^%s/" % shape, 1, min_time)[1])[shape][0])
    numba_ratio = statistics.median(l / m for l, m in zip(lanes_ns, numba_ns))
    text = table(ns, statistics.median(numba_ns), statistics.median(lanes_ns), numba_ratio,
                 numba.__version__, context, repetitions, (load_start, os.getloadavg()[0]))
    render.publish("batch-lanes", text, path=args.report)


if __name__ == "__main__":
    main()
