"""Calls a hostile or careless caller makes: none may crash or mislead."""
import os
import shutil
import threading

import numpy as np
import pytest

import numkern
from conftest import assert_same_bits

try:
    from hypothesis import HealthCheck, given, settings, strategies as st
except ImportError:  # Debian: python3-hypothesis
    given = None


def test_index_rewritten_by_another_thread_never_reads_outside():
    # Another thread flips the indices between valid and far outside the
    # buffer while calls run (numpy releases the GIL while it writes). The
    # check and the kernel read the same private copy, so each call either
    # reads inside the buffer or raises IndexError.
    lines, length = 200_000, 8
    buffer = np.zeros((lines, length))
    good = np.zeros(lines, np.int32)
    bad = np.full(lines, 1 << 30, np.int32)
    pos = good.copy()
    frac = np.full(lines, 0.5)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            np.copyto(pos, bad)
            np.copyto(pos, good)
    writer = threading.Thread(target=flip)
    writer.start()
    outcomes = set()
    try:
        for _ in range(60):
            try:
                numkern.delay_line(buffer, pos, pos, pos, pos, frac, workers=2)
                outcomes.add("read")
            except IndexError:
                outcomes.add("refused")
    finally:
        stop.set()
        writer.join()
    assert outcomes  # and the interpreter is still here


def unaligned(values):
    raw = bytearray(values.nbytes + 1)
    view = np.frombuffer(raw, dtype=values.dtype, offset=1, count=values.size)
    view[...] = values
    assert not view.flags.aligned or values.size == 0
    return view


def test_unaligned_byteswapped_and_mapped_inputs_give_the_same_bits(tmp_path):
    rng = np.random.default_rng(5)
    n = 33
    lower, upper, rhs = rng.uniform(-1, 1, (3, n))
    diag = 4.0 + rng.uniform(0, 1, n)
    expected = numkern.solve_tridiagonal(lower, diag, upper, rhs)
    mapped = np.memmap(tmp_path / "rhs.bin", dtype=np.float64, mode="w+", shape=(n,))
    mapped[:] = rhs
    for variant in (unaligned(rhs), rhs.astype(">f8"), mapped, rhs[::-1].copy()[::-1]):
        assert_same_bits(expected, numkern.solve_tridiagonal(unaligned(lower), diag,
                                                             upper.astype(">f8"), variant))
    buffer = rng.uniform(-1, 1, (n, 8))
    pos = rng.integers(0, 8, (4, n)).astype(np.int32)
    frac = rng.uniform(0, 1, n)
    expected = numkern.delay_line(buffer, *pos, frac)
    got = numkern.delay_line(unaligned(buffer.reshape(-1)), *(unaligned(p) for p in pos),
                             frac.astype(">f8"), stride=8)
    assert_same_bits(expected, got)
    assert_same_bits(expected, numkern.delay_line(buffer, *(p.astype(">i4") for p in pos), frac))


def test_prepared_call_refuses_unaligned_and_byteswapped_arrays():
    n = 8
    a = [np.ones(n) for _ in range(7)]
    with pytest.raises(TypeError, match="c: a prepared call needs an aligned"):
        numkern.prepare_g(a[0], a[1], unaligned(a[2]), *a[3:], np.empty(n))
    with pytest.raises(TypeError, match="f: a prepared call needs"):
        numkern.prepare_g(*a[:5], a[5].astype(">f8"), a[6], np.empty(n))


def test_load_names_the_file_it_checked(tmp_path, monkeypatch):
    # A name without a slash would make the loader search its own folders
    # (and find the package's copy, already loaded); load() resolves it
    # against the current folder first.
    source = numkern.default_library().path
    for name in ("one", "two"):
        (tmp_path / name).mkdir()
        shutil.copy(source, tmp_path / name / "libnumkern.so")
    monkeypatch.chdir(tmp_path / "one")
    first = numkern.load("libnumkern.so")
    second = numkern.load("../two/libnumkern.so")
    assert first.path == str(tmp_path / "one" / "libnumkern.so")
    assert second.path == str(tmp_path / "two" / "libnumkern.so")
    # Two copies side by side, each with its own functions.
    a = np.linspace(1, 2, 10)
    assert_same_bits(first.calculate_g(a, a, a, a, a, a, a, 2.0),
                     second.calculate_g(a, a, a, a, a, a, a, 2.0))
    with pytest.raises(numkern.LibraryNotFoundError, match="no library file"):
        numkern.load("missing.so")
    (tmp_path / "empty.so").write_bytes(b"")
    with pytest.raises(numkern.LibraryNotFoundError, match="cannot load"):
        numkern.load(tmp_path / "empty.so")
    with pytest.raises(numkern.LibraryNotFoundError, match="does not export solve_tridiagonal"):
        numkern.load(np.core._multiarray_umath.__file__)


if given is not None:
    # Arrays of every kind a caller can hand over: dtypes, dimensions,
    # strides, alignment, byte order, broadcast views, lists, scalars.
    dtypes = st.sampled_from([np.float64, np.float32, np.int32, np.int64, np.uint64, np.int8,
                              np.bool_, np.complex128, ">f8", "<i4", object, "U1"])

    @st.composite
    def arrays(draw, n):
        kind = draw(st.integers(0, 9))
        length = draw(st.sampled_from([n, n, n, n + 1, max(n - 1, 0), 0]))
        dtype = draw(dtypes)
        try:
            base = np.arange(2 * length + 3).astype(dtype)
        except (TypeError, ValueError):
            base = np.arange(2 * length + 3)
        if kind == 0:
            return base[:length].tolist()
        if kind == 1:
            return base[: 2 * length : 2]
        if kind == 2:
            return base[:length].reshape(1, -1) if length else base[:0].reshape(0, 1)
        if kind == 3:
            return np.broadcast_to(base[:1], (length,))
        if kind == 4:
            return draw(st.sampled_from([1.5, None, "x", 3]))
        if kind == 5 and base.dtype.kind == "f" and base.dtype.itemsize == 8:
            return unaligned(np.ascontiguousarray(base[:length]))
        return base[:length]

    @st.composite
    def outs(draw, n):
        kind = draw(st.integers(0, 6))
        if kind == 0:
            return None
        if kind == 1:
            return np.empty(n, np.float32)
        if kind == 2:
            return np.empty(2 * n)[::2]
        if kind == 3:
            return unaligned(np.empty(n))
        if kind == 4:
            return np.empty(n + 1)
        return np.empty(n)

    @settings(max_examples=300, deadline=None, database=None,
              suppress_health_check=list(HealthCheck))
    @given(st.data())
    def test_malformed_calls_never_crash_hypothesis(data):
        n = data.draw(st.integers(0, 9))
        kernel = data.draw(st.integers(0, 2))
        workers = data.draw(st.sampled_from([None, 1, 2, -1, 0, 1.5]))
        allowed = (TypeError, ValueError, IndexError, OverflowError, np.linalg.LinAlgError)
        try:
            if kernel == 0:
                args = [data.draw(arrays(n)) for _ in range(4)]
                numkern.solve_tridiagonal(*args, out=data.draw(outs(n)), workers=workers,
                                          check_finite=data.draw(st.booleans()))
            elif kernel == 1:
                stride = data.draw(st.sampled_from([None, 0, 3, -3, 1 << 31, 1 << 64, 2.0]))
                buffer = data.draw(st.sampled_from([np.zeros((n, 3)), np.zeros(3 * n + 3),
                                                    np.zeros((n, 3), np.float32)]))
                positions = [data.draw(arrays(n)) for _ in range(4)]
                numkern.delay_line(buffer, *positions, data.draw(arrays(n)),
                                   out=data.draw(outs(n)), stride=stride, workers=workers)
            else:
                s = data.draw(st.sampled_from([0.5, 2, 10 ** 400, 1j, "s", None, np.float32(3)]))
                numkern.calculate_g(*[data.draw(arrays(n)) for _ in range(7)], s,
                                    out=data.draw(outs(n)), workers=workers)
        except allowed:
            pass


def test_a_call_made_while_indices_are_converted_keeps_its_own_copies():
    # numpy converts an array-like by calling its __array__, Python code
    # that can make another call on the same thread in the middle of this
    # one's index copies; each call must keep its own.
    lines = 1000
    buffer = np.arange(lines * 8, dtype=np.float64).reshape(lines, 8)
    frac = np.zeros(lines)
    other = np.zeros((lines * 4, 8))
    other_pos = np.full(lines * 4, 7, np.int32)

    class Sneaky:
        def __array__(self, dtype=None):
            numkern.delay_line(other, other_pos, other_pos, other_pos, other_pos,
                               np.zeros(lines * 4))
            return np.full(lines, 3, np.int64)

    got = numkern.delay_line(buffer, np.zeros(lines, np.int32), np.ones(lines, np.int32), Sneaky(),
                             np.full(lines, 3, np.int32), frac)
    assert_same_bits(buffer[:, 1], got)  # t = 0 reads the position-0 sample of each row
