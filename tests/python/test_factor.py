"""factor_tridiagonal and TridiagonalFactor.solve against solve_tridiagonal, bit for bit."""
import doctest
import pickle

import numpy as np
import pytest

import numkern


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def diagonals(rng, shape, dominant=True):
    lower = rng.uniform(-1, 1, shape)
    diag = rng.uniform(-1, 1, shape) + (4.0 if dominant else 0.0)
    upper = rng.uniform(-1, 1, shape)
    return lower, diag, upper


# (name, shape of lower, diag, upper, rhs)
STACKS = [
    ("n 1", (1,), (1,), (1,), (1,)),
    ("n 2", (2,), (2,), (2,), (2,)),
    ("n 3, odd stack of rhs", (3,), (3,), (3,), (7, 3)),
    ("long system", (65_536,), (65_536,), (65_536,), (65_536,)),
    ("own diagonals", (5, 33), (5, 33), (5, 33), (5, 33)),
    ("shared diagonals, stacked rhs", (33,), (33,), (33,), (2, 5, 33)),
    ("only diag stacked", (17,), (4, 17), (17,), (4, 17)),
    ("broadcast both ways", (3, 1, 9), (3, 1, 9), (1, 9), (4, 9)),
    ("stacked factor, one rhs", (6, 9), (6, 9), (6, 9), (9,)),
]


@pytest.mark.parametrize("name, ls, ds, us, bs", STACKS, ids=[s[0] for s in STACKS])
@pytest.mark.parametrize("dominant", [True, False], ids=["dominant", "any values"])
def test_solves_with_the_bits_of_solve_tridiagonal(name, ls, ds, us, bs, dominant):
    rng = np.random.default_rng(len(name))
    lower, diag, upper = (rng.uniform(-1, 1, s) for s in (ls, ds, us))
    if dominant:
        diag = diag + 4.0
    rhs = rng.uniform(-1, 1, bs)
    expected = numkern.solve_tridiagonal(lower, diag, upper, rhs, check_finite=False)
    f = numkern.factor_tridiagonal(lower, diag, upper, check_finite=False)
    x = f.solve(rhs, check_finite=False)
    assert x.shape == expected.shape
    assert (bits(x) == bits(expected)).all()
    for workers in (1, 4):
        again = f.solve(rhs, workers=workers, check_finite=False)
        assert (bits(again) == bits(expected)).all()


def test_the_factor_reads_its_diagonals_in_any_layout():
    # Each diagonal is gathered from where it lies, as solve_tridiagonal
    # reads it: batch axes walked one plan at a time, steps of either sign,
    # Fortran order, a row broadcast to every system.
    rng = np.random.default_rng(11)
    lower, diag, upper = diagonals(rng, (4, 6, 10))
    rhs = rng.uniform(-1, 1, (4, 3, 10))
    views = {
        "a walked axis": lambda a: a[:, ::2],
        "reversed rows and steps": lambda a: a[::-1, ::-2, ::-1],
        "Fortran order": lambda a: np.asfortranarray(a[:, ::2]),
        "broadcast row": lambda a: np.broadcast_to(a[0, 0], (4, 3, 10)),
        "systems along axis 0": lambda a: np.moveaxis(a[:, ::2], -1, 0),
    }
    for name, view in views.items():
        given = [view(x) for x in (lower, diag, upper)]
        axis = 0 if name == "systems along axis 0" else -1
        moved = rhs if axis == -1 else np.moveaxis(rhs, -1, 0)
        expected = numkern.solve_tridiagonal(*given, moved, axis=axis)
        f = numkern.factor_tridiagonal(*given, axis=axis)
        assert f.shape == (4, 3, 10), name
        assert (bits(f.solve(moved, axis=axis)) == bits(expected)).all(), name


def test_layouts_in_place_reversed_and_converted():
    rng = np.random.default_rng(7)
    lower, diag, upper = diagonals(rng, (6, 40))
    rhs = rng.uniform(-1, 1, (6, 40))
    expected = numkern.solve_tridiagonal(lower, diag, upper, rhs)
    # Rows given in reverse order (negative steps), diagonals reversed back.
    f = numkern.factor_tridiagonal(lower[::-1][::-1], diag[::-1][::-1], upper)
    assert (bits(f.solve(rhs[::-1][::-1])) == bits(expected)).all()
    back = numkern.solve_tridiagonal(lower, diag, upper, rhs[::-1].copy())
    assert (bits(f.solve(rhs[::-1])) == bits(back)).all()
    # In place.
    u = rhs.copy()
    assert f.solve(u, out=u) is u
    assert (bits(u) == bits(expected)).all()
    # Integers and float32 are converted as solve_tridiagonal converts them.
    ints = np.arange(40) % 5
    assert (bits(f.solve(ints)) ==
            bits(numkern.solve_tridiagonal(lower, diag, upper, ints))).all()
    # The factor keeps its own copy of lower.
    lower[:] = 0.0
    assert (bits(f.solve(rhs)) == bits(expected)).all()


def test_axis_moves_the_systems():
    rng = np.random.default_rng(3)
    lower, diag, upper = diagonals(rng, (50,))
    grid = rng.uniform(-1, 1, (50, 30))
    f = numkern.factor_tridiagonal(lower, diag, upper)
    expected = numkern.solve_tridiagonal(lower, diag, upper, grid.T).T
    for axis in (0, -2):
        assert (bits(f.solve(grid, axis=axis)) == bits(expected)).all()
    out = np.empty_like(grid)
    assert f.solve(grid, axis=0, out=out) is out
    assert (bits(out) == bits(expected)).all()
    # A stack of factors along axis 0 of a 2-D diagonal.
    g = numkern.factor_tridiagonal(np.tile(lower, (30, 1)).T, np.tile(diag, (30, 1)).T,
                                   upper, axis=0)
    assert g.shape == (30, 50)
    assert (bits(g.solve(grid.T)) == bits(expected.T)).all()


# (name, the factor's shape, rhs as made from an array of the given shape, axis)
AXES = [
    ("shared factor, middle axis", (7,), lambda a: a, (4, 7, 3), 1),
    ("stacked factor, columns", (3, 7), lambda a: a, (7, 3), 0),
    ("broadcast factor, strided rhs", (2, 1, 7), lambda a: a[:, ::2], (2, 10, 7), -1),
    ("shared factor, transposed rhs", (7,), lambda a: a.T, (6, 7), -2),
    ("shared factor, reversed rows and elements", (7,), lambda a: a[::-1, ::-1], (5, 7), -1),
    ("stacked factor, three axes", (2, 3, 7), lambda a: a, (2, 7, 3), 1),
]


@pytest.mark.parametrize("name, fshape, make, bshape, axis", AXES, ids=[a[0] for a in AXES])
def test_axis_and_layouts_with_the_bits_of_solve_tridiagonal(name, fshape, make, bshape, axis):
    rng = np.random.default_rng(len(name))
    lower, diag, upper = diagonals(rng, fshape)
    rhs = make(rng.uniform(-1, 1, bshape))
    moved = [d if d.ndim == 1 else np.moveaxis(d, -1, axis) for d in (lower, diag, upper)]
    expected = numkern.solve_tridiagonal(*moved, rhs, axis=axis)
    f = numkern.factor_tridiagonal(lower, diag, upper)
    assert (bits(f.solve(rhs, axis=axis)) == bits(expected)).all()
    # Into a strided out, and in place.
    out = np.empty(expected.shape[::-1]).T
    assert f.solve(rhs, axis=axis, out=out, workers=3) is out
    assert (bits(out) == bits(expected)).all()
    if rhs.flags.writeable and rhs.shape == expected.shape:
        f.solve(rhs, axis=axis, out=rhs)
        assert (bits(rhs) == bits(expected)).all()


def test_non_finite_values_propagate_like_solve_tridiagonal():
    nan_payload = np.array([0x7FF80000DEADBEEF], dtype=np.uint64).view(np.float64)[0]
    cases = [
        ("NaN with a payload in rhs", [0, 1, 1, 1], [4, 4, 4, 4], [1, 1, 1, 0], [1, nan_payload, 2, 3]),
        ("infinity in diag", [0, 1, 1, 1], [4, np.inf, 4, 4], [1, 1, 1, 0], [1, 2, 2, 3]),
        ("zero pivot", [0, 1, 1], [1, 1, 4], [1, 1, 0], [1, 2, 3]),
        ("overflow", [0, 1e300, 1e300], [1e-300, 1, 1], [1e300, 1e300, 0], [1e300, 1, 1]),
    ]
    for name, lower, diag, upper, rhs in cases:
        expected = numkern.solve_tridiagonal(lower, diag, upper, rhs, check_finite=False)
        f = numkern.factor_tridiagonal(lower, diag, upper, check_finite=False)
        assert (bits(f.solve(rhs, check_finite=False)) == bits(expected)).all(), name


def messages(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


def test_errors_name_what_solve_tridiagonal_names():
    ones = np.ones((2, 3, 4))
    lower, diag, upper = ones.copy(), 4 * ones, ones.copy()
    diag[1, 2, :2] = 1.0  # row 1 of system (1, 2): 1 - 1 * (1 / 1), a zero pivot
    solve = lambda: numkern.solve_tridiagonal(lower, diag, upper, ones)
    kind, text = messages(lambda: numkern.factor_tridiagonal(lower, diag, upper))
    assert kind is np.linalg.LinAlgError
    assert text.startswith("system (1, 2) is singular to elimination without pivoting at row 1")
    assert messages(solve)[1].startswith(text.split(";")[0])

    diag[0, 1, 3] = np.nan
    assert messages(lambda: numkern.factor_tridiagonal(lower, diag, upper)) == messages(solve)
    assert messages(lambda: numkern.factor_tridiagonal(lower, diag, upper))[0] is ValueError

    f = numkern.factor_tridiagonal(np.ones(4), np.full(4, 4.0), np.ones(4))
    bad = np.ones((3, 4))
    bad[2, 1] = np.inf
    assert messages(lambda: f.solve(bad)) == messages(
        lambda: numkern.solve_tridiagonal(np.ones(4), np.full(4, 4.0), np.ones(4), bad))
    assert messages(lambda: f.solve(np.ones(5)))[0] is ValueError
    assert messages(lambda: f.solve(np.ones(4), out=np.ones(3)))[0] is ValueError
    assert messages(lambda: f.solve(np.ones(4), out=np.ones(4, np.float32)))[0] is TypeError
    assert messages(lambda: f.solve(["a"] * 4))[0] is TypeError
    out = np.ones((3, 4))
    kind, text = messages(lambda: f.solve(out[:, ::-1], out=out))
    assert kind is ValueError and text.startswith("out: overlaps rhs")

    # Finite values whose solution overflows.
    big = numkern.factor_tridiagonal([0, -1e300], [1, 1], [0, 0])
    kind, text = messages(lambda: big.solve([1e300, 0]))
    assert kind is np.linalg.LinAlgError and "row 1" in text
    with pytest.raises(TypeError):
        numkern.TridiagonalFactor()
    # An axis out of range, refused as solve_tridiagonal refuses it.
    grid = np.ones((3, 4))
    assert messages(lambda: numkern.factor_tridiagonal(grid, grid, grid, axis=2)) == messages(
        lambda: numkern.solve_tridiagonal(grid, grid, grid, grid, axis=2))
    assert messages(lambda: f.solve(grid, axis=2)) == messages(
        lambda: numkern.solve_tridiagonal(np.ones(4), np.ones(4), np.ones(4), grid, axis=2))


def test_side_by_side_errors_name_what_solve_tridiagonal_names():
    # Systems along axis 0 of a C-order grid, one factor: swept in place.
    lower, diag, upper = np.zeros(3), np.ones(3), np.zeros(3)
    lower[1] = -1e300
    f = numkern.factor_tridiagonal(lower, diag, upper)
    for value in (1e300, np.nan):
        grid = np.ones((2, 3, 4))
        grid[1, 0, 2] = value
        expected = messages(lambda: numkern.solve_tridiagonal(
            lower, diag, upper, np.moveaxis(grid, 1, -1)))
        assert messages(lambda: f.solve(grid, axis=1)) == expected
        assert (bits(f.solve(grid, axis=1, check_finite=False)) == bits(np.moveaxis(
            numkern.solve_tridiagonal(lower, diag, upper, np.moveaxis(grid, 1, -1),
                                      check_finite=False), -1, 1))).all()


def test_pickles_with_its_arrays():
    rng = np.random.default_rng(11)
    f = numkern.factor_tridiagonal(*diagonals(rng, (3, 20)))
    g = pickle.loads(pickle.dumps(f))
    assert g.shape == f.shape == (3, 20)
    rhs = rng.uniform(-1, 1, (3, 20))
    assert (bits(g.solve(rhs)) == bits(f.solve(rhs))).all()


@pytest.mark.parametrize("fn", [numkern.factor_tridiagonal, numkern.TridiagonalFactor.solve],
                         ids=["factor_tridiagonal", "solve"])
def test_docstring_sections_and_examples(fn):
    for section in ("Parameters\n", "Returns\n", "Raises\n", "Examples\n"):
        assert section in fn.__doc__, section
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    tests = doctest.DocTestFinder().find(fn, fn.__name__, globs={})
    assert tests and tests[0].examples
    for test in tests:
        runner.run(test)
    assert runner.failures == 0
