"""Named sections of bench/REPORT.md that benchmark scripts other than
report.py write and keep up to date.

A section sits between the lines ``<!-- begin NAME -->`` and
``<!-- end NAME -->``. ``replace_section`` rewrites one section in place (or
appends it), ``sections`` lists them so report.py can carry them over when
it rewrites the rest of the file.
"""
import re
from pathlib import Path

REPORT = Path(__file__).resolve().parent / "REPORT.md"
_SECTION = re.compile(r"<!-- begin (?P<name>[\w.-]+) -->\n.*?<!-- end (?P=name) -->\n?", re.S)


def _block(name, text):
    return "<!-- begin %s -->\n%s\n<!-- end %s -->\n" % (name, text.strip("\n"), name)


def sections(path=REPORT):
    """The named sections of the report, in order, as (name, whole block)."""
    path = Path(path)
    if not path.exists():
        return []
    return [(m.group("name"), m.group(0)) for m in _SECTION.finditer(path.read_text())]


def replace_section(name, text, path=REPORT):
    """Put ``text`` into the section ``name`` of the report."""
    path = Path(path)
    old = path.read_text() if path.exists() else "# numkern benchmark report\n"
    new_block = _block(name, text)
    for match in _SECTION.finditer(old):
        if match.group("name") == name:
            path.write_text(old[:match.start()] + new_block + old[match.end():])
            return
    path.write_text(old.rstrip("\n") + "\n\n" + new_block)
