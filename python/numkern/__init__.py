"""numkern: exact double-precision kernels, called through ctypes.

The functions below check every argument once (dtype, shape, length, the
32-bit limits of the C interface, and for ``delay_line`` every element it
will read), raise a clear error that names the argument, and then call the
C kernel. The ``prepare_*`` functions check once and return a callable for
hot loops that refill their arrays in place.

    import numpy as np, numkern
    x = numkern.solve_tridiagonal(lower, diag, upper, rhs)

By default the library is ``libnumkern.so`` in this package's folder;
``numkern.load(path)`` loads another one and returns a :class:`Library`
with the same functions.
"""
from ._library import Library, LibraryNotFoundError, default_library, load

__all__ = [
    "Library", "LibraryNotFoundError", "load", "default_library",
    "solve_tridiagonal", "delay_line", "calculate_g",
    "prepare_solve", "prepare_delay_line", "prepare_g",
]


def solve_tridiagonal(lower, diag, upper, rhs, out=None):
    """Solve T x = rhs for the tridiagonal T; see :meth:`Library.solve_tridiagonal`."""
    return default_library().solve_tridiagonal(lower, diag, upper, rhs, out)


def delay_line(buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out=None, stride=None):
    """Read n delay lines at fractional positions; see :meth:`Library.delay_line`."""
    return default_library().delay_line(buffer, pos_m1, pos_0, pos_p1, pos_p2, frac,
                                        out, stride)


def calculate_g(a, b, c, d, e, f, h, s, out=None):
    """Compute the g vector; see :meth:`Library.calculate_g`."""
    return default_library().calculate_g(a, b, c, d, e, f, h, s, out)


def prepare_solve(lower, diag, upper, rhs, out):
    """Check once, return ``run()`` that solves into ``out``; see :meth:`Library.prepare_solve`."""
    return default_library().prepare_solve(lower, diag, upper, rhs, out)


def prepare_delay_line(buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out, stride=None):
    """Check once, return ``run()``; see :meth:`Library.prepare_delay_line`."""
    return default_library().prepare_delay_line(buffer, pos_m1, pos_0, pos_p1, pos_p2,
                                                frac, out, stride)


def prepare_g(a, b, c, d, e, f, h, out):
    """Check once, return ``run(s)``; see :meth:`Library.prepare_g`."""
    return default_library().prepare_g(a, b, c, d, e, f, h, out)
