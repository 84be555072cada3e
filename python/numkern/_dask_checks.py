"""Checks of numkern.dask's arguments that only Dask has to make.

Chunk sizes unknown before computing, lengths compared across the
arguments before they are split, ``out``, ``workers`` as each block's call
will see it, and the chunkings the blocks are cut along.
"""
import operator

import dask.array as da
import numpy as np

from numkern._numkern import _as_array, _check_indices, _check_ndim, _check_real, _resolve_workers


def _known(name, value):
    """``value`` as a Dask array (a numpy array or array-like becomes one block)."""
    if not isinstance(value, da.Array):
        arr = _as_array(name, value)
        value = da.from_array(arr, chunks=arr.shape or ())
    if any(np.isnan(size) for size in value.shape):
        raise ValueError("%s: unknown chunk sizes (shape %s); call compute_chunk_sizes() first"
                         % (name, value.shape))
    return value


def _real(name, value, ndim=None):
    arr = _known(name, value)
    _check_real(name, arr.dtype)
    _check_ndim(name, arr.shape, ndim)
    return arr


def _index(name, value):
    arr = _known(name, value)
    _check_indices(name, arr.dtype, arr.shape)
    return arr


def _same_length(first, named):
    n = named[first].shape[0]
    for name, arr in named.items():
        if arr.shape[0] != n:
            raise ValueError("%s: length %d differs from %s's length %d"
                             % (name, arr.shape[0], first, n))
    return n


def _no_out(out):
    if out is not None:
        raise TypeError("out: numkern.dask returns a new lazy array; write it into an "
                        "existing one with dask.array.store(result, out)")


def _workers(workers):
    if workers is None:
        return {}
    try:
        _resolve_workers(workers)
    except ValueError:
        # A negative count counts back from the CPUs of the machine that
        # computes the block, which may have more than this one.
        if operator.index(workers) >= 0:
            raise
    return {"workers": operator.index(workers)}


def _aligned(arrays, indices):
    """The arrays rechunked to one common chunking of the shared index letters."""
    args = []
    for arr, ind in zip(arrays, indices):
        args += [arr, ind]
    _, arrays = da.core.unify_chunks(*args)
    return arrays


def _without_empty_blocks(arrays):
    """Drop blocks of no elements along the first axis (slicing can leave them).

    A block's first element takes its left neighbour from the last element
    of the block before it, which must therefore hold one.
    """
    chunks = arrays[0].chunks[0]
    if 0 in chunks and sum(chunks) > 0:
        kept = tuple(c for c in chunks if c)
        arrays = [x.rechunk({0: kept}) for x in arrays]
    return arrays
