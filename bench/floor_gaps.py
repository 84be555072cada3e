#!/usr/bin/env python3
"""The rows closest to their floors, over several runs: writes the section
"floor-gaps" of bench/REPORT.md.

    /usr/bin/python3 bench/floor_gaps.py --build build/bench [--runs 3]

Each run is a process of its own running only these rows, with the
repetitions of every pair interleaved at random; each ratio is the median
over the repetitions of one run, as in report.py. The spread over runs is
what this shared machine gives from one minute to the next.
"""
import argparse
import sys
from pathlib import Path

import report
import report_sections

# (label, group, numkern build, other variant, n); each row's bound is that
# of the goal in report.GOALS that names it.
ROWS = [
    ("delay_line, portable, against its loads-only floor", "delay_consecutive",
     "numkern_portable", "floor_loads", 128),
    ("delay_line, portable, against its loads-only floor", "delay_consecutive",
     "numkern_portable", "floor_loads", 1024),
    ("calculate_g, native, against its 4-wide floor", "g", "numkern_native", "floor_4wide", 128),
    ("calculate_g, portable, against Eigen (same flags)", "g", "numkern_portable",
     "eigen_portable", 16),
    ("calculate_g with g = a, portable, against a separate g", "g_in_place", "numkern_portable",
     "separate_g_portable", 1024),
    ("calculate_g with g = a, portable, against a separate g", "g_in_place", "numkern_portable",
     "separate_g_portable", 65536),
    ("calculate_g with g = a, native, against a separate g", "g_in_place", "numkern_native",
     "separate_g_native", 1024),
    ("calculate_g with g = a, native, against a separate g", "g_in_place", "numkern_native",
     "separate_g_native", 65536),
    ("solve_tridiagonal, against its chains plus the one malloc and free", "solve",
     "numkern_portable", "floor_chains_with_malloc", 16),
]


def bound(group, build, other, n):
    """The bound of the goal of report.GOALS that covers this row."""
    for g, b, o, sizes, limit, _what in report.GOALS:
        if (g, b, o) == (group, build, other) and (sizes is None or n in sizes):
            return limit
    raise KeyError("no goal in report.GOALS covers %s/%s/%d against %s" % (group, build, n, other))


def row_filter():
    names = sorted({"%s/%s/%d" % (g, v, n) for _l, g, b, o, n in ROWS for v in (b, o)})
    return "^(%s)$" % "|".join(names)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--repetitions", type=int, default=25)
    parser.add_argument("--min-time", type=float, default=0.05)
    parser.add_argument("--out", default=str(report_sections.REPORT))
    args = parser.parse_args(argv[1:])
    binary = Path(args.build) / "bench" / "numkern_bench"
    limits = [bound(group, build, other, n) for _label, group, build, other, n in ROWS]
    runs = []
    for k in range(args.runs):
        data = report.run_cpp(binary, args.repetitions, args.min_time,
                              Path(args.build) / "bench" / ("floor_gaps_%d.json" % k), row_filter())
        times, _threads = report.collect(data)
        ratios = []
        for _label, group, build, other, n in ROWS:
            r = report.ratio(times, group, build, other, n)
            if r is None:
                print("floor_gaps.py: %s/%s/%d or %s missing from the run" % (group, build, n, other),
                      file=sys.stderr)
                return 1
            ratios.append(r)
        runs.append(ratios)
    lines = ["## Closest to the floor, over %d runs\n" % args.runs,
             "Written by `bench/floor_gaps.py`: %d runs, each its own process timing only these "
             "rows (%d repetitions, interleaved at random); each cell is the median ratio of one "
             "run.\n" % (args.runs, args.repetitions),
             "| case | n | goal | " + " | ".join("run %d" % (k + 1) for k in range(args.runs)) +
             " | spread | met |",
             "|---|---:|---:|" + "---:|" * args.runs + "---|---|"]
    for j, ((label, _group, _build, _other, n), limit) in enumerate(zip(ROWS, limits)):
        values = [run[j] for run in runs]
        met = sum(v <= limit for v in values)
        lines.append("| %s | %d | <= %.2fx | %s | %.2f-%.2fx | %d of %d |" % (
            label, n, limit, " | ".join("%.2f" % v for v in values), min(values), max(values),
            met, len(values)))
    report_sections.replace_section("floor-gaps", "\n".join(lines) + "\n", args.out)
    print("wrote section floor-gaps of %s" % args.out, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
