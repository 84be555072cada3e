"""Loading libnumkern.so and the checked and prepared calls over it."""
import ctypes
import threading
from pathlib import Path

import numpy as np

from . import _checks as ck

LIBRARY_NAME = "libnumkern.so"
PACKAGE_DIR = Path(__file__).resolve().parent

_ptr = ctypes.c_void_p
_i32 = ctypes.c_int32
_f64 = ctypes.c_double
_SIGNATURES = {
    "solve_tridiagonal": [_ptr, _ptr, _ptr, _i32],
    "delay_line": [_ptr] * 7 + [_i32, _i32],
    "calculate_g": [_ptr] * 8 + [_i32, _f64],
}
_G_NAMES = ("a", "b", "c", "d", "e", "f", "h")
_POS_NAMES = ("pos_m1", "pos_0", "pos_p1", "pos_p2")


class LibraryNotFoundError(OSError):
    """libnumkern.so could not be found or loaded; the message says where and why."""


class _Matrix(ctypes.Structure):
    # Three pointers, in this order, as the C record tridiagonal_matrix.
    _fields_ = [("lower", _ptr), ("diag", _ptr), ("upper", _ptr)]


def _address(arr):
    return arr.ctypes.data


class Library:
    """The three kernels of one loaded ``libnumkern.so``.

    Calls go through ctypes.CDLL, which releases the GIL for the duration
    of each C call: threads that drive their own arrays run in parallel.
    """

    def __init__(self, path):
        path = Path(path)
        if not path.is_file():
            raise LibraryNotFoundError("numkern: no library file at %s" % path)
        try:
            dll = ctypes.CDLL(str(path))
        except OSError as exc:
            raise LibraryNotFoundError("numkern: cannot load %s: %s" % (path, exc)) from None
        for name, argtypes in _SIGNATURES.items():
            try:
                fn = getattr(dll, name)
            except AttributeError:
                raise LibraryNotFoundError("numkern: %s does not export %s" % (path, name)) \
                    from None
            fn.argtypes = argtypes
            fn.restype = None
        self.path = path
        self._dll = dll
        self._solve = dll.solve_tridiagonal
        self._delay = dll.delay_line
        self._g = dll.calculate_g

    def __repr__(self):
        return "numkern.Library(%r)" % str(self.path)

    # ------------------------------------------------------------ argument sets
    # Each returns the checked arrays and the output; the public calls and
    # the prepared calls share them, so both check exactly the same things.

    def _solve_args(self, lower, diag, upper, rhs, out, exact):
        diag = ck.real_vector("diag", diag, exact)
        inputs = {"lower": ck.real_vector("lower", lower, exact),
                  "upper": ck.real_vector("upper", upper, exact),
                  "rhs": ck.real_vector("rhs", rhs, exact)}
        n = ck.count(diag.shape[0])
        ck.same_length(n, "diag", inputs)
        if out is None:
            out = np.empty(n)
        else:
            ck.output("out", out, n)
            ck.no_overlap("out", out, {"lower": inputs["lower"], "diag": diag,
                                       "upper": inputs["upper"]})
            rhs_arr = inputs["rhs"]
            if np.may_share_memory(out, rhs_arr) and _address(out) != _address(rhs_arr):
                raise ValueError("out: overlaps rhs without being the same array; solve in "
                                 "place with out=rhs or use separate arrays")
        return inputs["lower"], diag, inputs["upper"], inputs["rhs"], out, n

    def _delay_args(self, buffer, positions, frac, out, stride, exact):
        frac = ck.real_vector("frac", frac, exact)
        pos = {name: ck.index_vector(name, value, exact)
               for name, value in zip(_POS_NAMES, positions)}
        n = ck.count(frac.shape[0])
        ck.same_length(n, "frac", pos)
        flat, stride, n = ck.delay_buffer(buffer, stride, n, exact)
        if out is None:
            out = np.empty(n)
        else:
            ck.output("out", out, n)
            ck.no_overlap("out", out, dict(pos, buffer=flat, frac=frac))
        if n:
            ck.delay_indices_inside(flat.shape[0], stride, list(pos.items()))
        return flat, [pos[name] for name in _POS_NAMES], frac, out, stride, n

    def _g_args(self, inputs, out, exact):
        arrays = [ck.real_vector(name, value, exact) for name, value in zip(_G_NAMES, inputs)]
        n = ck.count(arrays[0].shape[0])
        ck.same_length(n, "a", dict(zip(_G_NAMES[1:], arrays[1:])))
        if out is None:
            out = np.empty(n)
        else:
            ck.output("out", out, n)
        return arrays, out, n

    # ------------------------------------------------------------ checked calls

    def solve_tridiagonal(self, lower, diag, upper, rhs, out=None):
        """Solve T x = rhs, T tridiagonal with the given diagonals; returns x.

        All four inputs are 1-D of one length n (``lower[0]`` and
        ``upper[n-1]`` lie outside the matrix and have no effect). ``out``
        may be ``rhs`` itself for an in-place solve. A zero pivot gives
        infinities or NaNs; no pivoting is done.
        """
        lower, diag, upper, rhs, out, n = self._solve_args(lower, diag, upper, rhs, out, False)
        if n:
            matrix = _Matrix(_address(lower), _address(diag), _address(upper))
            self._solve(ctypes.addressof(matrix), _address(rhs), _address(out), n)
        return out

    def delay_line(self, buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out=None, stride=None):
        """Interpolated read of n delay lines; returns the n values.

        ``buffer`` is 2-D (one row per line; the stride is the row length)
        or 1-D with an explicit ``stride``. The four index arrays give, per
        line, the row-relative indices of the samples at stencil positions
        -1, 0, +1, +2; ``frac`` the offset from position 0 towards +1.
        Raises IndexError if any element read would lie outside the buffer.
        """
        flat, pos, frac, out, stride, n = self._delay_args(
            buffer, (pos_m1, pos_0, pos_p1, pos_p2), frac, out, stride, False)
        if n:
            self._delay(_address(flat), *[_address(p) for p in pos], _address(frac),
                        _address(out), stride, n)
        return out

    def calculate_g(self, a, b, c, d, e, f, h, s, out=None):
        """g[0] = s*a[0]; g[i] = ((e*f) + b)*(h*h) + ((c*d)*a) for i >= 1; returns g.

        ``out`` may be one of the inputs: the elements are then computed one
        at a time in increasing order, each from the inputs as they stand.
        """
        arrays, out, n = self._g_args((a, b, c, d, e, f, h), out, False)
        s = ck.scalar("s", s)
        if n:
            self._g(*[_address(x) for x in arrays], _address(out), n, s)
        return out

    # ----------------------------------------------------------- prepared calls
    # Checked once; the returned callable keeps references to the arrays and
    # calls the kernel on them with no further checks. Inputs must already be
    # C-contiguous arrays of the kernel's dtype: a converted copy would not see
    # the caller's in-place updates.

    def prepare_solve(self, lower, diag, upper, rhs, out):
        """Return ``run()`` that solves into ``out`` (and returns it) on each call."""
        _required_out(out)
        lower, diag, upper, rhs, out, n = self._solve_args(lower, diag, upper, rhs, out, True)
        matrix = _Matrix(_address(lower), _address(diag), _address(upper))
        args = (ctypes.addressof(matrix), _address(rhs), _address(out), n)
        return _prepared(self._solve, args, out, (lower, diag, upper, rhs, matrix), n)

    def prepare_delay_line(self, buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out,
                           stride=None):
        """Return ``run()`` that reads the lines into ``out`` (and returns it).

        The index check covers the indices as they are now: a loop that
        rewrites the index arrays must keep them inside the buffer.
        """
        _required_out(out)
        flat, pos, frac, out, stride, n = self._delay_args(
            buffer, (pos_m1, pos_0, pos_p1, pos_p2), frac, out, stride, True)
        args = (_address(flat), *[_address(p) for p in pos], _address(frac), _address(out),
                stride, n)
        return _prepared(self._delay, args, out, (buffer, flat, pos, frac), n)

    def prepare_g(self, a, b, c, d, e, f, h, out):
        """Return ``run(s)`` that computes g into ``out`` (and returns it)."""
        _required_out(out)
        arrays, out, n = self._g_args((a, b, c, d, e, f, h), out, True)
        if n == 0:
            return lambda s: out
        fn, args = self._g, tuple(_address(x) for x in arrays) + (_address(out), n)

        def run(s):
            fn(*args, s)
            return out
        run.keep = arrays  # the arrays behind the addresses live as long as run
        return run


def _prepared(fn, args, out, keep, n):
    if n == 0:
        return lambda: out

    def run():
        fn(*args)
        return out
    run.keep = keep  # the arrays behind the addresses live as long as run
    return run


def _required_out(out):
    if out is None:
        raise TypeError("out: required by a prepared call (the array it writes on every run)")


_default = None
_default_lock = threading.Lock()


def load(path=None):
    """Load libnumkern.so from ``path`` (default: this package's folder)."""
    return Library(PACKAGE_DIR / LIBRARY_NAME if path is None else path)


def default_library():
    """The library in this package's folder, loaded on first use."""
    global _default
    if _default is None:
        with _default_lock:
            if _default is None:
                _default = load()
    return _default
