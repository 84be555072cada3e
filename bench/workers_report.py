#!/usr/bin/env python3
"""The table of numkern_bench_workers: each kernel over workers against the
machine's ceilings and an OpenMP loop over the same pieces.

For every kernel row with workers = 2, 4 or 8 it gives the speed-up over
workers = 1, the speed-up of the row's ceiling on the threads the plan can
use (the triad over arrays of the same bytes for calculate_g and
delay_line, which stream memory; the independent divisions for the batched
solve, bound by the divider), the ratio of the two, and the pool's time
over the OpenMP loop's. Ratios are taken within each repetition (all from
one run) and the median over repetitions is shown, with the lowest and
highest in brackets when there are several. Rows that miss a goal are flagged.

    numkern_bench_workers --benchmark_repetitions=3 \\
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
    """{(kernel, size, workers): [counters of each repetition]} and the run's context."""
    data = json.loads(Path(path).read_text())
    rows = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        parts = b.get("run_name", b["name"]).removesuffix("/real_time").split("/")
        if len(parts) != 3 or not parts[2].startswith("workers:"):
            continue
        rows[parts[0], parts[1], int(parts[2].split(":")[1])].append(b)
    return data.get("context", {}), rows


def summary(values):
    """The median, and its range when there are several values."""
    mid = statistics.median(values)
    if len(values) < 2:
        return mid, "%.2fx" % mid
    return mid, "%.2fx (%.2f-%.2f)" % (mid, min(values), max(values))


def per_rep(reps, top, bottom):
    """top / bottom within each repetition."""
    return [r[top + "_us"] / r[bottom + "_us"] for r in reps if r[bottom + "_us"] > 0]


def size_key(size):
    return tuple(int(x) for x in size.split("x"))


LABELS = {"g": "calculate_g", "delay": "delay_line", "solve": "batched solve"}
ORDER = {"g": 0, "delay": 1, "solve": 2}


def label(kernel, size):
    if kernel == "solve":
        return "%s %s" % (LABELS[kernel], size.replace("x", " x "))
    return "%s %s" % (LABELS[kernel], format(int(size), ","))


def build(rows):
    table, misses, goals = [], [], defaultdict(list)
    for kernel, size, w in sorted(rows, key=lambda k: (ORDER.get(k[0], 9), size_key(k[1]), k[2])):
        reps = rows[kernel, size, w]
        r0 = reps[0]
        ceiling_kind = "divisions" if kernel == "solve" else "triad"
        speedup = per_rep(reps, "one", "pool")
        checked = per_rep(reps, "checked_one", "checked")
        ceiling = per_rep(reps, "ceiling_one", "ceiling")
        over_omp = per_rep(reps, "pool", "openmp")
        omp_speedup = per_rep(reps, "one", "openmp")
        share = [s / m for s, m in zip(speedup, ceiling) if m > 0]
        name = label(kernel, size)
        flags = []
        s_mid, s_txt = summary(speedup)
        if s_mid < SPEEDUP_FLOOR:
            flags.append("pool < %.1fx" % SPEEDUP_FLOOR)
        if statistics.median(checked) < SPEEDUP_FLOOR:
            flags.append("checked < %.1fx" % SPEEDUP_FLOOR)
        goals["floor"].append((name, w, s_mid, statistics.median(checked), int(r0["pieces"])))
        if against_openmp(kernel, size):
            mid = statistics.median(over_omp)
            goals["openmp"].append((name, w, mid))
            if mid > OPENMP_LIMIT:
                flags.append("> %.2fx OpenMP" % OPENMP_LIMIT)
        goal_share = share_goal(kernel, size, w)
        if goal_share is not None:
            mid = statistics.median(share)
            # The triad over the batch's bytes, where the run has it (the
            # batched solve): how far its caches let the threads go.
            triad = (statistics.median(per_rep(reps, "triad_one", "triad"))
                     if "triad_us" in r0 else None)
            goals["share"].append((name, w, s_mid, statistics.median(ceiling), mid, goal_share,
                                   ceiling_kind, triad))
            if mid < goal_share:
                flags.append("< %.1f of %s" % (goal_share, ceiling_kind))
        table.append("| %s | %d | %d | %.1f | %.1f | %s | %s | %s (%s) | %s | %s | %s | %s |" % (
            name, w, int(r0["pieces"]), statistics.median(r["one_us"] for r in reps),
            statistics.median(r["pool_us"] for r in reps), s_txt, summary(checked)[1],
            summary(ceiling)[1], ceiling_kind, summary(share)[1], summary(over_omp)[1],
            summary(omp_speedup)[1], "**" + "; ".join(flags) + "**" if flags else ""))
        misses.extend("%s, workers = %d: %s" % (name, w, f) for f in flags)
        if (kernel, size) == ("delay", str(1 << 16)):
            if w == 2:
                goals["checked"].append((1, summary(per_rep(reps, "checked_one", "one"))))
            goals["checked"].append((w, summary(per_rep(reps, "checked", "pool"))))
    head = ["| row | workers | pieces | 1 worker (us) | pool (us) | speed-up | checked "
            "speed-up | ceiling's speed-up | share of ceiling | pool / OpenMP time | OpenMP "
            "speed-up | misses |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    return head + table, misses, goals


def goal_table(goals):
    """The goals one by one, with today's figures."""
    out = ["| goal | rows | today | met |", "|---|---|---|---|"]
    low = sorted((g for g in goals["floor"]), key=lambda g: min(g[2], g[3]))
    below = [g for g in low if min(g[2], g[3]) < SPEEDUP_FLOOR]
    # A call the plan leaves in one piece runs as one worker's call: its
    # ratio shows only the noise of the measurement.
    split = [g for g in below if g[4] > 1]
    out.append("| any kernel, any size, workers = 2, 4, 8 against 1: >= %.1fx | %d rows | "
               "%d below, %d of them split into pieces (lowest: %s); the rest run in one "
               "piece, as one worker's call (lowest %.2fx) | %s |" % (
                   SPEEDUP_FLOOR, len(low), len(below), len(split),
                   ", ".join("%s w=%d pool %.2fx checked %.2fx" % g[:4] for g in split[:3]),
                   min([min(g[2], g[3]) for g in below if g[4] == 1] or [1.0]),
                   "yes" if not below else "**no**"))
    for name, w, mid in goals["openmp"]:
        out.append("| pool / OpenMP time <= %.2fx | %s, workers = %d | %.2fx | %s |" % (
            OPENMP_LIMIT, name, w, mid, "yes" if mid <= OPENMP_LIMIT else "**no**"))
    for name, w, s, c, share, goal, kind, triad in goals["share"]:
        also = "" if triad is None else " (the triad over its bytes: %.2fx)" % triad
        out.append("| workers = 8: >= %.1f of the ceiling's speed-up (%s) | %s | %.2fx of %.2fx = %.2f%s | "
                   "%s |" % (goal, kind, name, s, c, share, also,
                             "yes" if share >= goal else "**no**"))
    for w, (mid, txt) in goals["checked"]:
        out.append("| checked delay_line call over its plan <= %.2fx | 65,536 lines, workers = "
                   "%d | %s | %s |" % (CHECKED_LIMIT, w, txt,
                                       "yes" if mid <= CHECKED_LIMIT else "**no**"))
    return out


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json")
    parser.add_argument("--write", action="store_true", help="update bench/REPORT.md")
    parser.add_argument("--note", default="", help="a paragraph put before the table")
    args = parser.parse_args(argv)
    context, rows = load(args.json)
    if not rows:
        print("no benchmarks in %s" % args.json, file=sys.stderr)
        return 1
    table, misses, goals = build(rows)
    reps = max(len(r) for r in rows.values())
    pinned = context.get("pinned_cpus", "none")
    placement = (
        "Pinned to CPUs %s: the calling thread, the pool's helpers and OpenMP's threads "
        "each held on one CPU, piece i of every variant on the i-th of them." % pinned
        if pinned != "none" else
        "Not pinned: the system places the pool's helpers and OpenMP's threads.")
    text = "\n".join([
        "## Workers against the machine's ceilings",
        "",
        "`bench/bench_workers.cpp` and `bench/workers_report.py`: %s, %d logical CPUs, "
        "%d repetition(s) in one run. Within a row every variant runs in turn, in blocks "
        "of about 5 ms with a rest between them until every thread of the process sleeps "
        "(10 ms at least) and 2 ms of untimed calls before each, and its time is the median "
        "over its blocks; each figure is the median over repetitions of a ratio taken within "
        "one repetition (lowest-highest in brackets). Speed-ups are over workers = 1 of "
        "the same variant: \"pool\" is the prepared plan's run(), \"checked\" the "
        "one-shot call (checks included); the batched solve uses the `numkern::batch` lanes "
        "solver. The ceiling, on the threads the call can use, is the triad (a = b + s c "
        "over arrays of the row's bytes, in the plan's pieces) for calculate_g and "
        "delay_line and independent divisions in registers for the batched solve (the goal "
        "table gives the triad over the batch's bytes beside it). The "
        "OpenMP loop runs exactly the plan's pieces on the same threads: one piece a "
        "thread, or, where the plan has more pieces than workers, each piece taken by the "
        "first thread free. %s"
        % (context.get("host_name", "this machine"), context.get("num_cpus", os.cpu_count()),
           reps, placement),
        "",
        *([args.note, ""] if args.note else []),
        *goal_table(goals),
        "",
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
