"""Stacks of systems, workers and threads: always the bits of one call."""
import gc
import multiprocessing
import os
import threading

import numpy as np
import pytest

import numkern
from conftest import assert_same_bits


def systems(shape, seed):
    rng = np.random.default_rng(seed)
    lower, upper, rhs = rng.uniform(-1, 1, (3,) + shape)
    diag = 3.0 + rng.uniform(0, 1, shape)
    return lower, diag, upper, rhs


def one_call_per_system(lower, diag, upper, rhs):
    shape = np.broadcast_shapes(lower.shape, diag.shape, upper.shape, rhs.shape)
    parts = [np.broadcast_to(a, shape).reshape(-1, shape[-1]) for a in (lower, diag, upper, rhs)]
    rows = [numkern.solve_tridiagonal(*(p[k] for p in parts), check_finite=False)
            for k in range(parts[0].shape[0])]
    return np.array(rows).reshape(shape)


@pytest.mark.parametrize("n", [1, 2, 3, 17, 300])
@pytest.mark.parametrize("workers", [1, 2, 7, -1])
def test_stack_equals_one_call_per_system(n, workers):
    args = systems((5, 3, n), n)
    assert_same_bits(one_call_per_system(*args),
                     numkern.solve_tridiagonal(*args, workers=workers))


BROADCASTS = [
    # (lower, diag, upper, rhs) shapes over n = 6
    ("shared diagonals", (6,), (6,), (6,), (40, 6)),
    ("one shared, others per system", (40, 6), (6,), (40, 6), (40, 6)),
    ("leading axes broadcast", (4, 1, 6), (1, 5, 6), (5, 6), (4, 5, 6)),
    ("a strided stack", "strided", (6,), (6,), (9, 6)),
    ("rhs broadcast over systems", (3, 6), (3, 6), (3, 6), (6,)),
]


@pytest.mark.parametrize("shapes", [row[1:] for row in BROADCASTS], ids=[r[0] for r in BROADCASTS])
def test_broadcasting(shapes):
    rng = np.random.default_rng(7)
    arrays = []
    for k, shape in enumerate(shapes):
        if shape == "strided":
            a = rng.uniform(-1, 1, (9, 12))[:, ::2]  # rows not contiguous: converted
        else:
            a = rng.uniform(-1, 1, shape) + (3.5 if k == 1 else 0.0)
        arrays.append(a)
    expected = one_call_per_system(*arrays)
    for workers in (1, 3):
        got = numkern.solve_tridiagonal(*arrays, workers=workers)
        assert got.shape == expected.shape
        assert_same_bits(expected, got)


def test_stack_in_place_and_prepared_with_shared_diagonal():
    lower, diag, upper, rhs = systems((64, 32), 3)
    diag = diag[0].copy()
    expected = one_call_per_system(lower, diag, upper, rhs)
    work = rhs.copy()
    assert numkern.solve_tridiagonal(lower, diag, upper, work, out=work, workers=2) is work
    assert_same_bits(expected, work)
    # The shared diagonal is read where it is, not copied: a prepared call
    # sees it refilled in place.
    out = np.empty_like(rhs)
    run = numkern.prepare_solve(lower, diag, upper, rhs, out, workers=2)
    assert run() is out
    assert_same_bits(expected, out)
    diag += 1.0
    run()
    assert_same_bits(one_call_per_system(lower, diag, upper, rhs), out)


def test_empty_stacks():
    assert numkern.solve_tridiagonal(np.ones((3, 0)), np.ones(0), np.ones(0), np.ones(0)).shape \
        == (3, 0)
    assert numkern.solve_tridiagonal(np.ones((0, 4)), np.ones(4), np.ones(4), np.ones(4)).shape \
        == (0, 4)


def test_check_finite():
    lower, diag, upper, rhs = systems((2, 3, 5), 11)
    # System (1, 2) has a zero pivot at row 2: diag[2] = w[1] * lower[2].
    diag[1, 2, 1], upper[1, 2, 1], diag[1, 2, 2] = 1.0, 0.0, 0.0
    with pytest.raises(np.linalg.LinAlgError, match=r"system \(1, 2\) is singular .* at row 2"):
        numkern.solve_tridiagonal(lower, diag, upper, rhs)
    with pytest.raises(np.linalg.LinAlgError, match="the system is singular .* at row 0"):
        numkern.solve_tridiagonal([0.0, 1.0], [0.0, 4.0], [1.0, 0.0], [1.0, 1.0])
    rhs[0, 1, 3] = np.nan
    with pytest.raises(ValueError,
                       match=r"rhs: holds a non-finite value \(system \(0, 1\), element 3\)"):
        numkern.solve_tridiagonal(lower, diag, upper, rhs)
    # check_finite=False lets both propagate as the kernel makes them.
    x = numkern.solve_tridiagonal(lower, diag, upper, rhs, check_finite=False)
    assert np.isnan(x[0, 1]).any() and not np.isfinite(x[1, 2]).all()
    assert np.isfinite(x[0, 0]).all()


def test_workers_default_and_context():
    assert numkern.get_workers() == 1
    a = np.linspace(-1, 1, 200_001)
    expected = numkern.calculate_g(a, a, a, a, a, a, a, 0.5)
    with numkern.set_workers(-1):
        # Resolved when the block starts: every CPU online.
        assert numkern.get_workers() == min(os.sysconf("SC_NPROCESSORS_ONLN"), 1024)
        assert_same_bits(expected, numkern.calculate_g(a, a, a, a, a, a, a, 0.5))
    assert numkern.get_workers() == 1
    with pytest.raises(ValueError, match="workers: 0"):
        with numkern.set_workers(0):
            pass


def g_inputs(n, seed):
    rng = np.random.default_rng(seed)
    return [rng.uniform(-2, 2, n) for _ in range(7)]


# Sizes whose pieces start at every residue the vector loops care about.
@pytest.mark.parametrize("n", [65536 * 2, 65536 * 2 + 1, 65536 * 3 + 2, 100_003])
def test_g_pieces_have_the_bits_of_one_call(n):
    inputs = g_inputs(n, n)
    expected = numkern.calculate_g(*inputs, -1.5)
    for workers in (2, 3, 4, 7, -1):
        got = numkern.calculate_g(*inputs, -1.5, workers=workers)
        assert_same_bits(expected, got)
        out = np.empty(n)
        assert_same_bits(expected, numkern.prepare_g(*inputs, out, workers=workers)(-1.5))


def test_g_over_an_input_runs_in_order_whatever_the_workers():
    inputs = g_inputs(150_001, 4)
    model = [x.copy() for x in inputs]
    numkern.calculate_g(*model, 0.5, out=model[3])  # one worker
    numkern.calculate_g(*inputs, 0.5, out=inputs[3], workers=4)
    assert_same_bits(model[3], inputs[3])


@pytest.mark.parametrize("stride, lines", [(7, 40_001), (0, 30_000), ((1 << 30) + 3, 20_000),
                                           (-5, 20_000)])
def test_delay_pieces_read_what_one_call_reads(stride, lines):
    rng = np.random.default_rng(lines)
    size = 16 if stride > 1 << 20 or stride <= 0 else lines * stride + 8
    buffer = rng.uniform(-1, 1, size)
    # Row-relative indices that land inside the buffer for this stride,
    # wrapping through 32 bits where the stride makes the base wrap.
    base = (np.arange(lines, dtype=np.int64) * stride + (1 << 31)) % (1 << 32) - (1 << 31)
    target = rng.integers(0, size - 4, lines)
    pos = [((target + k - base + (1 << 31)) % (1 << 32) - (1 << 31)).astype(np.int32)
           for k in range(4)]
    frac = rng.uniform(0, 1, lines)
    expected = numkern.delay_line(buffer, *pos, frac, stride=stride)
    for workers in (2, 5, -1):
        assert_same_bits(expected, numkern.delay_line(buffer, *pos, frac, stride=stride,
                                                      workers=workers))


def test_prepared_call_keeps_its_arrays_alive():
    def make():
        lower, diag, upper, rhs = systems((10, 50), 5)
        out = np.empty_like(rhs)
        return numkern.prepare_solve(lower, diag, upper, rhs, out), \
            one_call_per_system(lower, diag, upper, rhs)
    run, expected = make()
    gc.collect()
    for _ in range(3):
        filler = [np.full((10, 50), 123.0) for _ in range(20)]  # reuse freed memory
        assert_same_bits(expected, run())
    del filler


def test_threads_calling_at_once_get_the_bits_of_one_thread():
    jobs = []
    for t in range(8):
        args = systems((16, 400 + t), t)
        jobs.append((args, one_call_per_system(*args)))
    errors = []

    def work(t):
        args, expected = jobs[t]
        out = np.empty_like(args[3])
        run = numkern.prepare_solve(*args, out, workers=1 + t % 3)
        try:
            for _ in range(30):
                assert_same_bits(expected, numkern.solve_tridiagonal(*args, workers=1 + t % 4))
                assert_same_bits(expected, run())
        except AssertionError as exc:
            errors.append(exc)
    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors, errors[0]


def _child_solve(connection):
    args = systems((64, 300), 1)
    x = numkern.solve_tridiagonal(*args, workers=4)
    a = g_inputs(200_000, 2)
    g = numkern.calculate_g(*a, 0.25, workers=4)
    connection.send((x, g))
    connection.close()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_after_the_pool_started():
    args = systems((64, 300), 1)
    expected_x = numkern.solve_tridiagonal(*args, workers=4)  # starts the pool
    expected_g = numkern.calculate_g(*g_inputs(200_000, 2), 0.25, workers=4)
    context = multiprocessing.get_context("fork")
    parent, child = context.Pipe()
    process = context.Process(target=_child_solve, args=(child,))
    process.start()
    assert parent.poll(60), "the forked child did not answer: its pool hangs"
    x, g = parent.recv()
    process.join(30)
    assert process.exitcode == 0
    assert_same_bits(expected_x, x)
    assert_same_bits(expected_g, g)
