"""The three kernels over Dask arrays: ``import numkern.dask``.

Each function takes the arguments of the numpy function of the same name,
accepts Dask arrays, numpy arrays and array-likes mixed, and returns a lazy
Dask array whose blocks are numpy calls, with the bits of one numpy call on
the whole arrays for every chunking. What is known before computing is
checked at once by the numpy functions' own checks; each block's call runs
the rest. ``workers`` goes to each block's call (a negative count is
checked there, against the CPUs of the machine that computes the block);
``out`` is accepted only as None (``dask.array.store`` writes a result into
an array). A numpy function given a Dask array returns its twin's lazy
result here; the ``prepare_*`` functions refuse Dask arrays. docs/dask.rst
says how each kernel is split.

    import dask.array as da, numkern.dask as nkd
    x = nkd.solve_tridiagonal(lower, diag, upper, rhs)     # rhs: (systems, n), chunked
    x.compute()
"""
import contextvars
import functools
import operator

try:
    import dask.array as da
    from dask.base import normalize_token, tokenize
    from dask.blockwise import blockwise as core_blockwise
    from dask.highlevelgraph import HighLevelGraph
    from dask.layers import ArraySliceDep
except ImportError as exc:  # pragma: no cover - depends on the machine
    raise ImportError("numkern.dask needs Dask, which is not installed (Debian: apt install "
                      "python3-dask; python3-distributed for a cluster): %s" % exc) from exc

import numpy as np

import numkern
# The numpy functions' own checks, so that a fault known before computing
# raises here what the call would raise.
from numkern._numkern import (_as_array, _buffer_stride, _check_delay_indices, _check_indices,
                              _check_ndim, _check_real, _check_scalar, _resolve_axis,
                              _resolve_workers, _solve_shape)

__all__ = ["solve_tridiagonal", "delay_line", "calculate_g"]

# The Library whose kernels the blocks call: numkern's default, or the one
# whose method was handed a Dask array (_from_numpy_layer). It travels in
# the graph and pickles as a Library does.
_library_var = contextvars.ContextVar("numkern.dask.library", default=None)
_PREPARED_TWINS = {"prepare_solve": "solve_tridiagonal", "prepare_delay_line": "delay_line",
                   "prepare_g": "calculate_g"}


@normalize_token.register(numkern.Library)
def _library_token(lib):
    # As it pickles (the default, or a file's path), so that the same call
    # makes the same graph keys.
    return lib.__reduce__()


def _library():
    lib = _library_var.get()
    return numkern.default_library() if lib is None else lib


def _from_numpy_layer(library, name, /, *args, **kwargs):
    """A Library method given a Dask array: the lazy result of this module's twin.

    A prepared call runs again and again on memory that the caller refills
    in place, which a Dask array does not have: refused, naming the twin.
    """
    if name in _PREPARED_TWINS:
        raise TypeError("numkern.%s: a Dask array has no memory that a prepared call could "
                        "refill; numkern.dask.%s computes over Dask arrays"
                        % (name, _PREPARED_TWINS[name]))
    token = _library_var.set(library)
    try:
        return globals()[name](*args, **kwargs)
    finally:
        _library_var.reset(token)


# ------------------------------------------------------------------- checks
# What only Dask has to check: chunk sizes unknown before computing, lengths
# compared across the arguments before they are split, ``out``, ``workers``
# as each block's call will see it, and the chunkings the blocks are cut along.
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


_POS_NAMES = ("pos_m1", "pos_0", "pos_p1", "pos_p2")
_G_NAMES = ("a", "b", "c", "d", "e", "f", "h")


# ------------------------------------------------------------ solve_tridiagonal

def solve_tridiagonal(lower, diag, upper, rhs, out=None, *, workers=None, check_finite=True,
                      allow_rechunk=False, axis=-1):
    """Solve stacks of tridiagonal systems; returns a lazy Dask array.

    The arguments of :func:`numkern.solve_tridiagonal`, systems along
    ``axis`` and broadcasting as there. The result is split along the batch
    axes only: every system must sit whole in one block. An input whose
    chunks cut its axis of systems is refused, as Dask's ``apply_gufunc``
    refuses it, unless ``allow_rechunk=True``, which rechunks it (and may
    gather much more into one block than its chunks held).

    Parameters
    ----------
    lower, diag, upper, rhs : dask.array.Array or array_like
        As in :func:`numkern.solve_tridiagonal`.
    out : None
        Only None (write the result with ``dask.array.store``).
    workers : int, optional
        Threads for each block's call (default 1, or
        :func:`numkern.set_workers`'s where the block is computed).
    check_finite : bool, default True
        Passed to each block's call: its errors raise when computed.
    allow_rechunk : bool, default False
        Rechunk inputs whose chunks cut the axis of systems.
    axis : int, default -1
        The axis of systems, as in :func:`numkern.solve_tridiagonal`.

    Returns
    -------
    x : dask.array.Array of float64
        The solutions, lazily, with the bits of one numpy call.

    Raises
    ------
    TypeError, ValueError
        At once: what the numpy function raises for the dtypes, shapes,
        ``axis`` and ``workers``, an ``out`` that is not None (TypeError),
        unknown chunk sizes, or an axis of systems in several chunks
        without ``allow_rechunk``. When computed: a block's error.
    numpy.linalg.LinAlgError
        When computed (``check_finite``): as the numpy function raises it,
        naming the system by its index in the whole array.

    Examples
    --------
    >>> import dask.array as da, numpy as np, numkern.dask as nkd
    >>> rhs = da.from_array(np.tile([5.0, 6.0, 6.0, 5.0], (6, 1)), chunks=(2, 4))
    >>> x = nkd.solve_tridiagonal([0, 1, 1, 1], [4, 4, 4, 4], [1, 1, 1, 0], rhs)
    >>> x.numblocks
    (3, 1)
    >>> x.compute()[0].tolist()
    [1.0, 1.0, 1.0, 1.0]
    >>> nkd.solve_tridiagonal([0, 1, 1, 1], [4, 4, 4, 4], [1, 1, 1, 0], rhs.T, axis=0).numblocks
    (1, 3)
    """
    _no_out(out)
    kw = _workers(workers)
    kw["check_finite"] = bool(check_finite)
    axis = _resolve_axis(axis)
    named = {name: _real(name, value) for name, value in
             (("lower", lower), ("diag", diag), ("upper", upper), ("rhs", rhs))}
    ndim = len(_solve_shape(*[arr.shape for arr in named.values()], axis))
    # The result's axes: its axis of systems, and its batch axes, with
    # which each argument's other axes line up from the right.
    systems = axis % ndim
    batch = [d for d in range(ndim) if d != systems]
    kw["axis"] = systems
    args = []
    for name, arr in named.items():
        args += [_in_result_layout(name, arr, axis, systems, batch, allow_rechunk),
                 tuple(range(ndim))]
    return _solve_graph(functools.partial(_solve_block, _library(), kw), args, ndim)


def _in_result_layout(name, arr, axis, systems, batch, allow_rechunk):
    """One argument of solve_tridiagonal with the result's axes, its own in their places.

    A lazy view (size 1 where the argument has no axis), so that each
    block's call reads the block where it is; nothing is added to the graph
    where the argument already has the result's layout. Its axis of
    systems must be one chunk, or is made one with ``allow_rechunk``.
    """
    own = axis % arr.ndim if arr.ndim > 1 else 0
    if len(arr.chunks[own]) > 1:
        where = "last axis" if own == arr.ndim - 1 else "axis %d" % own
        if not allow_rechunk:
            raise ValueError(
                "%s: its %s, the systems' (length %d), is split into %d chunks; "
                "rechunk it into one chunk, or pass allow_rechunk=True to have it "
                "rechunked (which may need much more memory per block)"
                % (name, where, arr.shape[own], len(arr.chunks[own])))
        arr = arr.rechunk({own: -1})
    ndim = len(batch) + 1
    lead = iter(batch[len(batch) - (arr.ndim - 1):])
    places = [systems if d == own else next(lead) for d in range(arr.ndim)]
    order = sorted(range(arr.ndim), key=places.__getitem__)
    if order != list(range(arr.ndim)):
        arr = arr.transpose(order)
    if arr.ndim < ndim:
        arr = arr[tuple(slice(None) if d in places else None for d in range(ndim))]
    return arr


def _solve_graph(func, args, ndim):
    """The lazy result: func on each block of the arrays in args (array, index, ...)."""
    # One chunking for the axes the arrays share (an axis of length 1
    # broadcasts).
    chunkss, arrays = da.core.unify_chunks(*args, warn=False)
    chunks = tuple(chunkss[d] for d in range(ndim))
    # Each block's task is the call on the four input blocks and the
    # block's place in the result (its slices, from the chunks known now),
    # which the task carries in itself: no task of its own for it, as
    # map_blocks' block_info would add to every block, nor a transfer of
    # it to the worker that holds the inputs.
    index = tuple(range(ndim))
    name = "solve_tridiagonal-" + tokenize(func, *[arr.name for arr in arrays], chunks)
    layer = core_blockwise(func, name, index,
                           *[part for arr in arrays for part in (arr.name, index)],
                           ArraySliceDep(chunks), index,
                           numblocks={arr.name: arr.numblocks for arr in arrays})
    graph = HighLevelGraph.from_collections(name, layer, dependencies=arrays)
    return da.Array(graph, name, chunks, meta=np.empty((0,) * ndim))


def _solve_block(lib, kw, lower, diag, upper, rhs, place):
    try:
        return lib.solve_tridiagonal(lower, diag, upper, rhs, **kw)
    except (ValueError, np.linalg.LinAlgError) as exc:
        where = getattr(exc, "system", None)
        if where is None:
            raise
        # The block's call names a system by its index in the block: name
        # it by its index in the whole array, from the block's first
        # element along each batch axis.
        start = [s.start for d, s in enumerate(place) if d != kw["axis"]]
        whole = tuple(i + s for i, s in zip(where, start))
        message = str(exc).replace("system " + _index_text(where),
                                   "system " + _index_text(whole), 1)
        error = type(exc)(message)
        error.system = whole
        raise error from None


def _index_text(index):
    """An index as numpy prints it: 5 for one axis, (1, 2) for more."""
    return str(index[0]) if len(index) == 1 else "(%s)" % ", ".join(map(str, index))


# ------------------------------------------------------------------ calculate_g

def calculate_g(a, b, c, d, e, f, h, s, out=None, *, workers=None):
    """The g vector over Dask arrays; returns a lazy Dask array.

    Split along the elements: every block is one call of the numpy
    function. The first-element rule ``g[0] = s * a[0]`` holds at element
    0 of the whole vector only: every later block's call is given its left
    neighbour's last element first, and its result drops that element.

    Parameters
    ----------
    a, b, c, d, e, f, h : dask.array.Array or array_like, shape (n,)
        As in :func:`numkern.calculate_g`; rechunked to one common chunking.
    s : float
        The scale of the first element, ``g[0] = s * a[0]``.
    out : None
        Only None (write the result with ``dask.array.store``).
    workers : int, optional
        Threads for each block's call, as in :func:`solve_tridiagonal`.

    Returns
    -------
    g : dask.array.Array of float64, shape (n,)
        The g vector, lazily, with the bits of one numpy call.

    Raises
    ------
    TypeError, ValueError
        At once: what the numpy function raises for the dtypes, shapes,
        lengths, ``s`` and ``workers``, an ``out`` that is not None
        (TypeError), unknown chunk sizes. When computed: a block's error.

    Examples
    --------
    >>> import dask.array as da, numpy as np, numkern.dask as nkd
    >>> a = da.ones(6, chunks=2)
    >>> g = nkd.calculate_g(a, a, a, a, a, a, a, 2.0)
    >>> g.compute().tolist()       # g[0] = s * a[0]; every later element the formula
    [2.0, 3.0, 3.0, 3.0, 3.0, 3.0]
    """
    _no_out(out)
    kw = _workers(workers)
    s = _check_scalar("s", s)
    named = {name: _real(name, value, 1) for name, value in zip(_G_NAMES, (a, b, c, d, e, f, h))}
    _same_length("a", named)
    # One common chunking of the seven.
    _, arrays = da.core.unify_chunks(*[part for arr in named.values() for part in (arr, "i")])
    arrays = _without_empty_blocks(arrays)
    # Every block but the first is handed its left neighbour's last element,
    # so that its own first element comes out of the formula, not the rule.
    depth = {0: (1, 0)} if arrays[0].shape[0] else 0   # nothing to hand over when empty
    return da.map_overlap(functools.partial(_g_block, _library(), s, kw), *arrays,
                          depth=depth, boundary="none", trim=False, align_arrays=False,
                          chunks=arrays[0].chunks, dtype=np.float64, meta=np.empty(0),
                          name="calculate_g")


def _g_block(lib, s, kw, *blocks, block_id=None):
    g = lib.calculate_g(*blocks, s, **kw)
    return g if block_id[0] == 0 else g[1:]


# ------------------------------------------------------------------- delay_line

def delay_line(buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out=None, stride=None, *,
               workers=None):
    """Interpolated read of n delay lines over Dask arrays; returns a lazy Dask array.

    Split along the lines: the per-line arrays are rechunked to one common
    chunking, and each block of lines is one call of the numpy function.
    Indices are row-relative, as in one numpy call, and may reach any row
    of the buffer: every block reads the whole buffer, gathered into one
    chunk (a cluster sends it once to each worker that needs it), whose
    length limits are those of one numpy call.

    Parameters
    ----------
    buffer : dask.array.Array or array_like
        As in :func:`numkern.delay_line`: 2-D with one row per line, or
        1-D with ``stride``.
    pos_m1, pos_0, pos_p1, pos_p2, frac : dask.array.Array or array_like, shape (n,)
        As in :func:`numkern.delay_line`: row-relative integer indices, and
        the fractional offset of each line's read point from position 0.
    out : None
        Only None (write the result with ``dask.array.store``).
    stride : int, optional
        As in :func:`numkern.delay_line`.
    workers : int, optional
        Threads for each block's call, as in :func:`solve_tridiagonal`.

    Returns
    -------
    out : dask.array.Array of float64, shape (n,)
        The n interpolated values, lazily, with the bits of one numpy call.

    Raises
    ------
    TypeError, ValueError
        At once: what the numpy function raises for the dtypes, shapes,
        lengths, ``stride`` and ``workers``, an ``out`` that is not None
        (TypeError), unknown chunk sizes. When computed: an index beyond
        32 bits.
    IndexError
        When computed: an element outside the buffer, with the numpy
        function's message (the line, the stencil position, the element).

    Examples
    --------
    >>> import dask.array as da, numpy as np, numkern.dask as nkd
    >>> rows = da.from_array(np.tile([0.0, 1.0, 4.0, 9.0, 16.0], (4, 1)), chunks=(2, 5))
    >>> n = [1, 1, 1, 1]
    >>> out = nkd.delay_line(rows, [0] * 4, n, [2] * 4, [3] * 4, [0.5] * 4)
    >>> out.compute().tolist()     # 2.25 but for the kernel's rounded 1/6
    [2.24999995, 2.24999995, 2.24999995, 2.24999995]
    """
    _no_out(out)
    kw = _workers(workers)
    frac = _real("frac", frac, 1)
    named = {"frac": frac}
    named.update((name, _index(name, value))
                 for name, value in zip(_POS_NAMES, (pos_m1, pos_0, pos_p1, pos_p2)))
    n = _same_length("frac", named)
    samples = _known("buffer", buffer)
    _check_real("buffer", samples.dtype)
    stride = _buffer_stride(samples.shape, stride, n)
    samples = samples.rechunk(-1)
    if samples.ndim > 1:
        samples = samples.reshape(-1)
    # Each block learns its lines' numbers from this, to find their row bases.
    lines = da.arange(n, chunks=frac.chunks, dtype=np.int64)
    args = [part for arr in [*named.values(), lines] for part in (arr, "i")]
    return da.blockwise(functools.partial(_delay_block, _library(), stride, kw), "i",
                        samples, "j", *args, concatenate=True, token="delay_line",
                        dtype=np.float64, meta=np.empty(0))


def _delay_block(lib, stride, kw, samples, frac, *pos_and_lines):
    """One numpy call on a block of lines, read from the whole buffer.

    The kernel numbers the lines of a call from 0: the block's indices are
    moved by its first line's row base, in the kernel's 32-bit arithmetic,
    so that each of its lines reads the elements it reads in one call on the
    whole arrays.
    """
    *pos, lines = pos_and_lines
    if not frac.shape[0]:
        return np.empty(0)
    start = int(lines[0])
    narrow = _check_delay_indices(samples.shape[0], stride, start, *pos)
    shift = np.uint32((start * stride) % 2**32)
    moved = [(p.view(np.uint32) + shift).view(np.int32) for p in narrow]
    return lib.delay_line(samples, *moved, frac, stride=stride, **kw)
