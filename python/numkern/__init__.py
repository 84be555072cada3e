"""numkern: exact double-precision kernels for time-stepped simulations.

Three functions, each checking every argument once (dtype, shape, length,
the 32-bit limits of the C interface, aliasing and, for ``delay_line``,
every element it will read) and raising a clear error that names the
argument before the kernel runs:

- :func:`solve_tridiagonal` solves one tridiagonal system, or a stack of
  independent systems, by elimination without pivoting;
- :func:`delay_line` reads n delay lines at fractional positions by
  four-point third-order Lagrange interpolation;
- :func:`calculate_g` computes the g vector element by element.

The ``prepare_*`` functions check once and return a callable for hot loops
that refill their arrays in place. The ``workers`` keyword splits one call
over several threads with the same bits; :func:`set_workers` sets its
default for a block of code.

    >>> import numpy as np, numkern
    >>> x = numkern.solve_tridiagonal([0, 1, 1, 1], [4, 4, 4, 4], [1, 1, 1, 0], [5, 6, 6, 5])
    >>> x.tolist()
    [1.0, 1.0, 1.0, 1.0]

The kernels come from the ``libnumkern.so`` in this package's folder;
``numkern.load(path)`` gives the same functions over another copy.
"""
import contextlib
import os
from pathlib import Path

from ._numkern import Library, LibraryNotFoundError, PreparedCall, workers_var as _workers_var
from ._numkern import _resolve_workers
from ._version import __version__

__all__ = [
    "__version__", "Library", "LibraryNotFoundError", "PreparedCall", "load", "default_library",
    "solve_tridiagonal", "delay_line", "calculate_g",
    "prepare_solve", "prepare_delay_line", "prepare_g",
    "set_workers", "get_workers",
]

LIBRARY_NAME = "libnumkern.so"
PACKAGE_DIR = Path(__file__).resolve().parent

# Loaded on its first call, so that importing numkern loads nothing.
_default = Library(PACKAGE_DIR / LIBRARY_NAME, lazy=True)

solve_tridiagonal = _default.solve_tridiagonal
delay_line = _default.delay_line
calculate_g = _default.calculate_g
prepare_solve = _default.prepare_solve
prepare_delay_line = _default.prepare_delay_line
prepare_g = _default.prepare_g


def load(path=None):
    """Load a ``libnumkern.so`` and return its three kernels as a :class:`Library`.

    Parameters
    ----------
    path : str or os.PathLike, optional
        The library file. A relative path is taken from the current folder
        (never searched for by the dynamic loader). Default: the library in
        this package's folder.

    Returns
    -------
    Library
        An object with the functions of this module, calling that file.

    Raises
    ------
    LibraryNotFoundError
        No file at ``path``, or one that does not load or does not export
        the three functions.

    Examples
    --------
    >>> import numkern
    >>> lib = numkern.load(numkern.default_library().path)
    >>> lib.calculate_g([1.0], [0.0], [0.0], [0.0], [0.0], [0.0], [0.0], 3.0).tolist()
    [3.0]
    """
    if path is None:
        path = PACKAGE_DIR / LIBRARY_NAME
    return Library(os.path.abspath(os.fspath(path)))


def default_library():
    """The :class:`Library` behind this module's functions (this package's own file)."""
    return _default


def get_workers():
    """The number of workers a call uses when it is given none (1 unless :func:`set_workers`)."""
    value = _workers_var.get(None)
    return 1 if value is None else value


@contextlib.contextmanager
def set_workers(workers):
    """Within the block, calls given no ``workers`` use this many threads.

    As ``scipy.fft.set_workers``: a negative value counts back from
    the number of CPUs online (-1 uses every CPU). Results are bit for bit the
    same whatever the number of workers.

    Parameters
    ----------
    workers : int
        Threads per call, at least 1, or negative.

    Examples
    --------
    >>> import numpy as np, numkern
    >>> a = np.ones(100_000)
    >>> with numkern.set_workers(4):
    ...     g = numkern.calculate_g(a, a, a, a, a, a, a, 2.0)
    >>> float(g[0]), float(g[1])
    (2.0, 3.0)
    """
    # Checked by the calls' own check, before the block runs.
    _resolve_workers(workers)
    token = _workers_var.set(workers)
    try:
        yield
    finally:
        _workers_var.reset(token)
