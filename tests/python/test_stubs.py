"""The stub file says what the runtime does: every public function and
method of __init__.pyi has the runtime's parameter names, in its order."""
import ast
import inspect
from pathlib import Path

import pytest

import numkern

STUB = Path(numkern.__file__).parent / "__init__.pyi"


def stub_functions():
    """(qualified name, ast.FunctionDef) of every public function and method."""
    found = []
    for node in ast.parse(STUB.read_text()).body:
        members = [(node.name, node)] if isinstance(node, ast.FunctionDef) else []
        if isinstance(node, ast.ClassDef):
            members = [("%s.%s" % (node.name, m.name), m) for m in node.body
                       if isinstance(m, ast.FunctionDef)]
        for name, fn in members:
            is_property = any(isinstance(d, ast.Name) and d.id == "property"
                              for d in fn.decorator_list)
            public = not fn.name.startswith("_") or fn.name in ("__init__", "__call__")
            if public and not is_property:
                found.append((name, fn))
    return found


STUB_FUNCTIONS = dict(stub_functions())


def stub_parameters(fn):
    a = fn.args
    names = [p.arg for p in a.posonlyargs + a.args]
    names += ["*" + a.vararg.arg] if a.vararg else []
    names += [p.arg for p in a.kwonlyargs]
    names += ["**" + a.kwarg.arg] if a.kwarg else []
    return names


def runtime_parameters(name):
    owner, _, member = name.rpartition(".")
    if member == "__init__":
        # A type's signature is its constructor's, without self.
        return ["self"] + runtime_parameters(owner)
    target = getattr(getattr(numkern, owner), member) if owner else getattr(numkern, member)
    prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [prefix.get(p.kind, "") + p.name
            for p in inspect.signature(target).parameters.values()]


def test_the_stub_covers_the_package():
    assert {"Library.solve_tridiagonal", "Library.__init__", "PreparedCall.__call__",
            "solve_tridiagonal", "prepare_g", "set_workers"} <= set(STUB_FUNCTIONS)


@pytest.mark.parametrize("name", sorted(STUB_FUNCTIONS))
def test_stub_signature_is_the_runtime_signature(name):
    assert runtime_parameters(name) == stub_parameters(STUB_FUNCTIONS[name])
