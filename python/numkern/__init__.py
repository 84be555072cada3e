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

:func:`factor_tridiagonal` factors a matrix once for many solves with the
same bits (:class:`TridiagonalFactor`). The ``prepare_*`` functions check once and return a callable for hot loops
that refill their arrays in place. The ``workers`` keyword splits one call
over several threads with the same bits; :func:`set_workers` sets its
default for a block of code.

    >>> import numpy as np, numkern
    >>> x = numkern.solve_tridiagonal([0, 1, 1, 1], [4, 4, 4, 4], [1, 1, 1, 0], [5, 6, 6, 5])
    >>> x.tolist()
    [1.0, 1.0, 1.0, 1.0]

Arguments follow one rule: each is checked when it is given, and refused
with an error that starts with its name. ``workers`` and ``axis`` are
integers (numpy's included, a bool not, nor None for ``axis``), the same for
:func:`set_workers`, the factor and :mod:`numkern.dask` as for a call. A
scalar must convert exactly to a double: a long double beyond its range, a
timedelta64 or datetime64, a complex or a bool is refused. An exception
that an argument's own ``__array__``, ``__index__``, ``__float__`` or
``__bool__`` raises passes through unchanged, but for TypeError and
ValueError, which become the argument's error (chained to the original).
Array arguments may be any array-like: a subclass of ndarray is read as
its elements, as numpy's functions read it (a new result is a plain
ndarray; ``numpy.matrix`` is a 2-D stack), and a masked array is refused
with TypeError, since the kernels would ignore its mask. A failing system
of a stack is named by its index, as numpy prints one (``system (1, 2)``);
the exception's ``system`` attribute holds it as a tuple.

The kernels come from the ``libnumkern.so`` in this package's ``_lib``
folder, or, in a build for a distribution that packages the library on its
own, from the system's ``libnumkern.so.0``; ``numkern.load(path)`` gives the
same functions over another copy.

Given a Dask array in any argument, a function returns the lazy result of
its twin in :mod:`numkern.dask` instead of computing the array on the
spot; the ``prepare_*`` functions refuse Dask arrays.

The functions pickle by reference, as numpy's do: another process (a
``multiprocessing`` pool, a Dask worker) unpickles them to its own numkern.
A :class:`Library` from another file pickles by its absolute path, which
must hold the library on the receiving side too. A :class:`PreparedCall`
does not pickle: it runs on the caller's own arrays.
"""
import contextlib
import os
from pathlib import Path

from . import _config
from ._numkern import Library, LibraryNotFoundError, PreparedCall, workers_var as _workers_var
from ._numkern import _resolve_workers
from ._factor import TridiagonalFactor, factor_tridiagonal
from ._version import __version__

__all__ = [
    "__version__", "Library", "LibraryNotFoundError", "PreparedCall", "load", "default_library",
    "solve_tridiagonal", "delay_line", "calculate_g",
    "prepare_solve", "prepare_delay_line", "prepare_g",
    "set_workers", "get_workers",
    "factor_tridiagonal", "TridiagonalFactor",
]

LIBRARY_NAME = "libnumkern.so"
PACKAGE_DIR = Path(__file__).resolve().parent
# Not a package: the library file there is no module to walkers of the package.
LIBRARY_DIR = PACKAGE_DIR / "_lib"


def _system_library(soname):
    """The absolute path of the file the dynamic loader loads for ``soname``.

    Library loads absolute paths only, so that the file it checks is the
    file it loads; the loader's own search (LD_LIBRARY_PATH, its cache, the
    system folders) is used once here, to find that file.
    """
    import ctypes

    class LinkMap(ctypes.Structure):
        # The leading fields of the C library's struct link_map.
        _fields_ = [("l_addr", ctypes.c_void_p), ("l_name", ctypes.c_char_p)]

    rtld_di_linkmap = 2
    try:
        handle = ctypes.CDLL(soname, mode=os.RTLD_NOW | os.RTLD_LOCAL)
        dlinfo = ctypes.CDLL(None).dlinfo
    except (OSError, AttributeError) as exc:
        raise LibraryNotFoundError(
            "numkern: this build uses the system's %s, which the dynamic loader does not "
            "find (%s)" % (soname, exc)) from None
    dlinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    dlinfo.restype = ctypes.c_int
    link_map = ctypes.POINTER(LinkMap)()
    if dlinfo(handle._handle, rtld_di_linkmap, ctypes.byref(link_map)) != 0 \
            or not link_map or not link_map.contents.l_name:
        raise LibraryNotFoundError("numkern: the dynamic loader loaded %s but does not say "
                                   "from which file" % soname)
    return os.path.abspath(os.fsdecode(link_map.contents.l_name))


if _config.SYSTEM_LIBRARY is None:
    _DEFAULT_PATH = str(LIBRARY_DIR / LIBRARY_NAME)
    # Loaded on its first call, so that importing numkern loads nothing.
    _default = Library(_DEFAULT_PATH, lazy=True)
else:
    # Finding the system's file means loading it: that happens at import.
    _DEFAULT_PATH = _system_library(_config.SYSTEM_LIBRARY)
    _default = Library(_DEFAULT_PATH)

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
        (never searched for by the dynamic loader). Default: the file
        behind this module's functions.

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
        path = _DEFAULT_PATH
    return Library(os.path.abspath(os.fspath(path)))


def default_library():
    """The :class:`Library` behind this module's functions (the package's file or the system's).

    >>> import numkern
    >>> numkern.default_library().calculate_g == numkern.calculate_g
    True
    """
    return _default


# ----------------------------------------------------------------- pickling
# The module's functions are the default library's bound methods; a bound
# method pickles as its library and its name, so they all follow from how a
# Library pickles. The default library unpickles as the receiving
# process's own default (its package's file, wherever that is installed),
# never as a load of the sender's path.

def _reduce_library(lib, path, loaded):
    """Library.__reduce__: the default by reference, any other by its absolute path."""
    if lib is _default:
        return default_library, ()
    return _library_from_sender, (os.path.abspath(os.fspath(path)), not loaded)


def _library_from_sender(path, lazy):
    """The Library of the file another process pickled, which must exist here too."""
    if not os.path.isfile(path):
        raise LibraryNotFoundError(
            "numkern: the library file %s that the pickling process used does not exist "
            "here; install it at the same path, or pickle numkern's own functions, which "
            "unpickle to this process's numkern" % path)
    return Library(path, lazy=lazy)


def get_workers():
    """The number of workers a call uses when it is given none (1 unless :func:`set_workers`).

    >>> import numkern
    >>> with numkern.set_workers(3):
    ...     numkern.get_workers()
    3
    """
    value = _workers_var.get(None)
    return 1 if value is None else value


@contextlib.contextmanager
def set_workers(workers):
    """Within the block, calls given no ``workers`` use this many threads.

    As ``scipy.fft.set_workers``: a negative value counts back from
    the CPUs this process may run on (-1 uses every one of them). Results are
    bit for bit the same whatever the number of workers. No more threads run
    than the CPUs the process may run on.

    This is numkern's equivalent of ``threadpoolctl.threadpool_limits``,
    which does not reach numkern's threads: the threadpoolctl of Debian 12
    (3.1) has no public way to register a library's pool. Cap both with
    ``with threadpool_limits(1), numkern.set_workers(1):``.

    ``workers`` is checked here, by the rule of the calls' own ``workers``:
    what a call accepts is accepted here (any integer, numpy's included,
    but not a bool), and a value a call would refuse is refused now, not
    at a later call. The count is resolved now too: a negative value is
    counted back from the CPUs the process may run on when the block starts, and
    :func:`get_workers` returns the resolved count.

    Parameters
    ----------
    workers : int
        Threads per call, at least 1, or negative.

    Raises
    ------
    TypeError
        ``workers`` is not an integer.
    ValueError
        ``workers`` is 0, counts back past the first CPU, or does not fit
        in 64 bits.

    Examples
    --------
    >>> import numpy as np, numkern
    >>> a = np.ones(100_000)
    >>> with numkern.set_workers(4):
    ...     g = numkern.calculate_g(a, a, a, a, a, a, a, 2.0)
    >>> float(g[0]), float(g[1])
    (2.0, 3.0)
    """
    # Checked by the calls' own check, before the block runs; the block
    # holds the count it resolved to.
    token = _workers_var.set(_resolve_workers(workers))
    try:
        yield
    finally:
        _workers_var.reset(token)
