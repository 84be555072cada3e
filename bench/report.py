#!/usr/bin/env python3
"""Runs the benchmarks and writes bench/REPORT.md and bench/report.png.

    cmake -S . -B build/bench -DNUMKERN_BUILD_BENCHMARKS=ON
    cmake --build build/bench
    /usr/bin/python3 bench/report.py --build build/bench [--repetitions 9] [--quick]
    /usr/bin/python3 bench/report.py --build build/bench --floor-gaps [--runs 3]

Every ratio is the median over repetitions of (numkern time / other time),
the two timed side by side in one process. The very large solver rows run
once per allocator setting, each in its own process (the settings are
process-wide). --floor-gaps runs only the rows closest to their floors, each
run a process of its own, into the section "floor-gaps". The named sections
other scripts keep in REPORT.md are carried over unchanged, after the rest.
"""
import argparse
import platform
import sys
from collections import defaultdict
from pathlib import Path

import render
import results
from render import NAMES, markdown, ratio_text, user_name, verdict
from results import median, paired

HERE = Path(__file__).resolve().parent
GROUPS = ["solve", "g", "delay_consecutive", "delay_independent", "g_in_place"]
_WIDE = "within %sx of the %s-wide loads floor"
_LOADS = "within %sx of the loads-only floor"
_ALL = [16, 128, 1024, 8192, 65536, 1048576]
# (group, numkern build, other variant, sizes, bound, what the bound says)
GOALS = [("g", build, floor, [n], bound, _WIDE % ("%.2f" % bound, wide))
         for build, floor, wide in (("numkern_portable", "floor_2wide", 2),
                                    ("numkern_native", "floor_4wide", 4))
         for n, bound in ((128, 1.25), (1024, 1.15), (65536, 1.10))] + [
    ("g", "numkern_portable", "eigen_portable", [16], 1.05,
     "within 1.05x of Eigen at the same flags, n = 16"),
    ("g", "numkern_portable", "eigen_portable", _ALL[1:], 1.0, "never behind Eigen at the same flags"),
    ("g", "numkern_native", "eigen_native", None, 1.0, "never behind Eigen at the same flags"),
] + [("g_in_place", "numkern_" + b, "separate_g_" + b, [1024, 65536], 1.0,
      "g = a no slower than a separate g") for b in ("portable", "native")] + [
    ("solve", "numkern_portable", "floor_chains", _ALL[2:], 1.03,
     "within 1.03x of the dependency-chain floor for n >= 1,024"),
    ("solve", "numkern_portable", "floor_chains_with_malloc", [16], 1.05,
     "within 1.05x of the chains plus the call's one malloc and free at n = 16"),
    ("delay_consecutive", "numkern_portable", "floor_loads", [128, 1024], 1.05, _LOADS % "1.05"),
    ("delay_consecutive", "numkern_portable", "floor_loads", [16384], 1.10, _LOADS % "1.10"),
    ("delay_consecutive", "numkern_native", "floor_loads", [128, 1024, 16384], 1.10,
     _LOADS % "1.10"),
] + [("delay_independent", build, "floor_loads", [128, 1024, 16384], 1.10, _LOADS % "1.10")
     for build in ("numkern_portable", "numkern_native")] + [
    ("solve", "numkern_portable", anchor, None, 1.0, "ahead of " + user_name(anchor))
    for anchor in ("dgtsv_copies_refLAPACK", "dgtsv_in_place_refLAPACK", "dgttrf_dgttrs_refLAPACK",
                   "dgtsv_copies_OpenBLAS", "dgtsv_in_place_OpenBLAS", "dgttrf_dgttrs_OpenBLAS",
                   "gsl")]

# The rows closest to their floors, timed over several runs by --floor-gaps:
# (label, group, numkern build, other variant, n); each row's bound is that
# of the goal that names it.
FLOOR_GAPS = [("delay_line, portable, against its loads-only floor", "delay_consecutive",
               "numkern_portable", "floor_loads", n) for n in (128, 1024)] + [
    ("calculate_g, native, against its 4-wide floor", "g", "numkern_native", "floor_4wide", 128),
    ("calculate_g, portable, against Eigen (same flags)", "g", "numkern_portable",
     "eigen_portable", 16)] + [
    ("calculate_g with g = a, %s, against a separate g" % b, "g_in_place", "numkern_" + b,
     "separate_g_" + b, n) for b in ("portable", "native") for n in (1024, 65536)] + [
    ("solve_tridiagonal, against its chains plus the one malloc and free", "solve",
     "numkern_portable", "floor_chains_with_malloc", 16)]

# The rows named large_ (the solver at n of two million and more), and the
# allocator settings they run under, each in a process of its own. 1 GiB
# stands for "above any scratch these rows allocate".
LARGE_FILTER = "^large_"
_GIB = str(1 << 30)
_RAISED = {"MALLOC_MMAP_THRESHOLD_": _GIB, "MALLOC_TRIM_THRESHOLD_": _GIB}
_HUGETLB = {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}
ALLOCATOR_SETTINGS = [
    ("glibc defaults", {}),
    ("mmap threshold raised", {"MALLOC_MMAP_THRESHOLD_": _GIB}),
    ("mmap and trim thresholds raised", _RAISED),
    ("hugetlb=1", _HUGETLB),
    ("thresholds raised and hugetlb=1", dict(_RAISED, **_HUGETLB)),
    # Threads otherwise get arenas of their own, whose heaps glibc unmaps
    # once empty, whatever the thresholds.
    ("thresholds raised, one arena", dict(_RAISED, MALLOC_ARENA_MAX="1")),
]


class MissingBenchmark(Exception):
    """A goal names a benchmark row that the run did not produce."""


def collect(rows):
    """times[group][variant][n] = {repetition: seconds}; threads[kernel][t] = [items/s]."""
    times = defaultdict(lambda: defaultdict(dict))
    threads = defaultdict(lambda: defaultdict(list))
    for name, reps in rows.items():
        (group, variant, *size), keyed = results.split_name(name)
        if group.startswith("threads_"):
            threads[group[len("threads_"):]][int(keyed["threads"])] += [
                e["items_per_second"] for e in reps.values()]
        elif not group.startswith("large_"):
            times[group][variant][int(size[0])] = results.values(reps)
    return times, threads


def ratio(times, a, b, n):
    """a's time over b's at n, times[variant][n] by repetition; None if either is missing."""
    ta, tb = times.get(a, {}).get(n), times.get(b, {}).get(n)
    return paired(ta, tb) if ta and tb else None


def goal_ratios(times, goal):
    """(sizes, [(n, ratio)]) for one goal; MissingBenchmark when a row it names is absent."""
    group, build, other, sizes, _bound, _what = goal
    for variant in (build, other):
        if variant not in times[group]:
            raise MissingBenchmark("%s/%s: no such benchmark in this run (renamed, or not built?)"
                                   % (group, variant))
    ns = sizes or sorted(set(times[group][build]) | set(times[group][other]))
    rs = [(n, ratio(times[group], build, other, n)) for n in ns]
    for n, r in rs:
        if r is None:
            raise MissingBenchmark("%s/%s/%d against %s: missing from this run"
                                   % (group, build, n, other))
    return ns, rs


def goals_section(times):
    """The goal rows, and whether each is met."""
    rows, met = [["kernel", "build", "goal", "sizes", "worst ratio", "met"]], []
    for goal in GOALS:
        group, build, _other, _sizes, bound, what = goal
        ns, rs = goal_ratios(times, goal)
        worst_n, worst = max(rs, key=lambda x: x[1])
        met.append(worst <= bound)
        rows.append([group, build, what, ", ".join(map(str, ns)),
                     "%.3f (n = %d)" % (worst, worst_n), verdict(met[-1])])
    return ["## Goals\n", *markdown(rows, "llllrl"),
            "\n%d of %d goals met in this run.\n" % (sum(met), len(met))], met


def kernel_section(times, group):
    variants = times[group]
    sizes = sorted({n for v in variants.values() for n in v})
    names = sorted(variants, key=lambda v: (not v.startswith("numkern"), v))
    head = [str(n) for n in sizes]
    lines = ["### %s\n" % NAMES[group], "Time per element (ns, median of repetitions):\n",
             *markdown([["variant"] + head] + [
                 [v] + ["%.3f" % (median(variants[v][n]) * 1e9 / n) if variants[v].get(n) else ""
                        for n in sizes] for v in names])]
    for build in [v for v in names if v.startswith("numkern")]:
        lines += ["\n%s relative to each (below 1 is faster):\n" % build, *markdown(
            [["against"] + head] + [[o] + [ratio_text(ratio(variants, build, o, n))
                                           for n in sizes] for o in names if o != build])]
    return lines + [""]


def python_section(rows):
    by = defaultdict(dict)
    for name, reps in rows.items():
        kernel, variant, n = name.split("/")
        by[kernel, int(n)][variant] = [reps[k]["seconds"] for k in sorted(reps)]
    table = [["kernel", "n", "variant", "time per call", "numkern prepared / it",
              "numkern checked / it"]]
    for (kernel, n), variants in sorted(by.items()):
        for v, t in variants.items():
            if not v.startswith("numkern"):
                table.append([kernel, n, v, "%.2f us" % (median(t) * 1e6)] + [
                    "%.3f" % median([p / q for p, q in zip(variants[ours], t)])
                    for ours in ("numkern prepared", "numkern checked")])
    return ["### From Python (`/usr/bin/python3`)\n", *markdown(table, "lrlrrr"), ""]


def threads_section(threads):
    counts = sorted({t for per in threads.values() for t in per})
    table = [["kernel"] + ["T = %d" % t for t in counts]] + [
        [kernel] + ["%.2f" % (median(per[t]) / median(per[1])) if per.get(t) else ""
                    for t in counts] for kernel, per in sorted(threads.items())]
    return ["## Threads\n", "Each thread calls the portable build on its own arrays; throughput "
            "of T threads as a multiple of one thread (median over repetitions).\n",
            *markdown(table), ""]


def collect_large(rows):
    """One setting's run: times[variant][n] = {repetition: seconds}, faults[variant][n]
    per call (median; "threads:T" for the scaling rows), scaling[n][T] = {rep: items/s}."""
    times, scaling = defaultdict(dict), defaultdict(dict)
    faults = defaultdict(dict)
    for name, reps in rows.items():
        (group, variant, n), keyed = results.split_name(name)
        if group == "large_solve":
            times[variant][int(n)] = results.values(reps)
        elif group == "large_solve_scaling":
            scaling[int(n)][int(keyed["threads"])] = results.values(reps, "items_per_second")
            variant = "threads:" + keyed["threads"]
        else:
            continue
        faults[variant][int(n)] = median(results.values(reps, "faults_per_call"))
    return {"times": times, "faults": faults, "scaling": scaling}


def transparent_hugepages():
    """What /sys/kernel/mm/transparent_hugepage allows, as 'enabled ..., defrag ...'."""
    found = ["%s `%s`" % (name, path.read_text().strip()) for name in ("enabled", "defrag")
             for path in [Path("/sys/kernel/mm/transparent_hugepage", name)] if path.exists()]
    return ", ".join(found) if found else "not available"


def large_section(large):
    sizes = sorted({n for run in large.values() for n in run["times"].get("numkern_portable", {})})
    most = max((t for run in large.values() for per in run["scaling"].values() for t in per),
               default=None)
    head = ["allocator setting", "environment", "n", "scratch", "ns per row",
            "against the chain floor", "chains + malloc against the floor", "faults per call"]
    if most:
        head += ["%d threads against 1" % most, "faults per call, %d threads" % most]
    table = [head]
    for label, env in ALLOCATOR_SETTINGS:
        run = large.get(label)
        shown = "<br>".join("`%s=%s`" % kv for kv in env.items()) or "(none)"
        for n in sizes if run else []:
            t = run["times"]["numkern_portable"].get(n)
            if not t:
                continue
            cells = [label, shown, "{:,}".format(n), "%.0f MiB" % (n * 8 / 2.0 ** 20),
                     "%.2f" % (median(t) * 1e9 / n)] + [
                ratio_text(ratio(run["times"], v, "floor_chains", n))
                for v in ("numkern_portable", "floor_chains_with_malloc")] + [
                "%.0f" % run["faults"]["numkern_portable"][n]]
            if most:
                per = run["scaling"].get(n, {})
                many = run["faults"].get("threads:%d" % most, {}).get(n)
                cells += ["%.1f" % (median(per[most]) / median(per[1])) if most in per and 1 in per
                          else "", "%.0f" % many if many is not None else ""]
            table.append(cells)
            label, shown = "", ""
    return ["## Very large systems\n",
            "`solve_tridiagonal` (portable build) at n of two million and more, once per allocator "
            "setting, each setting in a process of its own (the settings are the environment "
            "variables shown, read by glibc at start-up). The solver allocates its n-double scratch "
            "with `malloc` and frees it on every call. Each ratio is the median over interleaved "
            "repetitions of the solver's time divided by the dependency-chain floor's in the same "
            "process; *chains + malloc* times the floor with the solver's one `malloc` and `free` "
            "per call. Faults are the calling thread's minor page faults per call "
            "(`getrusage`), after one untimed call; with threads, each thread calls on its own "
            "arrays (the thread figures move most from run to run on a shared machine). "
            "Transparent huge pages on this machine: %s.\n" % transparent_hugepages(),
            *markdown(table, "llrrrrrrrr"), ""]


def machine(context):
    model = platform.processor() or ""
    try:
        model = next(line.split(":", 1)[1].strip() for line in
                     Path("/proc/cpuinfo").read_text().splitlines() if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    caches = ", ".join("L%d %s %d KiB" % (c["level"], c["type"].lower(), c["size"] // 1024)
                       for c in context.get("caches", []))
    return "%s, %d logical CPUs at %d MHz (%s); %s; GCC %s" % (
        model, context.get("num_cpus", 0), context.get("mhz_per_cpu", 0), caches,
        platform.platform(), context.get("compiler", "?"))


def flags_paragraph(context):
    if "library_flags" not in context:
        return "Build flags: not recorded by this benchmark binary.\n"
    code = {k: " ".join(f for f in context[k].split() if not f.startswith("-W"))
            for k in ("library_flags", "native_library_flags", "bench_flags")}
    extra = " ".join(f for f in code["native_library_flags"].split()
                     if f not in code["library_flags"].split())
    return ("Build: %s. The library (portable build) is compiled with `%s`, plus `-fPIC` and "
            "hidden visibility; the native build adds `%s`. The floors and anchors: `%s`.\n" % (
                context.get("build_type") or "no build type", code["library_flags"],
                extra or "nothing", code["bench_flags"]))


def header(context, repetitions, large):
    return ["# numkern benchmark report\n",
            "Written by `bench/report.py` from one run. Machine: %s.\n" % machine(context),
            flags_paragraph(context),
            "Every ratio is the median, over %d repetitions, of numkern's time divided by the "
            "other variant's, the two timed side by side in one process with the repetitions "
            "interleaved at random. Floors time only the work no implementation can avoid "
            "(loads and stores, or the solver's dependency chains).\n" % repetitions,
            "![time per element and ratios against n](report.png)\n",
            "In the picture, each row is one kernel: on the left the time per element of every "
            "variant, on the right numkern's time divided by its floor's (solid) and by the "
            "fastest peer's at each n (dotted).%s\n" % (
                " The last row is the solver at very large n under three of the allocator "
                "settings of the last section." if large else "")]


def floor_gaps(args, binary):
    """The section "floor-gaps": the FLOOR_GAPS rows over args.runs processes."""
    limits = [next(bound for g, b, o, sizes, bound, _ in GOALS if (g, b, o) == row[1:4]
                   and (sizes is None or row[4] in sizes)) for row in FLOOR_GAPS]
    names = sorted({"%s/%s/%d" % (g, v, n) for _l, g, b, o, n in FLOOR_GAPS for v in (b, o)})
    runs = []
    for k in range(args.runs):
        times, _ = collect(results.run(binary, binary.parent / ("floor_gaps_%d.json" % k),
                                       "^(%s)$" % "|".join(names), args.repetitions,
                                       args.min_time)[1])
        runs.append([ratio(times[group], b, o, n) for _label, group, b, o, n in FLOOR_GAPS])
    table = [["case", "n", "goal"] + ["run %d" % (k + 1) for k in range(args.runs)] +
             ["spread", "met"]]
    for j, ((label, *_, n), limit) in enumerate(zip(FLOOR_GAPS, limits)):
        got = [run[j] for run in runs]
        table.append([label, n, "<= %.2fx" % limit] + ["%.2f" % v for v in got] + [
            "%.2f-%.2fx" % (min(got), max(got)), "%d of %d" % (sum(v <= limit for v in got), len(got))])
    render.replace_section("floor-gaps", "\n".join([
        "## Closest to the floor, over %d runs\n" % args.runs,
        "Written by `bench/report.py --floor-gaps`: %d runs, each its own process timing only "
        "these rows (%d repetitions, interleaved at random); each cell is the median ratio of one "
        "run.\n" % (args.runs, args.repetitions),
        *markdown(table, "lrr" + "r" * args.runs + "ll")]) + "\n", args.out)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/bench",
                        help="a build with NUMKERN_BUILD_BENCHMARKS=ON")
    parser.add_argument("--repetitions", type=int, default=None, help="9, or 25 with --floor-gaps")
    parser.add_argument("--min-time", type=float, default=0.05)
    parser.add_argument("--quick", action="store_true", help="a short run, for trying the script")
    parser.add_argument("--skip-large", action="store_true",
                        help="leave out the very large systems and their allocator settings")
    parser.add_argument("--out", default=str(render.REPORT))
    parser.add_argument("--picture-only", action="store_true",
                        help="redraw report.png from the tables of the written report, running nothing")
    parser.add_argument("--reuse", action="store_true",
                        help="write the report from the results the last run left in the build, "
                             "instead of running the benchmarks again")
    parser.add_argument("--floor-gaps", action="store_true",
                        help="only the rows closest to their floors, over --runs runs")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args(argv[1:])
    args.repetitions = args.repetitions or (25 if args.floor_gaps else 9)
    if args.quick:
        args.repetitions, args.min_time = 3, 0.005
    out = Path(args.out)
    if args.picture_only:
        import pictures
        return 0 if pictures.report_picture(render.read(out), out.with_name("report.png")) else 1
    bench = Path(args.build) / "bench"
    if args.floor_gaps:
        return floor_gaps(args, bench / "numkern_bench")

    def cpp(name, filter_regex, env=None):
        if args.reuse:
            return results.load(bench / name)
        return results.run(bench / "numkern_bench", bench / name, filter_regex, args.repetitions,
                           args.min_time, env)

    context, rows = cpp("bench.json", "-" + LARGE_FILTER)
    times, threads = collect(rows)
    try:
        goal_lines, _met = goals_section(times)
    except MissingBenchmark as missing:
        print("report.py: %s" % missing, file=sys.stderr)
        return 1
    large = {} if args.skip_large else {
        label: collect_large(cpp("bench_large_%d.json" % k, LARGE_FILTER, env)[1])
        for k, (label, env) in enumerate(ALLOCATOR_SETTINGS)}
    python_json = bench / "python_anchors.json"
    if not args.reuse:
        import python_hosts
        python_hosts.run_anchors(Path(args.build), python_json, args.quick)
    lines = header(context, args.repetitions, large) + goal_lines + ["## Kernels\n"]
    for group in GROUPS:
        if group in times:
            lines += kernel_section(times, group)
    lines += python_section(results.load(python_json)[1]) + threads_section(threads)
    if large:
        lines += large_section(large)
    text = "\n".join(lines)
    for _name, block in render.sections(out):
        text = text.rstrip("\n") + "\n\n" + block
    out.write_text(text)
    import pictures
    pictures.report_picture(render.read(out), out.with_name("report.png"))
    print("wrote %s and its picture" % out, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
