"""Pickling: numkern's functions and libraries handed to other processes
(pickle itself, multiprocessing pools of both start methods, a process
pool executor); a local cluster's client.submit and client.map are in
test_dask.py, with its cluster."""
import concurrent.futures
import multiprocessing
import pickle
import shutil

import numpy as np
import pytest

import numkern
from conftest import assert_same_bits

# The kernels' calls: the default library's methods among the package's names.
FUNCTIONS = [n for n in numkern.__all__
             if getattr(getattr(numkern, n), "__self__", None) is numkern.default_library()]


def g_args(seed):
    rng = np.random.default_rng(seed)
    return [rng.uniform(-4, 4, 64) for _ in range(7)] + [0.5]


def is_default_method(fn):
    """In the receiving process: fn is its own default library's method."""
    return fn.__self__ is numkern.default_library() and fn == getattr(numkern, fn.__name__)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_module_functions_pickle_by_reference(name):
    fn = getattr(numkern, name)
    back = pickle.loads(pickle.dumps(fn))
    # Not a copy of the library: the very functions of this process's numkern.
    assert back.__self__ is numkern.default_library()
    assert back == fn
    assert pickle.loads(pickle.dumps(numkern.default_library())) is numkern.default_library()


@pytest.fixture
def library_copy(tmp_path):
    path = tmp_path / "libnumkern-copy.so"
    shutil.copyfile(numkern.default_library().path, path)
    return path


def test_another_library_pickles_by_its_path(library_copy):
    lib = numkern.load(library_copy)
    back = pickle.loads(pickle.dumps(lib.calculate_g))
    assert back.__self__ is not lib and back.__self__.path == lib.path == str(library_copy)
    assert_same_bits(numkern.calculate_g(*g_args(1)), back(*g_args(1)))
    # Not loaded yet: pickles as lazy, by the path made absolute where it was given.
    lazy = pickle.loads(pickle.dumps(numkern.Library(str(library_copy), lazy=True)))
    assert lazy.path == str(library_copy)


def test_a_library_file_missing_on_the_receiving_side_is_named(library_copy):
    pickled = pickle.dumps(numkern.load(library_copy).solve_tridiagonal)
    library_copy.unlink()
    with pytest.raises(numkern.LibraryNotFoundError,
                       match="library file %s that the pickling process used does not exist "
                             "here" % library_copy):
        pickle.loads(pickled)


def test_a_prepared_call_refuses_to_pickle_and_says_why():
    a = np.ones(4)
    run = numkern.prepare_g(a, a, a, a, a, a, a, np.empty(4))
    with pytest.raises(TypeError, match="runs on the caller's own arrays"):
        pickle.dumps(run)


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_multiprocessing_pools_take_the_functions(method):
    calls = [g_args(seed) for seed in range(4)]
    with multiprocessing.get_context(method).Pool(2) as pool:
        results = pool.starmap(numkern.calculate_g, calls)
        assert pool.map(is_default_method, [numkern.solve_tridiagonal, numkern.prepare_g]) \
            == [True, True]
    for args, result in zip(calls, results):
        assert_same_bits(numkern.calculate_g(*args), result)


def test_process_pool_executor_takes_the_functions():
    rng = np.random.default_rng(5)
    rows = rng.uniform(-1, 1, (8, 6))
    pos = [np.full(8, k) for k in range(4)]
    frac = rng.uniform(0, 1, 8)
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        result = pool.submit(numkern.delay_line, rows, *pos, frac).result()
        assert pool.submit(is_default_method, numkern.delay_line).result()
    assert_same_bits(numkern.delay_line(rows, *pos, frac), result)
