"""The committed benchmark report read back as data: what the pictures, the
documentation's tables and the README's table are made from."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import report  # noqa: E402
import report_tables  # noqa: E402


def test_every_variant_in_the_report_has_a_users_name():
    # A new benchmark variant would otherwise show its internal name in the
    # picture and the documentation.
    committed = report_tables.read()
    for heading in report.GROUP_TITLES.values():
        for row in committed.table(heading)[1:]:
            assert row[0] in report_tables.USER_NAMES, (heading, row[0])


def test_the_picture_can_be_redrawn_from_the_report():
    times, ratio_of, large = report.results_from_report(report_tables.read())
    for group, floors in report.FLOORS.items():
        for build, floor in floors.items():
            for n in times[group][build]:
                assert ratio_of(times, group, build, floor, n) is not None, (group, build, n)
    assert set(report.PICTURED_SETTINGS) <= set(large)
    for run in large.values():
        assert set(run["ratio"]) == set(run["times"]["numkern_portable"])


def test_the_short_table_has_every_cell():
    rows = report_tables.summary(report_tables.read())
    assert len(rows) == len(report_tables.SUMMARY_ROWS) + 1
    assert all(cell for row in rows[1:] for cell in row[1:]), rows


def test_the_python_picture_and_its_section_come_from_the_kept_results(tmp_path):
    import pytest
    import python_picture
    data = python_picture.load_results()
    assert python_picture.report_text(data).strip() in report_tables.REPORT.read_text()
    pytest.importorskip("matplotlib")
    python_picture.picture(data, tmp_path / "python.png")
    assert (tmp_path / "python.png").stat().st_size > 10_000
