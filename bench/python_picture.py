#!/usr/bin/env python3
"""The Python user's picture: numkern against scipy and numba from Python,
and its speed-up with workers and with Dask processes.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/python_picture.py [--quick]
    /usr/bin/python3 bench/python_picture.py --plot-only

A run times, side by side in one process with the repetitions interleaved:
each kernel's checked call against scipy's LAPACK dgtsv or a numpy
expression and a numba @njit loop doing the same arithmetic (no fastmath),
at n = 16 to 65,536; then one call split over 1, 2, 4 and 8 workers, and
the ensemble of examples/ensemble.py on 1, 2 and 4 Dask worker processes.
The machine's ceiling is measured in the same run: k threads of GIL-free
arithmetic that share nothing, against one.

It writes bench/python_picture.json (the results), the section
"python-picture" of bench/REPORT.md and bench/python.png; --plot-only
redraws the picture and the section from the JSON.
"""
import argparse
import json
import os
import statistics
import sys
from pathlib import Path

import python_hosts as hosts
import render
from render import markdown, time_text

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "python_picture.json"
PICTURE = HERE / "python.png"
SIZES = [16, 128, 1024, 8192, 65536]
WORKERS = [1, 2, 4, 8]
PROCESSES = [1, 2, 4]


def interleaved(fns, repeats, budget):
    """Median seconds per call of each fn, and the median over repetitions of
    fns[0]'s time over each other's."""
    samples = hosts.interleaved(fns, repeats, budget)
    return ([statistics.median(s) for s in samples],
            [statistics.median(a / b for a, b in zip(samples[0], s)) for s in samples])


def sweep(repeats, budget):
    """rows of (kernel, n, variant, seconds per call, numkern / it)."""
    loops, rows = hosts.numba_loops(), []
    for n in SIZES:
        for kernel, fns in hosts.rivals(n, loops).items():
            medians, ratios = interleaved(list(fns.values()), repeats, budget)
            rows += [(kernel, n, name, t, r) for name, t, r in zip(fns, medians, ratios)]
            print("%-18s n = %-6d numkern / it: %s" % (kernel, n, " ".join(
                "%s %.2f" % (name, r) for name, r in zip(list(fns)[1:], ratios[1:]))), flush=True)
    return rows


def workers_speedups(repeats, budget, quick):
    """Speed-up of one call with w workers against one worker, per case."""
    import numpy as np

    import numkern
    count, elements = (1024, 1 << 20) if quick else (4096, 1 << 22)
    lower, diag, upper, rhs = hosts.system((count, 256))
    x = np.empty_like(rhs)
    a, g = hosts.g_fixture(elements), np.empty(elements)
    cases = {
        "batched solve, %d systems of n = 256" % count:
            lambda w: numkern.solve_tridiagonal(lower, diag, upper, rhs, x, workers=w),
        "calculate_g, %d elements" % elements:
            lambda w: numkern.calculate_g(*a, 0.5, g, workers=w),
    }
    result = {}
    for case, call in cases.items():
        _medians, ratios = interleaved([lambda w=w: call(w) for w in WORKERS], repeats, budget)
        result[case] = dict(zip(WORKERS, ratios))   # t(1) / t(w)
        print("%-40s %s" % (case, "  ".join("w=%d %.2fx" % kv for kv in result[case].items())),
              flush=True)
    return result


def dask_speedups(repeats, quick):
    """Members per second of the ensemble on p worker processes, against p = 1."""
    sys.path.insert(0, str(HERE.parent / "examples"))
    import ensemble
    from distributed import Client
    args = dict(members=16 if quick else 64, cells=2048, steps=200 if quick else 2000, dt=1e-5)
    seconds = {}
    for p in PROCESSES:
        cluster = ensemble.local_cluster(p)
        client = Client(cluster)
        try:
            _results, seconds[p] = ensemble.timed_sweep(client, repeats=repeats, **args)
        finally:
            client.close()
            cluster.close()
        print("ensemble, %d worker processes: %.2f members/s" % (p, args["members"] / seconds[p]),
              flush=True)
    case = "the ensemble of examples/ensemble.py, %d members of %d steps" % (
        args["members"], args["steps"])
    return {case: {p: seconds[1] / seconds[p] for p in PROCESSES}}


def measure(quick):
    repeats, budget = (3, 0.01) if quick else (11, 0.05)
    load_start = os.getloadavg()[0]
    arithmetic = hosts.numba_loops()[3]
    arithmetic(1.0, 10)
    steps = 2_000_000 if quick else 20_000_000
    data = {
        "machine": hosts.machine(),
        "repeats": repeats,
        "sweep": sweep(repeats, budget),
        "ceiling": {k: statistics.median(hosts.arithmetic_speedup(arithmetic, k, steps)
                                         for _ in range(max(3, repeats // 3)))
                    for k in sorted(set(WORKERS) | set(PROCESSES))},
        "workers": workers_speedups(max(3, repeats // 2), budget, quick),
        "processes": dask_speedups(1 if quick else 3, quick),
    }
    data["load"] = [load_start, os.getloadavg()[0]]
    return data


def load_results(path=RESULTS):
    data = json.loads(Path(path).read_text())
    ints = lambda d: {int(k): v for k, v in d.items()}   # noqa: E731
    data["ceiling"] = ints(data["ceiling"])
    for what in ("workers", "processes"):
        data[what] = {case: ints(v) for case, v in data[what].items()}
    return data


def report_text(data):
    by = {}
    for kernel, n, variant, t, r in data["sweep"]:
        by.setdefault((kernel, n), []).append((variant, t, r))
    table = [["kernel", "n", "against", "numkern", "it", "numkern / it"]] + [
        [kernel, "{:,}".format(n), variant, time_text(variants[0][1]), time_text(t), "%.2f" % r]
        for (kernel, n), variants in by.items() for variant, t, r in variants[1:]]
    counts = sorted(data["ceiling"])
    scaling = [["case"] + ["k = %d" % k for k in counts],
               ["the machine's ceiling"] + ["%.2fx" % data["ceiling"][k] for k in counts]] + [
        ["%s, k %s" % (case, label)] + ["%.2fx" % sp[k] if k in sp else "" for k in counts]
        for what, label in (("workers", "workers"), ("processes", "Dask worker processes"))
        for case, sp in data[what].items()]
    return "\n".join([
        "## Python against scipy and numba, and scaling", "",
        "Written by `bench/python_picture.py` from one run on %s; medians over %d interleaved "
        "repetitions, checked calls, one worker unless said. The ratio is numkern's time over the "
        "other's (below 1: numkern faster). Load average of the machine (other jobs included) at "
        "the start and the end: %.1f and %.1f." % (data["machine"], data["repeats"],
                                                  data["load"][0], data["load"][1]), "",
        "![numkern against scipy and numba from Python, and scaling](python.png)", "",
        *markdown(table, "lrlrrr"), "",
        "Speed-up against one worker or one process (time of 1 / time of k); the ceiling is k "
        "threads of arithmetic that share nothing, against one, in the same run.", "",
        *markdown(scaling)]) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run, for trying the script")
    parser.add_argument("--plot-only", action="store_true",
                        help="redraw bench/python.png and the section from bench/python_picture.json")
    parser.add_argument("--results", default=str(RESULTS))
    parser.add_argument("--no-report", action="store_true", help="leave bench/REPORT.md as it is")
    args = parser.parse_args(argv)
    if not args.plot_only:
        Path(args.results).write_text(json.dumps(measure(args.quick), indent=1) + "\n")
    data = load_results(args.results)
    if not args.no_report:
        render.replace_section("python-picture", report_text(data))
    import pictures
    pictures.python_picture(data, PICTURE)
    print("wrote %s" % PICTURE, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
