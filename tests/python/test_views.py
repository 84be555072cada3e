"""Any view numpy can make gives the bits of the same call on contiguous
copies: every function, every prepared call (which takes a view or refuses
it by name) and numkern.dask."""
import numpy as np
import pytest

import numkern
from conftest import assert_same_bits

hypothesis = pytest.importorskip("hypothesis")  # Debian: python3-hypothesis
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from views import views  # noqa: E402

SETTINGS = settings(max_examples=150, deadline=None, database=None,
                    suppress_health_check=list(HealthCheck))


def contiguous(a):
    return np.ascontiguousarray(a)


def prepared_or_refused(make, run, expected, names):
    """A prepared call on views either refuses one by name or runs to the bits."""
    try:
        prepared = make()
    except TypeError as exc:
        assert str(exc).split(":")[0] in names, str(exc)
        return
    assert_same_bits(expected, run(prepared))


@SETTINGS
@given(st.data())
def test_calculate_g_on_views(data):
    n = data.draw(st.integers(0, 40))
    rng = np.random.default_rng(data.draw(st.integers(0, 2 ** 32 - 1)))
    values = [rng.uniform(-2, 2, n) for _ in range(7)]
    if n and data.draw(st.booleans()):
        values[data.draw(st.integers(0, 6))][:] = 1.5  # repeats, so a zero step can hold it
    given_ = [data.draw(views(v)) for v in values]
    s = data.draw(st.sampled_from([2.0, -0.5, np.float32(3.0)]))
    expected = numkern.calculate_g(*[contiguous(v) for v in given_], s)
    assert_same_bits(expected, numkern.calculate_g(*given_, s))
    assert_same_bits(expected, numkern.calculate_g(*given_, s, workers=2))
    out = np.empty(n)
    prepared_or_refused(lambda: numkern.prepare_g(*given_, out), lambda p: p(s), expected,
                        "abcdefh")


@SETTINGS
@given(st.data())
def test_delay_line_on_views(data):
    lines = data.draw(st.integers(0, 30))
    length = data.draw(st.integers(4, 9))
    rng = np.random.default_rng(data.draw(st.integers(0, 2 ** 32 - 1)))
    rows = rng.uniform(-1, 1, (lines, length))
    pos = [rng.integers(0, length, lines) for _ in range(4)]
    frac = rng.uniform(0, 1, lines)
    buffer = data.draw(views(rows))
    pos_views = [data.draw(views(p)) for p in pos]
    frac_view = data.draw(views(frac))
    expected = numkern.delay_line(contiguous(buffer), *[contiguous(p) for p in pos_views],
                                  contiguous(frac_view))
    assert_same_bits(expected, numkern.delay_line(buffer, *pos_views, frac_view))
    assert_same_bits(expected, numkern.delay_line(buffer, *pos_views, frac_view, workers=2))
    # The 1-D form: the flattened buffer with its stride.
    flat = data.draw(views(rows.reshape(-1)))
    assert_same_bits(expected, numkern.delay_line(flat, *pos_views, frac_view, stride=length))
    prepared_or_refused(
        lambda: numkern.prepare_delay_line(buffer, *pos_views, frac_view, np.empty(lines)),
        lambda p: p(), expected, ["buffer", "pos_m1", "pos_0", "pos_p1", "pos_p2", "frac"])


@settings(max_examples=40, deadline=None, database=None, suppress_health_check=list(HealthCheck))
@given(st.data())
def test_dask_on_views(data):
    da = pytest.importorskip("dask.array")
    dask = pytest.importorskip("dask")
    import numkern.dask as nkd
    n = data.draw(st.integers(1, 30))
    chunks = data.draw(st.integers(1, n))
    rng = np.random.default_rng(data.draw(st.integers(0, 2 ** 32 - 1)))
    g_in = [data.draw(views(rng.uniform(-2, 2, n))) for _ in range(7)]
    expected = numkern.calculate_g(*[contiguous(v) for v in g_in], 2.0)
    lazy = nkd.calculate_g(*[da.from_array(v, chunks=chunks) for v in g_in], 2.0)
    assert_same_bits(expected, dask.compute(lazy, scheduler="sync")[0])
    length = 6
    rows = data.draw(views(rng.uniform(-1, 1, (n, length))))
    pos = [data.draw(views(rng.integers(0, length, n))) for _ in range(4)]
    frac = data.draw(views(rng.uniform(0, 1, n)))
    expected = numkern.delay_line(contiguous(rows), *[contiguous(p) for p in pos],
                                  contiguous(frac))
    lazy = nkd.delay_line(da.from_array(rows, chunks=(chunks, length)),
                          *[da.from_array(p, chunks=chunks) for p in pos],
                          da.from_array(frac, chunks=chunks))
    assert_same_bits(expected, dask.compute(lazy, scheduler="sync")[0])


@settings(max_examples=60, deadline=None, database=None, suppress_health_check=list(HealthCheck))
@given(st.data())
def test_the_views_hold_the_values_they_were_given(data):
    # The strategy itself, on stacks of any shape (solve_tridiagonal's).
    shape = tuple(data.draw(st.lists(st.integers(0, 4), min_size=1, max_size=4)))
    values = np.arange(int(np.prod(shape)), dtype=np.float64).reshape(shape)
    view = data.draw(views(values))
    assert view.shape == shape and np.array_equal(view, values)
