"""The package as its users meet it: names, signatures, docstrings, stubs and
the README's Python examples, run as written."""
import ast
import doctest
import inspect
import re
from pathlib import Path

import pytest

import numkern

ROOT = Path(__file__).resolve().parents[2]
FUNCTIONS = ["solve_tridiagonal", "delay_line", "calculate_g", "prepare_solve",
             "prepare_delay_line", "prepare_g"]


@pytest.mark.parametrize("name", FUNCTIONS + ["load", "set_workers"])
def test_signature_docstring_and_examples(name):
    fn = getattr(numkern, name)
    params = inspect.signature(fn).parameters
    assert "self" not in params
    if name in FUNCTIONS:
        assert "workers" in params and params["workers"].kind is inspect.Parameter.KEYWORD_ONLY
        for section in ("Parameters\n", "Returns\n", "Raises\n", "Examples\n"):
            assert section in fn.__doc__, (name, section)
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    tests = finder.find(fn, name, globs={})
    assert tests and tests[0].examples, name
    for test in tests:
        runner.run(test)
    assert runner.failures == 0


def test_module_docstring_examples_and_version():
    results = doctest.testmod(numkern, optionflags=doctest.ELLIPSIS)
    assert results.failed == 0
    assert re.fullmatch(r"\d+\.\d+\.\d+", numkern.__version__)


def test_stub_names_what_the_package_exports():
    stub = ast.parse((Path(numkern.__file__).parent / "__init__.pyi").read_text())
    names = {node.name for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    names |= {t.id for node in stub.body if isinstance(node, ast.AnnAssign)
              for t in [node.target]}
    assert set(numkern.__all__) <= names
    assert (Path(numkern.__file__).parent / "py.typed").exists()


def readme_python_blocks():
    text = (ROOT / "README.md").read_text()
    return re.findall(r"```python\n(.*?)```", text, re.S)


def test_readme_python_examples_run_as_written(tmp_path, monkeypatch):
    blocks = readme_python_blocks()
    assert blocks
    monkeypatch.chdir(tmp_path)
    namespace = {}
    for block in blocks:  # in order, as a reader would run them
        exec(compile(block, "README.md", "exec"), namespace)
