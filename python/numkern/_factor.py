"""A tridiagonal matrix factored once and solved against many right-hand sides.

The elimination's reciprocal pivots ``m`` and eliminated super-diagonal
``w`` depend on the matrix alone; :func:`factor_tridiagonal` computes them
once, exactly as :func:`numkern.solve_tridiagonal` does, and each
:meth:`TridiagonalFactor.solve` is then one multiply-subtract-multiply chain
down and one multiply-subtract chain up per system, with no division, giving
the bits of ``solve_tridiagonal`` on the same diagonals.

The compiled steps (``_numkern._factor``, ``_numkern._solve_stack``) take
their arguments as ``solve_tridiagonal`` takes its own, and do the
arithmetic, the finite checks and the splitting over workers; a solve hands
them views of the factor with their systems along rhs's axis.
"""
import numpy as np

from . import _numkern

__all__ = ["factor_tridiagonal", "TridiagonalFactor"]


def factor_tridiagonal(lower, diag, upper, *, axis=-1, check_finite=True):
    """Factor the tridiagonal systems T once, for many :meth:`TridiagonalFactor.solve` calls.

    Row i of a system reads ``lower[i] * x[i-1] + diag[i] * x[i] +
    upper[i] * x[i+1]``. The factor holds each row's reciprocal pivot and
    eliminated super-diagonal, computed exactly as
    :func:`solve_tridiagonal` computes them; every solve then gives exactly
    the bits of ``solve_tridiagonal(lower, diag, upper, rhs)``.

    Parameters
    ----------
    lower, diag, upper, axis
        As in :func:`solve_tridiagonal`: stacks of systems along ``axis``
        that broadcast against each other, converted to float64 if needed.
    check_finite : bool, default True
        Refuse non-finite diagonals, and a factor that is not finite (a
        zero pivot, or values that overflow).

    Returns
    -------
    TridiagonalFactor
        The factor, of ``shape`` the broadcast stack and n.

    Raises
    ------
    TypeError, ValueError
        As :func:`solve_tridiagonal` raises them for its diagonals.
    numpy.linalg.LinAlgError
        (``check_finite``) A zero pivot, or a factor that overflows; the
        message names the system and the row.

    Examples
    --------
    >>> import numpy as np, numkern
    >>> f = numkern.factor_tridiagonal(np.full(4, -1.0), np.full(4, 4.0), np.full(4, -1.0))
    >>> f.shape
    (4,)
    >>> rhs = np.ones((3, 4))
    >>> bool((f.solve(rhs) == numkern.solve_tridiagonal(-np.ones(4), np.full(4, 4.0),
    ...                                                   -np.ones(4), rhs)).all())
    True
    """
    shape, lower, m, w = _numkern._factor(lower, diag, upper, axis, check_finite)
    return TridiagonalFactor._make(shape, lower, m, w)


def _rebuild(shape, lower, m, w):
    return TridiagonalFactor._make(tuple(shape), lower, m, w)


class TridiagonalFactor:
    """A stack of tridiagonal systems factored by :func:`factor_tridiagonal`.

    Immutable; solves may run on several threads at once. Pickles with its
    arrays.

    Attributes
    ----------
    shape : tuple of int
        The stack's shape and, last, the systems' length n.
    """

    __slots__ = ("_shape", "_lower", "_m", "_w")

    def __init__(self, *args, **kwargs):
        raise TypeError("TridiagonalFactor: made by numkern.factor_tridiagonal")

    @classmethod
    def _make(cls, shape, lower, m, w):
        self = object.__new__(cls)
        for a in (lower, m, w):
            a.flags.writeable = False
        self._shape, self._lower, self._m, self._w = shape, lower, m, w
        return self

    @property
    def shape(self):
        return self._shape

    def __repr__(self):
        return "TridiagonalFactor(shape=%r)" % (self._shape,)

    def __reduce__(self):
        return _rebuild, (self._shape, self._lower, self._m, self._w)

    def solve(self, rhs, *, out=None, axis=-1, workers=None, check_finite=True):
        """Solve T x = rhs with the factor: the bits of :func:`solve_tridiagonal`.

        Parameters
        ----------
        rhs, out, axis, workers, check_finite
            As in :func:`solve_tridiagonal`: ``rhs``'s stack broadcasts
            against the factor's, and ``axis`` is that of ``rhs`` and ``out``.

        Returns
        -------
        x : ndarray
            The solutions (``out`` when given).

        Raises
        ------
        TypeError, ValueError
            As :func:`solve_tridiagonal` raises them for ``rhs``, ``out``
            and ``workers``; a length that is not the factor's.
        numpy.linalg.LinAlgError
            (``check_finite``) A solution that is not finite; the message
            names the system and the row.

        Examples
        --------
        >>> import numpy as np, numkern
        >>> f = numkern.factor_tridiagonal([0, 1, 1, 1], [4, 4, 4, 4], [1, 1, 1, 0])
        >>> f.solve([5, 6, 6, 5]).tolist()
        [1.0, 1.0, 1.0, 1.0]
        >>> u = np.array([[5.0, 6, 6, 5], [10, 12, 12, 10]])
        >>> _ = f.solve(u, out=u)                     # in place
        >>> u.tolist()
        [[1.0, 1.0, 1.0, 1.0], [2.0, 2.0, 2.0, 2.0]]
        """
        axis = _numkern._resolve_axis(axis)
        given = _numkern._as_array("rhs", rhs)
        # The factor's systems moved to rhs's axis, counted from the end so
        # that it names the same axis in arrays of fewer dimensions.
        ax = -1 if given.ndim == 1 else axis - given.ndim if 0 <= axis < given.ndim else axis
        views = [self._view(a, ax) for a in (self._lower, self._m, self._w)]
        return _numkern._solve_stack(*views, given, out, ax, workers, check_finite)

    def _view(self, a, axis):
        """One of the factor's arrays with its systems along axis (< 0), or 1-D when shared."""
        n = self._shape[-1]
        f = a.reshape(n) if a.shape[0] == 1 else a.reshape(self._shape)
        if f.ndim == 1 or axis == -1 or axis >= 0:   # axis >= 0: out of range, refused later
            return f
        if f.ndim < -axis:
            f = f.reshape((1,) * (-axis - f.ndim) + f.shape)
        return np.moveaxis(f, -1, axis)
