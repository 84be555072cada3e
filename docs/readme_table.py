#!/usr/bin/env python3
"""Writes the README's short performance table from bench/REPORT.md.

    /usr/bin/python3 docs/readme_table.py

The table sits between ``<!-- begin performance -->`` and
``<!-- end performance -->`` in README.md; the tests check that it is the
one the report gives.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import render  # noqa: E402

README = ROOT / "README.md"
_BLOCK = re.compile(r"(<!-- begin performance -->\n).*?(<!-- end performance -->)", re.S)


def table():
    return "\n".join(render.markdown(render.summary(render.read()), "ll" + "r" * 3))


def rewrite(text):
    if not _BLOCK.search(text):
        raise ValueError("README.md has no <!-- begin performance --> block")
    return _BLOCK.sub(lambda m: m.group(1) + table() + "\n" + m.group(2), text)


def main():
    README.write_text(rewrite(README.read_text()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
