"""The one renderer of the benchmark results, and the names users know them by.

Every script under bench/ writes its part of bench/REPORT.md with these
functions: Markdown tables (``markdown``), the goal rows (``verdict``), the
named sections other scripts keep up to date (``replace_section``). The
report is also read back as data (``read``): the documentation's tables,
the README's short table (``summary``) and the pictures are all made from
it, so no figure is ever copied by hand.

    >>> read().table("solve_tridiagonal", "numkern_portable relative")  # doctest: +SKIP

A table is a list of rows, each a list of cells (the header row first).
"""
import re
from pathlib import Path

REPORT = Path(__file__).resolve().parent / "REPORT.md"

# Every kernel, group of rows and variant the benchmarks time, under the
# name a user knows it by: the report's headings, the pictures' legends and
# titles, the documentation's first columns.
NAMES = {
    "solve": "solve_tridiagonal",
    "g": "calculate_g",
    "delay": "delay_line",
    "delay_consecutive": "delay_line, consecutive stencils (rows of 1,024 doubles)",
    "delay_independent": "delay_line, four independent positions per line",
    "g_in_place": "calculate_g written over its own input (g = a), against a separate g",
    "solve_batch": "batched solve",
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
    # The Python picture's variants.
    "numkern": "numkern (checked call)",
    "scipy dgtsv": "scipy.linalg.lapack.dgtsv",
    "numpy": "numpy expression",
    "numba": "numba @njit loop",
}


def user_name(name):
    return NAMES.get(name, name)


# ---------------------------------------------------------------- writing

def markdown(rows, align=None):
    """A Markdown table of rows (header first); ``align`` has one letter per
    column, l or r (default: the first column left, the rest right)."""
    align = align or "l" + "r" * (len(rows[0]) - 1)
    out = ["| " + " | ".join(rows[0]) + " |",
           "|" + "".join("---|" if a == "l" else "---:|" for a in align)]
    return out + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows[1:]]


def verdict(met):
    """A goal row's last cell."""
    return "" if met is None else "yes" if met else "**no**"


def ratio_text(value, digits=2):
    return "" if value is None else "%.*f" % (digits, value)


def time_text(seconds):
    return "%.2f us" % (seconds * 1e6) if seconds < 1e-3 else "%.2f ms" % (seconds * 1e3)


# Named sections sit between <!-- begin NAME --> and <!-- end NAME -->: each
# is written by its own script and carried over when report.py rewrites the
# rest of the file.
_SECTION = re.compile(r"<!-- begin (?P<name>[\w.-]+) -->\n.*?<!-- end (?P=name) -->\n?", re.S)


def sections(path=REPORT):
    """The named sections of the report, in order, as (name, whole block)."""
    path = Path(path)
    if not path.exists():
        return []
    return [(m.group("name"), m.group(0)) for m in _SECTION.finditer(path.read_text())]


def publish(name, text, write=True, path=REPORT):
    """Print a section's text, and with ``write`` put it into the report."""
    print(text)
    if write:
        replace_section(name, text, path)


def replace_section(name, text, path=REPORT):
    """Put ``text`` into the section ``name`` of the report (appended if new)."""
    path = Path(path)
    old = path.read_text() if path.exists() else "# numkern benchmark report\n"
    block = "<!-- begin %s -->\n%s\n<!-- end %s -->\n" % (name, text.strip("\n"), name)
    for match in _SECTION.finditer(old):
        if match.group("name") == name:
            path.write_text(old[:match.start()] + block + old[match.end():])
            return
    path.write_text(old.rstrip("\n") + "\n\n" + block)


# ---------------------------------------------------------------- reading

_HEADING = re.compile(r"^(#{1,6}) (.*)$")
_RULE = re.compile(r"\|(\s*:?-+:?\s*\|)+")


class Report:
    """The headings of REPORT.md, each with the paragraphs and tables under it."""

    def __init__(self, text):
        # (heading, [("text", paragraph) or ("table", rows)]) in order
        self.sections, heading, items = [], "", []
        for line in text.splitlines():
            m = _HEADING.match(line)
            if m:
                self.sections.append((heading, items))
                heading, items = m.group(2).strip(), []
            elif line.startswith("|"):
                if not items or items[-1][0] != "table" or items[-1][2]:
                    items.append(["table", [], False])
                if not _RULE.fullmatch(line.strip()):
                    items[-1][1].append([c.strip() for c in line.strip().strip("|").split("|")])
            elif line.strip() and not line.startswith("<!--"):
                items.append(("text", line.strip()))
            elif items and items[-1][0] == "table":
                items[-1][2] = True          # a blank line ends the table
        self.sections.append((heading, items))

    def items(self, heading):
        for name, items in self.sections:
            if name == heading:
                return [(item[0], item[1]) for item in items]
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


def read(path=REPORT):
    return Report(Path(path).read_text())


def lookup(rows, key, header):
    """The cell of the row whose first cell is ``key``, in the column ``header``."""
    j = rows[0].index(header)
    for row in rows[1:]:
        if row[0] == key:
            return row[j]
    raise KeyError("no row %r" % key)


# The short table of the README and of the performance page: numkern's
# portable build against what users would otherwise call, at three sizes.
# (kernel shown, group, variant, shown as)
SUMMARY_ROWS = [
    ("solve_tridiagonal", "solve", "dgtsv_copies_refLAPACK",
     "LAPACK dgtsv (reference), with the copies a caller needs"),
    ("", "solve", "dgtsv_copies_OpenBLAS", "LAPACK dgtsv (OpenBLAS), with the copies a caller needs"),
    ("", "solve", "gsl", "GSL gsl_linalg_solve_tridiag"),
    ("", "solve", "floor_chains", "its dependency-chain floor"),
    ("calculate_g", "g", "eigen_portable", "Eigen, same flags"),
    ("", "g", "floor_2wide", "its loads-and-stores floor"),
    ("delay_line", "delay_consecutive", "plain_loop", "a plain C++ loop, same flags"),
    ("", "delay_consecutive", "floor_loads", "its loads-only floor"),
]
SUMMARY_SIZES = ["128", "1024", "65536"]


def summary(report):
    """Rows (header first) of numkern's time over the other's, portable build."""
    rows = [["kernel", "against", "n = 128", "n = 1,024", "n = 65,536"]]
    for kernel, group, variant, shown in SUMMARY_ROWS:
        table = report.table(NAMES[group], after="numkern_portable relative")
        rows.append(["`%s`" % kernel if kernel else "", shown] +
                    [lookup(table, variant, n) if n in table[0] else "" for n in SUMMARY_SIZES])
    return rows
