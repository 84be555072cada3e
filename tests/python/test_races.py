"""Another thread rewrites a call's inputs while the call runs with the GIL
released (numpy's copyto releases it too): every call gives a result or
raises a clear error, and none reads outside the memory it was given (the
ASan build runs these with the sanitizer preloaded)."""
import threading

import numpy as np
import pytest

import numkern

CALLS = 25


def racing(targets, sources, call, allowed=()):
    """Runs call() CALLS times while a thread copies sources[i % 2] into
    each target in turn; returns the set of outcomes."""
    stop = threading.Event()
    rewrites = [0]

    def rewrite():
        while not stop.is_set():
            for t in targets:
                np.copyto(t, sources[rewrites[0] % 2], casting="unsafe")
            rewrites[0] += 1
    writer = threading.Thread(target=rewrite)
    writer.start()
    while rewrites[0] == 0:   # the writer is running before the first call
        pass
    outcomes = set()
    try:
        for _ in range(CALLS):
            try:
                call()
                outcomes.add("result")
            except allowed as exc:
                outcomes.add(type(exc).__name__)
    finally:
        stop.set()
        writer.join()
    return outcomes


N = 1 << 19


def test_calculate_g_inputs_rewritten_during_the_call():
    a, b = np.ones(N), np.full(N, 2.0)
    inputs = [np.ones(N) for _ in range(7)]
    assert racing(inputs[1:4], (a, b),
                  lambda: numkern.calculate_g(*inputs, 2.0, workers=2)) == {"result"}
    # Written over its own input, while others are rewritten.
    out = inputs[0]
    assert racing(inputs[1:3], (a, b),
                  lambda: numkern.calculate_g(*inputs, 2.0, out=out, workers=2)) == {"result"}


def test_calculate_g_conversions_race_with_the_writer():
    # float32 and strided inputs are converted (copied) first: the copy
    # races with the writer, the kernel reads only the copy.
    narrow = np.ones(N, np.float32)
    strided = np.ones(2 * N)[::2]
    others = [np.ones(N) for _ in range(5)]
    assert racing([narrow, strided], (np.ones(N), np.full(N, 3.0)),
                  lambda: numkern.calculate_g(narrow, strided, *others, 2.0, workers=2)) \
        == {"result"}


def test_prepared_g_inputs_rewritten_during_runs():
    inputs = [np.ones(N) for _ in range(7)]
    run = numkern.prepare_g(*inputs, np.empty(N), workers=2)
    assert racing(inputs[:3], (np.ones(N), np.full(N, -1.0)), lambda: run(2.0)) == {"result"}


LINES, LENGTH = 1 << 17, 8


def delay_inputs():
    buffer = np.zeros((LINES, LENGTH))
    pos = [np.full(LINES, k, np.int32) for k in range(4)]
    return buffer, pos, np.full(LINES, 0.5)


def test_delay_line_buffer_and_frac_rewritten_during_the_call():
    buffer, pos, frac = delay_inputs()
    rows = (np.zeros((LINES, LENGTH)), np.ones((LINES, LENGTH)))
    assert racing([buffer], rows,
                  lambda: numkern.delay_line(buffer, *pos, frac, workers=2)) == {"result"}
    assert racing([frac], (np.zeros(LINES), np.ones(LINES)),
                  lambda: numkern.delay_line(buffer, *pos, frac, workers=2)) == {"result"}
    flat = buffer.reshape(-1)
    assert racing([flat], (np.zeros(flat.size), np.ones(flat.size)),
                  lambda: numkern.delay_line(flat, *pos, frac, stride=LENGTH)) == {"result"}


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.uint16, ">i4"])
def test_delay_indices_rewritten_during_copy_check_and_read(dtype):
    # Indices of every kind are copied (int32 as they are, others widened
    # and narrowed) before the check: the check and the kernel read the
    # copy, so a call reads inside the buffer or refuses.
    buffer, _, frac = delay_inputs()
    good = np.zeros(LINES, dtype)
    outside = np.full(LINES, 60_000 if np.dtype(dtype).kind == "u" else -(1 << 20), dtype)
    if np.dtype(dtype).itemsize == 8:
        outside[::7] = 1 << 40      # too wide for 32 bits, too
    pos = good.copy()
    outcomes = racing([pos], (good, outside),
                      lambda: numkern.delay_line(buffer, pos, pos, pos, pos, frac, workers=2),
                      allowed=(IndexError, ValueError))
    assert outcomes <= {"result", "IndexError", "ValueError"}


def test_prepared_delay_line_values_rewritten_during_runs():
    buffer, pos, frac = delay_inputs()
    run = numkern.prepare_delay_line(buffer, *pos, frac, np.empty(LINES), workers=2)
    assert racing([buffer], (np.zeros(buffer.shape), np.ones(buffer.shape)), run) == {"result"}
    assert racing([frac], (np.zeros(LINES), np.ones(LINES)), run) == {"result"}
