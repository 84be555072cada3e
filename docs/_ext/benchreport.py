"""Sphinx directives that put the tables of bench/REPORT.md into the pages.

    .. report-table:: solve_tridiagonal
       :after: numkern_portable relative
       :user-names:

renders the first table under that heading of REPORT.md (or the first one
after the paragraph starting with ``:after:``), with the variants in its
first column under the names users know (``:user-names:``).

    .. report-summary::

renders the short table the README carries too, and

    .. report-text:: HEADING
       :startswith: Against one numba

one paragraph of the report, the one under HEADING that starts so. The report is read at
build time, so the pages always show the committed results.
"""
import re
import sys
from pathlib import Path

from docutils import nodes
from docutils.parsers.rst import Directive, directives
from docutils.statemachine import StringList

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
import render  # noqa: E402


def rst_cell(text):
    """A Markdown cell as reStructuredText: code spans, line breaks."""
    text = text.replace("<br>", " ")
    text = re.sub(r"`([^`]+)`", r"``\1``", text)
    return text or " "


def list_table(rows, caption=None, widths=None):
    lines = [".. list-table::%s" % ((" " + caption) if caption else ""),
             "   :header-rows: 1", ""]
    for row in rows:
        first = True
        for cell in row:
            lines.append(("   * - " if first else "     - ") + rst_cell(cell))
            first = False
    return lines


class _ReportDirective(Directive):
    def render(self, rows, caption=None):
        source = self.state_machine.document.attributes.get("source", "")
        self.state.document.settings.record_dependencies.add(str(render.REPORT))
        container = nodes.container()
        self.state.nested_parse(StringList(list_table(rows, caption), source=source),
                                self.content_offset, container)
        return container.children


class ReportTable(_ReportDirective):
    required_arguments = 1
    final_argument_whitespace = True
    option_spec = {"after": directives.unchanged, "user-names": directives.flag,
                   "caption": directives.unchanged}

    def run(self):
        report = render.read()
        try:
            rows = report.table(self.arguments[0], self.options.get("after"))
        except KeyError as missing:
            raise self.error(str(missing))
        rows = [list(r) for r in rows]
        if "user-names" in self.options:
            for row in rows[1:]:
                row[0] = render.user_name(row[0])
        return self.render(rows, self.options.get("caption"))


class ReportText(Directive):
    """A paragraph of the report, the one that starts with ``:startswith:``."""
    required_arguments = 1
    final_argument_whitespace = True
    option_spec = {"startswith": directives.unchanged, "contains": directives.unchanged}

    def run(self):
        start = self.options.get("startswith")
        inside = self.options.get("contains")
        try:
            items = render.read().items(self.arguments[0])
        except KeyError as missing:
            raise self.error(str(missing))
        for kind, value in items:
            if kind == "text" and (value.startswith(start) if start else inside in value):
                self.state.document.settings.record_dependencies.add(str(render.REPORT))
                container = nodes.container()
                self.state.nested_parse(StringList([rst_cell(value)]), self.content_offset,
                                        container)
                return container.children
        raise self.error("REPORT.md: no paragraph under %r starts with %r or contains %r"
                         % (self.arguments[0], start, inside))


class ReportSummary(_ReportDirective):
    def run(self):
        return self.render(render.summary(render.read()))


def setup(app):
    app.add_directive("report-table", ReportTable)
    app.add_directive("report-summary", ReportSummary)
    app.add_directive("report-text", ReportText)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
