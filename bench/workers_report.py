#!/usr/bin/env python3
"""The table of numkern_bench_workers: each kernel over workers against the
machine's ceilings and an OpenMP loop over the same pieces (speed-ups over
workers = 1, their share of the ceiling's, the pool's time over OpenMP's),
ratios taken within each repetition, medians shown; misses flagged.

    numkern_bench_workers --benchmark_repetitions=3 \\
        --benchmark_out=workers.json --benchmark_out_format=json
    /usr/bin/python3 bench/workers_report.py workers.json [--write]

--write puts the table into the section "workers" of bench/REPORT.md.
"""
import argparse
import os
import statistics
import sys
from collections import defaultdict

import render
import results
from render import markdown, verdict

SPEEDUP_FLOOR = 1.0          # any kernel, any size, workers = 2, 4, 8 against 1
OPENMP_LIMIT = 1.15          # the pool's time over OpenMP's, on the rows below
CHECKED_LIMIT = 1.15         # the checked delay read at 65,536 lines over its plan
# workers = 8: the share of the ceiling's speed-up each of these rows must reach
SHARE_GOALS = {("g", str(1 << 22)): 0.9, ("delay", str(1 << 20)): 0.9,
               ("solve", "4096x32"): 0.8, ("solve", "1024x256"): 0.8}
ORDER = {"g": 0, "delay": 1, "solve": 2}


def against_openmp(kernel, size):
    if kernel == "solve":
        return size in ("1024x256", "4096x256")
    return 1 << 16 <= int(size) <= (1 << 22 if kernel == "g" else 1 << 20)


def load(path):
    """{(kernel, size, workers): [counters of each repetition]} and the run's context."""
    context, rows = results.load(path)
    return context, {(plain[0], plain[1], int(keyed["workers"])): [reps[k] for k in sorted(reps)]
                     for name, reps in rows.items()
                     for plain, keyed in [results.split_name(name)]
                     if len(plain) == 2 and "workers" in keyed}


def summary(values):
    """The median, and its text with the range when there are several values."""
    mid = statistics.median(values)
    return mid, "%.2fx" % mid if len(values) < 2 else "%.2fx (%.2f-%.2f)" % (
        mid, min(values), max(values))


def per_rep(reps, top, bottom):
    """top / bottom within each repetition."""
    return [r[top + "_us"] / r[bottom + "_us"] for r in reps if r[bottom + "_us"] > 0]


def label(kernel, size):
    if kernel == "solve":
        return "%s %s" % (render.NAMES["solve_batch"], size.replace("x", " x "))
    return "%s %s" % (render.NAMES[kernel], format(int(size), ","))


def row_of(kernel, size, w, reps, goals):
    """One row of the table, its goals added to ``goals``; (cells, flags)."""
    kind = "divisions" if kernel == "solve" else "triad"
    ratios = {k: per_rep(reps, *k.split("/")) for k in (
        "one/pool", "checked_one/checked", "ceiling_one/ceiling", "pool/openmp", "one/openmp")}
    share = [s / m for s, m in zip(ratios["one/pool"], ratios["ceiling_one/ceiling"]) if m > 0]
    name, pieces, flags = label(kernel, size), int(reps[0]["pieces"]), []
    speedup, checked = (statistics.median(ratios[k]) for k in ("one/pool", "checked_one/checked"))
    flags += ["pool < %.1fx" % SPEEDUP_FLOOR] if speedup < SPEEDUP_FLOOR else []
    flags += ["checked < %.1fx" % SPEEDUP_FLOOR] if checked < SPEEDUP_FLOOR else []
    goals["floor"].append((name, w, speedup, checked, pieces))
    if against_openmp(kernel, size):
        goals["openmp"].append((name, w, statistics.median(ratios["pool/openmp"])))
        flags += ["> %.2fx OpenMP" % OPENMP_LIMIT] if goals["openmp"][-1][2] > OPENMP_LIMIT else []
    goal = SHARE_GOALS.get((kernel, size)) if w == 8 else None
    if goal is not None:   # with the triad over the batch's bytes, where the run has it
        triad = statistics.median(per_rep(reps, "triad_one", "triad")) if "triad_us" in reps[0] else None
        goals["share"].append((name, w, speedup, statistics.median(ratios["ceiling_one/ceiling"]),
                               statistics.median(share), goal, kind, triad))
        flags += ["< %.1f of %s" % (goal, kind)] if goals["share"][-1][4] < goal else []
    if (kernel, size) == ("delay", str(1 << 16)):
        if w == 2:
            goals["checked"].append((1, summary(per_rep(reps, "checked_one", "one"))))
        goals["checked"].append((w, summary(per_rep(reps, "checked", "pool"))))
    cells = [name, w, pieces, "%.1f" % statistics.median(r["one_us"] for r in reps),
             "%.1f" % statistics.median(r["pool_us"] for r in reps),
             summary(ratios["one/pool"])[1], summary(ratios["checked_one/checked"])[1],
             "%s (%s)" % (summary(ratios["ceiling_one/ceiling"])[1], kind), summary(share)[1],
             summary(ratios["pool/openmp"])[1], summary(ratios["one/openmp"])[1],
             "**" + "; ".join(flags) + "**" if flags else ""]
    return cells, ["%s, workers = %d: %s" % (name, w, f) for f in flags]


def build(rows):
    table = [["row", "workers", "pieces", "1 worker (us)", "pool (us)", "speed-up",
              "checked speed-up", "ceiling's speed-up", "share of ceiling", "pool / OpenMP time",
              "OpenMP speed-up", "misses"]]
    misses, goals = [], defaultdict(list)
    for kernel, size, w in sorted(rows, key=lambda k: (ORDER.get(k[0], 9),
                                                       tuple(map(int, k[1].split("x"))), k[2])):
        cells, missed = row_of(kernel, size, w, rows[kernel, size, w], goals)
        table.append(cells)
        misses += missed
    return markdown(table, "lrrrrrrrrrrl"), misses, goals


def goal_table(goals):
    """The goals one by one, with today's figures."""
    low = sorted(goals["floor"], key=lambda g: min(g[2], g[3]))
    below = [g for g in low if min(g[2], g[3]) < SPEEDUP_FLOOR]
    # A call left in one piece runs as one worker's: its ratio is only noise.
    split = [g for g in below if g[4] > 1]
    rows = [["goal", "rows", "today", "met"], [
        "any kernel, any size, workers = 2, 4, 8 against 1: >= %.1fx" % SPEEDUP_FLOOR,
        "%d rows" % len(low), "%d below, %d of them split into pieces (lowest: %s); the rest run "
        "in one piece, as one worker's call (lowest %.2fx)" % (
            len(below), len(split),
            ", ".join("%s w=%d pool %.2fx checked %.2fx" % g[:4] for g in split[:3]),
            min([min(g[2], g[3]) for g in below if g[4] == 1] or [1.0])), verdict(not below)]]
    rows += [["pool / OpenMP time <= %.2fx" % OPENMP_LIMIT, "%s, workers = %d" % (name, w),
              "%.2fx" % mid, verdict(mid <= OPENMP_LIMIT)] for name, w, mid in goals["openmp"]]
    rows += [["workers = 8: >= %.1f of the ceiling's speed-up (%s)" % (goal, kind), name,
              "%.2fx of %.2fx = %.2f%s" % (s, c, share, "" if triad is None else
                                           " (the triad over its bytes: %.2fx)" % triad),
              verdict(share >= goal)] for name, w, s, c, share, goal, kind, triad in goals["share"]]
    rows += [["checked delay_line call over its plan <= %.2fx" % CHECKED_LIMIT,
              "65,536 lines, workers = %d" % w, txt, verdict(mid <= CHECKED_LIMIT)]
             for w, (mid, txt) in goals["checked"]]
    return markdown(rows, "llll")


def report_text(context, rows, note=""):
    table, misses, goals = build(rows)
    pinned = context.get("pinned_cpus", "none")
    placement = (
        "Pinned to CPUs %s: the calling thread, the pool's helpers and OpenMP's threads "
        "each held on one CPU, piece i of every variant on the i-th of them." % pinned
        if pinned != "none" else
        "Not pinned: the system places the pool's helpers and OpenMP's threads.")
    return "\n".join([
        "## Workers against the machine's ceilings", "",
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
           max(len(r) for r in rows.values()), placement), "",
        *([note, ""] if note else []), *goal_table(goals), "", *table, "",
        "Goals missed: %d." % len(misses) if misses else "Every goal met."])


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
    render.publish("workers", report_text(context, rows, args.note), args.write)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
