"""bench/report.py refuses to write a report whose goals name rows the run lacks."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import report  # noqa: E402


def benchmark_json(drop=None):
    """A run as the benchmark makes it, every variant of a group at every size
    its goals name, each row timed twice; without the row drop."""
    variants, sizes = {}, {}
    for group, build, other, named, _bound, _what in report.GOALS:
        variants.setdefault(group, set()).update((build, other))
        sizes.setdefault(group, {16, 1024}).update(named or [])
    rows = {(group, v, n) for group in variants for v in variants[group] for n in sizes[group]}
    rows.discard(drop)
    return {"benchmarks": [
        {"run_type": "iteration", "run_name": "%s/%s/%d" % row, "repetition_index": rep,
         "real_time": 1.0, "time_unit": "ns"}
        for row in sorted(rows) for rep in (0, 1)]}


def test_every_goal_is_measured_when_every_row_is_there():
    times, _threads = report.collect(benchmark_json())
    lines = []
    assert len(report.goals_section(times, lines)) == len(report.GOALS)


@pytest.mark.parametrize("drop", [
    ("g_in_place", "separate_g_native", 1024),       # one size of a goal
    ("delay_consecutive", "floor_loads", 128),       # a floor shared by several goals
    ("solve", "dgtsv_copies_OpenBLAS", 16),          # a peer that may be left out
])
def test_a_missing_row_stops_the_report(drop):
    times, _threads = report.collect(benchmark_json(drop))
    with pytest.raises(report.MissingBenchmark, match=drop[1]):
        report.goals_section(times, [])
