#!/usr/bin/env python3
"""Runs the benchmarks and writes bench/REPORT.md and bench/report.png.

    cmake -S . -B build/bench -DNUMKERN_BUILD_BENCHMARKS=ON
    cmake --build build/bench
    /usr/bin/python3 bench/report.py --build build/bench [--repetitions 9] [--quick]

Every ratio is the median over repetitions of (numkern time / other time),
the two timed side by side in one process: the C++ benchmarks interleave
their repetitions at random, the Python ones in turn.
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

HERE = Path(__file__).resolve().parent
GROUP_TITLES = {
    "solve": "solve_tridiagonal",
    "g": "calculate_g",
    "delay_consecutive": "delay_line, consecutive stencils (rows of 1,024 doubles)",
    "delay_independent": "delay_line, four independent positions per line",
}
# (group, numkern build, other variant, sizes, bound, what the bound says)
GOALS = [
    ("g", "numkern_portable", "floor_2wide", [128], 1.25, "within 1.25x of the 2-wide loads floor"),
    ("g", "numkern_portable", "floor_2wide", [1024], 1.15, "within 1.15x of the 2-wide loads floor"),
    ("g", "numkern_portable", "floor_2wide", [65536], 1.10, "within 1.10x of the 2-wide loads floor"),
    ("g", "numkern_native", "floor_4wide", [128], 1.40, "within 1.40x of the 4-wide loads floor"),
    ("g", "numkern_native", "floor_4wide", [1024], 1.15, "within 1.15x of the 4-wide loads floor"),
    ("g", "numkern_native", "floor_4wide", [65536], 1.10, "within 1.10x of the 4-wide loads floor"),
    ("g", "numkern_portable", "eigen_portable", None, 1.0, "never behind Eigen at the same flags"),
    ("g", "numkern_native", "eigen_native", None, 1.0, "never behind Eigen at the same flags"),
    ("solve", "numkern_portable", "floor_chains", [1024, 8192, 65536, 1048576], 1.03,
     "within 1.03x of the dependency-chain floor for n >= 1,024"),
    ("solve", "numkern_portable", "floor_chains", [16], 1.30,
     "within 1.30x of the dependency-chain floor at n = 16"),
    ("solve", "numkern_portable", "floor_chains_with_malloc", [16], 1.30,
     "(for reference) within 1.30x of the chains plus the call's one malloc and free, n = 16"),
]
for _group in ("delay_consecutive", "delay_independent"):
    for _build in ("numkern_portable", "numkern_native"):
        GOALS.append((_group, _build, "floor_loads", [128, 1024, 16384], 1.10,
                      "within 1.10x of the loads-only floor"))
for _anchor in ("dgtsv_copies_refLAPACK", "dgtsv_in_place_refLAPACK", "dgttrf_dgttrs_refLAPACK",
                "dgtsv_copies_OpenBLAS", "dgtsv_in_place_OpenBLAS", "dgttrf_dgttrs_OpenBLAS", "gsl"):
    GOALS.append(("solve", "numkern_portable", _anchor, None, 1.0, "ahead of " + _anchor))


def run_cpp(binary, repetitions, min_time, out_json):
    cmd = [str(binary), "--benchmark_format=json", "--benchmark_out=%s" % out_json,
           "--benchmark_out_format=json", "--benchmark_repetitions=%d" % repetitions,
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_min_time=%g" % min_time]
    print("running", " ".join(cmd), file=sys.stderr)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return json.loads(Path(out_json).read_text())


def run_python(build, quick):
    env = dict(os.environ, PYTHONPATH=str(Path(build) / "python"))
    cmd = [sys.executable, str(HERE / "python_anchors.py")] + (["--quick"] if quick else [])
    print("running", " ".join(cmd), file=sys.stderr)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def collect(data):
    """times[group][variant][n] = per-repetition seconds; threads[kernel][t] = items/s."""
    times = defaultdict(lambda: defaultdict(lambda: defaultdict(dict)))
    threads = defaultdict(lambda: defaultdict(list))
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        parts = b["run_name"].split("/")
        if parts[0].startswith("threads_"):
            count = int(b["run_name"].rsplit("threads:", 1)[1])
            threads[parts[0][len("threads_"):]][count].append(b["items_per_second"])
            continue
        group, variant, n = parts[0], parts[1], int(parts[2])
        times[group][variant][n][b.get("repetition_index", 0)] = \
            b["real_time"] * scale[b["time_unit"]]
    return times, threads


def per_rep(series):
    return [series[k] for k in sorted(series)]


def ratio(times, group, a, b, n):
    ta, tb = times[group][a].get(n), times[group][b].get(n)
    if not ta or not tb:
        return None
    pairs = [ta[k] / tb[k] for k in ta if k in tb]
    return statistics.median(pairs) if pairs else None


def fmt_ratio(r):
    return "" if r is None else "%.2f" % r


def machine(context):
    model = platform.processor() or ""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    caches = ", ".join("L%d %s %d KiB" % (c["level"], c["type"].lower(), c["size"] // 1024)
                       for c in context.get("caches", []))
    return ("%s, %d logical CPUs at %d MHz (%s); %s; GCC %s, Release build (-O2; the "
            "native build adds -march=native)" % (
                model, context.get("num_cpus", 0), context.get("mhz_per_cpu", 0), caches,
                platform.platform(), context.get("compiler", "?")))


def kernel_section(times, group, lines):
    variants = times[group]
    sizes = sorted({n for v in variants.values() for n in v})
    names = sorted(variants, key=lambda v: (not v.startswith("numkern"), v))
    lines.append("### %s\n" % GROUP_TITLES[group])
    lines.append("Time per element (ns, median of repetitions):\n")
    lines.append("| variant | " + " | ".join("%d" % n for n in sizes) + " |")
    lines.append("|---|" + "---:|" * len(sizes))
    for v in names:
        cells = []
        for n in sizes:
            t = variants[v].get(n)
            cells.append("%.3f" % (statistics.median(t.values()) * 1e9 / n) if t else "")
        lines.append("| %s | %s |" % (v, " | ".join(cells)))
    for build in [v for v in names if v.startswith("numkern")]:
        lines.append("\n%s relative to each (below 1 is faster):\n" % build)
        lines.append("| against | " + " | ".join("%d" % n for n in sizes) + " |")
        lines.append("|---|" + "---:|" * len(sizes))
        for other in names:
            if other == build:
                continue
            lines.append("| %s | %s |" % (other, " | ".join(
                fmt_ratio(ratio(times, group, build, other, n)) for n in sizes)))
    lines.append("")


def python_section(rows, lines):
    lines.append("### From Python (`/usr/bin/python3`)\n")
    by = defaultdict(dict)
    for r in rows:
        by[(r["kernel"], r["n"])][r["variant"]] = r["times"]
    lines.append("| kernel | n | variant | time per call | numkern prepared / it | "
                 "numkern checked / it |")
    lines.append("|---|---:|---|---:|---:|---:|")
    for (kernel, n), variants in sorted(by.items()):
        for v, t in variants.items():
            if v.startswith("numkern"):
                continue
            prepared = statistics.median(p / q for p, q in zip(variants["numkern prepared"], t))
            checked = statistics.median(p / q for p, q in zip(variants["numkern checked"], t))
            lines.append("| %s | %d | %s | %.2f us | %.3f | %.3f |" % (
                kernel, n, v, statistics.median(t) * 1e6, prepared, checked))
    lines.append("")


def goals_section(times, lines):
    lines.append("## Goals\n")
    lines.append("| kernel | build | goal | sizes | worst ratio | met |")
    lines.append("|---|---|---|---|---:|---|")
    results = []
    for group, build, other, sizes, bound, what in GOALS:
        if other not in times[group] or build not in times[group]:
            continue
        ns = sizes or sorted(times[group][other])
        rs = [(n, ratio(times, group, build, other, n)) for n in ns]
        rs = [(n, r) for n, r in rs if r is not None]
        if not rs:
            continue
        worst_n, worst = max(rs, key=lambda x: x[1])
        met = worst <= bound
        results.append(met)
        lines.append("| %s | %s | %s | %s | %.3f (n = %d) | %s |" % (
            group, build, what, ", ".join(str(n) for n in ns), worst, worst_n,
            "yes" if met else "**no**"))
    lines.append("\n%d of %d goals met in this run.\n" % (sum(results), len(results)))
    return results


def threads_section(threads, lines):
    lines.append("## Threads\n")
    lines.append("Each thread calls the portable build on its own arrays; throughput of T "
                 "threads as a multiple of one thread (median over repetitions).\n")
    counts = sorted({t for per in threads.values() for t in per})
    lines.append("| kernel | " + " | ".join("T = %d" % t for t in counts) + " |")
    lines.append("|---|" + "---:|" * len(counts))
    for kernel, per in sorted(threads.items()):
        one = statistics.median(per[1])
        lines.append("| %s | %s |" % (kernel, " | ".join(
            "%.2f" % (statistics.median(per[t]) / one) if per.get(t) else "" for t in counts)))
    lines.append("")


def picture(times, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not importable: no picture", file=sys.stderr)
        return False
    groups = [g for g in GROUP_TITLES if g in times]
    fig, axes = plt.subplots(2, 2, figsize=(13, 9))
    for ax, group in zip(axes.flat, groups):
        for v in sorted(times[group], key=lambda v: (not v.startswith("numkern"), v)):
            ns = sorted(times[group][v])
            ys = [statistics.median(times[group][v][n].values()) * 1e9 / n for n in ns]
            style = dict(linewidth=2.5) if v.startswith("numkern") else \
                dict(linestyle="--" if v.startswith("floor") else "-", linewidth=1)
            ax.plot(ns, ys, marker="o", markersize=3, label=v, **style)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(GROUP_TITLES[group], fontsize=10)
        ax.set_xlabel("n")
        ax.set_ylabel("ns per element")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    return True


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/bench", help="a build with NUMKERN_BUILD_BENCHMARKS=ON")
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--min-time", type=float, default=0.05)
    parser.add_argument("--quick", action="store_true", help="a short run, for trying the script")
    parser.add_argument("--out", default=str(HERE / "REPORT.md"))
    args = parser.parse_args(argv[1:])
    if args.quick:
        args.repetitions, args.min_time = 3, 0.005
    build = Path(args.build)
    data = run_cpp(build / "bench" / "numkern_bench", args.repetitions, args.min_time,
                   build / "bench" / "bench.json")
    python_rows = run_python(build, args.quick)
    times, threads = collect(data)

    out = Path(args.out)
    png = out.with_name("report.png")
    lines = ["# numkern benchmark report\n",
             "Written by `bench/report.py` from one run. Machine: %s.\n" % machine(data["context"]),
             "Every ratio is the median, over %d repetitions, of numkern's time divided by the "
             "other variant's, the two timed side by side in one process with the repetitions "
             "interleaved at random. Floors time only the work no implementation can avoid "
             "(loads and stores, or the solver's dependency chains).\n" % args.repetitions,
             "![time per element against n](report.png)\n"]
    goals_section(times, lines)
    lines.append("## Kernels\n")
    for group in GROUP_TITLES:
        if group in times:
            kernel_section(times, group, lines)
    python_section(python_rows, lines)
    threads_section(threads, lines)
    out.write_text("\n".join(lines))
    picture(times, png)
    print("wrote %s and %s" % (out, png), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
