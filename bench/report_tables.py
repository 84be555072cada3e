"""The tables of bench/REPORT.md, read back as data, and the names a user
knows for the benchmark variants.

REPORT.md is the committed result of the benchmark runs: the documentation's
performance tables, the README's short table and the pictures are all made
from it, so no figure is ever copied by hand.

    >>> report = read()                                   # doctest: +SKIP
    >>> report.table("solve_tridiagonal", "numkern_portable relative to each")  # doctest: +SKIP

A table is a list of rows, each a list of cells (the header row first), as
the Markdown has them.
"""
import re
from pathlib import Path

REPORT = Path(__file__).resolve().parent / "REPORT.md"

# The benchmark variants under the names their users know them by.
USER_NAMES = {
    "numkern_portable": "numkern (portable build)",
    "numkern_native": "numkern (-march=native build)",
    "dgtsv_copies_refLAPACK": "LAPACK dgtsv, reference, with the copies a caller needs",
    "dgtsv_in_place_refLAPACK": "LAPACK dgtsv, reference, overwriting its inputs",
    "dgttrf_dgttrs_refLAPACK": "LAPACK dgttrf + dgttrs, reference",
    "dgtsv_copies_OpenBLAS": "LAPACK dgtsv, OpenBLAS, with the copies a caller needs",
    "dgtsv_in_place_OpenBLAS": "LAPACK dgtsv, OpenBLAS, overwriting its inputs",
    "dgttrf_dgttrs_OpenBLAS": "LAPACK dgttrf + dgttrs, OpenBLAS",
    "gsl": "GSL gsl_linalg_solve_tridiag",
    "eigen_portable": "Eigen, portable flags",
    "eigen_native": "Eigen, -march=native",
    "plain_loop": "plain C++ loop, same flags",
    "floor_chains": "floor: the dependency chains",
    "floor_chains_with_malloc": "floor: the chains plus one malloc and free",
    "floor_2wide": "floor: loads and stores, 2 wide",
    "floor_4wide": "floor: loads and stores, 4 wide",
    "floor_loads": "floor: the loads only",
    "separate_g_portable": "numkern with a separate g (portable)",
    "separate_g_native": "numkern with a separate g (-march=native)",
}


def user_name(variant):
    return USER_NAMES.get(variant, variant)


_HEADING = re.compile(r"^(#{1,6}) (.*)$")


def _cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


class Report:
    """The headings of REPORT.md, each with the paragraphs and tables under it."""

    def __init__(self, text):
        # (heading, [("text", paragraph) or ("table", rows)]) in order
        self.sections = []
        items, heading = [], ""
        lines = text.splitlines()
        i = 0
        while i < len(lines):
            line = lines[i]
            m = _HEADING.match(line)
            if m:
                self.sections.append((heading, items))
                heading, items = m.group(2).strip(), []
            elif line.startswith("|"):
                rows = []
                while i < len(lines) and lines[i].startswith("|"):
                    if not re.fullmatch(r"\|(\s*:?-+:?\s*\|)+", lines[i].strip()):
                        rows.append(_cells(lines[i]))
                    i += 1
                items.append(("table", rows))
                continue
            elif line.strip() and not line.startswith("<!--"):
                items.append(("text", line.strip()))
            i += 1
        self.sections.append((heading, items))

    def items(self, heading):
        for name, items in self.sections:
            if name == heading:
                return items
        raise KeyError("REPORT.md has no heading %r" % heading)

    def table(self, heading, after=None):
        """The first table under ``heading``, or the first after the paragraph
        that starts with ``after``."""
        waiting = after is not None
        for kind, value in self.items(heading):
            if kind == "text" and waiting and value.startswith(after):
                waiting = False
            elif kind == "table" and not waiting:
                return value
        raise KeyError("REPORT.md: no table under %r%s" % (
            heading, "" if after is None else " after %r" % after))

    def intro(self, heading):
        """The paragraphs under ``heading`` before its first table."""
        out = []
        for kind, value in self.items(heading):
            if kind == "table":
                break
            out.append(value)
        return out


def read(path=REPORT):
    return Report(Path(path).read_text())


def column(rows, header):
    return rows[0].index(header)


def lookup(rows, key, header):
    """The cell of the row whose first cell is ``key``, in the column ``header``."""
    j = column(rows, header)
    for row in rows[1:]:
        if row[0] == key:
            return row[j]
    raise KeyError("no row %r" % key)


# The short table of the README and of the performance page: numkern's
# portable build against what users would otherwise call, at three sizes.
# (kernel, REPORT.md heading, the table's lead paragraph, variant, shown as)
SUMMARY_ROWS = [
    ("solve_tridiagonal", "solve_tridiagonal", "numkern_portable relative", "dgtsv_copies_refLAPACK",
     "LAPACK dgtsv (reference), with the copies a caller needs"),
    ("", "solve_tridiagonal", "numkern_portable relative", "dgtsv_copies_OpenBLAS",
     "LAPACK dgtsv (OpenBLAS), with the copies a caller needs"),
    ("", "solve_tridiagonal", "numkern_portable relative", "gsl", "GSL gsl_linalg_solve_tridiag"),
    ("", "solve_tridiagonal", "numkern_portable relative", "floor_chains",
     "its dependency-chain floor"),
    ("calculate_g", "calculate_g", "numkern_portable relative", "eigen_portable",
     "Eigen, same flags"),
    ("", "calculate_g", "numkern_portable relative", "floor_2wide",
     "its loads-and-stores floor"),
    ("delay_line", "delay_line, consecutive stencils (rows of 1,024 doubles)",
     "numkern_portable relative", "plain_loop", "a plain C++ loop, same flags"),
    ("", "delay_line, consecutive stencils (rows of 1,024 doubles)",
     "numkern_portable relative", "floor_loads", "its loads-only floor"),
]
SUMMARY_SIZES = ["128", "1024", "65536"]


def summary(report):
    """Rows (header first) of numkern's time over the other's, portable build."""
    rows = [["kernel", "against", "n = 128", "n = 1,024", "n = 65,536"]]
    for kernel, heading, lead, variant, shown in SUMMARY_ROWS:
        table = report.table(heading, after=lead)
        cells = []
        for n in SUMMARY_SIZES:
            try:
                cells.append(lookup(table, variant, n))
            except ValueError:   # a size this group does not run
                cells.append("")
        rows.append(["`%s`" % kernel if kernel else "", shown] + cells)
    return rows


def markdown(rows, right_from=1):
    """A Markdown table; columns from ``right_from`` on are right-aligned."""
    out = ["| " + " | ".join(rows[0]) + " |",
           "|" + "|".join("---" if j < right_from else "---:" for j in range(len(rows[0]))) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows[1:]]
    return "\n".join(out)
