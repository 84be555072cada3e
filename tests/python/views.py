"""Hypothesis strategies for arbitrary numpy views of given values.

``views(values)`` draws an array equal to ``values`` element for element
but laid out in any way numpy allows: any steps (negative ones, and zero
steps where the values repeat along an axis), any order of the axes in
memory, an offset into a larger buffer, extra axes of the buffer indexed
away, and another dtype where it holds the values exactly. A test compares
a call on the view with the same call on ``np.ascontiguousarray(view)``.
Any function taking stacks of any shape can use it.
"""
import numpy as np
from hypothesis import strategies as st


def _exact_dtypes(values):
    """The dtypes that hold every element of values exactly."""
    kinds = [values.dtype]
    if values.dtype.kind == "f":
        kinds.append(np.dtype(">f8"))
        if np.all(values.astype(np.float32) == values):
            kinds.append(np.dtype(np.float32))
    elif values.dtype.kind in "iu":
        for t in (np.int32, np.int64, np.int16, ">i4", np.uint32):
            t = np.dtype(t)
            if values.size == 0 or (np.iinfo(t).min <= values.min() and values.max() <= np.iinfo(t).max):
                kinds.append(t)
    return kinds


@st.composite
def views(draw, values, broadcast_axes=True):
    """An arbitrary view holding ``values`` (a numpy array)."""
    values = np.asarray(values)
    ndim = values.ndim
    dtype = draw(st.sampled_from(_exact_dtypes(values)))
    steps = []
    for d in range(ndim):
        size = values.shape[d]
        # A zero step only where every element along the axis is the same.
        repeats = size > 1 and broadcast_axes and bool(np.all(values == values.take([0], d)))
        choices = [1, 2, 3, -1, -2] + ([0] if repeats else [])
        steps.append(draw(st.sampled_from(choices)))
    # The buffer's axes: the view's axes, in any order, and up to two more
    # that an integer index takes away.
    extra = draw(st.integers(0, 2))
    order = draw(st.permutations(list(range(ndim + extra))))
    extra_sizes = [draw(st.integers(1, 3)) for _ in range(extra)]
    extra_at = [draw(st.integers(0, s - 1)) for s in extra_sizes]
    base_size = [0 if values.shape[d] == 0 else abs(s) * (values.shape[d] - 1) + 1 if s else 1
                 for d, s in enumerate(steps)] + extra_sizes
    # The buffer itself sits at an offset inside a larger one.
    offset = draw(st.integers(0, 3))
    total = int(np.prod([base_size[a] for a in order]))
    flat = np.zeros(offset + total + draw(st.integers(0, 3)), dtype)
    base = flat[offset:offset + total].reshape([base_size[a] for a in order])
    # Axis a of the buffer (in buffer order) is axis order[k]; undo it.
    base = base.transpose(np.argsort(order))
    index = []
    for d, s in enumerate(steps):
        if s == 0:
            index.append(slice(0, 1))
        elif s > 0:
            index.append(slice(0, None, s))
        else:
            index.append(slice(None, None, s))
    view = base[tuple(index) + tuple(extra_at)]
    zero_axes = [d for d, s in enumerate(steps) if s == 0]
    view[...] = values[tuple(slice(0, 1) if d in zero_axes else slice(None)
                             for d in range(ndim))]
    if zero_axes:
        view = np.broadcast_to(view, values.shape)
    assert view.shape == values.shape
    assert np.array_equal(view, values)
    return view
