// The docstrings of the Python functions, in numpydoc sections. The first
// lines give the signature that help() and inspect.signature show.
#ifndef NUMKERN_PYTHON_DOCSTRINGS_H
#define NUMKERN_PYTHON_DOCSTRINGS_H

namespace numkern_doc {

// Holds numpydoc texts for direct calls and for the prepared ones that check arrays once and
// return a run object. Each text starts with a signature line, a -- line and a blank line, the
// form CPython splits off for inspect.signature; without it the signature would stay in the help
// text. The signature is shown and not enforced, so names, order and defaults must be kept in step
// with the binding that parses the call. The constexpr pointers have internal linkage, so several
// sources can include the header. Raw literals keep line breaks and backslashes as typed.
constexpr const char *solve_tridiagonal = R"(solve_tridiagonal($self, lower, diag, upper, rhs, out=None, *, workers=None, check_finite=True)
--

Solve the tridiagonal systems T x = rhs by elimination without pivoting.

Row i of a system reads ``lower[i] * x[i-1] + diag[i] * x[i] +
upper[i] * x[i+1] = rhs[i]``; ``lower[0]`` and ``upper[n-1]`` lie outside
the matrix and have no effect. Each pivot is divided by as one reciprocal
followed by multiplications, every operation rounded on its own: the bits
are the same on every machine and for every number of workers.

Parameters
----------
lower, diag, upper, rhs : array_like, shape (..., n)
    The three diagonals and the right-hand side. The leading axes are a
    stack of independent systems and broadcast against each other in
    numpy's way: a diagonal of shape (n,) is shared by every system and
    read in place. Other real dtypes and array-likes are converted to
    float64.
out : ndarray, optional
    float64, C-contiguous, of the broadcast shape; written in place and
    returned. It may be ``rhs`` itself (an in-place solve) and may overlap
    no other input.
workers : int, optional
    Threads for a stack of systems (default 1, or :func:`set_workers`'s;
    negative counts back from ``os.cpu_count()``).
check_finite : bool, default True
    Refuse non-finite inputs, and a non-finite solution from finite
    inputs. With False both propagate as IEEE arithmetic makes them.

Returns
-------
x : ndarray, shape (..., n)
    The solutions (``out`` when given).

Raises
------
TypeError
    An input that is not real numbers, or an ``out`` that is not a
    float64 array.
ValueError
    Lengths that differ, shapes that do not broadcast, a length beyond 32
    bits, a bad ``out`` (read-only, strided, unaligned, of the wrong shape,
    overlapping an input), a bad ``workers``, or (``check_finite``) an
    input that is not finite.
numpy.linalg.LinAlgError
    (``check_finite``) A solution that is not finite from finite inputs: a
    zero pivot, or a matrix that elimination without pivoting cannot
    handle. The message names the system and the row.

Examples
--------
>>> import numpy as np, numkern
>>> numkern.solve_tridiagonal([0, 1, 1, 1], [4, 4, 4, 4], [1, 1, 1, 0], [5, 6, 6, 5]).tolist()
[1.0, 1.0, 1.0, 1.0]
>>> rhs = np.ones((1000, 64))       # 1,000 systems sharing their diagonals
>>> x = numkern.solve_tridiagonal(np.full(64, -1.0), np.full(64, 4.0), np.full(64, -1.0), rhs,
...                               workers=2)
>>> x.shape
(1000, 64)
)";

constexpr const char *delay_line = R"(delay_line($self, buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out=None, stride=None, *, workers=None)
--

Read n delay lines at fractional positions (four-point, third-order Lagrange).

Line i reads the four samples ``buffer[base + pos_k[i]]`` of its row,
``base = i * stride`` (32-bit arithmetic, as the kernel computes it), and
interpolates at ``t = frac[i]`` between the samples at positions 0 and +1:
``out[i] = ((v * k) + d) * t + y0`` with ``d = y1 - y0``,
``k = (t - 1) * 0.1666667`` and ``v`` the cubic's remaining term.

Parameters
----------
buffer : array_like
    2-D with one row per line (the stride is the row length), or 1-D with
    an explicit ``stride``.
pos_m1, pos_0, pos_p1, pos_p2 : array_like of int, shape (n,)
    Row-relative indices of the samples at stencil positions -1, 0, +1
    and +2. Every element they name must lie inside the buffer.
frac : array_like, shape (n,)
    The fractional offset of each line's read point from position 0.
out : ndarray, optional
    float64, C-contiguous, shape (n,), overlapping no input.
stride : int, optional
    Elements from one row's start to the next (required with a 1-D
    buffer, and equal to the row length with a 2-D one).
workers : int, optional
    Threads (default 1, or :func:`set_workers`'s).

Returns
-------
out : ndarray, shape (n,)

Raises
------
TypeError
    Inputs that are not real numbers, indices that are not integers, a
    ``stride`` or ``out`` of the wrong type.
ValueError
    Lengths that differ, a length, stride or index beyond 32 bits, a bad
    ``out``.
IndexError
    An element outside the buffer, naming the line and the stencil
    position. The indices are checked on a private copy, which is what the
    kernel reads.

Examples
--------
>>> import numpy as np, numkern
>>> rows = np.array([[0.0, 1.0, 4.0, 9.0, 16.0]])      # the squares of 0 ... 4
>>> numkern.delay_line(rows, [0], [1], [2], [3], [0.5]).tolist()   # 2.25 but for K = 0.1666667
[2.24999995]
)";

// Element 0 has a formula of its own, and s enters nowhere else. In the example g[0] = 5 * 1 = 5
// and g[1] = ((1*1) + 1) * (2*2) + ((2*3) * 1) = 8 + 6 = 14. The grouping is part of what is
// promised: another order, or a fused multiply-add, can round differently in the last bit. s
// stands before out and has no default, so a caller must give it.
constexpr const char *calculate_g = R"(calculate_g($self, a, b, c, d, e, f, h, s, out=None, *, workers=None)
--

Compute ``g[0] = s * a[0]`` and ``g[i] = ((e*f) + b) * (h*h) + ((c*d) * a)``.

Every operation is rounded on its own in that grouping; element 0 comes
from ``s`` and ``a[0]`` alone.

Parameters
----------
a, b, c, d, e, f, h : array_like, shape (n,)
    The seven inputs, converted to float64 if needed.
s : float
    The scalar of element 0.
out : ndarray, optional
    float64, C-contiguous, shape (n,). It may be one of the inputs: the
    result is then that of computing the elements one at a time in
    increasing order, each from the inputs as they stand (on one thread;
    written over its own input, as ``out=a``, still several at a time).
workers : int, optional
    Threads (default 1, or :func:`set_workers`'s).

Returns
-------
g : ndarray, shape (n,)

Raises
------
TypeError
    Inputs that are not real numbers, an ``s`` that is not a real number,
    an ``out`` of the wrong type.
ValueError
    Lengths that differ, a length beyond 32 bits, a bad ``out``, or an
    ``out`` overlapping an input that has to be converted first.
OverflowError
    An ``s`` too large for a double.

Examples
--------
>>> import numkern
>>> numkern.calculate_g([1, 1], [1, 1], [2, 2], [3, 3], [1, 1], [1, 1], [2, 2], 5.0).tolist()
[5.0, 14.0]
)";

// There is no check_finite here, since a run makes no finite checks. In the example u is both rhs
// and out, the one overlap that is allowed, so each step starts from the result of the one before.
// The coefficients of a row add up to 1 inside (-0.5 + 2 - 0.5) and to 1.5 in the first and last
// row. Starting from ones, the ends are therefore pulled below 1 and draw their neighbours down,
// which is why the maximum ends up under 1.
constexpr const char *prepare_solve = R"(prepare_solve($self, lower, diag, upper, rhs, out, *, workers=None)
--

Check a :func:`solve_tridiagonal` once; return ``run()``, which solves into ``out``.

For loops that refill the arrays in place: ``run()`` calls the kernel on
the arrays given here with no checks at all, and no finite checks either
(non-finite values propagate), and returns ``out``. It keeps the arrays
alive.

Parameters
----------
lower, diag, upper, rhs : ndarray, shape (..., n)
    float64 arrays, aligned, with contiguous rows (a converted copy would
    not see the loop's refills); stacks broadcast as in
    :func:`solve_tridiagonal`.
out : ndarray
    As in :func:`solve_tridiagonal`; required.
workers : int, optional
    Threads for every run.

Returns
-------
run : PreparedCall
    ``run()`` solves and returns ``out``.

Raises
------
TypeError
    An input that is not an aligned float64 array with contiguous rows, or
    no ``out``.
ValueError
    As :func:`solve_tridiagonal`.

Examples
--------
>>> import numpy as np, numkern
>>> u = np.ones(8)
>>> step = numkern.prepare_solve(np.full(8, -0.5), np.full(8, 2.0), np.full(8, -0.5), u, u)
>>> for _ in range(3):
...     _ = step()                      # one backward-Euler step, in place
>>> bool(u.max() < 1.0)
True
)";

// out has no default, although delay_line can make one: the runs need a fixed place to write, and
// each run overwrites what the last one left there. In the example frac is 0, so a line returns
// its sample at position 0. With rows of 5 these are elements 0 * 5 + 1 and 1 * 5 + 1 of the
// buffer, which hold 1 and 6.
constexpr const char *prepare_delay_line = R"(prepare_delay_line($self, buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out, stride=None, *, workers=None)
--

Check a :func:`delay_line` once; return ``run()``, which reads into ``out``.

``run()`` calls the kernel on these arrays with no checks and returns
``out``. The index check covers the indices as they are now: a loop that
rewrites the index arrays must keep every element they name inside the
buffer.

Parameters
----------
buffer : ndarray
    float64, aligned, C-contiguous; 2-D or 1-D with ``stride``.
pos_m1, pos_0, pos_p1, pos_p2 : ndarray of int32, shape (n,)
    Aligned, C-contiguous.
frac : ndarray of float64, shape (n,)
out : ndarray
    Required.
stride : int, optional
workers : int, optional

Returns
-------
run : PreparedCall

Raises
------
TypeError
    An array that is not of the kernel's dtype, aligned and C-contiguous,
    or no ``out``.
ValueError, IndexError
    As :func:`delay_line`.

Examples
--------
>>> import numpy as np, numkern
>>> rows = np.arange(10.0).reshape(2, 5)
>>> pos = [np.array([k, k], np.int32) for k in range(4)]
>>> read = numkern.prepare_delay_line(rows, *pos, np.zeros(2), np.empty(2))
>>> read().tolist()
[1.0, 6.0]
)";

// s is missing from this signature because it is an argument of the run, so one round of checks
// serves many scalars. With ones throughout and s = 2, g[0] = 2 * 1 = 2, and the other elements
// are ((1*1) + 1) * (1*1) + ((1*1) * 1) = 3 whatever s is. One array may stand for several inputs,
// as they are just read; if out is one of them, a run changes the input of the next.
constexpr const char *prepare_g = R"(prepare_g($self, a, b, c, d, e, f, h, out, *, workers=None)
--

Check a :func:`calculate_g` once; return ``run(s)``, which computes into ``out``.

``run(s)`` calls the kernel on these arrays with no checks and returns
``out``.

Parameters
----------
a, b, c, d, e, f, h : ndarray of float64, shape (n,)
    Aligned, C-contiguous.
out : ndarray
    Required; may be one of the inputs.
workers : int, optional

Returns
-------
run : PreparedCall
    ``run(s)`` computes g for the scalar ``s``.

Raises
------
TypeError
    An array that is not an aligned, C-contiguous float64 array, or no
    ``out``.
ValueError
    As :func:`calculate_g`.

Examples
--------
>>> import numpy as np, numkern
>>> ones = np.ones(3)
>>> run = numkern.prepare_g(ones, ones, ones, ones, ones, ones, ones, np.empty(3))
>>> run(2.0).tolist()
[2.0, 3.0, 3.0]
)";

}  // namespace numkern_doc

#endif  // NUMKERN_PYTHON_DOCSTRINGS_H
