"""Odd objects in every argument, and the one rule for arguments: a value is
accepted or refused when it is given, by the argument's name, and what
set_workers accepts is what the calls accept."""
import os
import re
import shutil

import numpy as np
import pytest

import numkern
from conftest import assert_same_bits

N = 8


class UserError(Exception):
    pass


class Odd:
    """An object whose every conversion raises `exc` and records the call."""

    def __init__(self, exc):
        self.exc = exc
        self.called = False

    def _raise(self, *args, **kwargs):
        self.called = True
        raise self.exc

    __array__ = __index__ = __float__ = __bool__ = _raise


class OddInt(int):
    """An int whose __float__ raises (s is converted with __float__)."""

    def __new__(cls, exc):
        self = super().__new__(cls, 3)
        self.exc = exc
        self.called = False
        return self

    def __float__(self):
        self.called = True
        raise self.exc


def _valid_calls():
    """Each call and prepared call with valid arguments, by name."""
    ones = np.ones(N)
    diag = np.full(N, 4.0)
    pos = np.zeros(N, np.int32)
    g_in = {k: np.ones(N) for k in "abcdefh"}
    delay = dict(buffer=np.zeros(N * 8), pos_m1=pos, pos_0=pos, pos_p1=pos, pos_p2=pos,
                 frac=np.zeros(N), stride=8)
    return {
        "solve_tridiagonal": (numkern.solve_tridiagonal,
                              dict(lower=ones, diag=diag, upper=ones, rhs=np.ones(N),
                                   out=np.empty(N), workers=1, check_finite=True)),
        "prepare_solve": (numkern.prepare_solve,
                          dict(lower=ones, diag=diag, upper=ones, rhs=np.ones(N),
                               out=np.empty(N), workers=1)),
        "delay_line": (numkern.delay_line, dict(delay, out=np.empty(N), workers=1)),
        "prepare_delay_line": (numkern.prepare_delay_line,
                               dict(delay, out=np.empty(N), workers=1)),
        "calculate_g": (numkern.calculate_g, dict(g_in, s=2.0, out=np.empty(N), workers=1)),
        "prepare_g": (numkern.prepare_g, dict(g_in, out=np.empty(N), workers=1)),
        "prepared run(s)": (lambda s: numkern.prepare_g(*g_in.values(), np.empty(N))(s),
                            dict(s=2.0)),
    }


CASES = [(call, arg) for call, (_, kwargs) in _valid_calls().items() for arg in kwargs]
EXCEPTIONS = [TypeError("bad \udc80 type"), ValueError("\ud800 lone surrogate"),
              KeyboardInterrupt(), SystemExit(3), MemoryError(), RuntimeError("\udfff"),
              UserError("mine"), OverflowError("big")]


@pytest.mark.parametrize("call,arg", CASES, ids=["%s-%s" % c for c in CASES])
def test_odd_objects_in_every_argument(call, arg):
    # Whatever an argument's conversion raises: TypeError and ValueError
    # (what numpy and Python raise for a value they cannot read) become an
    # error naming the argument, chained to the original; any other
    # exception -- KeyboardInterrupt, SystemExit, MemoryError, the caller's
    # own -- comes through as the very object raised. A message with a lone
    # surrogate is no reason to crash.
    for exc in EXCEPTIONS:
        fn, kwargs = _valid_calls()[call]
        odd = OddInt(exc) if arg == "s" else Odd(exc)
        kwargs[arg] = odd
        with pytest.raises(BaseException) as info:
            fn(**kwargs)
        got = info.value
        if odd.called and not isinstance(exc, (TypeError, ValueError)) \
                and not (arg == "s" and isinstance(exc, OverflowError)):
            assert got is exc, (exc, got)
        else:
            assert isinstance(got, (TypeError, ValueError, OverflowError)), (exc, got)
            assert str(got).startswith(arg + ":"), str(got).encode("utf-8", "backslashreplace")
            str(got).encode("utf-8", "backslashreplace")
            if odd.called:
                assert got.__cause__ is exc


def test_a_conversion_that_resizes_an_earlier_array_is_seen_or_refused():
    # A later argument's __array__ (or s's __float__) resizes an array
    # already read, moving its memory (refcheck=False lets it). The call
    # reads shapes and addresses after every conversion: it refuses the
    # lengths that no longer match, and never reads the freed memory.
    def resizing(victim, size, result):
        class Resizer:
            def __array__(self, dtype=None):
                victim.resize(size, refcheck=False)
                return result
        return Resizer()

    lower = np.ones(N)
    with pytest.raises(ValueError, match="lower: has length 100000"):
        numkern.solve_tridiagonal(lower, resizing(lower, 100_000, np.full(N, 4.0)),
                                  np.ones(N), np.ones(N))
    a = np.ones(N)
    with pytest.raises(ValueError, match="length"):
        numkern.calculate_g(a, resizing(a, 100_000, np.ones(N)), *[np.ones(N)] * 5, 2.0)
    frac = np.zeros(N)
    pos = np.zeros(N, np.int32)
    with pytest.raises(ValueError, match="length"):
        numkern.delay_line(np.zeros((N, 8)), pos, resizing(frac, 100_000, pos), pos, pos, frac)

    # Scalars are converted before any array: what their conversion does
    # to the arrays is what the call sees.
    a = np.ones(N)

    class Shrinks(int):
        def __float__(self):
            a.resize(4, refcheck=False)
            return 2.0
    g = numkern.calculate_g(a, *[np.ones(4)] * 6, Shrinks(2))
    assert g.shape == (4,)

    class Grows:
        def __index__(self):
            frac.resize(2 * N, refcheck=False)
            return 1
    frac = np.zeros(N)
    with pytest.raises(ValueError, match="frac"):
        numkern.delay_line(np.zeros((N, 8)), pos, pos, pos, pos, frac, workers=Grows())


def test_set_workers_takes_what_calls_take_and_refuses_when_given():
    a = np.ones(40_000)
    expected = numkern.calculate_g(a, a, a, a, a, a, a, 2.0)
    for value in (2, np.int64(2), np.uint8(2), np.int32(-1)):
        with numkern.set_workers(value):
            assert numkern.get_workers() == numkern._numkern._resolve_workers(value)
            assert_same_bits(expected, numkern.calculate_g(a, a, a, a, a, a, a, 2.0))
        assert_same_bits(expected, numkern.calculate_g(a, a, a, a, a, a, a, 2.0, workers=value))
    refused = [(2 ** 63, ValueError), (-2 ** 63 - 1, ValueError), (0, ValueError),
               (-100_000, ValueError), (True, TypeError), (1.5, TypeError), ("2", TypeError),
               (np.float64(2), TypeError), (None, TypeError)]
    for value, error in refused:
        with pytest.raises(error, match="^workers: "):
            with numkern.set_workers(value):
                pytest.fail("the block ran")
        if value is not None:
            with pytest.raises(error, match="^workers: "):
                numkern.calculate_g(a, a, a, a, a, a, a, 2.0, workers=value)
    assert numkern.get_workers() == 1


@pytest.mark.parametrize("s,error", [
    (np.longdouble("1e4000"), OverflowError), (-np.longdouble("1e4000"), OverflowError),
    (10 ** 400, OverflowError), (np.timedelta64(3, "s"), TypeError),
    (np.datetime64("2020-01-01"), TypeError), (1j, TypeError), (np.complex64(1), TypeError),
    (True, TypeError), (np.bool_(True), TypeError), ("2", TypeError), (None, TypeError),
])
def test_a_scalar_that_is_not_exactly_a_double_is_refused_by_name(s, error):
    if isinstance(s, np.longdouble) and np.finfo(np.longdouble).max <= np.finfo(np.float64).max:
        pytest.skip("long double is double here")
    ones = np.ones(3)
    with pytest.raises(error, match="^s: "):
        numkern.calculate_g(*[ones] * 7, s)
    with pytest.raises(error, match="^s: "):
        numkern.prepare_g(*[ones] * 7, np.empty(3))(s)


def test_scalars_that_are_doubles_exactly_are_taken():
    ones = np.ones(3)
    for s in (np.longdouble(0.5), np.float32(0.5), np.int64(1) << 62, float("inf"),
              np.longdouble("inf")):
        assert numkern.calculate_g(*[ones] * 7, s)[0] == float(s)


def test_lazy_library_resolves_a_relative_path_when_made(tmp_path, monkeypatch):
    source = numkern.default_library().path
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    shutil.copy(source, tmp_path / "one" / "libnumkern.so")
    shutil.copy(source, tmp_path / "two" / "libnumkern.so")
    monkeypatch.chdir(tmp_path / "one")
    lib = numkern.Library("libnumkern.so", lazy=True)
    monkeypatch.chdir(tmp_path / "two")
    assert lib.path == str(tmp_path / "one" / "libnumkern.so")
    assert str(tmp_path / "one") in repr(lib)


# ------------------------------------------------------------ subclasses

class Plain(np.ndarray):
    pass


def _array_arguments():
    ones = np.ones(N)
    pos = np.zeros(N, np.int32)
    g_in = dict(zip("abcdefh", [ones] * 7))
    delay = dict(buffer=np.zeros((N, 8)), pos_m1=pos, pos_0=pos, pos_p1=pos, pos_p2=pos,
                 frac=np.zeros(N))
    solve = dict(lower=ones, diag=np.full(N, 4.0), upper=ones, rhs=np.ones(N))
    return [
        (numkern.solve_tridiagonal, solve, {}),
        (numkern.prepare_solve, solve, {"out": np.empty(N)}),
        (numkern.delay_line, delay, {}),
        (numkern.prepare_delay_line, delay, {"out": np.empty(N)}),
        (lambda **k: numkern.calculate_g(s=2.0, **k), g_in, {}),
        (numkern.prepare_g, g_in, {"out": np.empty(N)}),
    ]


def test_masked_arrays_are_refused_in_every_array_argument():
    for fn, arrays, extra in _array_arguments():
        kwargs = dict(arrays, **extra)
        kwargs.setdefault("out", np.empty(N))
        for name in kwargs:
            given = dict(kwargs)
            given[name] = np.ma.masked_array(kwargs[name], mask=np.zeros(kwargs[name].shape))
            with pytest.raises(TypeError, match="^%s: is a masked array" % name):
                fn(**given)
    # Also one that an array-like's __array__ hands over.

    class GivesMasked:
        def __array__(self, dtype=None):
            return np.ma.masked_array(np.ones(N), mask=True)
    with pytest.raises(TypeError, match="^rhs: is a masked array"):
        numkern.solve_tridiagonal(np.ones(N), np.full(N, 4.0), np.ones(N), GivesMasked())


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_plain_subclasses_are_read_as_their_elements():
    # Read as numpy's functions read them; a new result is a plain
    # ndarray, an out given is written and returned as it is.
    for fn, arrays, extra in _array_arguments():
        expected = fn(**{k: v.copy() for k, v in arrays.items()},
                      **{k: v.copy() for k, v in extra.items()})
        if isinstance(expected, numkern.PreparedCall):
            expected = expected() if "a" not in arrays else expected(2.0)
        sub = {k: v.view(Plain) for k, v in arrays.items()}
        out = {k: v.view(Plain) for k, v in extra.items()}
        got = fn(**sub, **out)
        if isinstance(got, numkern.PreparedCall):
            got = got() if "a" not in arrays else got(2.0)
            assert type(got) is Plain
        else:
            assert type(got) is np.ndarray
        assert_same_bits(expected, got)
    m = np.matrix(np.ones(N))  # 2-D: a stack of one system
    x = numkern.solve_tridiagonal(m, np.full(N, 4.0), m, m)
    assert type(x) is np.ndarray and x.shape == (1, N)


AXIS_ERROR = getattr(np, "exceptions", np).AxisError


def entry_points():
    """Every entry point that takes workers or axis: (name, call(**kw), the arguments it takes).

    The stacks are square, so that axes 0 and -1 both hold systems and 2 is out of range."""
    n = 6
    grid, diag = np.ones((n, n)), np.full((n, n), 4.0)
    pos, g_in = np.zeros(n, np.int32), [np.ones(n)] * 7
    delay = (np.zeros(8 * n), pos, pos, pos, pos, np.zeros(n))
    factor = numkern.factor_tridiagonal(grid, diag, grid)
    points = [
        ("solve_tridiagonal", lambda **kw: numkern.solve_tridiagonal(grid, diag, grid, grid, **kw),
         {"workers", "axis"}),
        ("prepare_solve", lambda **kw: numkern.prepare_solve(grid, diag, grid, grid.copy(),
                                                             np.empty((n, n)), **kw),
         {"workers", "axis"}),
        ("delay_line", lambda **kw: numkern.delay_line(*delay, stride=8, **kw), {"workers"}),
        ("prepare_delay_line",
         lambda **kw: numkern.prepare_delay_line(*delay, np.empty(n), stride=8, **kw), {"workers"}),
        ("calculate_g", lambda **kw: numkern.calculate_g(*g_in, 2.0, **kw), {"workers"}),
        ("prepare_g", lambda **kw: numkern.prepare_g(*g_in, np.empty(n), **kw), {"workers"}),
        ("factor_tridiagonal", lambda **kw: numkern.factor_tridiagonal(grid, diag, grid, **kw),
         {"axis"}),
        ("TridiagonalFactor.solve", lambda **kw: factor.solve(grid, **kw), {"workers", "axis"}),
    ]
    try:
        import numkern.dask as nkd
    except ImportError:
        return points
    return points + [
        ("dask.solve_tridiagonal", lambda **kw: nkd.solve_tridiagonal(grid, diag, grid, grid, **kw),
         {"workers", "axis"}),
        ("dask.delay_line", lambda **kw: nkd.delay_line(*delay, stride=8, **kw), {"workers"}),
        ("dask.calculate_g", lambda **kw: nkd.calculate_g(*g_in, 2.0, **kw), {"workers"}),
    ]


# (argument, value, None if accepted else (exception, message start)): the
# one rule of each resolver, whichever entry point it is given to.
RULES = [
    ("workers", np.int64(2), None), ("workers", np.uint8(1), None), ("workers", None, None),
    ("workers", True, (TypeError, "workers: must be an integer, got bool")),
    ("workers", np.True_, (TypeError, "workers: must be an integer, got numpy.bool_")),
    ("workers", 1.0, (TypeError, "workers: must be an integer, got float")),
    ("workers", 2 ** 70, (ValueError, "workers: 1180591620717411303424 is not a number")),
    ("workers", 0, (ValueError, "workers: 0 is not a number of threads")),
    ("axis", np.int64(0), None), ("axis", np.int32(-1), None),
    ("axis", True, (TypeError, "axis: must be an integer, got bool")),
    ("axis", np.False_, (TypeError, "axis: must be an integer, got numpy.bool_")),
    ("axis", None, (TypeError, "axis: must be an integer, got NoneType")),
    ("axis", 2 ** 40, (AXIS_ERROR, "axis: 1099511627776 is out of range")),
    ("axis", -2 ** 70, (AXIS_ERROR, "axis: -1180591620717411303424 is out of range")),
    ("axis", 2, (AXIS_ERROR, "axis: 2 is out of bounds for ")),
]


@pytest.mark.parametrize("argument, value, refused", RULES,
                         ids=["%s=%r" % (r[0], r[1]) for r in RULES])
def test_one_resolver_per_argument_for_every_entry_point(argument, value, refused):
    checked = 0
    for name, call, takes in entry_points():
        if argument not in takes:
            continue
        checked += 1
        if refused is None:
            call(**{argument: value})
            continue
        error, message = refused
        with pytest.raises(error, match="^" + re.escape(message)):
            call(**{argument: value})
    assert checked >= 4
