"""Messages name a failing system by its position in the whole stack, in
one format (as numpy prints an index: 5 for one axis, (1, 2) for more),
and the numpy and Dask layers give the same message for the same fault."""
import numpy as np
import pytest

import numkern


def stacks(batch, n, seed=3):
    rng = np.random.default_rng(seed)
    lower, upper, rhs = rng.uniform(-1, 1, (3,) + batch + (n,))
    diag = 4.0 + rng.uniform(0, 1, batch + (n,))
    return lower, diag, upper, rhs


def faults(batch, n):
    """(name, inputs, error, message) for a non-finite input and a zero pivot."""
    at = tuple(b - 1 for b in batch)
    text = str(at[0]) if len(at) == 1 else str(at)
    cases = []
    lower, diag, upper, rhs = stacks(batch, n)
    rhs[at + (2,)] = np.nan
    cases.append(("non-finite", (lower, diag, upper, rhs), ValueError,
                  "rhs: holds a non-finite value (system %s, element 2); pass check_finite=False "
                  "to let it propagate" % text))
    lower, diag, upper, rhs = stacks(batch, n)
    diag[at + (0,)] = 0.0
    cases.append(("zero pivot", (lower, diag, upper, rhs), np.linalg.LinAlgError,
                  "system %s is singular to elimination without pivoting at row 0 (a zero "
                  "pivot, or values that overflow); the solution is not finite" % text))
    return at, cases


@pytest.mark.parametrize("batch", [(7,), (2, 3), (3, 2, 4)])
def test_numpy_layer_names_systems_as_numpy_prints_indices(batch):
    at, cases = faults(batch, 6)
    for _, inputs, error, message in cases:
        with pytest.raises(error) as info:
            numkern.solve_tridiagonal(*inputs)
        assert str(info.value) == message
        assert info.value.system == at


def test_one_system_names_the_element_and_a_shared_row_its_first_system():
    lower, diag, upper, rhs = stacks((), 6)
    rhs[4] = np.inf
    with pytest.raises(ValueError, match=r"^rhs: holds a non-finite value \(element 4\)") as info:
        numkern.solve_tridiagonal(lower, diag, upper, rhs)
    assert info.value.system is None
    lower, _, upper, rhs = stacks((3, 2), 6)
    diag = np.full(6, 4.0)
    diag[5] = np.nan  # one row shared by every system: the first one names it
    with pytest.raises(ValueError, match=r"^diag: holds a non-finite value "
                                         r"\(system \(0, 0\), element 5\)"):
        numkern.solve_tridiagonal(lower, diag, upper, rhs)


@pytest.mark.parametrize("batch,chunks", [((7,), (3,)), ((7,), (1,)), ((2, 3), (1, 2)),
                                          ((3, 2, 4), (2, 1, 3))])
def test_dask_names_systems_in_the_whole_array(batch, chunks):
    da = pytest.importorskip("dask.array")
    dask = pytest.importorskip("dask")
    import numkern.dask as nkd
    at, cases = faults(batch, 6)
    for _, inputs, error, message in cases:
        lazy = [da.from_array(x, chunks=chunks + (6,)) for x in inputs]
        # A diagonal shared by every block too, and one given as numpy.
        lazy[2] = inputs[2]
        with pytest.raises(error) as info:
            dask.compute(nkd.solve_tridiagonal(*lazy), scheduler="sync")
        assert str(info.value) == message
        assert info.value.system == at
