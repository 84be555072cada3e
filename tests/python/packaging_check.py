#!/usr/bin/env python3
"""Installs the package the two ways Python users do, and uses it.

From a copy of the source tree (so that nothing is written into the
checkout): ``pip install --no-build-isolation --no-index .`` into a fresh
venv, and ``python -m build --wheel --no-isolation`` then ``pip install`` of
the wheel into another. Each venv sees the system's site packages (numpy),
and each installed package must import from outside the source tree, report
its version through importlib.metadata, and solve a system with the bits of
the build-tree package. An editable install (``pip install -e``) must fail
with a message that says why, and leave the copy's files as they were.

    packaging_check.py WORK_DIR
"""
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SKIP = {".git", "build", "dist", "__pycache__"}

USE = textwrap.dedent("""
    import importlib.metadata, sys
    import numpy as np
    import numkern
    assert importlib.metadata.version("numkern") == numkern.__version__, numkern.__version__
    assert numkern.__file__.startswith(sys.prefix), (numkern.__file__, sys.prefix)
    assert numkern.default_library().path.startswith(sys.prefix)
    assert numkern.default_library().path.endswith("/numkern/_lib/libnumkern.so")
    x = numkern.solve_tridiagonal([0, 1, 1, 1], [4, 4, 4, 4], [1, 1, 1, 0], [5, 6, 6, 5])
    assert x.tolist() == [1.0, 1.0, 1.0, 1.0], x
    print("ok", numkern.__version__, numkern.__file__)
""")


def run(*command, cwd=None):
    print("+", " ".join(str(c) for c in command), flush=True)
    subprocess.run([str(c) for c in command], cwd=cwd, check=True)


def copy_tree(to):
    def ignore(folder, names):
        return [n for n in names if n in SKIP or n.endswith(".egg-info")]
    shutil.copytree(ROOT, to, ignore=ignore, symlinks=True)


def files_of(tree):
    """Every file under ``tree`` but the build's own folders, with its contents."""
    found = {}
    for path in sorted(tree.rglob("*")):
        parts = path.relative_to(tree).parts
        if path.is_file() and not any(p in SKIP or p.endswith(".egg-info") for p in parts):
            found[path.relative_to(tree)] = path.read_bytes()
    return found


def venv(where):
    run(sys.executable, "-m", "venv", "--system-site-packages", where)
    return Path(where) / "bin" / "python"


def main():
    work = Path(sys.argv[1]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    source = work / "source"
    copy_tree(source)
    env_quiet = ["--quiet", "--no-index", "--disable-pip-version-check"]

    python = venv(work / "venv-pip")
    run(python, "-m", "pip", "install", *env_quiet, "--no-build-isolation", source)
    run(python, "-c", USE, cwd=work)

    python = venv(work / "venv-editable")
    before = files_of(source)
    editable = subprocess.run([str(python), "-m", "pip", "install", *env_quiet,
                               "--no-build-isolation", "-e", str(source)],
                              capture_output=True, text=True)
    said = editable.stdout + editable.stderr
    assert editable.returncode != 0, said
    assert "numkern does not support editable installs" in said, said
    assert files_of(source) == before, set(files_of(source)) ^ set(before)
    print("editable install refused:", said.count("\n"), "lines of output")

    dist = work / "dist"
    # build counts Debian's cmake, which is no Python distribution, missing.
    run(sys.executable, "-m", "build", "--wheel", "--no-isolation", "--skip-dependency-check",
        "--outdir", dist, source)
    wheels = sorted(dist.glob("numkern-*.whl"))
    assert len(wheels) == 1, wheels
    assert "none-any" not in wheels[0].name, "the wheel must be platform-specific: " + wheels[0].name
    python = venv(work / "venv-wheel")
    run(python, "-m", "pip", "install", *env_quiet, wheels[0])
    run(python, "-c", USE, cwd=work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
