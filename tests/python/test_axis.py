"""Systems along any axis and in any view: always the bits of one 1-D call per system."""
import re
import threading

import numpy as np
import pytest

import numkern
from conftest import assert_same_bits

try:
    from hypothesis import HealthCheck, given, settings, strategies as st
except ImportError:  # Debian: python3-hypothesis
    given = None

LANES = numkern._numkern._lane_count()


def one_call_per_system(lower, diag, upper, rhs, axis=-1):
    """Contiguous copies, the systems moved last, one 1-D call each."""
    moved = [np.ascontiguousarray(np.moveaxis(a, axis, -1) if a.ndim > 1 else a)
             for a in (lower, diag, upper, rhs)]
    shape = np.broadcast_shapes(*(a.shape for a in moved))
    if 0 in shape:
        x = np.zeros(shape)
        return np.moveaxis(x, -1, axis % x.ndim) if x.ndim > 1 else x
    flat = [np.broadcast_to(a, shape).reshape(-1, shape[-1]) for a in moved]
    rows = [numkern.solve_tridiagonal(*(f[k].copy() for f in flat), check_finite=False)
            for k in range(flat[0].shape[0])]
    x = np.array(rows, dtype=np.float64).reshape(shape)
    return np.moveaxis(x, -1, axis % x.ndim) if x.ndim > 1 else x


def systems(shape, seed, special=False):
    rng = np.random.default_rng(seed)
    lower, upper, rhs = rng.uniform(-1, 1, (3,) + shape)
    diag = 3.0 + rng.uniform(0, 1, shape)
    if special and rhs.size:
        flat = [a.reshape(-1) for a in (lower, diag, upper, rhs)]
        for value in (np.nan, np.inf, -np.inf, 0.0):
            a = flat[rng.integers(4)]
            a[rng.integers(a.size)] = value if a is not flat[1] else 0.0
    return lower, diag, upper, rhs


def strided_copy(values, perm, steps, fill=1e300):
    """values in a view of a larger buffer: axes in memory order `perm`,
    steps[d] elements apart along axis d (negative: reversed), starting
    one element in. The rest of the buffer holds `fill`."""
    shape = values.shape
    big = np.full([shape[p] * abs(steps[p]) + 1 for p in perm], fill)
    index = []
    for p in perm:
        s = abs(steps[p])
        index.append(slice(1, 1 + shape[p] * s, s) if steps[p] > 0 else
                     slice(shape[p] * s, 0, -s) if shape[p] else slice(1, 1))
    view = big[tuple(index)].transpose(np.argsort(perm))
    view[...] = values
    assert view.shape == shape
    return view


def reversed_all(a):
    return strided_copy(a, list(range(a.ndim)), [-1] * a.ndim)


LAYOUTS = [
    # (name, shape, axis, how the four inputs are laid out)
    ("rows of a C stack", (13, 6), -1, "c"),
    ("columns of a C array (the ADI column sweep)", (6, 13), 0, "c"),
    ("columns of a Fortran array", (6, 13), 0, "f"),
    ("middle axis of 3-D", (3, 6, 5), 1, "c"),
    ("middle axis of 3-D, the outer axis longer", (9, 6, 2), 1, "c"),
    ("first axis of 3-D", (6, 3, 5), 0, "c"),
    ("every axis reversed", (9, 6), -1, "reversed"),
    ("every axis reversed, columns", (6, 9), 0, "reversed"),
    ("stack reversed (rhs[::-1])", (9, 6), -1, "stack reversed"),
    ("inner batch axis reversed", (3, 4, 6), -1, "inner reversed"),
    ("padded, skipping axes", (4, 5, 6), 2, "padded"),
    ("transposed 3-D", (4, 6, 5), 1, "transposed"),
    ("one system", (6,), 0, "c"),
    ("n = 1", (9, 1), -1, "reversed"),
    ("n = 2, columns", (2, 9), 0, "c"),
    ("n = 3, columns reversed", (3, 9), 0, "reversed"),
    ("a long system, columns", (5000, 3), 0, "c"),
] + [("%d systems of 5 along axis 0" % m, (5, m), 0, "c")
     for m in sorted({1, 2, 3, LANES - 1, LANES + 1, 8 * LANES - 1, 8 * LANES + 1, 33})
     if m > 0]


def laid_out(a, how, k):
    if how == "c":
        return a
    if how == "f":
        return np.asfortranarray(a)
    if how == "reversed":
        return reversed_all(a)
    if how == "stack reversed":
        return np.ascontiguousarray(a[::-1])[::-1]
    if how == "inner reversed":
        return np.ascontiguousarray(a[:, ::-1])[:, ::-1]
    if how == "padded":
        return strided_copy(a, list(range(a.ndim)), [2, 1, 3][:a.ndim])
    if how == "transposed":
        return strided_copy(a, [[2, 0, 1], [1, 2, 0], [0, 1, 2], [2, 1, 0]][k], [1, -1, 2])
    raise AssertionError(how)


@pytest.mark.parametrize("shape, axis, how", [r[1:] for r in LAYOUTS], ids=[r[0] for r in LAYOUTS])
@pytest.mark.parametrize("workers", [1, 3])
def test_layouts_have_the_bits_of_one_call_per_system(shape, axis, how, workers):
    values = systems(shape, len(shape) * 100 + shape[0], special=True)
    expected = one_call_per_system(*values, axis=axis)
    args = [laid_out(a, how, k) for k, a in enumerate(values)]
    got = numkern.solve_tridiagonal(*args, axis=axis, workers=workers, check_finite=False)
    assert got.flags.c_contiguous
    assert_same_bits(expected, got)
    # In place: out is rhs, in its own layout.
    rhs = args[3]
    assert numkern.solve_tridiagonal(*args, out=rhs, axis=axis, workers=workers,
                                     check_finite=False) is rhs
    assert_same_bits(expected, rhs)


SHARED = [
    # (lower, diag, upper, rhs) shapes, axis; a 1-D argument is one system's worth
    ("shared diagonals along axis 0", (6,), (6,), (6,), (6, 11), 0),
    ("a diagonal per column, rhs shared", (6, 11), (6, 11), (6, 11), (6,), 0),
    ("batch axes broadcast, axis 1", (4, 6, 1), (1, 6, 5), (5, 6), (4, 6, 5), 1),
    ("stride 0 through broadcast_to", "bcast", (6,), (6,), (7, 6, 3), 1),
]


@pytest.mark.parametrize("spec", [r[1:] for r in SHARED], ids=[r[0] for r in SHARED])
def test_shared_and_broadcast_arguments(spec):
    *shapes, axis = spec
    rng = np.random.default_rng(3)
    args = []
    for k, shape in enumerate(shapes):
        if shape == "bcast":
            a = np.broadcast_to(rng.uniform(-1, 1, (1, 6, 1)), (7, 6, 3))
        else:
            a = rng.uniform(-1, 1, shape) + (3.5 if k == 1 else 0.0)
        args.append(a)
    expected = one_call_per_system(*args, axis=axis)
    for workers in (1, 4):
        assert_same_bits(expected, numkern.solve_tridiagonal(*args, axis=axis, workers=workers))


def test_axis_rules():
    x = np.ones((4, 5))
    with pytest.raises(np.AxisError, match=r"axis: 2 is out of bounds for rhs of shape \(4, 5\)"):
        numkern.solve_tridiagonal(np.ones(4), np.ones(4), np.ones(4), x, axis=2)
    with pytest.raises(TypeError, match="axis: must be an integer"):
        numkern.solve_tridiagonal(x, x, x, x, axis=1.0)
    with pytest.raises(ValueError, match="rhs: has length 4, diag has 5"):
        numkern.solve_tridiagonal(np.ones(5), np.ones(5), np.ones(5), x, axis=0)
    # All 1-D: one system whatever axis says.
    assert numkern.solve_tridiagonal(*systems((6,), 1), axis=5).shape == (6,)
    with pytest.raises(ValueError, match=r"out: has shape \(4, 5\), expected \(5, 4\)"):
        numkern.solve_tridiagonal(x.T, x.T, x.T, x.T, out=np.empty((4, 5)), axis=0)


def test_out_in_any_layout_and_its_overlaps():
    lower, diag, upper, rhs = systems((6, 9), 5)
    expected = one_call_per_system(lower, diag, upper, rhs, axis=0)
    out = reversed_all(np.zeros((6, 9)))
    assert numkern.solve_tridiagonal(lower, diag, upper, rhs, out=out, axis=0) is out
    assert_same_bits(expected, out)
    buf = np.zeros((6, 18))
    with pytest.raises(ValueError, match="out: overlaps rhs without being the same array"):
        rhs_view = buf[:, ::2]
        rhs_view[...] = rhs
        numkern.solve_tridiagonal(lower, diag, upper, rhs_view, out=buf[:, 1::2], axis=0)
    with pytest.raises(ValueError, match="out: has (rows|elements) that overlap each other"):
        numkern.solve_tridiagonal(lower, diag, upper, rhs, axis=0,
                                  out=np.lib.stride_tricks.as_strided(buf, (6, 9), (8, 8),
                                                                      writeable=True))
    # Axes walked outside one plan are checked across the whole arrays.
    lower3, diag3, upper3, rhs3 = systems((3, 6, 4), 6)
    with pytest.raises(ValueError, match="out: overlaps lower"):
        numkern.solve_tridiagonal(lower3, diag3, upper3, rhs3, out=lower3, axis=1)


def test_prepared_calls_read_views_in_place():
    lower, diag, upper, rhs = (reversed_all(a) for a in systems((6, 9), 8))
    out = np.empty((6, 9))
    run = numkern.prepare_solve(lower, diag, upper, rhs, out, axis=0, workers=2)
    for seed in range(3):
        fresh = systems((6, 9), seed)
        for a, values in zip((lower, diag, upper, rhs), fresh):
            a[...] = values        # refilled through the views: the plan reads them in place
        assert run() is out
        assert_same_bits(one_call_per_system(*fresh, axis=0), out)
    lower3, diag3, upper3, rhs3 = systems((3, 6, 4), 9)
    run = numkern.prepare_solve(lower3, diag3, upper3, rhs3, rhs3, axis=1)  # walked, in place
    expected = one_call_per_system(lower3, diag3, upper3, rhs3, axis=1)
    run()
    assert_same_bits(expected, rhs3)


FIRST_BAD = [
    # (shape, axis, workers): every layout names the same first argument, system, element
    ((64, 40), 0, 1), ((64, 40), 0, 4), ((40, 64), -1, 4), ((4, 64, 10), 1, 3),
    ((70, 64, 3), 1, 3),
]


def element(a, axis, k, i):
    """The index of element i of flat system k of a stack along axis."""
    batch = np.delete(np.array(a.shape), axis)
    at = list(np.unravel_index(k, tuple(batch)))
    at.insert(axis % a.ndim, i)
    return tuple(at)


@pytest.mark.parametrize("shape, axis, workers", FIRST_BAD)
def test_finite_checks_name_the_first_argument_then_system(shape, axis, workers):
    lower, diag, upper, rhs = systems(shape, 11)
    batch = tuple(np.delete(np.array(shape), axis))
    count = int(np.prod(batch))

    def index(k):
        where = np.unravel_index(k, batch)
        return re.escape(str(where[0]) if len(where) == 1 else
                         "(%s)" % ", ".join(str(i) for i in where))

    # rhs is bad in the first system, lower in the last: lower is reported,
    # wherever the pieces and parts fall.
    rhs[element(rhs, axis, 0, 3)] = np.nan
    lower[element(lower, axis, count - 1, 5)] = np.inf
    with pytest.raises(ValueError, match=r"lower: holds a non-finite value \(system %s, element 5\)"
                       % index(count - 1)):
        numkern.solve_tridiagonal(lower, diag, upper, rhs, axis=axis, workers=workers)
    lower[element(lower, axis, count - 1, 5)] = 0.0
    with pytest.raises(ValueError, match=r"rhs: holds a non-finite value \(system %s, element 3\)"
                       % index(0)):
        numkern.solve_tridiagonal(lower, diag, upper, rhs, axis=axis, workers=workers)
    rhs[element(rhs, axis, 0, 3)] = 0.0
    # A zero pivot: finite inputs, a non-finite solution, named by its index.
    diag[element(diag, axis, count - 2, 0)] = 0.0
    with pytest.raises(np.linalg.LinAlgError, match=r"^system %s is singular .* at row 0"
                       % index(count - 2)):
        numkern.solve_tridiagonal(lower, diag, upper, rhs, axis=axis, workers=workers)


def test_finite_checks_race_a_mutating_thread():
    # Another thread puts a NaN into rhs and takes it out again while checked
    # solves read rhs with the GIL released. Every second look at the value
    # is bounded: each call returns or raises naming that system, and never
    # reads past the array (ASan builds run this too).
    systems_count, n = 2048, 48
    lower, diag, upper, _ = systems((n,), 12)
    for axis, rhs in ((-1, np.ones((systems_count, n))), (0, np.ones((n, systems_count)))):
        at = (1000, n - 1) if axis == -1 else (n - 1, 1000)
        stop = threading.Event()

        def mutate():
            while not stop.is_set():
                rhs[at] = np.nan
                rhs[at] = 1.0

        thread = threading.Thread(target=mutate)
        thread.start()
        try:
            seen = set()
            for _ in range(200):
                try:
                    numkern.solve_tridiagonal(lower, diag, upper, rhs, axis=axis, workers=4)
                    seen.add("ok")
                except ValueError as e:
                    assert str(e).startswith("rhs: holds a non-finite value (system 1000,"), str(e)
                    seen.add("input")
                except np.linalg.LinAlgError as e:
                    assert str(e).startswith("system 1000 "), str(e)
                    seen.add("solution")
        finally:
            stop.set()
            thread.join()
        assert seen


if given is not None:
    @st.composite
    def views(draw, shape, writeable=False):
        """An array of `shape` in an arbitrary view: any axis order, steps
        of either sign, an offset into a larger buffer, and, unless written,
        stride 0 where broadcast_to makes it."""
        ndim = len(shape)
        perm = draw(st.permutations(range(ndim)))
        steps = [draw(st.sampled_from([1, 1, -1, 2, -3])) for _ in range(ndim)]
        if not writeable and ndim and draw(st.booleans()):
            small = tuple(1 if draw(st.booleans()) else s for s in shape)
            return lambda values: np.broadcast_to(
                strided_copy(values[tuple(slice(0, s) for s in small)], perm, steps), shape)
        return lambda values: strided_copy(values, perm, steps)

    @st.composite
    def problems(draw):
        ndim = draw(st.integers(1, 3))
        shape = tuple(draw(st.integers(0 if ndim > 1 else 1, 5)) for _ in range(ndim))
        axis = draw(st.integers(-ndim, ndim - 1))
        n = shape[axis]
        shapes = []
        for k in range(4):
            kind = draw(st.sampled_from(["full", "full", "one system", "broadcast"]))
            if kind == "one system" or ndim == 1:
                shapes.append((n,))
            elif kind == "broadcast":
                own = axis % ndim
                shapes.append(tuple(s if d == own or draw(st.booleans()) else 1
                                    for d, s in enumerate(shape)))
            else:
                shapes.append(shape)
        values = systems(shape, draw(st.integers(0, 2**16)), special=draw(st.booleans()))
        inputs = []
        for k, s in enumerate(shapes):
            if len(s) == ndim:
                v = values[k][tuple(slice(0, d) for d in s)]
            elif all(shape):
                v = np.moveaxis(values[k], axis, -1).reshape(-1, n)[0]
            else:
                v = np.full(n, 3.0 if k == 1 else 0.5)
            inputs.append(draw(views(v.shape, writeable=k == 3))(v))
        return inputs, axis

    @settings(max_examples=150, deadline=None, database=None,
              suppress_health_check=list(HealthCheck))
    @given(problems(), st.sampled_from([1, 2, 5]), st.data())
    def test_any_view_solves_as_one_call_per_system_hypothesis(problem, workers, data):
        inputs, axis = problem
        expected = one_call_per_system(*inputs, axis=axis)
        got = numkern.solve_tridiagonal(*inputs, axis=axis, workers=workers, check_finite=False)
        assert_same_bits(expected, got)
        out = data.draw(views(expected.shape, writeable=True))(np.zeros(expected.shape))
        numkern.prepare_solve(*inputs, out, axis=axis, workers=workers)()
        assert_same_bits(expected, out)
        rhs = inputs[3]
        if rhs.shape == expected.shape and not (rhs.ndim > 1 and 0 in rhs.strides):
            numkern.solve_tridiagonal(*inputs, out=rhs, axis=axis, check_finite=False)
            assert_same_bits(expected, rhs)

    @settings(max_examples=30, deadline=None, database=None,
              suppress_health_check=list(HealthCheck))
    @given(problems(), st.data())
    def test_any_view_through_dask_hypothesis(problem, data):
        da = pytest.importorskip("dask.array")
        import numkern.dask as nkd
        inputs, axis = problem
        expected = one_call_per_system(*inputs, axis=axis)
        chunked = [da.from_array(a, chunks=tuple(max(1, data.draw(st.integers(1, 3)))
                                                 for _ in a.shape)) for a in inputs]
        got = nkd.solve_tridiagonal(*chunked, axis=axis, check_finite=False, allow_rechunk=True)
        assert_same_bits(expected, got.compute(scheduler="synchronous"))


def test_dask_blocks_along_axis_name_systems_in_the_whole_array():
    da = pytest.importorskip("dask.array")
    import numkern.dask as nkd
    lower, diag, upper, rhs = systems((6, 10), 13)
    rhs[2, 7] = np.nan
    lazy = nkd.solve_tridiagonal(lower[:, 0], diag[:, 0], upper[:, 0],
                                 da.from_array(rhs, chunks=(6, 5)), axis=0)
    assert lazy.numblocks == (1, 2)
    with pytest.raises(ValueError, match=r"rhs: holds a non-finite value \(system 7, element 2\)"):
        lazy.compute(scheduler="synchronous")
    with pytest.raises(ValueError, match="rhs: its axis 0, the systems'"):
        nkd.solve_tridiagonal(lower, diag, upper, da.from_array(rhs, chunks=(3, 5)), axis=0)
