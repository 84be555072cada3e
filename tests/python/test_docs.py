"""The pages under docs/ and the README as a reader meets them: every Python
block runs as written, every C and C++ block compiles against the headers,
and the README's performance table is the one the benchmark report gives."""
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
PAGES = sorted(DOCS.glob("*.rst"))
_RST_BLOCK = re.compile(r"^\.\. code-block:: (\w+)\n\n((?:(?:   .*)?\n)+)", re.M)
_MD_BLOCK = re.compile(r"^```(\w+)\n(.*?)^```", re.M | re.S)


def blocks(path):
    """(language, code) of every code block of a page, in order."""
    text = path.read_text()
    if path.suffix == ".md":
        return [(lang, code) for lang, code in _MD_BLOCK.findall(text)]
    return [(lang, textwrap.dedent(code)) for lang, code in _RST_BLOCK.findall(text)]


def test_the_pages_have_code_blocks_to_run():
    # A page whose blocks the pattern no longer finds would pass below unseen.
    found = {p.name: [lang for lang, _ in blocks(p)] for p in PAGES}
    assert "python" in found["python.rst"] and "cpp" in found["cpp.rst"]
    assert "c" in found["c_api.rst"] and "python" in found["dask.rst"]


@pytest.mark.parametrize("page", [p for p in PAGES if any(l == "python" for l, _ in blocks(p))],
                         ids=lambda p: p.name)
def test_python_blocks_run_as_written(page, tmp_path, monkeypatch):
    code = [c for lang, c in blocks(page) if lang == "python"]
    if any(re.search(r"^import dask|^from distributed", c, re.M) for c in code):
        pytest.importorskip("dask.array")
    if any(re.search(r"^from threadpoolctl", c, re.M) for c in code):
        pytest.importorskip("threadpoolctl")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__docs__"}
    for block in code:  # in order, as a reader would run them
        exec(compile(block, str(page), "exec"), namespace)


COMPILERS = {"c": (os.environ.get("CC", "cc"), ["-std=c11"]),
             "cpp": (os.environ.get("CXX", "c++"), ["-std=c++20"])}


def compiled_blocks():
    cases = []
    for page in PAGES + [ROOT / "README.md"]:
        for k, (lang, code) in enumerate(b for b in blocks(page) if b[0] in COMPILERS):
            cases.append(pytest.param(lang, code, id="%s-%s-%d" % (page.name, lang, k)))
    return cases


@pytest.mark.parametrize("lang, code", compiled_blocks())
def test_c_and_cpp_blocks_compile(lang, code, tmp_path):
    compiler, flags = COMPILERS[lang]
    if shutil.which(compiler) is None:
        pytest.skip("no %s" % compiler)
    # The installed headers: the library's and the checked layers' in
    # include/, numkern::batch's in batch/.
    folders = [ROOT / "include", ROOT / "batch"]
    for header in re.findall(r"#include <(numkern[\w.]*)>", code):
        if not any((folder / header).exists() for folder in folders):
            pytest.skip("%s is not in this tree" % header)
    source = tmp_path / ("block." + lang)
    source.write_text(code)
    includes = [arg for folder in folders for arg in ("-I", str(folder))]
    run = subprocess.run([compiler, *flags, "-fsyntax-only", "-Wall", "-Werror",
                          "-Wno-unused-variable", *includes, str(source)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


def test_readme_performance_table_is_the_reports():
    sys.path.insert(0, str(DOCS))
    try:
        import readme_table
    finally:
        sys.path.remove(str(DOCS))
    text = (ROOT / "README.md").read_text()
    assert readme_table.rewrite(text) == text, \
        "the README's table differs from bench/REPORT.md: run /usr/bin/python3 docs/readme_table.py"
