"""The three kernels over Dask arrays: ``import numkern.dask``.

Each function takes the arguments of the numpy function of the same name,
accepts Dask arrays, numpy arrays and array-likes mixed, and returns a lazy
Dask array whose blocks are computed by the numpy function, on whatever
scheduler computes them (threads, processes, a ``distributed`` cluster).
The result has the same bits as one numpy call on the whole arrays, for
every chunking.

    import dask.array as da, numkern.dask as nkd
    x = nkd.solve_tridiagonal(lower, diag, upper, rhs)     # rhs: (systems, n), chunked
    x.compute()

What is known before computing (dtypes, dimensions, lengths, broadcasting,
``stride``, ``s`` and ``workers``) is checked at once, by the numpy
functions' own checks where Dask has nothing to add; each block's call
then runs the numpy function's full checks on its values, so a non-finite
input to the solver or a delay index outside its row raises when the
result is computed.

``workers`` is passed to each block's call; a negative count is checked
there, against the CPUs of the machine that computes the block. ``out`` is accepted only as
None, so that positional arguments keep their places: the result is a new
lazy array; ``dask.array.store(result, target)`` writes it into an array.

Each length limit of the numpy functions (32 bits) applies to one block,
not to the whole array.
"""
import functools
import operator

try:
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph
except ImportError as exc:  # pragma: no cover - depends on the machine
    raise ImportError("numkern.dask needs Dask, which is not installed (Debian: apt install "
                      "python3-dask; python3-distributed for a cluster): %s" % exc) from exc

import numpy as np

import numkern
# The numpy functions' own checks, so that a fault known before computing
# raises here what the call would raise.
from numkern._numkern import (_as_array, _buffer_stride, _check_index_width, _check_indices,
                              _check_ndim, _check_real, _check_scalar, _resolve_workers,
                              _solve_shape)

__all__ = ["solve_tridiagonal", "delay_line", "calculate_g"]

_POS_NAMES = ("pos_m1", "pos_0", "pos_p1", "pos_p2")
_G_NAMES = ("a", "b", "c", "d", "e", "f", "h")


# ------------------------------------------------------------------ checks
# What only Dask has to check stays here: chunk sizes unknown before
# computing, lengths compared across the arguments before they are split,
# ``out`` and the 1-D buffer layouts that blocks cannot follow.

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


# ------------------------------------------------------------ solve_tridiagonal

def solve_tridiagonal(lower, diag, upper, rhs, out=None, *, workers=None, check_finite=True,
                      axis=-1):
    """Solve stacks of tridiagonal systems; returns a lazy Dask array.

    Every argument holds its systems along its axis ``axis`` (default the
    last), as in the numpy function: its other axes broadcast against the
    others', and an argument of one dimension is one system shared by all.
    The result has the broadcast shape with the systems along ``axis`` and
    is split along the batch axes only: an input whose chunks cut the axis
    of systems is rechunked so that every system sits whole in one block
    (one chunk along that axis).

    Parameters
    ----------
    lower, diag, upper, rhs : dask.array.Array or array_like
        The three diagonals and the right-hand sides, of real numbers, n
        long along ``axis``; the other axes are the stack of systems and
        broadcast.
    out : None
        Only None: the result is a new lazy array (write it into an
        existing one with ``dask.array.store``).
    workers : int, optional
        Threads for each block's call (default 1, or
        :func:`numkern.set_workers`'s where the block is computed).
    check_finite : bool, default True
        Passed to each block's call: non-finite inputs, and a non-finite
        solution from finite inputs, raise when the result is computed.
    axis : int, default -1
        The axis of systems, counted in each argument's own shape (and in
        the result's).

    Returns
    -------
    x : dask.array.Array of float64
        The solutions, lazily; the same bits as one call of
        :func:`numkern.solve_tridiagonal` on the whole arrays.

    Raises
    ------
    TypeError
        An input that is not real numbers, an ``out`` that is not None, a
        ``workers`` that is not an integer.
    ValueError
        At once: systems whose length differs from ``diag``'s, batch shapes
        that do not broadcast, an axis out of range (``numpy.AxisError``),
        unknown chunk sizes. When computed: what the
        numpy function raises for a block, such as a non-finite input.
    numpy.linalg.LinAlgError
        When computed (``check_finite``): a non-finite solution from finite
        inputs, as the numpy function raises it.

    Examples
    --------
    >>> import dask.array as da, numpy as np, numkern.dask as nkd
    >>> rhs = da.from_array(np.tile([5.0, 6.0, 6.0, 5.0], (6, 1)), chunks=(2, 4))
    >>> x = nkd.solve_tridiagonal([0, 1, 1, 1], [4, 4, 4, 4], [1, 1, 1, 0], rhs)
    >>> x.numblocks
    (3, 1)
    >>> x.compute()[0].tolist()
    [1.0, 1.0, 1.0, 1.0]
    """
    _no_out(out)
    kw = _workers(workers)
    kw["check_finite"] = bool(check_finite)
    named = {name: _real(name, value) for name, value in
             (("lower", lower), ("diag", diag), ("upper", upper), ("rhs", rhs))}
    axis = operator.index(axis)
    ndim = len(_solve_shape(*[arr.shape for arr in named.values()], axis))
    kw["axis"] = axis
    # Index letters: the result's axes; each argument's axis of systems is
    # the result's, its other axes the result's batch axes, right-aligned.
    systems = axis % ndim
    batch = [d for d in range(ndim) if d != systems]
    args = []
    for arr in named.values():
        own = axis % arr.ndim if arr.ndim > 1 else 0
        arr = arr.rechunk({own: -1})
        lead = iter(batch[len(batch) - (arr.ndim - 1):])
        args += [arr, tuple(systems if d == own else next(lead) for d in range(arr.ndim))]
    return da.blockwise(functools.partial(_solve_block, kw), tuple(range(ndim)), *args,
                        token="solve_tridiagonal", dtype=np.float64,
                        meta=np.empty((0,) * ndim))


def _solve_block(kw, lower, diag, upper, rhs):
    return numkern.solve_tridiagonal(lower, diag, upper, rhs, **kw)


# ------------------------------------------------------------------ calculate_g

def calculate_g(a, b, c, d, e, f, h, s, out=None, *, workers=None):
    """The g vector over Dask arrays; returns a lazy Dask array.

    Split along the elements: every block is one call of the numpy
    function. The first-element rule ``g[0] = s * a[0]`` holds at element
    0 of the whole vector only: the first element of every later block is
    recomputed by a two-element call on its left neighbour and itself,
    whose second element the kernel computes with the ordinary formula.

    Parameters
    ----------
    a, b, c, d, e, f, h : dask.array.Array or array_like, shape (n,)
        The seven input vectors, of real numbers and one length; they are
        rechunked to one common chunking.
    s : float
        The scale of the first element, ``g[0] = s * a[0]``.
    out : None
        Only None: the result is a new lazy array (write it into an
        existing one with ``dask.array.store``).
    workers : int, optional
        Threads for each block's call (default 1, or
        :func:`numkern.set_workers`'s where the block is computed).

    Returns
    -------
    g : dask.array.Array of float64, shape (n,)
        The g vector, lazily; the same bits as one call of
        :func:`numkern.calculate_g` on the whole vectors.

    Raises
    ------
    TypeError
        An input that is not real numbers, an ``s`` that is not a real
        number, an ``out`` that is not None, a ``workers`` that is not an
        integer.
    ValueError
        An input that is not 1-D, lengths that differ, unknown chunk sizes;
        when computed, what the numpy function raises for a block.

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
    arrays = _without_empty_blocks(_aligned(named.values(), ["i"] * 7))
    token = tokenize(*arrays, s, kw)
    name, tail = "calculate_g-" + token, "calculate_g-left-" + token
    dsk = {}
    for k in range(arrays[0].numblocks[0]):
        if k == 0:
            left = None
        else:
            left = []
            for i, arr in enumerate(arrays):
                dsk[(tail, i, k)] = (operator.getitem, (arr.name, k - 1), slice(-1, None))
                left.append((tail, i, k))
        dsk[(name, k)] = (functools.partial(_g_block, s, kw), [(arr.name, k) for arr in arrays],
                          left)
    graph = HighLevelGraph.from_collections(name, dsk, dependencies=arrays)
    return da.Array(graph, name, chunks=arrays[0].chunks, meta=np.empty(0))


def _g_block(s, kw, blocks, left):
    g = numkern.calculate_g(*blocks, s, **kw)
    if left is not None and g.shape[0]:
        pairs = [np.concatenate([np.asarray(x, dtype=np.float64), np.asarray(y[:1], np.float64)])
                 for x, y in zip(left, blocks)]
        g[0] = numkern.calculate_g(*pairs, s)[1]
    return g


# ------------------------------------------------------------------- delay_line

def delay_line(buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out=None, stride=None, *,
               workers=None):
    """Interpolated read of n delay lines over Dask arrays; returns a lazy Dask array.

    Split along the lines: the per-line arrays are rechunked to one common
    chunking, and the buffer's rows with them, so that each block is one
    call of the numpy function on its lines and their rows; indices stay
    row-relative, as the kernel defines them.

    ``buffer`` is 2-D with one row per line, or 1-D with ``stride``: with
    ``stride > 0`` its first ``n * stride`` elements are the rows of the n
    lines, with ``stride = 0`` every line reads the whole buffer. A line
    reads only its own row: an index outside ``[0, row length)`` raises
    IndexError when computed, naming the line and the stencil position,
    whatever the chunking. (One numpy call would also let a line read a
    neighbouring row of the same buffer; split into blocks, a neighbouring
    row may lie in another block.)

    Parameters
    ----------
    buffer : dask.array.Array or array_like
        The samples, of real numbers: 2-D with one row per line, or 1-D
        with ``stride``.
    pos_m1, pos_0, pos_p1, pos_p2 : dask.array.Array or array_like of int, shape (n,)
        Row-relative indices of the samples at stencil positions -1, 0, +1
        and +2, each inside its line's row.
    frac : dask.array.Array or array_like, shape (n,)
        The fractional offset of each line's read point from position 0.
    out : None
        Only None: the result is a new lazy array (write it into an
        existing one with ``dask.array.store``).
    stride : int, optional
        With a 1-D buffer (required): the row length, or 0 for one row
        that every line reads. With a 2-D buffer: the row length, if given.
    workers : int, optional
        Threads for each block's call (default 1, or
        :func:`numkern.set_workers`'s where the block is computed).

    Returns
    -------
    out : dask.array.Array of float64, shape (n,)
        The n interpolated values, lazily; the same bits as one call of
        :func:`numkern.delay_line` on the whole arrays.

    Raises
    ------
    TypeError
        Samples or ``frac`` that are not real numbers, indices that are not
        integers, a ``stride`` or ``workers`` that is not an integer, an
        ``out`` that is not None.
    ValueError
        At once: lengths that differ, a buffer of the wrong dimensions or
        too short for its rows, a missing, negative or mismatched
        ``stride``, a stride beyond 32 bits, unknown chunk sizes. When
        computed: an index beyond 32 bits.
    IndexError
        When computed: an index outside its line's row, naming the line and
        the stencil position.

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
    rows = _known("buffer", buffer)
    _check_real("buffer", rows.dtype)
    stride = _buffer_stride(rows.shape, stride, n)
    shared = False
    if rows.ndim == 1:
        if stride < 0:
            raise ValueError("stride: %d is negative; numkern.dask reads one row per line "
                             "(stride > 0) or one shared row (stride = 0)" % stride)
        shared = stride == 0
        if not shared:
            if rows.shape[0] < n * stride:
                raise ValueError("buffer: %d elements hold fewer than the %d rows of %d the "
                                 "lines read" % (rows.shape[0], n, stride))
            rows = rows[:n * stride].reshape(n, stride)
    lines = list(named.values())
    if shared:
        lines = _aligned(lines, ["i"] * 5)
        rows = rows.rechunk(-1)
    else:
        *lines, rows = _aligned(lines + [rows.rechunk({1: -1})], ["i"] * 5 + ["ij"])
    frac, pos = lines[0], lines[1:]
    token = tokenize(rows, *lines, kw)
    name = "delay_line-" + token
    dsk = {}
    start = 0
    for k, size in enumerate(frac.chunks[0]):
        block_rows = (rows.name, 0) if shared else (rows.name, k, 0)
        dsk[(name, k)] = (functools.partial(_delay_block, start, shared, kw), block_rows,
                          [(p.name, k) for p in pos], (frac.name, k))
        start += size
    graph = HighLevelGraph.from_collections(name, dsk, dependencies=[rows] + lines)
    return da.Array(graph, name, chunks=frac.chunks, meta=np.empty(0))


def _delay_block(start, shared, kw, rows, pos, frac):
    rows = np.asarray(rows)
    length = rows.shape[-1]
    _inside_rows(start, length, pos)
    if shared:
        return numkern.delay_line(rows, *pos, frac, stride=0, **kw)
    return numkern.delay_line(rows, *pos, frac, **kw)


def _inside_rows(start, length, pos):
    """Every index of the block lies in its line's row of ``length`` samples."""
    first = None
    for k, (name, p) in enumerate(zip(_POS_NAMES, pos)):
        p = np.asarray(p)
        if not p.size:
            continue
        if p.dtype.itemsize >= 4 and p.dtype != np.int32:
            _check_index_width(name, p, start)
        bad = np.flatnonzero((p < 0) | (p >= length))
        if bad.size and (first is None or bad[0] < first[1]):
            first = (k, int(bad[0]))
    if first is not None:
        k, line = first
        raise IndexError("%s[%d] = %d reads outside line %d's row of %d samples"
                         % (_POS_NAMES[k], start + line, int(pos[k][line]), start + line,
                            length))
