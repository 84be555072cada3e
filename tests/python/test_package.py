"""The package as its users meet it: names, signatures, docstrings, stubs,
its layout as tools that walk it see it, and the README's Python examples,
run as written."""
import ast
import doctest
import importlib
import importlib.util
import inspect
import pkgutil
import re
from pathlib import Path

import pytest

import numkern

ROOT = Path(__file__).resolve().parents[2]
# The package's functions, and among them the kernels' calls: the default
# library's methods.
FUNCTIONS = [n for n in numkern.__all__
             if callable(getattr(numkern, n)) and not isinstance(getattr(numkern, n), type)]
KERNELS = [n for n in FUNCTIONS
           if getattr(getattr(numkern, n), "__self__", None) is numkern.default_library()]


def test_the_kernels_are_the_librarys_methods():
    lib = numkern.default_library()
    methods = {n for n in dir(numkern.Library) if not n.startswith("_") and callable(getattr(lib, n))}
    assert set(KERNELS) == methods, KERNELS


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_docstring_and_examples(name):
    fn = getattr(numkern, name)
    params = inspect.signature(fn).parameters
    assert "self" not in params
    if name in KERNELS:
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


def dask_functions():
    try:
        import numkern.dask as nkd
    except ImportError:
        return []
    return nkd.__all__


@pytest.mark.parametrize("name", dask_functions())
def test_dask_docstring_sections_and_examples(name):
    nkd = pytest.importorskip("numkern.dask")
    fn = getattr(nkd, name)
    for section in ("Parameters\n", "Returns\n", "Raises\n", "Examples\n"):
        assert section in fn.__doc__, (name, section)
    documented = {n for names in re.findall(r"^    ([\w, ]+?) : ", fn.__doc__, re.M)
                  for n in names.split(", ")}
    assert set(inspect.signature(fn).parameters) <= documented, documented
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for test in doctest.DocTestFinder().find(fn, name, globs={}):
        assert test.examples, name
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
    # Re-exports: `from .module import name as name`.
    names |= {a.asname for node in stub.body if isinstance(node, ast.ImportFrom)
              for a in node.names if a.asname == a.name}
    assert set(numkern.__all__) <= names
    assert (Path(numkern.__file__).parent / "py.typed").exists()


def test_every_module_walkers_find_imports():
    # pkgutil (and pydoc, stubtest) takes every .so in a package folder for
    # an extension module: the library must not sit there.
    names = [m.name for m in pkgutil.walk_packages(numkern.__path__, "numkern.")]
    assert "numkern._numkern" in names and "numkern.dask" in names, names
    have_dask = importlib.util.find_spec("dask") is not None
    for name in names:
        if name != "numkern.dask" or have_dask:
            importlib.import_module(name)
    assert not any("libnumkern" in name for name in names), names


def test_default_library_is_the_packages_own_copy():
    path = Path(numkern.default_library().path)
    assert path == Path(numkern.__file__).resolve().parent / "_lib" / "libnumkern.so"
    assert not (path.parent / "__init__.py").exists()
    assert numkern.load().path == str(path)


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
