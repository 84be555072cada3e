"""Aliasing, threads, loading, and malformed calls that must never crash."""
import ctypes
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import numkern
from conftest import assert_same_bits


def g_model(arrays, s, g):
    """The one-at-a-time definition, on whatever memory the arrays share."""
    a, b, c, d, e, f, h = arrays
    g[0] = s * a[0]
    for i in range(1, len(g)):
        g[i] = ((e[i] * f[i]) + b[i]) * (h[i] * h[i]) + ((c[i] * d[i]) * a[i])


@pytest.mark.parametrize("k", range(7))
def test_g_written_over_an_input(k):
    rng = np.random.default_rng(k)
    arrays = [rng.uniform(-4, 4, 37) for _ in range(7)]
    model = [x.copy() for x in arrays]
    g_model(model, 0.5, model[k])
    numkern.calculate_g(*arrays, 0.5, out=arrays[k])
    assert_same_bits(model[k], arrays[k])


def test_in_place_solve_equals_separate_arrays():
    rng = np.random.default_rng(3)
    lower, upper, rhs = rng.uniform(-1, 1, (3, 500))
    diag = 3.0 + rng.uniform(0, 1, 500)
    expected = numkern.solve_tridiagonal(lower, diag, upper, rhs)
    run = numkern.prepare_solve(lower, diag, upper, rhs, rhs)
    assert run() is rhs
    assert_same_bits(expected, rhs)


def test_prepared_call_follows_in_place_refills():
    a = np.ones(4)
    rest = [np.ones(4) for _ in range(6)]
    out = np.empty(4)
    run = numkern.prepare_g(a, *rest, out)
    assert run(2.0)[0] == 2.0
    a[:] = 5.0
    assert run(2.0)[0] == 10.0 and out[1] == 7.0


def test_calls_release_the_gil():
    # While one thread is inside a long kernel call, another runs Python
    # code. A huge switch interval stops the interpreter from handing the
    # GIL over on its own, so the counter can only move during the call if
    # the call released it.
    n = 2_000_000
    lower = np.full(n, -1.0)
    diag = np.full(n, 4.0)
    rhs = np.ones(n)
    run = numkern.prepare_solve(lower, diag, lower, rhs, np.empty(n))
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)  # releases the GIL briefly, so the caller can return

    previous = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        spinner = threading.Thread(target=spin)
        spinner.start()
        moved = 0
        for _ in range(3):
            before = counter[0]
            run()
            moved += counter[0] - before
        stop.set()
        spinner.join()
    finally:
        sys.setswitchinterval(previous)
    assert moved > 0


def test_threads_on_their_own_arrays_agree():
    rng = np.random.default_rng(8)
    arrays = [rng.uniform(-2, 2, 10_000) for _ in range(7)]
    expected = numkern.calculate_g(*arrays, 1.25)
    results = [None] * 8

    def work(slot):
        out = np.empty(10_000)
        run = numkern.prepare_g(*[x.copy() for x in arrays], out)
        for _ in range(50):
            run(1.25)
        results[slot] = out

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in results:
        assert_same_bits(expected, got)


def test_load_reports_where_and_why(tmp_path):
    with pytest.raises(numkern.LibraryNotFoundError, match="no library file at /nowhere/lib.so"):
        numkern.load("/nowhere/lib.so")
    junk = tmp_path / "libnumkern.so"
    junk.write_text("not a shared object")
    with pytest.raises(numkern.LibraryNotFoundError, match="cannot load .*libnumkern.so: .*"):
        numkern.load(junk)
    libc = ctypes.util.find_library("c") if hasattr(ctypes, "util") else None
    lib = numkern.load(numkern.default_library().path)
    assert lib.solve_tridiagonal([0], [2], [0], [1]).tolist() == [0.5]
    del libc


def test_import_works_from_a_fresh_interpreter():
    code = "import numkern; print(numkern.calculate_g([2.0], [0], [0], [0], [0], [0], [0], 3))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == "[6.]"


# ------------------------------------------------------ randomized bad calls

def _random_array(rng, n):
    choice = rng.integers(9)
    if choice == 0:
        return rng.uniform(-1, 1, n).astype(rng.choice([np.float32, np.int64, np.complex128]))
    if choice == 1:
        return rng.uniform(-1, 1, (n, 2))
    if choice == 2:
        return rng.uniform(-1, 1, 2 * n)[::2]
    if choice == 3:
        return list(rng.uniform(-1, 1, n))
    if choice == 4:
        return np.array(["x"] * n)
    if choice == 5:
        return rng.uniform(-1, 1, max(n + int(rng.integers(-2, 3)), 0))
    return rng.uniform(-1, 1, n)


def _random_out(rng, n):
    choice = rng.integers(7)
    if choice == 0:
        out = np.empty(n)
        out.flags.writeable = False
        return out
    if choice == 1:
        return np.empty(2 * n)[::2]
    if choice == 2:
        return np.empty(n, np.float32)
    if choice == 3:
        return np.empty(n + 1)
    if choice == 4:
        return None
    return np.empty(n)


def _random_index(rng, n, length):
    choice = rng.integers(7)
    if choice == 0:
        return rng.integers(-(1 << 33), 1 << 33, n)
    if choice == 1:
        return rng.uniform(0, length, n)
    if choice == 2:
        return rng.integers(-3, length + 3, n).astype(np.int32)
    if choice == 3:
        return rng.integers(0, length, n + 1).astype(np.int32)
    return rng.integers(0, length, n).astype(np.int32)


@pytest.mark.parametrize("seed", range(4))
def test_malformed_calls_never_crash(seed):
    rng = np.random.default_rng(1000 + seed)
    allowed = (TypeError, ValueError, IndexError, OverflowError, np.linalg.LinAlgError)
    outcomes = {"returned": 0, "raised": 0}
    for _ in range(600):
        n = int(rng.integers(0, 12))
        kernel = rng.integers(3)
        try:
            if kernel == 0:
                numkern.solve_tridiagonal(*[_random_array(rng, n) for _ in range(4)],
                                          out=_random_out(rng, n))
            elif kernel == 1:
                length = int(rng.integers(0, 10))
                stride = rng.choice([None, 0, length, length + 1, -length, 1 << 31, 2.5])
                rows = rng.integers(3)
                buffer = (rng.uniform(-1, 1, (n, length)) if rows == 0 else
                          _random_array(rng, n * max(length, 1)))
                numkern.delay_line(buffer, *[_random_index(rng, n, length) for _ in range(4)],
                                   _random_array(rng, n), out=_random_out(rng, n),
                                   stride=stride)
            else:
                s = rng.choice([1.5, 2, 1j, "s", None])
                numkern.calculate_g(*[_random_array(rng, n) for _ in range(7)], s,
                                    out=_random_out(rng, n))
            outcomes["returned"] += 1
        except allowed:
            outcomes["raised"] += 1
    assert outcomes["returned"] > 0 and outcomes["raised"] > 0, outcomes
