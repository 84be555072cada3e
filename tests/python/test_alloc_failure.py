"""Allocation failures reach Python as MemoryError, in every kind of call.

The library itself reports a failed scratch allocation by writing NaN to
the whole solution; the checked layers confirm such a result (allocating
the same memory themselves) and raise MemoryError, or solve the system
again when the failure has passed. Failures are injected by a malloc
preloaded into a fresh interpreter (tests/malloc_shim.cpp), which fails the
allocations of one size."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import numkern
from conftest import assert_same_bits

SHIM = os.environ.get("NUMKERN_MALLOC_SHIM")
pytestmark = pytest.mark.skipif(not SHIM or not sys.platform.startswith("linux"),
                                reason="needs the preloaded malloc (Linux, no sanitizer)")

PRELUDE = textwrap.dedent("""
    import ctypes, json, sys
    import numpy as np, numkern
    shim = ctypes.CDLL(None)
    size = ctypes.c_size_t.in_dll(shim, "numkern_shim_fail_size")
    count = ctypes.c_long.in_dll(shim, "numkern_shim_fail_count")
    failures = ctypes.c_long.in_dll(shim, "numkern_shim_failures")

    def inject(nbytes, times, call):
        failures.value = 0
        size.value, count.value = nbytes, times
        try:
            result = call()
            outcome = {"result": np.asarray(result).view(np.uint64).tolist()}
        except MemoryError:
            outcome = {"error": "MemoryError"}
        except Exception as exc:
            outcome = {"error": "%s: %s" % (type(exc).__name__, exc)}
        finally:
            count.value = 0
        outcome["failures"] = failures.value
        return outcome

    def systems(count, n):
        rng = np.random.default_rng(n)
        shape = (count, n) if count else (n,)
        lower, upper, rhs = rng.uniform(-1, 1, (3,) + shape)
        return lower, 4.0 + rng.uniform(0, 1, shape), upper, rhs
""")


def run(body):
    script = PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, LD_PRELOAD=SHIM))
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def systems(count, n):
    rng = np.random.default_rng(n)
    shape = (count, n) if count else (n,)
    lower, upper, rhs = rng.uniform(-1, 1, (3,) + shape)
    return lower, 4.0 + rng.uniform(0, 1, shape), upper, rhs


def bits(values):
    return np.asarray(values, dtype=np.uint64).view(np.float64)


# (name, count of systems or 0 for one system, n, how the call is made).
# Systems of more than 4,096 rows are solved by the library one at a time in
# every build, so its scratch of n doubles is what fails.
SOLVES = [
    ("single, checked", 0, 1001, "numkern.solve_tridiagonal(*s, out=out)"),
    ("single, unchecked", 0, 1001, "numkern.solve_tridiagonal(*s, out=out, check_finite=False)"),
    ("batch, checked", 3, 5001, "numkern.solve_tridiagonal(*s, out=out)"),
    ("batch, unchecked, two workers", 3, 5001,
     "numkern.solve_tridiagonal(*s, out=out, check_finite=False, workers=2)"),
    ("prepared single", 0, 1001, "run()"),
    ("prepared batch, two workers", 3, 5001, "run()"),
]


@pytest.mark.parametrize("name,count,n,call", SOLVES, ids=[c[0] for c in SOLVES])
def test_failed_scratch_is_a_memory_error_and_a_passing_failure_is_solved_again(name, count, n,
                                                                                 call):
    got = run("""
        s = systems(%d, %d)
        out = np.empty_like(s[3])
        if "prepared" in %r:
            prepared = numkern.prepare_solve(*s, out, workers=2 if "two" in %r else None)
            run = lambda: prepared().copy()
        results = [inject(8 * %d, times, lambda: %s) for times in (-1, 1)]
        print(json.dumps(results))
    """ % (count, n, name, name, n, call))
    always, once = got
    assert always["failures"] >= 1 and always["error"] == "MemoryError"
    assert once["failures"] == 1
    assert_same_bits(numkern.solve_tridiagonal(*systems(count, n)), bits(once["result"]))


def test_a_failed_lanes_scratch_is_a_memory_error():
    # The batch solver's own scratch (its size depends on the build): the
    # first size that fails anything must give MemoryError.
    got = run("""
        s = systems(40, 37)
        out = np.empty_like(s[3])
        for k in (1, 8, 16, 24, 32, 48, 64, 96, 128):
            outcome = inject(8 * 37 * k, -1, lambda: numkern.solve_tridiagonal(*s, out=out))
            if outcome["failures"]:
                break
        print(json.dumps(outcome))
    """)
    assert got["failures"] >= 1 and got["error"] == "MemoryError"


def test_failed_index_copies_and_conversions_are_memory_errors():
    got = run("""
        results = {}
        lines = 1_100_001                     # index copies too large to be kept
        buffer = np.zeros((lines, 4))
        pos = np.zeros(lines, np.int32)
        frac = np.zeros(lines)
        out = np.empty(lines)
        results["index copies"] = inject(16 * lines, -1, lambda: numkern.delay_line(
            buffer, pos, pos, pos, pos, frac, out=out))
        n = 3001
        narrow = np.zeros(n, np.int16)        # widened to int64 to be checked
        results["index conversion"] = inject(8 * n, -1, lambda: numkern.delay_line(
            np.zeros((n, 4)), narrow, narrow, narrow, narrow, np.zeros(n), out=np.empty(n)))
        a32 = np.ones(n, np.float32)          # converted to float64
        results["input conversion"] = inject(8 * n, -1, lambda: numkern.calculate_g(
            *[a32] * 7, 2.0, out=np.empty(n)))
        results["solve conversion"] = inject(8 * n, -1, lambda: numkern.solve_tridiagonal(
            a32, a32 * 4, a32, a32, out=np.empty(n)))
        print(json.dumps(results))
    """)
    for name, outcome in got.items():
        assert outcome["failures"] >= 1 and outcome["error"] == "MemoryError", name


def test_a_solution_that_is_all_nan_stays_a_solution():
    # The NaN of a failed scratch, here as the true solution of NaN inputs:
    # the check allocates, succeeds and solves again to the same bits.
    lower, diag, upper, rhs = systems(3, 50)
    rhs[1] = np.nan
    x = numkern.solve_tridiagonal(lower, diag, upper, rhs, check_finite=False)
    assert np.isnan(x[1]).all() and np.isfinite(x[[0, 2]]).all()
    in_place = rhs.copy()
    numkern.solve_tridiagonal(lower, diag, upper, in_place, out=in_place, check_finite=False)
    assert_same_bits(x, in_place)
