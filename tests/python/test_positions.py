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



def overflowing(n=8, systems=600, bad=301):
    """Systems whose rhs values overflow at row 4 of system `bad` (two large
    values in a row); enough of them to be split over three workers."""
    lower, diag, upper = np.full(n, -1.0), np.full(n, 1.0), np.zeros(n)
    rhs = np.ones((systems, n))
    rhs[bad, 3] = rhs[bad, 4] = 1.5e308
    return lower, diag, upper, rhs


ROW_LOST = ("system 301 overflows: its values make the solution non-finite (solved in place, "
            "the rhs is no longer there to tell the row); the solution is not finite")
AT_ROW_4 = ("system 301 is singular to elimination without pivoting at row 4 (a zero pivot, or "
            "values that overflow); the solution is not finite")


@pytest.mark.parametrize("how,workers,in_place_message", [
    ("solve", 1, ROW_LOST), ("solve", 3, ROW_LOST),
    ("factor", 1, ROW_LOST), ("factor", 3, ROW_LOST),
    # Side by side (a grid's columns), the forward values are looked at
    # before the back substitution replaces them: the row is known in place.
    ("factor columns", 1, AT_ROW_4), ("factor columns", 3, AT_ROW_4),
])
def test_values_that_overflow_name_their_row_unless_the_solution_replaced_it(
        how, workers, in_place_message):
    lower, diag, upper, rhs = overflowing()
    factor = numkern.factor_tridiagonal(lower, diag, upper)
    if how == "factor columns":
        rhs = np.ascontiguousarray(rhs.T)
    calls = {
        "solve": lambda b, out: numkern.solve_tridiagonal(lower, diag, upper, b, out=out,
                                                          workers=workers),
        "factor": lambda b, out: factor.solve(b, out=out, workers=workers),
        "factor columns": lambda b, out: factor.solve(b, out=out, axis=0, workers=workers),
    }
    for b, out, message in ((rhs.copy(), None, AT_ROW_4), (rhs, rhs, in_place_message)):
        with pytest.raises(np.linalg.LinAlgError) as info:
            calls[how](b, out)
        assert str(info.value) == message and info.value.system == (301,)


def test_a_zero_pivot_names_its_row_in_place_too():
    lower, diag, upper, rhs = stacks((5,), 6)
    diag[2, 0] = 0.0
    with pytest.raises(np.linalg.LinAlgError) as info:
        numkern.solve_tridiagonal(lower, diag, upper, rhs, out=rhs)
    assert str(info.value) == ("system 2 is singular to elimination without pivoting at row 0 "
                               "(a zero pivot, or values that overflow); the solution is not "
                               "finite")
