"""The committed benchmark report read back as data: what the pictures, the
documentation's tables and the README's table are made from."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import pictures  # noqa: E402
import render  # noqa: E402
import report  # noqa: E402


def test_every_variant_in_the_report_has_a_users_name():
    # A new benchmark variant would otherwise show its internal name in the
    # picture and the documentation.
    committed = render.read()
    for group in report.GROUPS:
        for row in committed.table(render.NAMES[group])[1:]:
            assert row[0] in render.NAMES, (group, row[0])


def test_the_picture_can_be_redrawn_from_the_report(tmp_path):
    committed = render.read()
    ns, ratio = pictures.read_kernels(committed)
    for group, floors in pictures.FLOORS.items():
        for build, floor in floors.items():
            for n in ns[group][build]:
                assert (group, build, floor, n) in ratio, (group, build, n)
    large = pictures.read_large(committed)
    assert set(pictures.SETTING_STYLES) <= set(large)
    assert {label for label, _env in report.ALLOCATOR_SETTINGS} == set(large)
    pytest.importorskip("matplotlib")
    assert pictures.report_picture(committed, tmp_path / "report.png")
    assert (tmp_path / "report.png").stat().st_size > 10_000


def test_the_short_table_has_every_cell():
    rows = render.summary(render.read())
    assert len(rows) == len(render.SUMMARY_ROWS) + 1
    assert all(cell for row in rows[1:] for cell in row[1:]), rows


def test_a_table_ends_at_a_blank_line():
    report_text = render.Report("## A\n\n| x | 1 |\n|---|---:|\n| y | 2 |\n\n| z | 3 |\n")
    assert report_text.table("A") == [["x", "1"], ["y", "2"]]
    assert render.markdown([["a", "b"], ["c", 1]], "lr") == ["| a | b |", "|---|---:|", "| c | 1 |"]


def test_the_python_picture_and_its_section_come_from_the_kept_results(tmp_path):
    import python_picture
    data = python_picture.load_results()
    assert python_picture.report_text(data).strip() in render.REPORT.read_text()
    pytest.importorskip("matplotlib")
    pictures.python_picture(data, tmp_path / "python.png")
    assert (tmp_path / "python.png").stat().st_size > 10_000
