"""numkern.dask: the kernels over Dask arrays, on the synchronous scheduler
for every chunking and on a local cluster of worker processes."""
import importlib.util
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("dask.array", reason="numkern.dask needs Dask (Debian: python3-dask)")
import dask                      # noqa: E402
import dask.array as da          # noqa: E402

import numkern                   # noqa: E402
import numkern.dask as nkd       # noqa: E402
from conftest import assert_same_bits  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
# Debian's distributed 2022.12 with its newer tornado: noise from starting a cluster.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


def sync(x):
    return x.compute(scheduler="synchronous")


def chunked(x, chunks):
    return da.from_array(x, chunks=chunks)


# ---------------------------------------------------------------- the inputs
# Nice values (multiples of 2^-6) would hide a wrong operation order less
# well than random ones; every input has its own seed.

def g_inputs(n, seed=1):
    rng = np.random.default_rng(seed)
    return [rng.uniform(-4, 4, n) for _ in range(7)]


def delay_inputs(lines, length, seed=2):
    rng = np.random.default_rng(seed)
    rows = rng.uniform(-1, 1, (lines, length))
    p0 = rng.integers(1, length - 2, lines)  # int64: converted per block, as numpy would
    return rows, [p0 - 1, p0, p0 + 1, p0 + 2], rng.uniform(0, 1, lines)


def solve_inputs(batch, n, seed=3):
    rng = np.random.default_rng(seed)
    lower = rng.uniform(-1, 1, (batch, n))
    upper = rng.uniform(-1, 1, (batch, n))
    diag = 3.0 + rng.uniform(0, 1, (batch, n))
    return lower, diag, upper, rng.uniform(-1, 1, (batch, n))


# ------------------------------------------------------------------- imports

def test_import_numkern_needs_no_dask_and_the_error_names_the_package():
    script = (
        "import sys\n"
        "import numkern\n"
        "numkern.calculate_g([1.0], [0.0], [0.0], [0.0], [0.0], [0.0], [0.0], 3.0)\n"
        "assert 'dask' not in sys.modules, 'numkern imported dask'\n"
        "sys.modules['dask'] = None  # as if it were not installed\n"
        "try:\n"
        "    import numkern.dask\n"
        "except ImportError as exc:\n"
        "    assert 'python3-dask' in str(exc), exc\n"
        "else:\n"
        "    raise SystemExit('imported without dask')\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


# ----------------------------------------------------------- every chunking
# 101 elements or lines: chunks of 1, odd sizes with an uneven last chunk,
# boundaries every 25 (where a plain map_blocks over the numpy call goes
# wrong), an empty block, one chunk.
CHUNKINGS = [1, 3, 25, 50, (10, 0, 91), (60, 1, 40), 101]
N = 101


@pytest.mark.parametrize("chunks", CHUNKINGS, ids=str)
def test_calculate_g_every_chunking(chunks):
    arrays = g_inputs(N)
    arrays[5] = arrays[5].astype(np.float32)  # converted per block as the whole call would
    expected = numkern.calculate_g(*arrays, 0.75)
    # Plain numpy inputs mixed in take the chunking of the Dask ones.
    mixed = [chunked(arrays[0], chunks), *arrays[1:6], chunked(arrays[6], chunks)]
    result = nkd.calculate_g(*mixed, 0.75)
    assert sum(result.numblocks) == len(chunked(arrays[0], chunks).chunks[0]) - (chunks == (10, 0, 91))
    assert_same_bits(expected, sync(result))


@pytest.mark.parametrize("chunks", CHUNKINGS, ids=str)
@pytest.mark.parametrize("layout", ["rows", "flat", "shared"])
def test_delay_line_every_chunking(chunks, layout):
    length = 12
    rows, pos, frac = delay_inputs(N, length)
    if layout == "rows":
        buffer, stride, whole = chunked(rows, (7, 5)), None, rows
    elif layout == "flat":
        # One spare row at the end: lines read only their own rows.
        whole = np.concatenate([rows.ravel(), np.full(length, np.nan)])
        buffer, stride = chunked(whole, 50), length
    else:
        whole = rows[0]
        buffer, stride = chunked(whole, 5), 0
    expected = numkern.delay_line(whole, *pos, frac, stride=stride)
    result = nkd.delay_line(buffer, chunked(pos[0], chunks), *pos[1:3],
                            chunked(pos[3], chunks), chunked(frac, 9), stride=stride)
    assert_same_bits(expected, sync(result))


@pytest.mark.parametrize("batch_chunks", [1, 3, (4, 1, 18), 23], ids=str)
def test_solve_every_chunking(batch_chunks):
    lower, diag, upper, rhs = solve_inputs(23, 16)
    expected = numkern.solve_tridiagonal(lower, diag, upper, rhs)
    result = nkd.solve_tridiagonal(chunked(lower, (batch_chunks, 16)), diag,
                                   chunked(upper, (7, 16)), chunked(rhs, (batch_chunks, 16)))
    assert_same_bits(expected, sync(result))


def misaligned(x):
    """A copy of ``x`` at an address one byte past a multiple of 8, as a block
    received from another worker can be."""
    raw = np.empty(x.nbytes + 1, np.uint8)[1:]
    out = raw.view(x.dtype).reshape(x.shape)
    out[...] = x
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("kernel,fault", [("solve", None), ("solve", "rhs"), ("solve", "diag"),
                                          ("g", None)])
def test_misaligned_blocks_give_the_bits_and_the_errors(kernel, fault):
    # Blocks received from another worker may sit at such addresses: the
    # calls convert them as they convert any unaligned array.
    if kernel == "g":
        inputs, call, twin, chunks = g_inputs(40), numkern.calculate_g, nkd.calculate_g, 7
        inputs.append(0.5)
    else:
        inputs = list(solve_inputs(23, 16))
        call, twin, chunks = numkern.solve_tridiagonal, nkd.solve_tridiagonal, (5, 16)
    if fault:
        inputs[["lower", "diag", "upper", "rhs"].index(fault)][17, 5] = np.nan
    lazy = [chunked(misaligned(x), chunks) if isinstance(x, np.ndarray) else x for x in inputs]
    if not fault:
        assert_same_bits(call(*inputs), sync(twin(*lazy)))
        return
    with pytest.raises(ValueError) as expected:
        call(*inputs)
    with pytest.raises(ValueError) as info:
        sync(twin(*lazy))
    assert str(info.value) == str(expected.value) and info.value.system == (17,)


def test_systems_cut_across_chunks_need_allow_rechunk():
    # As Dask's apply_gufunc: a core axis in several chunks is refused,
    # unless the caller accepts the rechunk (and its memory).
    lower, diag, upper, rhs = solve_inputs(23, 16)
    expected = numkern.solve_tridiagonal(lower, diag, upper, rhs)
    cut = chunked(rhs, (5, 5))
    with pytest.raises(ValueError, match=r"rhs: its last axis.*4 chunks.*allow_rechunk=True"):
        nkd.solve_tridiagonal(lower, diag, upper, cut)
    with pytest.raises(ValueError, match="allow_rechunk"):
        numkern.solve_tridiagonal(lower, diag, upper, cut)   # the same, through dispatch
    result = nkd.solve_tridiagonal(lower, diag, upper, cut, allow_rechunk=True)
    assert result.chunks[1] == (16,)
    assert_same_bits(expected, sync(result))
    assert_same_bits(expected, sync(numkern.solve_tridiagonal(lower, diag, upper, cut,
                                                              allow_rechunk=True)))


def test_solve_broadcasts_stacks_like_the_numpy_call():
    rng = np.random.default_rng(4)
    n = 9
    lower = rng.uniform(-1, 1, (6, 1, n))       # one per first-axis index
    diag = 3.0 + rng.uniform(0, 1, n)           # one for every system
    upper = rng.uniform(-1, 1, (5, n))          # one per second-axis index
    rhs = rng.uniform(-1, 1, (6, 5, n))
    expected = numkern.solve_tridiagonal(lower, diag, upper, rhs)
    result = nkd.solve_tridiagonal(chunked(lower, (4, 1, n)), diag, chunked(upper, (2, n)),
                                   chunked(rhs, (1, 3, n)))
    assert result.shape == (6, 5, n)
    assert_same_bits(expected, sync(result))


def test_workers_reach_every_block_with_the_same_bits():
    rows, pos, frac = delay_inputs(N, 12)
    arrays = g_inputs(N)
    systems = solve_inputs(23, 16)
    lazy = {
        "calculate_g": lambda w: nkd.calculate_g(
            *[chunked(x, 13 + 7 * (k % 2)) for k, x in enumerate(arrays)], 2.0, workers=w),
        "delay_line": lambda w: nkd.delay_line(rows, *[chunked(p, 13) for p in pos], frac,
                                               workers=w),
        "solve_tridiagonal": lambda w: nkd.solve_tridiagonal(
            *[chunked(x, (5, 16)) for x in systems], workers=w),
    }
    expected = {"calculate_g": numkern.calculate_g(*arrays, 2.0),
                "delay_line": numkern.delay_line(rows, *pos, frac),
                "solve_tridiagonal": numkern.solve_tridiagonal(*systems)}
    for name, make in lazy.items():
        for workers in (3, -1):
            assert_same_bits(expected[name], sync(make(workers)))
        # No thread count at all: refused by each block's call, so it got there.
        with pytest.raises(ValueError, match="workers: 0"):
            sync(make(0))


# ------------------------------------------------------------------ dispatch
# A Dask array given to the numpy layer, in any argument, positional or
# named: the lazy result of numkern.dask's twin, never a silent compute.

def test_the_numpy_layer_hands_dask_arrays_to_its_twin():
    arrays = g_inputs(N)
    rows, pos, frac = delay_inputs(N, 12)
    systems = solve_inputs(23, 16)
    calls = [
        ("calculate_g", [*arrays[:6], chunked(arrays[6], 20), 0.75], {}),
        ("delay_line", [rows, *pos], {"frac": chunked(frac, 30)}),
        ("delay_line", [chunked(rows, (50, 12)), *pos, frac], {"workers": 2}),
        ("solve_tridiagonal", [*systems[:3]], {"rhs": chunked(systems[3], (5, 16))}),
    ]
    for name, args, kwargs in calls:
        lazy = getattr(numkern, name)(*args, **kwargs)
        assert isinstance(lazy, da.Array), name
        plain = [x.compute() if isinstance(x, da.Array) else x for x in args]
        plain_kw = {k: v.compute() if isinstance(v, da.Array) else v for k, v in kwargs.items()}
        assert_same_bits(getattr(numkern, name)(*plain, **plain_kw), sync(lazy))


def test_dispatch_refuses_what_the_twin_refuses():
    a = g_inputs(10)
    with pytest.raises(TypeError, match="out: .*dask.array.store"):
        numkern.calculate_g(*a, 1.0, out=da.zeros(10))
    with pytest.raises(ValueError, match="h: length 11 differs"):
        numkern.calculate_g(*a[:6], chunked(np.ones(11), 4), 1.0)
    # A prepared call refills its arrays in place: a Dask array has none.
    with pytest.raises(TypeError, match="prepare_g: .*numkern.dask.calculate_g"):
        numkern.prepare_g(*a[:6], chunked(a[6], 5), np.empty(10))
    with pytest.raises(TypeError, match="prepare_solve: .*numkern.dask.solve_tridiagonal"):
        numkern.prepare_solve(*solve_inputs(2, 4)[:3], da.zeros((2, 4)))


def test_another_librarys_method_computes_with_that_library(tmp_path):
    import pickle
    copy = tmp_path / "libnumkern-copy.so"
    copy.write_bytes(Path(numkern.default_library().path).read_bytes())
    lib = numkern.load(copy)
    arrays = [chunked(x, 30) for x in g_inputs(N)]
    lazy = lib.calculate_g(*arrays, 0.75)
    # The blocks call that file's kernels, wherever they are computed.
    assert str(copy).encode() in pickle.dumps(dict(lazy.__dask_graph__()))
    # The same call makes the same keys; the other library's, other keys.
    assert lib.calculate_g(*arrays, 0.75).name == lazy.name
    assert nkd.calculate_g(*arrays, 0.75).name != lazy.name
    assert_same_bits(numkern.calculate_g(*g_inputs(N), 0.75), sync(lazy))


# -------------------------------------------------------------------- checks
# What Dask knows before computing is checked at once, with the numpy
# function's exception type; the rest when the blocks are computed.

def _g_args(**change):
    args = dict(zip("abcdefh", g_inputs(10)), s=1.0)
    args.update(change)
    return args


def _delay_args(**change):
    rows, pos, frac = delay_inputs(10, 8)
    args = dict(buffer=rows, pos_m1=pos[0], pos_0=pos[1], pos_p1=pos[2], pos_p2=pos[3],
                frac=frac)
    args.update(change)
    return args


def _solve_args(**change):
    args = dict(zip(("lower", "diag", "upper", "rhs"), solve_inputs(4, 6)))
    args.update(change)
    return args


EAGER = [
    ("calculate_g", _g_args(c=np.ones(10, complex)), TypeError, "c: must hold real"),
    ("calculate_g", _g_args(b=np.ones((2, 5))), ValueError, "b: must be 1-D"),
    ("calculate_g", _g_args(h=np.ones(11)), ValueError, "h: length 11 differs"),
    ("calculate_g", _g_args(s="2"), TypeError, "s: must be a real number"),
    ("delay_line", _delay_args(pos_0=np.ones(10)), TypeError, "pos_0: must hold integers"),
    ("delay_line", _delay_args(frac=np.ones(9)), ValueError, "pos_m1: length 10 differs"),
    ("delay_line", _delay_args(buffer=np.ones(80)), ValueError, "stride: required"),
    ("delay_line", _delay_args(buffer=np.ones((9, 8))), ValueError, "9 rows"),
    ("delay_line", _delay_args(stride=7), ValueError, "stride: 7 differs"),
    ("delay_line", _delay_args(stride=1.0), TypeError, "stride: must be an integer"),
    ("delay_line", _delay_args(buffer=np.ones((10, 8, 1))), ValueError, "buffer: must be"),
    ("solve_tridiagonal", _solve_args(rhs=np.ones((4, 5))), ValueError, "rhs"),
    ("solve_tridiagonal", _solve_args(upper=np.ones((3, 6))), ValueError, "broadcast"),
    ("solve_tridiagonal", _solve_args(diag=np.array([["x"] * 6])), TypeError, "diag"),
]


@pytest.mark.parametrize("fn, args, error, text", EAGER,
                         ids=["%s-%s" % (c[0], c[3]) for c in EAGER])
def test_known_faults_raise_before_computing_as_numpy_does(fn, args, error, text):
    with pytest.raises(error) as numpy_error:
        getattr(numkern, fn)(**args)
    lazy = {k: chunked(v, 3) if isinstance(v, np.ndarray) and v.dtype.kind in "iuf"
            and v.ndim == 1 else v for k, v in args.items()}
    with pytest.raises(error, match=text):
        getattr(nkd, fn)(**lazy)
    assert numpy_error.type is error


def test_out_is_refused_and_workers_checked_at_once():
    with pytest.raises(TypeError, match="out: .*dask.array.store"):
        nkd.calculate_g(**_g_args(), out=np.empty(10))
    with pytest.raises(TypeError, match="workers: must be an integer"):
        nkd.solve_tridiagonal(**_solve_args(), workers=2.0)


# Calls of delay_line that reach out of a line's own row, or lay rows out
# as only a 1-D buffer can: each must give the numpy call's bits, or its
# error type and message, whatever the chunking.
_rng = np.random.default_rng(7)
_ROWS = _rng.uniform(-1, 1, (10, 8))
_FLAT = _rng.uniform(-1, 1, 80)
_FRAC = _rng.uniform(0, 1, 10)
_LINE = np.arange(10)
DELAY_CALLS = {
    # Line k > 0 reads the end of row k - 1 through -1, line 9 the next row's start.
    "neighbour rows": (_ROWS, [np.where(_LINE > 0, -1, 0), _LINE % 8, _LINE % 8 + 0,
                               np.where(_LINE < 9, 8, 7)], None),
    "negative stride": (_FLAT, [72 + _LINE % 5, 73 + _LINE % 5, 74 + _LINE % 5,
                                75 + _LINE % 5], -8),
    "rows longer than the buffer holds": (_FLAT, [-_LINE, -_LINE + 1, -_LINE + 2,
                                                  -_LINE + 3], 9),
    "shared row": (_FLAT, [_LINE, _LINE + 1, _LINE + 2, _LINE + 3], 0),
    # From line 2 on, the row base k * 2^30 wraps in the kernel's 32-bit
    # arithmetic: each line's indices bring it back to elements 5 ... 8.
    "row base wraps": (_FLAT[:12], [(j - _LINE * 2**30 + 2**31) % 2**32 - 2**31
                                    for j in (5, 6, 7, 8)], 2**30),
    "before the buffer": (_ROWS, [np.where(_LINE == 6, -49, 0), _LINE * 0 + 1,
                                  _LINE * 0 + 2, _LINE * 0 + 3], None),
    "past the buffer": (_ROWS, [_LINE * 0, _LINE * 0 + 1, _LINE * 0 + 2,
                                np.where(_LINE >= 7, 8 * (10 - _LINE), 3)], None),
    "first fault in line order": (_ROWS, [np.where(_LINE == 8, -100, 0), _LINE * 0 + 1,
                                          np.where(_LINE == 4, 1000, 2), _LINE * 0 + 3], None),
}


@pytest.mark.parametrize("case", DELAY_CALLS, ids=str)
def test_delay_line_reads_what_one_numpy_call_reads(case):
    buffer, pos, stride = DELAY_CALLS[case]
    try:
        expected = numkern.delay_line(buffer, *pos, _FRAC, stride=stride)
    except IndexError as exc:
        expected = exc
    for chunks in (1, 3, 10):
        lazy = nkd.delay_line(chunked(buffer, 7), *[chunked(p, chunks) for p in pos], _FRAC,
                              stride=stride)
        if isinstance(expected, IndexError):
            with pytest.raises(IndexError) as computed:
                sync(lazy)
            assert str(computed.value) == str(expected)
        else:
            assert_same_bits(expected, sync(lazy))


def test_value_faults_raise_when_computed():
    lower, diag, upper, rhs = solve_inputs(8, 6)
    rhs[5, 2] = np.inf
    with pytest.raises(ValueError):
        sync(nkd.solve_tridiagonal(lower, diag, upper, chunked(rhs, (3, 6))))
    assert np.isinf(sync(nkd.solve_tridiagonal(lower, diag, upper, chunked(rhs, (3, 6)),
                                               check_finite=False))).any()
    diag[6] = 0.0                            # a zero pivot: finite inputs, non-finite result
    rhs[5, 2] = 0.0
    with pytest.raises(np.linalg.LinAlgError):
        sync(nkd.solve_tridiagonal(lower, chunked(diag, (2, 6)), upper, rhs))


def test_empty_inputs_give_empty_results():
    assert sync(nkd.calculate_g(*[np.empty(0)] * 7, 1.0)).shape == (0,)
    assert sync(nkd.delay_line(np.empty((0, 4)), *[np.empty(0, np.int32)] * 4,
                               np.empty(0))).shape == (0,)
    assert sync(nkd.solve_tridiagonal(*[np.empty((0, 5))] * 4)).shape == (0, 5)


# ---------------------------------------------------------- a local cluster

@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed",
                                      reason="needs Dask's distributed (python3-distributed)")
    import cloudpickle
    # The worker processes cannot import this test file: send its functions by value.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    # Every server on the loopback address, the HTTP ones (health, metrics) too.
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None,
                                       scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                       worker_dashboard_address="127.0.0.1:0")
    client = distributed.Client(cluster, set_as_default=False)
    try:
        # The workers run the numkern under test, not some other copy.
        assert set(client.run(lambda: numkern.__file__).values()) == {numkern.__file__}
        yield client
    finally:
        client.close()
        cluster.close()
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


def test_cluster_listens_only_on_loopback(client):
    import psutil
    # This process holds the scheduler and the nannies; the workers are its children.
    pids = [os.getpid(), *client.run(os.getpid).values()]
    assert len(pids) == 3
    listening = [(pid, c.laddr) for pid in pids
                 for c in psutil.Process(pid).connections(kind="inet")
                 if c.status == psutil.CONN_LISTEN]
    assert len(listening) >= 5 and all(addr.ip == "127.0.0.1" for _, addr in listening), \
        listening


def test_three_kernels_on_the_cluster(client):
    arrays = g_inputs(1000)
    rows, pos, frac = delay_inputs(1000, 16)
    systems = solve_inputs(300, 32)
    cases = [
        (numkern.calculate_g(*arrays, 0.5),
         nkd.calculate_g(*[chunked(x, 250) for x in arrays], 0.5)),
        (numkern.delay_line(rows, *pos, frac),
         nkd.delay_line(chunked(rows, (128, 16)), *[chunked(p, 77) for p in pos], frac)),
        (numkern.solve_tridiagonal(*systems),
         nkd.solve_tridiagonal(*[chunked(x, (37, 32)) for x in systems], workers=2)),
    ]
    results = client.compute([lazy for _, lazy in cases], sync=True)
    for (expected, _), result in zip(cases, results):
        assert_same_bits(expected, result)


def is_default_method(fn):
    """On a worker: fn is that process's own default library's method."""
    return fn.__self__ is numkern.default_library()


def test_the_functions_go_to_the_cluster_by_reference(client):
    systems = solve_inputs(6, 20)
    future = client.submit(numkern.solve_tridiagonal, *systems, pure=False)
    assert_same_bits(numkern.solve_tridiagonal(*systems), future.result())
    assert client.submit(is_default_method, numkern.prepare_solve).result()
    calls = [g_inputs(200, seed) for seed in range(4)]
    futures = client.map(numkern.calculate_g, *zip(*calls), [0.5] * 4)
    for args, result in zip(calls, client.gather(futures)):
        assert_same_bits(numkern.calculate_g(*args, 0.5), result)
    # A plain map_blocks over the numpy function, where each block is a
    # whole stack of systems.
    stack = solve_inputs(40, 20)
    lazy = da.map_blocks(numkern.solve_tridiagonal, *[chunked(x, (10, 20)) for x in stack],
                         dtype=np.float64)
    assert_same_bits(numkern.solve_tridiagonal(*stack), client.compute(lazy, sync=True))
    # Another file pickles by its path, which the workers on this machine hold too.
    lib = numkern.load(numkern.default_library().path)
    assert_same_bits(numkern.solve_tridiagonal(*systems),
                     client.submit(lib.solve_tridiagonal, *systems).result())


def made_block(seed, pause, size, block_id=None):
    """A deterministic input block, made on a worker, taking ``pause`` seconds."""
    time.sleep(pause)
    return np.random.default_rng([seed, block_id[0]]).uniform(-2, 2, size)


def test_a_killed_worker_gives_the_right_result_or_an_error(client):
    from distributed import KilledWorker
    blocks = 40
    # Only a's blocks are slow: the run takes about a second on two workers.
    made = [da.map_blocks(made_block, k, 0.05 if k == 0 else 0.0, 20_000,
                          chunks=((20_000,) * blocks,), dtype=np.float64,
                          name="made-input-%d" % k) for k in range(7)]
    lazy = nkd.calculate_g(*made, 1.5)
    with dask.config.set(scheduler="synchronous"):
        expected = numkern.calculate_g(*[m.compute() for m in made], 1.5)
    pids = client.run(os.getpid)
    future = client.compute(lazy)
    deadline = time.monotonic() + 30
    while not any(client.processing().values()) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)                          # well inside the run
    assert not future.done()
    os.kill(next(iter(pids.values())), signal.SIGKILL)
    try:
        result = future.result(timeout=120)
    except KilledWorker:  # a clear error is acceptable, a wrong array is not
        pass
    else:
        assert_same_bits(expected, result)
    # The nanny restarts the worker for the tests that follow.
    client.wait_for_workers(2, timeout=60)


def test_ensemble_example_on_the_cluster(client):
    import cloudpickle
    spec = importlib.util.spec_from_file_location("ensemble", EXAMPLES / "ensemble.py")
    ensemble = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(ensemble)
    # The workers cannot import the example by name: send its functions by value.
    sys.modules["ensemble"] = ensemble
    cloudpickle.register_pickle_by_value(ensemble)
    try:
        gathered = ensemble.sweep(client, members=6, cells=64, steps=50, dt=1e-4)
    finally:
        cloudpickle.unregister_pickle_by_value(ensemble)
        del sys.modules["ensemble"]
    assert ensemble.same_bits(ensemble.local_sweep(6, 64, 50, 1e-4), gathered)
