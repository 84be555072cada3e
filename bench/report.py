#!/usr/bin/env python3
"""Runs the benchmarks and writes bench/REPORT.md and bench/report.png.

    cmake -S . -B build/bench -DNUMKERN_BUILD_BENCHMARKS=ON
    cmake --build build/bench
    /usr/bin/python3 bench/report.py --build build/bench [--repetitions 9] [--quick]

Every ratio is the median over repetitions of (numkern time / other time),
the two timed side by side in one process: the C++ benchmarks interleave
their repetitions at random, the Python ones in turn. The very large
solver rows run once more per allocator setting, each setting in its own
process, since the settings are process-wide.

Named sections that other scripts keep in REPORT.md (see report_sections.py)
are carried over unchanged, after the rest.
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

import report_sections
import report_tables
from report_tables import user_name

HERE = Path(__file__).resolve().parent
GROUP_TITLES = {
    "solve": "solve_tridiagonal",
    "g": "calculate_g",
    "delay_consecutive": "delay_line, consecutive stencils (rows of 1,024 doubles)",
    "delay_independent": "delay_line, four independent positions per line",
    "g_in_place": "calculate_g written over its own input (g = a), against a separate g",
}
# (group, numkern build, other variant, sizes, bound, what the bound says)
GOALS = [
    ("g", "numkern_portable", "floor_2wide", [128], 1.25, "within 1.25x of the 2-wide loads floor"),
    ("g", "numkern_portable", "floor_2wide", [1024], 1.15, "within 1.15x of the 2-wide loads floor"),
    ("g", "numkern_portable", "floor_2wide", [65536], 1.10, "within 1.10x of the 2-wide loads floor"),
    ("g", "numkern_native", "floor_4wide", [128], 1.25, "within 1.25x of the 4-wide loads floor"),
    ("g", "numkern_native", "floor_4wide", [1024], 1.15, "within 1.15x of the 4-wide loads floor"),
    ("g", "numkern_native", "floor_4wide", [65536], 1.10, "within 1.10x of the 4-wide loads floor"),
    ("g", "numkern_portable", "eigen_portable", [16], 1.05,
     "within 1.05x of Eigen at the same flags, n = 16"),
    ("g", "numkern_portable", "eigen_portable", [128, 1024, 8192, 65536, 1048576], 1.0,
     "never behind Eigen at the same flags"),
    ("g", "numkern_native", "eigen_native", None, 1.0, "never behind Eigen at the same flags"),
    ("g_in_place", "numkern_portable", "separate_g_portable", [1024, 65536], 1.0,
     "g = a no slower than a separate g"),
    ("g_in_place", "numkern_native", "separate_g_native", [1024, 65536], 1.0,
     "g = a no slower than a separate g"),
    ("solve", "numkern_portable", "floor_chains", [1024, 8192, 65536, 1048576], 1.03,
     "within 1.03x of the dependency-chain floor for n >= 1,024"),
    ("solve", "numkern_portable", "floor_chains_with_malloc", [16], 1.05,
     "within 1.05x of the chains plus the call's one malloc and free at n = 16"),
    ("delay_consecutive", "numkern_portable", "floor_loads", [128, 1024], 1.05,
     "within 1.05x of the loads-only floor"),
    ("delay_consecutive", "numkern_portable", "floor_loads", [16384], 1.10,
     "within 1.10x of the loads-only floor"),
    ("delay_consecutive", "numkern_native", "floor_loads", [128, 1024, 16384], 1.10,
     "within 1.10x of the loads-only floor"),
]
for _build in ("numkern_portable", "numkern_native"):
    GOALS.append(("delay_independent", _build, "floor_loads", [128, 1024, 16384], 1.10,
                  "within 1.10x of the loads-only floor"))
for _anchor in ("dgtsv_copies_refLAPACK", "dgtsv_in_place_refLAPACK", "dgttrf_dgttrs_refLAPACK",
                "dgtsv_copies_OpenBLAS", "dgtsv_in_place_OpenBLAS", "dgttrf_dgttrs_OpenBLAS", "gsl"):
    GOALS.append(("solve", "numkern_portable", _anchor, None, 1.0, "ahead of " + user_name(_anchor)))


class MissingBenchmark(Exception):
    """A goal names a benchmark row that the run did not produce."""


def goal_ratios(times, goal):
    """[(n, ratio)] for one goal; MissingBenchmark when a row it names is absent."""
    group, build, other, sizes, _bound, _what = goal
    for variant in (build, other):
        if variant not in times[group]:
            raise MissingBenchmark("%s/%s: no such benchmark in this run (renamed, or not built?)"
                                   % (group, variant))
    ns = sizes or sorted(set(times[group][build]) | set(times[group][other]))
    rs = []
    for n in ns:
        r = ratio(times, group, build, other, n)
        if r is None:
            raise MissingBenchmark("%s/%s/%d against %s: missing from this run"
                                   % (group, build, n, other))
        rs.append((n, r))
    return ns, rs


# The rows named large_ (the solver at n of two million and more), and the
# allocator settings they run under, each in a process of its own. 1 GiB
# stands for "above any scratch these rows allocate".
LARGE_FILTER = "^large_"
_GIB = str(1 << 30)
ALLOCATOR_SETTINGS = [
    ("glibc defaults", {}),
    ("mmap threshold raised", {"MALLOC_MMAP_THRESHOLD_": _GIB}),
    ("mmap and trim thresholds raised",
     {"MALLOC_MMAP_THRESHOLD_": _GIB, "MALLOC_TRIM_THRESHOLD_": _GIB}),
    ("hugetlb=1", {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}),
    ("thresholds raised and hugetlb=1",
     {"MALLOC_MMAP_THRESHOLD_": _GIB, "MALLOC_TRIM_THRESHOLD_": _GIB,
      "GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}),
    # Threads otherwise get arenas of their own, whose heaps glibc unmaps
    # once empty, whatever the thresholds.
    ("thresholds raised, one arena",
     {"MALLOC_MMAP_THRESHOLD_": _GIB, "MALLOC_TRIM_THRESHOLD_": _GIB, "MALLOC_ARENA_MAX": "1"}),
]
# The settings drawn in the picture (the others are in the table).
PICTURED_SETTINGS = ["glibc defaults", "mmap and trim thresholds raised", "hugetlb=1"]


def clean_environment(extra):
    """The caller's environment without allocator settings, plus extra."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("MALLOC_") and k != "GLIBC_TUNABLES"}
    env.update(extra)
    return env


def run_cpp(binary, repetitions, min_time, out_json, filter_regex, env=None):
    cmd = [str(binary), "--benchmark_format=json", "--benchmark_out=%s" % out_json,
           "--benchmark_out_format=json", "--benchmark_repetitions=%d" % repetitions,
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_min_time=%g" % min_time, "--benchmark_filter=%s" % filter_regex]
    shown = " ".join("%s=%s" % kv for kv in (env or {}).items())
    print("running", shown, " ".join(cmd), file=sys.stderr)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, env=clean_environment(env or {}))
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
        if parts[0].startswith("large_"):
            continue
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
    return "%s, %d logical CPUs at %d MHz (%s); %s; GCC %s" % (
        model, context.get("num_cpus", 0), context.get("mhz_per_cpu", 0), caches,
        platform.platform(), context.get("compiler", "?"))


def code_flags(flags):
    """The flags that shape the machine code: warnings dropped."""
    return " ".join(f for f in flags.split() if not f.startswith("-W"))


def flags_paragraph(context):
    if "library_flags" not in context:
        return "Build flags: not recorded by this benchmark binary.\n"
    portable = code_flags(context["library_flags"])
    native = code_flags(context["native_library_flags"])
    extra = " ".join(f for f in native.split() if f not in portable.split())
    return ("Build: %s. The library (portable build) is compiled with `%s`, plus `-fPIC` and "
            "hidden visibility; the native build adds `%s`. The floors and anchors: `%s`.\n" % (
                context.get("build_type") or "no build type", portable, extra or "nothing",
                code_flags(context["bench_flags"])))


def transparent_hugepages():
    """What /sys/kernel/mm/transparent_hugepage allows, as 'enabled: ..., defrag: ...'."""
    root = Path("/sys/kernel/mm/transparent_hugepage")
    found = []
    for name in ("enabled", "defrag"):
        try:
            found.append("%s `%s`" % (name, (root / name).read_text().strip()))
        except OSError:
            pass
    return ", ".join(found) if found else "not available"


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
    for goal in GOALS:
        group, build, _other, _sizes, bound, what = goal
        ns, rs = goal_ratios(times, goal)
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


def collect_large(data):
    """Per setting: times[variant][n][rep] in seconds, faults[variant][n] per call
    (median), scaling[n][threads][rep] in items per second."""
    times = defaultdict(lambda: defaultdict(dict))
    faults = defaultdict(lambda: defaultdict(list))
    scaling = defaultdict(lambda: defaultdict(dict))
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        parts = b["run_name"].split("/")
        rep = b.get("repetition_index", 0)
        if parts[0] == "large_solve":
            variant, n = parts[1], int(parts[2])
            times[variant][n][rep] = b["real_time"] * scale[b["time_unit"]]
            faults[variant][n].append(b["faults_per_call"])
        elif parts[0] == "large_solve_scaling":
            count = int(b["run_name"].rsplit("threads:", 1)[1])
            scaling[int(parts[2])][count][rep] = b["items_per_second"]
            faults["threads:%d" % count][int(parts[2])].append(b["faults_per_call"])
    return {"times": times, "faults": {v: {n: statistics.median(f) for n, f in per.items()}
                                       for v, per in faults.items()},
            "scaling": scaling}


def paired_ratio(a, b):
    pairs = [a[k] / b[k] for k in a if k in b]
    return statistics.median(pairs) if pairs else None


def large_ratio(run, variant, n, other="floor_chains"):
    t = run["times"]
    if n not in t.get(variant, {}) or n not in t.get(other, {}):
        return None
    return paired_ratio(t[variant][n], t[other][n])


def large_scaling(run, n):
    per = run["scaling"].get(n, {})
    if 1 not in per or len(per) < 2:
        return None, None
    most = max(per)
    return most, statistics.median(per[most].values()) / statistics.median(per[1].values())


def large_section(large, lines):
    lines.append("## Very large systems\n")
    lines.append(
        "`solve_tridiagonal` (portable build) at n of two million and more, once per allocator "
        "setting, each setting in a process of its own (the settings are the environment "
        "variables shown, read by glibc at start-up). The solver allocates its n-double scratch "
        "with `malloc` and frees it on every call. Each ratio is the median over interleaved "
        "repetitions of the solver's time divided by the dependency-chain floor's in the same "
        "process; *chains + malloc* times the floor with the solver's one `malloc` and `free` "
        "per call. Faults are the calling thread's minor page faults per call "
        "(`getrusage`), after one untimed call; with threads, each thread calls on its own "
        "arrays (the thread figures move most from run to run on a shared machine). "
        "Transparent huge pages on this machine: %s.\n" % transparent_hugepages())
    sizes = sorted({n for run in large.values() for n in run["times"].get("numkern_portable", {})})
    scaled = sorted({n for run in large.values() for n in run["scaling"]})
    most = max((t for run in large.values() for per in run["scaling"].values() for t in per),
               default=None)
    header = "| allocator setting | environment | n | scratch | ns per row | against the chain " \
             "floor | chains + malloc against the floor | faults per call |"
    rule = "|---|---|---:|---:|---:|---:|---:|---:|"
    if most:
        header += " %d threads against 1 | faults per call, %d threads |" % (most, most)
        rule += "---:|---:|"
    lines.append(header)
    lines.append(rule)
    for label, env in ALLOCATOR_SETTINGS:
        run = large.get(label)
        if run is None:
            continue
        shown = "<br>".join("`%s=%s`" % kv for kv in env.items()) or "(none)"
        for n in sizes:
            t = run["times"]["numkern_portable"].get(n)
            if not t:
                continue
            cells = [label, shown, "{:,}".format(n), "%.0f MiB" % (n * 8 / 2.0 ** 20),
                     "%.2f" % (statistics.median(t.values()) * 1e9 / n),
                     fmt_ratio(large_ratio(run, "numkern_portable", n)),
                     fmt_ratio(large_ratio(run, "floor_chains_with_malloc", n)),
                     "%.0f" % run["faults"]["numkern_portable"][n]]
            if most:
                speedup = large_scaling(run, n)[1] if n in scaled else None
                many = run["faults"].get("threads:%d" % most, {}).get(n)
                cells.append("%.1f" % speedup if speedup else "")
                cells.append("%.0f" % many if many is not None else "")
            lines.append("| " + " | ".join(cells) + " |")
            label, shown = "", ""
    lines.append("")


# Line styles for the picture: every variant its own colour and marker;
# numkern thick and solid, floors dashed, peers thin.
STYLES = {
    "numkern_portable": ("#d62728", "o"),
    "numkern_native": ("#ff7f0e", "D"),
    "floor_chains": ("#000000", "v"),
    "floor_chains_with_malloc": ("#7f7f7f", "^"),
    "floor_2wide": ("#000000", "v"),
    "floor_4wide": ("#7f7f7f", "^"),
    "floor_loads": ("#000000", "v"),
    "dgtsv_copies_refLAPACK": ("#1f77b4", "s"),
    "dgtsv_in_place_refLAPACK": ("#17becf", "P"),
    "dgttrf_dgttrs_refLAPACK": ("#393b79", "X"),
    "dgtsv_copies_OpenBLAS": ("#2ca02c", "s"),
    "dgtsv_in_place_OpenBLAS": ("#98df8a", "P"),
    "dgttrf_dgttrs_OpenBLAS": ("#637939", "X"),
    "gsl": ("#9467bd", "*"),
    "eigen_portable": ("#1f77b4", "s"),
    "eigen_native": ("#17becf", "P"),
    "plain_loop": ("#8c564b", "h"),
}
# Each build's floor, and the peers it is compared with (the same flags).
FLOORS = {
    "solve": {"numkern_portable": "floor_chains", "numkern_native": "floor_chains"},
    "g": {"numkern_portable": "floor_2wide", "numkern_native": "floor_4wide"},
    "delay_consecutive": {"numkern_portable": "floor_loads", "numkern_native": "floor_loads"},
    "delay_independent": {"numkern_portable": "floor_loads", "numkern_native": "floor_loads"},
}
SOLVE_PEERS = [v for v in STYLES if v.startswith("dgt")] + ["gsl"]
PEERS = {
    "solve": {"numkern_portable": SOLVE_PEERS, "numkern_native": SOLVE_PEERS},
    "g": {"numkern_portable": ["eigen_portable", "plain_loop"], "numkern_native": ["eigen_native"]},
    "delay_consecutive": {"numkern_portable": ["plain_loop"], "numkern_native": ["plain_loop"]},
    "delay_independent": {"numkern_portable": ["plain_loop"], "numkern_native": ["plain_loop"]},
}
SHORT_TITLES = {
    "solve": "solve_tridiagonal",
    "g": "calculate_g",
    "delay_consecutive": "delay_line, consecutive stencils",
    "delay_independent": "delay_line, independent positions",
}
PEER_NAMES = {"solve": "LAPACK dgtsv (reference, OpenBLAS), GSL", "g": "Eigen, a plain C++ loop",
              "delay_consecutive": "a plain C++ loop", "delay_independent": "a plain C++ loop"}
SETTING_STYLES = {
    "glibc defaults": ("#d62728", "o", "-"),
    "mmap threshold raised": ("#8c564b", "h", ":"),
    "mmap and trim thresholds raised": ("#2ca02c", "s", "-"),
    "hugetlb=1": ("#1f77b4", "D", "--"),
    "thresholds raised and hugetlb=1": ("#9467bd", "P", "-."),
    "thresholds raised, one arena": ("#17becf", "X", "-."),
}


def style_of(variant):
    colour, marker = STYLES.get(variant, ("#bcbd22", "."))
    if variant.startswith("numkern"):
        return dict(color=colour, marker=marker, linewidth=2.6, markersize=6, zorder=3)
    if variant.startswith("floor"):
        return dict(color=colour, marker=marker, linewidth=1.6, markersize=5, linestyle="--",
                    zorder=2)
    dashes = "-." if "OpenBLAS" in variant else "-"
    return dict(color=colour, marker=marker, linewidth=1.1, markersize=5, linestyle=dashes)


def size_label(n):
    for unit, name in ((1 << 20, "M"), (1 << 10, "K")):
        if n >= unit and n % unit == 0:
            return "%d%s" % (n // unit, name)
    return str(n)


def best_peer_ratio(times, group, build, n, ratio_of=None):
    """numkern's time over the fastest of its peers at n (by median time)."""
    peers = [p for p in PEERS[group][build] if n in times[group].get(p, {})]
    if not peers:
        return None
    best = min(peers, key=lambda p: statistics.median(times[group][p][n].values()))
    return (ratio_of or ratio)(times, group, build, best, n)


def results_from_report(report):
    """The picture's inputs, read back from the tables of a written REPORT.md.

    times[group][variant][n] holds the one median the report gives (as a
    single repetition); ratio_of looks each ratio up in the report's own
    tables, the medians over repetitions; large holds, per allocator
    setting, the solver's ns per row, its ratio to the floor and its faults.
    """
    times = defaultdict(lambda: defaultdict(lambda: defaultdict(dict)))
    ratios = {}
    for group, heading in GROUP_TITLES.items():
        try:
            table = report.table(heading)
        except KeyError:
            continue
        sizes = [int(n) for n in table[0][1:]]
        for row in table[1:]:
            for n, cell in zip(sizes, row[1:]):
                if cell:
                    times[group][row[0]][n][0] = float(cell) * 1e-9 * n
        for build in [v for v in times[group] if v.startswith("numkern")]:
            rel = report.table(heading, after="%s relative" % build)
            for row in rel[1:]:
                for n, cell in zip(sizes, row[1:]):
                    if cell:
                        ratios[(group, build, row[0], n)] = float(cell)

    def ratio_of(_times, group, a, b, n):
        return ratios.get((group, a, b, n))

    large, setting = {}, None
    try:
        rows = report.table("Very large systems")
    except KeyError:
        rows = []
    for row in rows[1:]:
        cell = dict(zip(rows[0], row))
        setting = cell["allocator setting"] or setting
        n = int(cell["n"].replace(",", ""))
        run = large.setdefault(setting, {"times": {"numkern_portable": {}},
                                         "faults": {"numkern_portable": {}}, "ratio": {}})
        run["times"]["numkern_portable"][n] = {0: float(cell["ns per row"]) * 1e-9 * n}
        run["faults"]["numkern_portable"][n] = float(cell["faults per call"])
        run["ratio"][n] = float(cell["against the chain floor"])
    return times, ratio_of, large


def picture(times, large, path, ratio_of=None):
    """The report's picture; ratio_of(times, group, a, b, n) gives each ratio
    (by default the median over the repetitions in times)."""
    ratio_of = ratio_of or ratio
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import FixedLocator, FuncFormatter, LogLocator, NullLocator
    except ImportError:
        print("matplotlib is not importable: no picture", file=sys.stderr)
        return False

    def plain_number(y, _):
        return ("%.2f" % y).rstrip("0").rstrip(".") if y < 10 else "%d" % round(y)

    def log_axes(ax, sizes, ylabel):
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.xaxis.set_major_locator(FixedLocator(sizes))
        ax.xaxis.set_minor_locator(NullLocator())
        ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _: size_label(int(round(x)))))
        ax.yaxis.set_major_locator(LogLocator(base=10))
        ax.yaxis.set_minor_locator(LogLocator(base=10, subs=(2.0, 5.0)))
        ax.yaxis.set_major_formatter(FuncFormatter(plain_number))
        ax.yaxis.set_minor_formatter(FuncFormatter(plain_number))
        ax.tick_params(axis="y", which="minor", labelsize=8)
        ax.set_xlabel("n")
        ax.set_ylabel(ylabel)
        ax.grid(True, which="major", alpha=0.4)
        ax.grid(True, which="minor", axis="y", alpha=0.15)

    def ratio_axes(ax, sizes, low, high):
        ticks = [t for t in (0.25, 0.33, 0.5, 0.67, 0.8, 1.0, 1.25, 1.5, 2.0, 3.0, 4.0)
                 if low / 1.15 <= t <= high * 1.15]
        log_axes(ax, sizes, "ratio (below 1: numkern faster)")
        ax.yaxis.set_major_locator(FixedLocator(ticks))
        ax.yaxis.set_minor_locator(NullLocator())
        ax.set_ylim(low / 1.1, high * 1.1)
        ax.axhline(1.0, color="black", linewidth=0.8)

    def legend(ax):
        ax.legend(fontsize=7.5, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0,
                  frameon=False)

    # A group without a floor (g_in_place: two calls of one kernel) is a table only.
    groups = [g for g in GROUP_TITLES if g in times and g in FLOORS]
    rows = len(groups) + (1 if large else 0)
    fig, axes = plt.subplots(rows, 2, figsize=(18, 4.2 * rows), squeeze=False,
                             constrained_layout=True)
    for (left, right), group in zip(axes, groups):
        names = sorted(times[group], key=lambda v: (not v.startswith("numkern"), v))
        sizes = sorted({n for v in names for n in times[group][v]})
        for v in names:
            ns = sorted(times[group][v])
            ys = [statistics.median(times[group][v][n].values()) * 1e9 / n for n in ns]
            left.plot(ns, ys, label=user_name(v), **style_of(v))
        log_axes(left, sizes, "ns per element")
        left.set_title("%s: ns per element" % SHORT_TITLES[group], fontsize=11)
        legend(left)

        seen = []
        for build in [v for v in names if v.startswith("numkern")]:
            colour, marker = STYLES[build]
            floor = FLOORS[group][build]
            for what, fn, line in (
                    ("/ " + user_name(floor), lambda n: ratio_of(times, group, build, floor, n),
                     "-"),
                    ("/ the fastest of %s" % PEER_NAMES[group],
                     lambda n: best_peer_ratio(times, group, build, n, ratio_of), ":")):
                pts = [(n, fn(n)) for n in sizes]
                pts = [(n, r) for n, r in pts if r is not None]
                if not pts:
                    continue
                seen += [r for _, r in pts]
                right.plot(*zip(*pts), color=colour, marker=marker, linestyle=line,
                           linewidth=2.2 if line == "-" else 1.6, markersize=5,
                           label="%s %s" % (user_name(build), what))
        ratio_axes(right, sizes, min(seen + [1.0]), max(seen + [1.0]))
        right.set_title("%s: numkern / its floor (solid), / the fastest peer at each n "
                        "(dotted)" % SHORT_TITLES[group], fontsize=11)
        legend(right)

    if large:
        left, right = axes[-1]
        sizes = sorted({n for run in large.values() for n in run["times"]["numkern_portable"]})
        seen = []
        for label in PICTURED_SETTINGS:
            run = large.get(label)
            if run is None:
                continue
            colour, marker, line = SETTING_STYLES[label]
            t = run["times"]["numkern_portable"]
            ns = sorted(t)
            left.plot(ns, [statistics.median(t[n].values()) * 1e9 / n for n in ns], color=colour,
                      marker=marker, linestyle=line, linewidth=2, label="numkern, " + label)
            pts = [(n, run["ratio"][n] if "ratio" in run else
                    large_ratio(run, "numkern_portable", n)) for n in ns]
            pts = [(n, r) for n, r in pts if r is not None]
            seen += [r for _, r in pts]
            right.plot(*zip(*pts), color=colour, marker=marker, linestyle=line, linewidth=2,
                       label="%s: %s faults per call" % (
                           label, " / ".join("%.0f" % run["faults"]["numkern_portable"][n]
                                             for n, _ in pts)))
        floor = large.get("glibc defaults", {}).get("times", {}).get("floor_chains", {})
        if floor:
            ns = sorted(floor)
            left.plot(ns, [statistics.median(floor[n].values()) * 1e9 / n for n in ns],
                      label="%s (glibc defaults)" % user_name("floor_chains"),
                      **style_of("floor_chains"))
        log_axes(left, sizes, "ns per row")
        left.set_title("solve_tridiagonal, very large n: ns per row, by allocator setting",
                       fontsize=11)
        legend(left)
        ratio_axes(right, sizes, min(seen + [1.0]), max(seen + [1.0]))
        right.set_title("solve_tridiagonal, very large n: numkern / its chain floor, "
                        "each setting its own process", fontsize=11)
        legend(right)
    fig.savefig(path, dpi=90)
    return True


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/bench", help="a build with NUMKERN_BUILD_BENCHMARKS=ON")
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--min-time", type=float, default=0.05)
    parser.add_argument("--quick", action="store_true", help="a short run, for trying the script")
    parser.add_argument("--skip-large", action="store_true",
                        help="leave out the very large systems and their allocator settings")
    parser.add_argument("--out", default=str(HERE / "REPORT.md"))
    parser.add_argument("--picture-only", action="store_true",
                        help="redraw report.png from the tables of the written report, running "
                             "nothing")
    parser.add_argument("--reuse", action="store_true",
                        help="write the report from the C++ results the last run left in the "
                             "build, instead of running the C++ benchmarks again")
    args = parser.parse_args(argv[1:])
    if args.quick:
        args.repetitions, args.min_time = 3, 0.005
    if args.picture_only:
        times, ratio_of, large = results_from_report(report_tables.read(args.out))
        png = Path(args.out).with_name("report.png")
        if not picture(times, large, png, ratio_of):
            return 1
        print("wrote %s" % png, file=sys.stderr)
        return 0
    build = Path(args.build)
    binary = build / "bench" / "numkern_bench"
    def cpp(out_json, filter_regex, env=None):
        if args.reuse:
            return json.loads(Path(out_json).read_text())
        return run_cpp(binary, args.repetitions, args.min_time, out_json, filter_regex, env)

    data = cpp(build / "bench" / "bench.json", "-" + LARGE_FILTER)
    times, threads = collect(data)
    try:
        for goal in GOALS:
            goal_ratios(times, goal)
    except MissingBenchmark as missing:
        print("report.py: %s" % missing, file=sys.stderr)
        return 1
    large = {}
    if not args.skip_large:
        for k, (label, env) in enumerate(ALLOCATOR_SETTINGS):
            large[label] = collect_large(cpp(
                build / "bench" / ("bench_large_%d.json" % k), LARGE_FILTER, env))
    python_rows = run_python(build, args.quick)

    out = Path(args.out)
    png = out.with_name("report.png")
    kept = report_sections.sections(out)
    lines = ["# numkern benchmark report\n",
             "Written by `bench/report.py` from one run. Machine: %s.\n" % machine(data["context"]),
             flags_paragraph(data["context"]),
             "Every ratio is the median, over %d repetitions, of numkern's time divided by the "
             "other variant's, the two timed side by side in one process with the repetitions "
             "interleaved at random. Floors time only the work no implementation can avoid "
             "(loads and stores, or the solver's dependency chains).\n" % args.repetitions,
             "![time per element and ratios against n](report.png)\n",
             "In the picture, each row is one kernel: on the left the time per element of every "
             "variant, on the right numkern's time divided by its floor's (solid) and by the "
             "fastest peer's at each n (dotted).%s\n" % (
                 " The last row is the solver at very large n under three of the allocator "
                 "settings of the last section." if large else "")]
    goals_section(times, lines)
    lines.append("## Kernels\n")
    for group in GROUP_TITLES:
        if group in times:
            kernel_section(times, group, lines)
    python_section(python_rows, lines)
    threads_section(threads, lines)
    if large:
        large_section(large, lines)
    text = "\n".join(lines)
    for _name, block in kept:
        text = text.rstrip("\n") + "\n\n" + block
    out.write_text(text)
    picture(times, large, png)
    print("wrote %s and %s" % (out, png), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
