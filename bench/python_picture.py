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
redraws the picture from the JSON.
"""
import argparse
import json
import os
import platform
import statistics
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "python_picture.json"
PICTURE = HERE / "python.png"
SIZES = [16, 128, 1024, 8192, 65536]
WORKERS = [1, 2, 4, 8]
PROCESSES = [1, 2, 4]


def interleaved(fns, repeats, budget):
    """Median seconds per call of each fn, and the median over repetitions of
    fns[0]'s time over each other's; the order rotates every repetition."""
    import python_hosts
    samples = [[] for _ in fns]
    for r in range(repeats):
        order = list(range(len(fns)))
        order = order[r % len(fns):] + order[:r % len(fns)]
        for k in order:
            samples[k].append(python_hosts.timed(fns[k], budget))
    medians = [statistics.median(s) for s in samples]
    ratios = [statistics.median(a / b for a, b in zip(samples[0], s)) for s in samples]
    return medians, ratios


def sweep(repeats, budget):
    """rows of (kernel, n, variant, seconds per call, numkern / it)."""
    import numpy as np
    from scipy.linalg import lapack

    import numkern
    import python_hosts
    g_loop, delay_loop, batch_loop, _arithmetic = python_hosts.numba_loops()
    rows = []
    for n in SIZES:
        lower, diag, upper, rhs = python_hosts.system((n,))
        x = np.empty(n)
        stack = [v.reshape(1, n) for v in (lower, diag, upper, rhs)]
        xs, w = np.empty((1, n)), np.empty(n)
        batch_loop(*stack, xs, w)
        dgtsv = lapack.dgtsv
        fns = {"numkern": lambda: numkern.solve_tridiagonal(lower, diag, upper, rhs, x),
               "scipy dgtsv": lambda: dgtsv(lower[1:], diag, upper[:-1], rhs),
               "numba": lambda: batch_loop(*stack, xs, w)}
        rows += _rows("solve_tridiagonal", n, fns, repeats, budget)

        a = python_hosts.g_fixture(n)
        g = np.empty(n)
        g_loop(*a, g, 0.5)

        def numpy_g():
            out = ((a[4] * a[5]) + a[1]) * (a[6] * a[6]) + ((a[2] * a[3]) * a[0])
            out[0] = 0.5 * a[0][0]
            return out
        fns = {"numkern": lambda: numkern.calculate_g(*a, 0.5, g),
               "numpy": numpy_g, "numba": lambda: g_loop(*a, g, 0.5)}
        rows += _rows("calculate_g", n, fns, repeats, budget)

        buffer, pos, frac = python_hosts.delay_fixture(n)
        flat = buffer.reshape(-1)
        out = np.empty(n)
        delay_loop(flat, *pos, frac, out, buffer.shape[1])
        line = np.arange(n)[:, None]

        def numpy_delay():
            ym1, y0, y1, y2 = (buffer[line[:, 0], p] for p in pos)
            t = frac
            d = y1 - y0
            k = (t - 1.0) * python_hosts.K
            u = (y2 - ym1) - d * 3.0
            v = ((ym1 + ym1) - y0 * 3.0) + y2 + u * t
            return ((v * k) + d) * t + y0
        fns = {"numkern": lambda: numkern.delay_line(buffer, *pos, frac, out),
               "numpy": numpy_delay,
               "numba": lambda: delay_loop(flat, *pos, frac, out, buffer.shape[1])}
        rows += _rows("delay_line", n, fns, repeats, budget)
    return rows


def _rows(kernel, n, fns, repeats, budget):
    medians, ratios = interleaved(list(fns.values()), repeats, budget)
    out = [(kernel, n, name, t, r) for name, t, r in zip(fns, medians, ratios)]
    for row in out[1:]:
        print("%-18s n = %-6d against %-12s numkern / it %.2f" % (kernel, n, row[2], row[4]),
              flush=True)
    return out


def ceiling(counts, repeats, steps):
    """k threads of GIL-free arithmetic against one: the speed-up the machine
    gives k independent computations at the time of the run."""
    import python_hosts
    arithmetic = python_hosts.numba_loops()[3]
    arithmetic(1.0, 10)
    result = {}
    for k in counts:
        ratios = []
        for _ in range(repeats):
            start = time.perf_counter()
            arithmetic(1.0, steps)
            one = time.perf_counter() - start
            pool = [threading.Thread(target=arithmetic, args=(1.0, steps)) for _ in range(k)]
            start = time.perf_counter()
            for th in pool:
                th.start()
            for th in pool:
                th.join()
            ratios.append(k * one / (time.perf_counter() - start))
        result[k] = statistics.median(ratios)
    return result


def workers_speedups(repeats, budget, quick):
    """Speed-up of one call with w workers against one worker, per case."""
    import numpy as np

    import numkern
    import python_hosts
    count = 1024 if quick else 4096
    lower, diag, upper, rhs = python_hosts.system((count, 256))
    x = np.empty_like(rhs)
    elements = 1 << (20 if quick else 22)
    a = python_hosts.g_fixture(elements)
    g = np.empty(elements)
    cases = {
        "batched solve, %d systems of n = 256" % count:
            lambda w: numkern.solve_tridiagonal(lower, diag, upper, rhs, x, workers=w),
        "calculate_g, %d elements" % elements:
            lambda w: numkern.calculate_g(*a, 0.5, g, workers=w),
    }
    result = {}
    for case, call in cases.items():
        fns = [lambda w=w: call(w) for w in WORKERS]
        _medians, ratios = interleaved(fns, repeats, budget)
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
    import numpy as np
    repeats, budget = (3, 0.01) if quick else (11, 0.05)
    load_start = os.getloadavg()[0]
    data = {
        "machine": "%s (%d logical CPUs), Python %s, numpy %s" % (
            platform.processor() or platform.machine(), os.cpu_count(),
            platform.python_version(), np.__version__),
        "repeats": repeats,
        "sweep": sweep(repeats, budget),
        "ceiling": ceiling(sorted(set(WORKERS) | set(PROCESSES)), max(3, repeats // 3),
                           2_000_000 if quick else 20_000_000),
        "workers": workers_speedups(max(3, repeats // 2), budget, quick),
        "processes": dask_speedups(1 if quick else 3, quick),
    }
    data["load"] = [load_start, os.getloadavg()[0]]
    return data


def _keys_to_int(d):
    return {int(k): v for k, v in d.items()}


def load_results(path=RESULTS):
    data = json.loads(Path(path).read_text())
    data["ceiling"] = _keys_to_int(data["ceiling"])
    for what in ("workers", "processes"):
        data[what] = {case: _keys_to_int(v) for case, v in data[what].items()}
    return data


def fmt_time(seconds):
    return "%.2f us" % (seconds * 1e6) if seconds < 1e-3 else "%.2f ms" % (seconds * 1e3)


def report_text(data):
    lines = ["## Python against scipy and numba, and scaling", "",
             "Written by `bench/python_picture.py` from one run on %s; medians over %d "
             "interleaved repetitions, checked calls, one worker unless said. The ratio is "
             "numkern's time over the other's (below 1: numkern faster). Load average of the "
             "machine (other jobs included) at the start and the end: %.1f and %.1f."
             % (data["machine"], data["repeats"], data["load"][0], data["load"][1]), "",
             "![numkern against scipy and numba from Python, and scaling](python.png)", "",
             "| kernel | n | against | numkern | it | numkern / it |",
             "|---|---:|---|---:|---:|---:|"]
    by = {}
    for kernel, n, variant, t, r in data["sweep"]:
        by.setdefault((kernel, n), []).append((variant, t, r))
    for (kernel, n), variants in by.items():
        ours = variants[0][1]
        for variant, t, r in variants[1:]:
            lines.append("| %s | %s | %s | %s | %s | %.2f |" % (
                kernel, "{:,}".format(n), variant, fmt_time(ours), fmt_time(t), r))
    counts = sorted(data["ceiling"])
    lines += ["", "Speed-up against one worker or one process (time of 1 / time of k); the "
              "ceiling is k threads of arithmetic that share nothing, against one, in the "
              "same run.", "",
              "| case | " + " | ".join("k = %d" % k for k in counts) + " |",
              "|---|" + "---:|" * len(counts),
              "| the machine's ceiling | " + " | ".join(
                  "%.2fx" % data["ceiling"][k] for k in counts) + " |"]
    for what, label in (("workers", "workers"), ("processes", "Dask worker processes")):
        for case, sp in data[what].items():
            lines.append("| %s, k %s | %s |" % (case, label, " | ".join(
                "%.2fx" % sp[k] if k in sp else "" for k in counts)))
    return "\n".join(lines) + "\n"


KERNEL_TITLES = {"solve_tridiagonal": "solve_tridiagonal", "calculate_g": "calculate_g",
                 "delay_line": "delay_line (rows of 64)"}
VARIANT_STYLES = {"numkern": dict(color="#d62728", marker="o", linewidth=2.6, zorder=3),
                  "scipy dgtsv": dict(color="#1f77b4", marker="s", linewidth=1.4),
                  "numpy": dict(color="#1f77b4", marker="s", linewidth=1.4),
                  "numba": dict(color="#2ca02c", marker="D", linewidth=1.4, linestyle="-.")}
VARIANT_LABELS = {"numkern": "numkern (checked call)", "scipy dgtsv": "scipy.linalg.lapack.dgtsv",
                  "numpy": "numpy expression", "numba": "numba @njit loop"}


def picture(data, path=PICTURE):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, NullLocator

    fig = plt.figure(figsize=(16, 9.5), constrained_layout=True)
    grid = fig.add_gridspec(2, 6)
    top = [fig.add_subplot(grid[0, 2 * k:2 * k + 2]) for k in range(3)]
    bottom = [fig.add_subplot(grid[1, 3 * k:3 * k + 3]) for k in range(2)]
    for ax, kernel in zip(top, KERNEL_TITLES):
        series = {}
        for k, n, variant, t, _r in data["sweep"]:
            if k == kernel:
                series.setdefault(variant, []).append((n, t * 1e6))
        for variant, pts in series.items():
            ax.plot(*zip(*pts), label=VARIANT_LABELS[variant], markersize=5,
                    **VARIANT_STYLES[variant])
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.xaxis.set_major_locator(FixedLocator(SIZES))
        ax.xaxis.set_minor_locator(NullLocator())
        ax.set_xticklabels(["{:,}".format(n) for n in SIZES])
        ax.set_xlabel("n")
        ax.set_ylabel("microseconds per call (log)")
        ax.set_title("%s from Python: time per call" % KERNEL_TITLES[kernel], fontsize=11)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8, loc="upper left", frameon=False)

    for ax, (what, xlabel) in zip(bottom, (("workers", "workers (threads of one call)"),
                                          ("processes", "Dask worker processes"))):
        counts = sorted(set(k for sp in data[what].values() for k in sp))
        ax.plot(counts, counts, color="#bbbbbb", linestyle=":", label="k times (ideal)")
        ax.plot(counts, [data["ceiling"][k] for k in counts], color="black", linewidth=2,
                linestyle="--", marker="v",
                label="this machine's ceiling: k threads of arithmetic, nothing shared")
        for (case, sp), colour in zip(data[what].items(), ("#d62728", "#ff7f0e")):
            ax.plot(counts, [sp[k] for k in counts], color=colour, marker="o", linewidth=2.4,
                    label=case)
        ax.set_xticks(counts)
        ax.set_xlabel(xlabel)
        ax.set_ylabel("speed-up against 1")
        ax.set_ylim(0, max(counts) * 1.05)
        ax.set_title("speed-up with %s, same bits for every k" % xlabel.split(" (")[0],
                     fontsize=11)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8, loc="upper left", frameon=False)
    fig.suptitle("numkern from Python (%s)" % data["machine"], fontsize=12)
    fig.savefig(path, dpi=80)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run, for trying the script")
    parser.add_argument("--plot-only", action="store_true",
                        help="redraw bench/python.png from bench/python_picture.json")
    parser.add_argument("--results", default=str(RESULTS))
    parser.add_argument("--no-report", action="store_true",
                        help="leave bench/REPORT.md as it is")
    args = parser.parse_args(argv)
    sys.path.insert(0, str(HERE))
    if args.plot_only:
        data = load_results(args.results)
    else:
        data = measure(args.quick)
        Path(args.results).write_text(json.dumps(data, indent=1) + "\n")
        data = load_results(args.results)
        if not args.no_report:
            from report_sections import replace_section
            replace_section("python-picture", report_text(data))
    picture(data, PICTURE.with_name(Path(PICTURE).name))
    print("wrote %s" % PICTURE, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
