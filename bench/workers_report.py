#!/usr/bin/env python3
"""The table of numkern_bench_workers: each kernel over workers against the
machine's ceilings and an OpenMP loop over the same pieces.

For every kernel row with workers = 2, 4 or 8 it gives the speed-up over
workers = 1, the speed-up of the row's ceiling at the same thread count
(the triad over arrays of the same bytes for calculate_g and delay_line,
which stream memory; the independent divisions for the batched solve,
bound by the divider), the ratio of the two, and the pool's time over the
OpenMP loop's. Ratios are taken within each repetition (all from one run)
and the median over repetitions is shown, with the lowest and highest in
brackets when there are several. Rows that miss a goal are flagged.

    numkern_bench_workers --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \\
        --benchmark_out=workers.json --benchmark_out_format=json
    /usr/bin/python3 bench/workers_report.py workers.json [--write]

--write puts the table into the section "workers" of bench/REPORT.md.
"""
import argparse
import json
import os
import statistics
import sys
from collections import defaultdict
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The goals, as (what, test) pairs the table's flags refer to.
SPEEDUP_FLOOR = 1.0          # any kernel, any size, workers = 2, 4, 8 against 1
OPENMP_LIMIT = 1.15          # the pool's time over OpenMP's, on the rows below
MEMORY_SHARE = 0.9           # workers = 8: share of the triad's speed-up
COMPUTE_SHARE = 0.8          # workers = 8: share of the divisions' speed-up
CHECKED_LIMIT = 1.15         # the checked delay read at 65,536 lines over its plan


def against_openmp(kernel, size):
    if kernel == "g":
        return 1 << 16 <= int(size) <= 1 << 22
    if kernel == "delay":
        return 1 << 16 <= int(size) <= 1 << 20
    return size in ("1024x256", "4096x256")


def share_goal(kernel, size, workers):
    """(ceiling share the row must reach, or None) for the workers = 8 goals."""
    if workers != 8:
        return None
    if (kernel, size) in (("g", str(1 << 22)), ("delay", str(1 << 20))):
        return MEMORY_SHARE
    if (kernel, size) in (("solve", "4096x32"), ("solve", "1024x256")):
        return COMPUTE_SHARE
    return None


def load(path):
    """{name: {repetition: real time}} and {name: counters} of the run's iterations."""
    data = json.loads(Path(path).read_text())
    times, counters = defaultdict(dict), {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"]).removesuffix("/real_time")
        times[name][b.get("repetition_index", 0)] = b["real_time"]
        counters[name] = b
    return data.get("context", {}), times, counters


def summary(values):
    """The median, and its range when there are several values."""
    mid = statistics.median(values)
    if len(values) < 2:
        return mid, "%.2fx" % mid
    return mid, "%.2fx (%.2f-%.2f)" % (mid, min(values), max(values))


def ratios(times, top, bottom):
    """top / bottom within each repetition both have."""
    a, b = times.get(top, {}), times.get(bottom, {})
    return [a[r] / b[r] for r in sorted(a) if r in b and b[r] > 0]


def us(times, name):
    t = times.get(name)
    return "%.1f" % statistics.median(t.values()) if t else "-"


def build(times, counters):
    rows, misses = [], []
    kernels = []
    for name in times:
        parts = name.split("/")
        if len(parts) == 4 and parts[1] == "pool":
            key = (parts[0], parts[2])
            if key not in kernels:
                kernels.append(key)
    labels = {"g": "calculate_g", "delay": "delay_line", "solve": "batched solve"}
    for kernel, size in kernels:
        base = "%s/pool/%s/workers:1" % (kernel, size)
        if base not in times:
            continue
        for w in (2, 4, 8):
            pool = "%s/pool/%s/workers:%d" % (kernel, size, w)
            if pool not in times:
                continue
            c = counters[pool]
            if kernel == "solve":
                ceiling_kind = "divisions"
                ceiling = ratios(times, "compute/threads:1", "compute/threads:%d" % w)
            else:
                ceiling_kind = "triad"
                t = "triad/%d" % int(c["bytes"])
                ceiling = ratios(times, t + "/threads:1", t + "/threads:%d" % w)
            speedup = ratios(times, base, pool)
            checked = ratios(times, "%s/checked/%s/workers:1" % (kernel, size),
                             "%s/checked/%s/workers:%d" % (kernel, size, w))
            omp_name = "%s/openmp/%s/workers:%d" % (kernel, size, w)
            omp_speedup = ratios(times, "%s/openmp/%s/workers:1" % (kernel, size), omp_name)
            over_omp = ratios(times, pool, omp_name)
            share = [s / m for s, m in zip(speedup, ceiling) if m > 0]
            flags = []
            s_mid, s_txt = summary(speedup)
            if s_mid < SPEEDUP_FLOOR:
                flags.append("pool < %.1fx" % SPEEDUP_FLOOR)
            if checked and statistics.median(checked) < SPEEDUP_FLOOR:
                flags.append("checked < %.1fx" % SPEEDUP_FLOOR)
            if over_omp and against_openmp(kernel, size) and \
                    statistics.median(over_omp) > OPENMP_LIMIT:
                flags.append("> %.2fx OpenMP" % OPENMP_LIMIT)
            goal_share = share_goal(kernel, size, w)
            if share and goal_share is not None and statistics.median(share) < goal_share:
                flags.append("< %.1f of %s" % (goal_share, ceiling_kind))
            label = "%s %s" % (labels[kernel], size.replace("x", " x "))
            rows.append("| %s | %d | %d | %s | %s | %s | %s | %s (%s) | %s | %s | %s | %s |" % (
                label, w, int(c["pieces"]), us(times, base), us(times, pool), s_txt,
                summary(checked)[1] if checked else "-",
                summary(ceiling)[1] if ceiling else "-", ceiling_kind,
                summary(share)[1] if share else "-",
                summary(over_omp)[1] if over_omp else "-",
                summary(omp_speedup)[1] if omp_speedup else "-",
                "**" + "; ".join(flags) + "**" if flags else ""))
            for f in flags:
                misses.append("%s, workers = %d: %s" % (label, w, f))
    head = ["| row | workers | pieces | 1 worker (us) | pool (us) | speed-up | checked "
            "speed-up | ceiling's speed-up | share of ceiling | pool / OpenMP time | OpenMP "
            "speed-up | misses |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    # The checked delay read against its plan, at the same workers.
    checked_rows = ["", "| checked delay_line call, 65,536 lines, over its prepared plan "
                    "| workers | time ratio | goal |", "|---|---:|---:|---|"]
    for w in (1, 2, 4, 8):
        r = ratios(times, "delay/checked/65536/workers:%d" % w, "delay/pool/65536/workers:%d" % w)
        if not r:
            continue
        mid, txt = summary(r)
        met = mid <= CHECKED_LIMIT
        if not met:
            misses.append("checked delay_line at 65,536 lines, workers = %d: %.2fx its plan"
                          % (w, mid))
        checked_rows.append("| | %d | %s | <= %.2fx %s |" % (w, txt, CHECKED_LIMIT,
                                                            "" if met else "**no**"))
    return head + rows + (checked_rows if len(checked_rows) > 3 else []), misses


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json")
    parser.add_argument("--write", action="store_true", help="update bench/REPORT.md")
    parser.add_argument("--note", default="", help="a paragraph put before the table")
    args = parser.parse_args(argv)
    context, times, counters = load(args.json)
    if not times:
        print("no benchmarks in %s" % args.json, file=sys.stderr)
        return 1
    table, misses = build(times, counters)
    reps = max(len(t) for t in times.values())
    text = "\n".join([
        "## Workers against the machine's ceilings",
        "",
        "`bench/bench_workers.cpp` and `bench/workers_report.py`: %s, %d logical CPUs, "
        "%d repetition(s) interleaved in one run; each figure is the median over "
        "repetitions of a ratio taken within one repetition (lowest-highest in brackets). "
        "Speed-ups are over workers = 1 of the same variant; the ceiling is the triad "
        "(a = b + s c over arrays of the row's bytes) for calculate_g and delay_line, and "
        "independent divisions in registers for the batched solve (`numkern::batch` lanes), "
        "at the same thread count. The OpenMP loop runs exactly the plan's pieces, one "
        "thread each. \"checked\" is the one-shot call (checks included), \"pool\" the "
        "prepared plan's run()."
        % (context.get("host_name", "this machine"), context.get("num_cpus", os.cpu_count()),
           reps),
        "",
        *( [args.note, ""] if args.note else []),
        *table,
        "",
        "Goals missed: %d." % len(misses) if misses else "Every goal met.",
    ])
    print(text)
    if args.write:
        sys.path.insert(0, str(HERE))
        from report_sections import replace_section
        replace_section("workers", text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
