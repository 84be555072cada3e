"""bench/report.py refuses to write a report whose goals name rows the run
lacks, and the one loader reads what every benchmark writes."""
import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import report  # noqa: E402
import results  # noqa: E402


def benchmark_json(path, drop=None):
    """A run as the benchmark makes it, every variant of a group at every size
    its goals name, each row timed twice; without the row drop. Its rows."""
    variants, sizes = {}, {}
    for group, build, other, named, _bound, _what in report.GOALS:
        variants.setdefault(group, set()).update((build, other))
        sizes.setdefault(group, {16, 1024}).update(named or [])
    rows = {(group, v, n) for group in variants for v in variants[group] for n in sizes[group]}
    rows.discard(drop)
    path.write_text(json.dumps({"context": {}, "benchmarks": [
        {"run_type": "iteration", "run_name": "%s/%s/%d" % row, "repetition_index": rep,
         "real_time": 1.0, "time_unit": "ns"}
        for row in sorted(rows) for rep in (0, 1)]}))
    return results.load(path)[1]


def test_every_goal_is_measured_when_every_row_is_there(tmp_path):
    times, _threads = report.collect(benchmark_json(tmp_path / "run.json"))
    _lines, met = report.goals_section(times)
    assert len(met) == len(report.GOALS) and all(met)


@pytest.mark.parametrize("drop", [
    ("g_in_place", "separate_g_native", 1024),       # one size of a goal
    ("delay_consecutive", "floor_loads", 128),       # a floor shared by several goals
    ("solve", "dgtsv_copies_OpenBLAS", 16),          # a peer that may be left out
])
def test_a_missing_row_stops_the_report(drop, tmp_path):
    times, _threads = report.collect(benchmark_json(tmp_path / "run.json", drop))
    with pytest.raises(report.MissingBenchmark, match=drop[1]):
        report.goals_section(times)


def test_every_floor_gap_row_has_a_goal():
    for _label, group, build, other, n in report.FLOOR_GAPS:
        assert any((g, b, o) == (group, build, other) and (sizes is None or n in sizes)
                   for g, b, o, sizes, _bound, _what in report.GOALS), (group, build, other, n)


def test_the_loader_reads_benchmark_json_and_json_lines(tmp_path):
    gb = tmp_path / "gb.json"
    gb.write_text(json.dumps({"context": {"num_cpus": 4}, "benchmarks": [
        {"run_type": "iteration", "run_name": "g/1024/workers:2/real_time", "name": "x",
         "repetition_index": rep, "real_time": 2.0 + rep, "time_unit": "us", "pool_us": 1.0}
        for rep in (1, 0)] + [{"run_type": "aggregate", "run_name": "g/1024/workers:2/real_time",
                               "real_time": 9.0, "time_unit": "us"}]}))
    context, rows = results.load(gb)
    assert context == {"num_cpus": 4} and list(rows) == ["g/1024/workers:2"]
    assert results.values(rows["g/1024/workers:2"]) == {0: 2e-6, 1: 3e-6}
    assert results.split_name("g/1024/workers:2") == (["g", "1024"], {"workers": "2"})
    lines = tmp_path / "lines.json"
    lines.write_text('{"name": "g/numpy/16", "times": [1.0, 3.0]}\n'
                     '{"name": "g/numkern checked/16", "times": [0.5, 0.5]}\n')
    _context, rows = results.load(lines)
    assert results.paired(results.values(rows["g/numkern checked/16"]),
                          results.values(rows["g/numpy/16"])) == pytest.approx(1 / 3)
