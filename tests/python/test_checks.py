"""Every kind of bad argument raises a clear error that names the argument."""
import numpy as np
import pytest

import numkern

N = 6


def ones(n=N):
    return np.ones(n)


def solve_args(**change):
    args = dict(lower=ones(), diag=np.full(N, 4.0), upper=ones(), rhs=ones())
    args.update(change)
    return args


def delay_args(**change):
    args = dict(buffer=np.zeros((N, 8)), pos_m1=np.zeros(N, np.int32), pos_0=np.ones(N, np.int32),
                pos_p1=np.full(N, 2, np.int32), pos_p2=np.full(N, 3, np.int32),
                frac=np.full(N, 0.5))
    args.update(change)
    return args


def g_args(**change):
    args = {k: ones() for k in "abcdefh"}
    args["s"] = 2.0
    args.update(change)
    return args


def read_only(n=N):
    out = np.empty(n)
    out.flags.writeable = False
    return out


BAD_CALLS = [
    # (id, function, arguments, exception, text in the message)
    ("solve complex", numkern.solve_tridiagonal, solve_args(diag=np.ones(N, complex)),
     TypeError, "diag: must hold real numbers"),
    ("solve object", numkern.solve_tridiagonal, solve_args(rhs=np.array([1, "x"] * 3, object)),
     TypeError, "rhs: must hold real numbers"),
    ("solve text", numkern.solve_tridiagonal, solve_args(upper=["a"] * N),
     TypeError, "upper: must hold real numbers"),
    ("solve stack length", numkern.solve_tridiagonal, solve_args(lower=np.ones((2, 3))),
     ValueError, "lower: has length 3, diag has 6"),
    ("solve stacks that do not broadcast", numkern.solve_tridiagonal,
     solve_args(lower=np.ones((2, N)), rhs=np.ones((3, N))), ValueError,
     "rhs: shape (3, 6) does not broadcast"),
    ("solve scalar", numkern.solve_tridiagonal, solve_args(diag=4.0), ValueError,
     "diag: must have at least one dimension"),
    ("solve out stack shape", numkern.solve_tridiagonal,
     solve_args(rhs=np.ones((2, N)), out=np.empty(N)), ValueError,
     "out: has shape (6,), expected (2, 6)"),
    ("solve out byte-swapped", numkern.solve_tridiagonal, solve_args(out=np.empty(N, ">f8")),
     TypeError, "out: must be float64 in native byte order"),
    ("solve out unaligned", numkern.solve_tridiagonal,
     solve_args(out=np.frombuffer(bytearray(8 * N + 1), offset=1)), ValueError,
     "out: is not aligned to 8 bytes"),
    ("solve non-finite input", numkern.solve_tridiagonal,
     solve_args(upper=np.array([1, 1, np.inf, 1, 1, 1.0])), ValueError,
     "upper: holds a non-finite value (element 2)"),
    ("solve workers zero", numkern.solve_tridiagonal, solve_args(workers=0), ValueError,
     "workers: 0 is not a number of threads"),
    ("solve workers float", numkern.solve_tridiagonal, solve_args(workers=2.0), TypeError,
     "workers: must be an integer"),
    ("solve workers too negative", numkern.solve_tridiagonal, solve_args(workers=-100000),
     ValueError, "workers: -100000 is not a number of threads"),
    ("solve length", numkern.solve_tridiagonal, solve_args(rhs=ones(N - 1)),
     ValueError, "rhs: has length 5, diag has 6"),
    ("solve out dtype", numkern.solve_tridiagonal, solve_args(out=np.empty(N, np.float32)),
     TypeError, "out: must be float64"),
    ("solve out list", numkern.solve_tridiagonal, solve_args(out=[0.0] * N),
     TypeError, "out: must be a numpy array"),
    ("solve out on itself", numkern.solve_tridiagonal,
     solve_args(out=np.lib.stride_tricks.as_strided(np.empty(1), (N,), (0,), writeable=True)),
     ValueError, "out: has elements that overlap each other"),
    ("solve out read-only", numkern.solve_tridiagonal, solve_args(out=read_only()),
     ValueError, "out: is read-only"),
    ("solve out length", numkern.solve_tridiagonal, solve_args(out=np.empty(N + 1)),
     ValueError, "out: has shape (7,), expected (6,)"),
    ("solve out on diag", numkern.solve_tridiagonal,
     (lambda d: solve_args(diag=d, out=d))(np.full(N, 4.0)), ValueError, "out: overlaps diag"),
    ("solve out shifted on rhs", numkern.solve_tridiagonal,
     (lambda r: solve_args(rhs=r[:N], out=r[1:]))(np.ones(N + 1)),
     ValueError, "out: overlaps rhs without being the same array"),

    ("delay float index", numkern.delay_line, delay_args(pos_0=np.ones(N)),
     TypeError, "pos_0: must hold integers"),
    ("delay index too big", numkern.delay_line,
     delay_args(pos_p1=np.full(N, 1 << 31, np.int64)), ValueError, "pos_p1: index 2147483648"),
    ("delay index uint32", numkern.delay_line,
     delay_args(pos_m1=np.full(N, 1 << 31, np.uint32)), ValueError, "pos_m1: index 2147483648"),
    ("delay index length", numkern.delay_line, delay_args(pos_p2=np.zeros(N + 2, np.int32)),
     ValueError, "pos_p2: has length 8, frac has 6"),
    ("delay rows", numkern.delay_line, delay_args(buffer=np.zeros((N + 1, 8))),
     ValueError, "frac: length 6 differs from the 2-D buffer's 7 rows"),
    ("delay 1-D without stride", numkern.delay_line, delay_args(buffer=np.zeros(64)),
     ValueError, "stride: required"),
    ("delay stride mismatch", numkern.delay_line, delay_args(stride=4),
     ValueError, "stride: 4 differs from the 2-D buffer's row length 8"),
    ("delay stride float", numkern.delay_line, delay_args(buffer=np.zeros(64), stride=8.0),
     TypeError, "stride: must be an integer"),
    ("delay stride 64-bit", numkern.delay_line, delay_args(buffer=np.zeros(64), stride=1 << 31),
     ValueError, "stride: 2147483648 does not fit in 32 bits"),
    ("delay stride huge", numkern.delay_line, delay_args(buffer=np.zeros(64), stride=1 << 70),
     ValueError, "stride: 1180591620717411303424 does not fit in 32 bits"),
    ("delay stride text", numkern.delay_line, delay_args(buffer=np.zeros(64), stride="8"),
     TypeError, "stride: must be an integer, got str"),
    ("delay row length past 32 bits", numkern.delay_line,
     delay_args(buffer=np.broadcast_to(np.zeros(1), (N, (1 << 32) + 1))), ValueError,
     "buffer: rows of 4294967297 elements"),
    ("delay row length 2^31", numkern.delay_line,
     delay_args(buffer=np.broadcast_to(np.zeros(1), (N, 1 << 31))), ValueError,
     "rows of 2147483648 elements"),
    ("delay length past 32 bits", numkern.delay_line,
     delay_args(frac=np.broadcast_to(np.zeros(1), (1 << 31,))), ValueError,
     "frac: has 2147483648 elements, more than the 32-bit limit"),
    ("delay buffer 3-D", numkern.delay_line, delay_args(buffer=np.zeros((N, 2, 4))),
     ValueError, "buffer: must be 1-D (with stride) or 2-D"),
    ("delay buffer complex", numkern.delay_line, delay_args(buffer=np.zeros((N, 8), complex)),
     TypeError, "buffer: must hold real numbers"),
    ("delay index past end", numkern.delay_line,
     delay_args(pos_p2=np.array([3, 3, 3, 3, 3, 8], np.int32)),
     IndexError, "pos_p2[5] = 8 reads element 48 of the buffer for line 5, outside its 48"),
    ("delay negative element", numkern.delay_line,
     delay_args(pos_m1=np.array([0, -9, 0, 0, 0, 0], np.int32)),
     IndexError, "pos_m1[1] = -9 reads element -1 of the buffer for line 1"),
    ("delay out on frac", numkern.delay_line,
     (lambda f: delay_args(frac=f, out=f))(np.full(N, 0.5)), ValueError, "out: overlaps frac"),
    ("delay out read-only", numkern.delay_line, delay_args(out=read_only()),
     ValueError, "out: is read-only"),

    ("g complex", numkern.calculate_g, g_args(e=np.ones(N, complex)),
     TypeError, "e: must hold real numbers"),
    ("g length", numkern.calculate_g, g_args(h=ones(N + 3)),
     ValueError, "h: has length 9, a has 6"),
    ("g 0-D", numkern.calculate_g, g_args(b=np.float64(1.0)), ValueError, "b: must be 1-D"),
    ("g scalar complex", numkern.calculate_g, g_args(s=1j), TypeError, "s: must be a real number"),
    ("g scalar text", numkern.calculate_g, g_args(s="2"), TypeError, "s: must be a real number"),
    ("g scalar array", numkern.calculate_g, g_args(s=np.ones(2)), TypeError,
     "s: must be a real number"),
    ("g scalar too large", numkern.calculate_g, g_args(s=10 ** 400), OverflowError,
     "s: too large to convert to a double"),
    ("g length past 32 bits, broadcast (checked before any copy)", numkern.calculate_g,
     g_args(c=np.broadcast_to(np.float32(1), (1 << 31,))), ValueError,
     "c: has 2147483648 elements, more than the 32-bit limit"),
    ("g out overlaps an input that must be converted", numkern.calculate_g,
     (lambda o: g_args(d=o[::-1], out=o))(np.ones(N)), ValueError,
     "out: overlaps d, which has to be converted"),
    ("g out overlaps a float32 view of itself", numkern.calculate_g,
     (lambda o: g_args(b=o.view(np.float32)[:N], out=o))(np.ones(N)), ValueError,
     "out: overlaps b, which has to be converted"),
    ("g out non-contiguous", numkern.calculate_g, g_args(out=np.empty((N, 2))[:, 0]),
     ValueError, "out: must be C-contiguous"),
    ("g out 2-D", numkern.calculate_g, g_args(out=np.empty((N, 1))), ValueError,
     "out: must be 1-D"),
    # A prepared call names the shape of rows that lie apart, as the call does.
    ("prepared g rows apart", numkern.prepare_g,
     dict({k: ones() for k in "bcdefh"}, a=np.ones((N, 2 * N))[:, :N], out=ones()), ValueError,
     "a: must be 1-D"),
    ("prepared delay frac rows apart", numkern.prepare_delay_line,
     dict(delay_args(frac=np.ones((N, 2 * N))[:, :N]), out=ones()), ValueError, "frac: must be 1-D"),
]


@pytest.mark.parametrize("fn, kwargs, error, text", [row[1:] for row in BAD_CALLS],
                         ids=[row[0] for row in BAD_CALLS])
def test_bad_argument_raises(fn, kwargs, error, text):
    with pytest.raises(error) as info:
        fn(**kwargs)
    assert text in str(info.value)


PREPARED_BAD = [
    ("solve list input", numkern.prepare_solve, dict(solve_args(lower=[1.0] * N), out=ones()),
     "lower: a prepared call needs an aligned float64 numpy array"),
    ("solve float32 input", numkern.prepare_solve,
     dict(solve_args(rhs=np.ones(N, np.float32)), out=ones()), "rhs: a prepared call needs"),
    ("solve no out", numkern.prepare_solve, dict(solve_args(), out=None), "out: required"),
    ("delay int64 index", numkern.prepare_delay_line,
     dict(delay_args(pos_0=np.ones(N, np.int64)), out=ones()),
     "pos_0: a prepared call needs an aligned, C-contiguous int32"),
    ("delay strided buffer", numkern.prepare_delay_line,
     dict(delay_args(buffer=np.zeros((N, 16))[:, ::2]), out=ones()),
     "buffer: a prepared call needs an aligned, C-contiguous float64"),
    ("g strided input", numkern.prepare_g,
     dict({k: ones() for k in "abcdef"}, h=np.ones(2 * N)[::2], out=ones()),
     "h: a prepared call needs"),
]


@pytest.mark.parametrize("fn, kwargs, text", [row[1:] for row in PREPARED_BAD],
                         ids=[row[0] for row in PREPARED_BAD])
def test_prepared_call_refuses_copies(fn, kwargs, text):
    with pytest.raises(TypeError) as info:
        fn(**kwargs)
    assert text in str(info.value)


def test_prepared_checks_like_the_checked_call():
    with pytest.raises(IndexError, match="pos_p1"):
        numkern.prepare_delay_line(**delay_args(pos_p1=np.full(N, 99, np.int32)), out=ones())
    with pytest.raises(ValueError, match="rhs: has length"):
        numkern.prepare_solve(**solve_args(rhs=ones(3)), out=ones())


def test_conversions_and_empty_inputs():
    # Array-likes and other real dtypes are converted.
    x = numkern.solve_tridiagonal([0, 1, 1, 1], np.array([4, 4, 4, 4], np.int16),
                                  np.array([1, 1, 1, 0], np.float32), (5, 6, 6, 5))
    assert x.tolist() == [1.0, 1.0, 1.0, 1.0]
    # Empty inputs give empty outputs without calling the kernel.
    assert numkern.solve_tridiagonal([], [], [], []).shape == (0,)
    assert numkern.calculate_g(*[[]] * 7, 1.0).shape == (0,)
    assert numkern.delay_line(np.zeros((0, 4)), [], [], [], [], []).shape == (0,)
    assert numkern.delay_line(np.zeros(0), [], [], [], [], [], stride=5).shape == (0,)
    out = np.empty(0)
    assert numkern.prepare_g(*[np.empty(0)] * 7, out)(3.0) is out


def test_out_is_written_in_place_and_returned():
    out = np.full(N, np.nan)
    assert numkern.calculate_g(**g_args(out=out)) is out
    assert out[0] == 2.0 and out[1] == 3.0


def test_wrapping_index_inside_the_buffer_is_allowed():
    # Line 2's base wraps to -2 in 32-bit arithmetic; +2 brings it to 0.
    big = (1 << 31) - 1
    buffer = np.arange(8.0)
    got = numkern.delay_line(buffer, [0, 1 - big, 2], [1, 2 - big, 3], [2, 3 - big, 4],
                             [3, 4 - big, 5], [0.0, 0.0, 0.0], stride=big)
    assert got.tolist() == [1.0, 2.0, 1.0]
