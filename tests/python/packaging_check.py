#!/usr/bin/env python3
"""Installs the package the two ways Python users do, and uses it.

From a copy of the source tree (so that nothing is written into the
checkout): ``pip install --no-build-isolation --no-index .`` into a fresh
venv, and ``python -m build --wheel --no-isolation`` then ``pip install`` of
the wheel into another. Each venv sees the system's site packages (numpy),
and each installed package must import from outside the source tree, report
its version through importlib.metadata, and solve a system with the bits of
the build-tree package.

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

    dist = work / "dist"
    run(sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", dist, source)
    wheels = sorted(dist.glob("numkern-*.whl"))
    assert len(wheels) == 1, wheels
    assert "none-any" not in wheels[0].name, "the wheel must be platform-specific: " + wheels[0].name
    python = venv(work / "venv-wheel")
    run(python, "-m", "pip", "install", *env_quiet, wheels[0])
    run(python, "-c", USE, cwd=work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
